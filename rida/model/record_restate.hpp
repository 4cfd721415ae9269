// Records restated with what the program that made them knows and the machine does not: some
// instructions only grew the model (an EQUALITY of weight 0 over one coefficient 0, the way a
// program appends variables without a term) and their records say nothing; some bounds were
// imposed as the "<=" of a ">=" constraint's negation, and are stated as the ">=" itself. The
// penalty description reads both forms alike (a ">=" record's slack has the opposite sign), so
// energies, re-weighting and the constrained form are unchanged.
#pragma once

#include <cstdint>
#include <span>

#include "rida/model/constraint_records.hpp"

namespace rida {

// The records without the growth records made at the `drop` positions, and with the "<="
// records made at the `negate` positions stated as ">=" (a record whose negation would wrap is
// kept as it is). Positions are instruction byte offsets, ascending or not.
ConstraintRecords restated_records(const ConstraintRecords& records, std::span<const std::uint64_t> drop,
                                   std::span<const std::uint64_t> negate);

}  // namespace rida
