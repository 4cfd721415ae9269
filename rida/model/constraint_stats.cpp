/*
 * Reduces the violations of many samples to three figures per constraint record. Rows arrive in
 * pieces, are evaluated in blocks into a rows-by-records table, and are added to running weighted
 * sums that are divided by the total weight once the feed ends. The array form wraps its rows as a
 * feed and takes the same path.
 */
#include "rida/model/constraint_stats.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include "rida/model/constraint_eval.hpp"

namespace rida {

void constraint_stats(const KrmxModel& model, const std::int64_t* x, std::size_t count, std::size_t row_stride,
                      const std::int64_t* occurrences, double* broken, double* mean, std::int64_t* largest) {
    OnePiece rows(x, count, row_stride);
    constraint_stats(model, rows.feed(), occurrences, broken, mean, largest);
}

void constraint_stats(const KrmxModel& model, const RowFeed& feed, const std::int64_t* occurrences, double* broken,
                      double* mean, std::int64_t* largest) {
    const std::size_t m = model.constraints.size();
    std::vector<double> hits(m, 0.0), sums(m, 0.0);
    std::fill(largest, largest + m, std::int64_t{0});
    // Violations a block of rows at a time: the block's table stays in cache.
    constexpr std::size_t kBlock = 256;
    std::vector<std::int64_t> v(kBlock * m);
    double total = 0.0;
    std::size_t seen = 0;  // rows of earlier pieces
    RowPiece piece;
    while (feed(piece)) {
        for (std::size_t first = 0; first < piece.count; first += kBlock) {
            const std::size_t rows = std::min(kBlock, piece.count - first);
            constraint_violations(model, piece.x + first * piece.stride, rows, piece.stride, v.data());
            for (std::size_t r = 0; r < rows; ++r) {
                // Occurrences are indexed across the whole feed: with 300 rows in earlier pieces,
                // row 2 of the block starting at 256 is 558.
                const std::size_t at = seen + first + r;
                const double w = occurrences == nullptr ? 1.0 : static_cast<double>(occurrences[at]);
                // A row that never occurred must not raise largest either, so it is skipped
                // entirely.
                if (w == 0.0) continue;
                total += w;
                const std::int64_t* row = v.data() + r * m;
                for (std::size_t n = 0; n < m; ++n) {
                    const std::int64_t d = row[n];
                    if (d == 0) continue;
                    hits[n] += w;
                    sums[n] += w * static_cast<double>(d);
                    largest[n] = std::max(largest[n], d);
                }
            }
        }
        seen += piece.count;
    }
    const double none = std::numeric_limits<double>::quiet_NaN();
    for (std::size_t n = 0; n < m; ++n) {
        // Weights 3 and 1 with violations 2 and 0 give broken 3/4 = 0.75 and mean 6/4 = 1.5.
        broken[n] = total > 0.0 ? hits[n] / total : none;
        mean[n] = total > 0.0 ? sums[n] / total : none;
    }
}

}  // namespace rida
