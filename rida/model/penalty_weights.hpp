// The weights of a model's penalties: every record re-expanded at a new weight, and two bounds
// on the weight each record needs (one with a guarantee, one without).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "rida/model/model.hpp"
#include "rida/support/expected.hpp"

namespace rida {

// Record `record`'s penalty at `weight` has a coefficient (or dropped constant) beyond int64.
struct WeightOverflow {
    std::size_t record = 0;
    std::int64_t weight = 0;
};

// The model as if each record's instruction had used weights[n] instead of its own: its terms
// (slack variables' included) and offset moved by the difference of the two expansions, the
// record's weight and offset replaced. Every penalty is the weight times a fixed expression, so
// adding the expansion at (new - old), wrapping, gives exactly the terms of a rebuild. Nothing
// else changes (the objective is what it was). `weights` has one entry per record; a weight
// whose own expansion leaves int64 fails, naming the first such record. Assumes check_records
// passed. May throw std::bad_alloc.
Expected<KrmxModel, WeightOverflow> with_weights(const KrmxModel& model, std::span<const std::int64_t> weights);

// One weight per record. `safe`: at or above it (for every record at once), every assignment of
// 0/1 values of least energy makes every penalty vanish, whenever some assignment does; it is
// ceil((R + 1) / m) with R the sum of the objective's coefficient magnitudes (a bound on the
// objective's range over 0/1 values) and m the least positive value of the record's penalty
// expression (d^2 for an equality-form penalty whose coefficients' gcd d divides its target,
// else 1). `local`: the largest change of the objective that flipping one of the record's
// variables (listed, slack or product) can make from an assignment in which every one-hot line
// (a record sum x == 1 over unit coefficients) has at most one variable at 1, at least 1; no
// guarantee. Both saturate at the largest int64. Assumes check_records passed. May throw std::bad_alloc.
struct WeightBounds {
    std::vector<std::int64_t> safe;
    std::vector<std::int64_t> local;
};
WeightBounds weight_bounds(const KrmxModel& model);

// The pieces of the safe bound, for a caller that builds the records itself (cqm_import.hpp):
// R, the sum of the magnitudes of an objective's coefficients (linear and quadratic), and the
// safe weight of record r over an objective of that R.
__extension__ typedef unsigned __int128 CoefficientSum;
CoefficientSum objective_range(const KrmxModel& objective);
std::int64_t safe_weight(const ConstraintRecord& r, CoefficientSum range);

}  // namespace rida
