// A constrained quadratic model given as plain arrays (what dimod's CQM holds) turned into the
// penalty form the machine's instructions build: the objective's terms, then one record per
// constraint with its penalty applied through penalty.hpp, as EQUALITY (with SLACK's room for
// "<="), ATLEASTW (with its surplus for ">=") and a one-hot line would apply them. The variables
// are 0 .. variables - 1 (binary); slack variables follow them in constraint order.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "rida/model/model.hpp"
#include "rida/support/expected.hpp"

namespace rida {

enum class CqmConstraintForm : std::uint8_t { Linear, OneHot };

struct CqmArrays {
    std::uint64_t variables = 0;
    // Spin variables (s = 2x - 1 over the binary x the model holds): one flag per variable, or
    // empty for none.
    std::span<const std::uint8_t> spin;
    std::span<const std::uint64_t> linear_index;
    std::span<const std::int64_t> linear_bias;
    std::span<const std::uint64_t> quad_row;
    std::span<const std::uint64_t> quad_col;
    std::span<const std::int64_t> quad_bias;
    std::int64_t offset = 0;
    // Constraint n's terms are entries starts[n] .. starts[n + 1] of index and coefficient.
    std::span<const std::uint64_t> starts;
    std::span<const std::uint64_t> index;
    std::span<const std::int64_t> coefficient;
    std::span<const std::uint8_t> sense;  // ConstraintSense per constraint
    std::span<const std::int64_t> rhs;    // the constant of the lhs already moved over
    std::span<const std::int64_t> weight;
    // Per constraint, or empty for none: 1 takes the safe weight of weight_bounds() (over the
    // objective's terms) instead of `weight`.
    std::span<const std::uint8_t> safe;
    std::span<const std::uint8_t> form;   // CqmConstraintForm per constraint, or empty: all linear
    // Integer variables: integer t is variable int_var[t], lo int_lo[t] .. hi int_hi[t], held as
    // bits of encoding int_encoding[t] (IntEncoding) and named int_names[t] in the model's
    // integer table. Its bits follow the variables (integer by integer, before any slack);
    // x = lo + sum c_k b_k is put in for x in the objective and the constraints; one_hot and
    // domain_wall get their consistency records after the constraints (pos = constraint count +
    // t, group "encoding", at the safe weight).
    std::span<const std::uint64_t> int_var;
    std::span<const std::int64_t> int_lo;
    std::span<const std::int64_t> int_hi;
    std::span<const std::uint8_t> int_encoding;
    std::span<const std::string> int_names;
};

// The largest hi - lo of a unary, one_hot or domain_wall integer (one bit a value).
inline constexpr std::int64_t kCqmMaxOneBitRange = std::int64_t{1} << 20;

// The coefficients of an integer of range hi - lo under an encoding: binary 1, 2, 4, .. with
// the top one capped so the sums are exactly 0 .. range; unary and domain_wall range ones;
// one_hot 0 .. range (bit k stands for lo + k).
std::vector<std::int64_t> cqm_integer_coefficients(std::uint8_t encoding, std::int64_t range);

struct CqmImportError {
    std::string message;
    std::int64_t constraint = -1;  // the constraint at fault, -1 when none is
};

// The slack bits the machine gives a constraint of these coefficients: "<=" the room above the
// least sum (T - least), ">=" the surplus of the largest sum (most - T), "==" none; each as
// the bits of its binary width, 0 when the amount is not positive. Exact: every value the lhs
// can take inside the bound leaves a slack value that zeroes the penalty.
std::uint64_t cqm_slack_bits(ConstraintSense sense, std::span<const std::int64_t> coefficients, std::int64_t rhs);

// The model of `cqm`: size = variables plus the slack, records in constraint order (pos = the
// constraint's position). Fails on lengths that disagree, an index at or beyond `variables`, a
// one-hot constraint that is not "sum == 1" of unit coefficients, or a constraint needing more
// than 62 slack bits. May throw std::bad_alloc.
Expected<KrmxModel, CqmImportError> import_cqm(const CqmArrays& cqm);

}  // namespace rida
