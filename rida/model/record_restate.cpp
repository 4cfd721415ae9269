/*
 * Copies a record list one record at a time, leaving out some records and turning some "<="
 * records into the equivalent ">=". Both position lists are copied and sorted first, so each
 * record's lookup is a binary search, and kept records stay in their original order.
 */
#include "rida/model/record_restate.hpp"

#include <algorithm>
#include <limits>
#include <vector>

namespace rida {
namespace {

bool listed(std::span<const std::uint64_t> sorted, std::uint64_t pos) {
    return std::binary_search(sorted.begin(), sorted.end(), pos);
}

std::vector<std::uint64_t> sorted_copy(std::span<const std::uint64_t> v) {
    std::vector<std::uint64_t> out(v.begin(), v.end());
    std::sort(out.begin(), out.end());
    return out;
}

// True for an empty coefficient list too, as all_of holds on nothing. A drop position whose record
// fails this test stays in the result.
bool growth_only(const ConstraintRecord& r) {
    return r.kind == ConstraintKind::Equality && r.weight == 0 && r.rhs == 0 && r.slack_count == 0 &&
           std::all_of(r.coefficients.begin(), r.coefficients.end(), [](std::int64_t c) { return c == 0; });
}

}  // namespace

ConstraintRecords restated_records(const ConstraintRecords& records, std::span<const std::uint64_t> drop,
                                   std::span<const std::uint64_t> negate) {
    const auto dropped = sorted_copy(drop);
    const auto negated = sorted_copy(negate);
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    ConstraintRecords out;
    std::vector<std::int64_t> coefs;
    const auto heads = records.heads();
    for (std::size_t n = 0; n < heads.size(); ++n) {
        const ConstraintRecord r = records[n];
        if (listed(dropped, r.pos) && growth_only(r)) continue;
        RecordHead h = heads[n];
        coefs.assign(r.coefficients.begin(), r.coefficients.end());
        // The minimum int64 has no positive counterpart, so one such value keeps the record as it
        // was.
        const bool flips = listed(negated, r.pos) && r.sense == ConstraintSense::Le && r.rhs != kMin &&
                           std::none_of(coefs.begin(), coefs.end(), [](std::int64_t c) { return c == kMin; });
        if (flips) {
            // For example 2a - 3b <= -4 becomes -2a + 3b >= 4.
            for (std::int64_t& c : coefs) c = -c;
            h.rhs = -h.rhs;
            h.sense = ConstraintSense::Ge;
        }
        out.append(h, r.variables, coefs);
    }
    return out;
}

}  // namespace rida
