// The penalty of each constraint kind, described once. The instructions apply it, the samples are
// read against it (constraint_eval.hpp) and the constrained form takes it off again, all through
// the description below and the functions beside it: a further use (say, a record's penalty at a
// new weight) is add_penalty at the difference of the weights, not a new copy of the formulas.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "rida/model/model.hpp"

namespace rida {

class HeldTerms;

// A term of a fixed penalty: factor * P * x[a] (linear) or factor * P * x[a] * x[b], where a and
// b are positions in the record's variables.
struct PenaltyTerm {
    bool linear = false;
    std::uint8_t a = 0;
    std::uint8_t b = 0;
    std::int8_t factor = 0;
};

// One constraint kind. Its penalty is either
//  - squared: P * (sum c_k * x[v_k] + sum_b +-2^b * x[slack_first + b] - rhs)^2 expanded under
//    x * x = x (add_equality_penalty), the slack's sign slack_sign(sense) (minus under ">=",
//    plus under "<="), without its constant P * rhs^2, which the instruction
//    adds to the model's offset instead; or
//  - fixed: P times the sum of `terms` over exactly `arity` variables, with no constant.
struct PenaltyForm {
    ConstraintSense sense;    // what the instruction records
    bool squared;
    std::uint8_t arity;       // variables of a fixed penalty; 0 for any number
    std::span<const PenaltyTerm> terms;
};

const PenaltyForm& penalty_form(ConstraintKind kind);

// Adds the terms of record r's penalty at weight `weight` (not r.weight) to `model`, deferred
// (settle before reading), in the order the instruction adds them; every product and sum wraps.
// The penalty is linear in its weight, so adding at -P takes a penalty of weight P off exactly,
// and adding at w - P re-weights it to w. Assumes r's variables and slack are within reach of
// the term maps (check_records). May throw std::bad_alloc part-way; the terms added stay.
void add_penalty(KrmxModel& model, const ConstraintRecord& r, std::int64_t weight);
// The same terms, in place where the model holds them (held_terms.hpp); finish() the HeldTerms
// before reading the model.
void add_penalty(HeldTerms& terms, const ConstraintRecord& r, std::int64_t weight);

// Whether every amount r's penalty adds at weight `weight` (each linear and pair coefficient)
// and its dropped constant is, as an exact integer, within int64: when not, add_penalty's terms
// wrap around and the model no longer holds the penalty. O(n), without wrapping on the way.
bool penalty_fits(const ConstraintRecord& r, std::int64_t weight);

// The constant r's penalty drops at weight `weight` (P * rhs^2 for a squared form, else 0),
// wrapping: the amount its instruction adds to the model's offset.
std::int64_t dropped_constant(const ConstraintRecord& r, std::int64_t weight);

// What add_penalty(model, r, weight) adds to the energy at x (row of the raw values, any
// integers), wrapping. For a squared form this is P * (S^2 - 2 rhs S + sum c_k^2 (x_k - x_k^2))
// with S the extended sum, the identity of the expansion in ring arithmetic.
std::uint64_t penalty_at(const ConstraintRecord& r, std::int64_t weight, const std::int64_t* x);

// Adds P * (c0*x[i0] + ... + c(n-1)*x[i(n-1)] - T)^2 to `model`, expanded under x*x = x and
// without its constant P*T^2: first the linear amount c_k*P*(c_k - 2T) at each i_k in order,
// then the quadratic amount c_k2*(2P*c_k1) at each pair (i_k1, i_k2), k1 < k2, in order. Every
// product and sum wraps. An index listed twice gets both linear amounts and a diagonal pair.
// `indices` and `coeffs` have the same length (the caller checked it).
//
// The terms are added deferred (KrmxModel::add_quad_deferred): settle the model before reading
// it. The term maps may throw std::bad_alloc part-way; the terms added before stay.
void add_equality_penalty(KrmxModel& model, std::span<const std::uint64_t> indices,
                          std::span<const std::int64_t> coeffs, std::int64_t target, std::int64_t weight);

// Quadratic updates the penalty makes over n indices, n(n-1)/2, saturating at the largest
// unsigned 64-bit value.
std::uint64_t pair_count(std::uint64_t n);

}  // namespace rida
