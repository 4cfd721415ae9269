// Statistics of many samples against a model's constraint records, per record: the share of
// samples (weighted by how often each occurred) that break it, the mean and the largest
// violation. What a tuning loop, or a person choosing weights, reads after sampling.
#pragma once

#include <cstddef>
#include <cstdint>

#include "rida/model/model.hpp"
#include "rida/model/row_feed.hpp"

namespace rida {

// Row r of the samples is x[r * row_stride .. + model.size); occurrences[r] (null: 1 each,
// else non-negative) is how often it occurred. For each record n: broken[n] the weighted share
// of samples whose violation (constraint_violations) is positive, mean[n] the weighted mean
// violation, largest[n] the largest violation among rows that occurred. With no occurrence at
// all, broken and mean are NaN and largest 0. The sums behind the shares and means are exact
// integers, divided once at the end, so the figures do not depend on how the rows were split.
// Assumes check_records passed.
void constraint_stats(const KrmxModel& model, const std::int64_t* x, std::size_t count, std::size_t row_stride,
                      const std::int64_t* occurrences, double* broken, double* mean, std::int64_t* largest);
// The same over rows handed in pieces (occurrences indexed by the row's place in the whole feed).
void constraint_stats(const KrmxModel& model, const RowFeed& feed, const std::int64_t* occurrences, double* broken,
                      double* mean, std::int64_t* largest);

}  // namespace rida
