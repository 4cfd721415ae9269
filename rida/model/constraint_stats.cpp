/*
 * Turns samples into per-record figures: the weighted share of rows that break each constraint,
 * the mean violation and the largest. Rows come in pieces and are measured a block at a time by
 * constraint_violations; each worker fills a tally of its own and joins it to the shared one under
 * a mutex, once, after its last piece. Only after spread returns are the integer sums divided, so
 * the split of the rows does not change the results.
 */
#include "rida/model/constraint_stats.hpp"

#include <algorithm>
#include <limits>
#include <mutex>
#include <vector>

#include "rida/model/constraint_eval.hpp"

namespace rida {
namespace {

__extension__ typedef unsigned __int128 Wide;

// A sum of products of two values below 2^63, exact: whatever order rows are added in (and
// however they are split over threads), the same figures.
struct ExactSum {
    Wide low = 0;
    std::uint64_t carry = 0;  // multiples of 2^128

    void add(Wide v) {
        low += v;
        // An unsigned sum that wrapped is smaller than the value just added, so this counts one
        // lost 2^128. Each product is below 2^126, so four of them still fit without a carry.
        carry += low < v ? 1 : 0;
    }
    void add(const ExactSum& o) {
        add(o.low);
        carry += o.carry;
    }
    double value() const { return static_cast<double>(carry) * 0x1p128 + static_cast<double>(low); }
};

// One thread's share: weighted hits and violations per record, the largest violation, the
// total weight.
struct Tally {
    std::vector<Wide> hits;
    std::vector<ExactSum> sums;
    std::vector<std::int64_t> largest;
    Wide total = 0;

    explicit Tally(std::size_t m) : hits(m, 0), sums(m), largest(m, 0) {}

    void add(const Tally& o) {
        for (std::size_t n = 0; n < hits.size(); ++n) {
            hits[n] += o.hits[n];
            sums[n].add(o.sums[n]);
            largest[n] = std::max(largest[n], o.largest[n]);
        }
        total += o.total;
    }
};

}  // namespace

void constraint_stats(const KrmxModel& model, const std::int64_t* x, std::size_t count, std::size_t row_stride,
                      const std::int64_t* occurrences, double* broken, double* mean, std::int64_t* largest) {
    OnePiece rows(x, count, row_stride);
    constraint_stats(model, rows.feed(), occurrences, broken, mean, largest);
}

void constraint_stats(const KrmxModel& model, const RowFeed& feed, const std::int64_t* occurrences, double* broken,
                      double* mean, std::int64_t* largest) {
    const std::size_t m = model.constraints.size();
    Tally all(m);
    std::mutex joining;
    feed.spread([&] {
        Tally mine(m);
        // Violations a block of rows at a time: the block's table stays in cache.
        constexpr std::size_t kBlock = 256;
        std::vector<std::int64_t> v(kBlock * m);
        for (RowPiece piece; feed(piece);) {
            for (std::size_t first = 0; first < piece.count; first += kBlock) {
                const std::size_t rows = std::min(kBlock, piece.count - first);
                constraint_violations(model, piece.x + first * piece.stride, rows, piece.stride, v.data());
                for (std::size_t r = 0; r < rows; ++r) {
                    // Occurrences are indexed by place in the whole feed: in a piece starting at
                    // row 1000, row 3 of the second block is 1000 + 256 + 3 = 1259.
                    const std::size_t at = piece.first + first + r;
                    const std::int64_t w = occurrences == nullptr ? 1 : occurrences[at];
                    // A row that did not occur counts nowhere, not even in the largest violation;
                    // a negative weight would become a huge Wide below.
                    if (w <= 0) continue;
                    mine.total += static_cast<Wide>(w);
                    const std::int64_t* row = v.data() + r * m;
                    for (std::size_t n = 0; n < m; ++n) {
                        const std::int64_t d = row[n];
                        if (d == 0) continue;
                        mine.hits[n] += static_cast<Wide>(w);
                        mine.sums[n].add(static_cast<Wide>(w) * static_cast<Wide>(d));
                        mine.largest[n] = std::max(mine.largest[n], d);
                    }
                }
            }
        }
        const std::lock_guard<std::mutex> lock(joining);
        all.add(mine);
    });
    const double none = std::numeric_limits<double>::quiet_NaN();
    const double total = static_cast<double>(all.total);
    for (std::size_t n = 0; n < m; ++n) {
        // Two rows with weights 3 and 1 and violations 0 and 2 give broken 1/4, mean 2/4 and
        // largest 2.
        broken[n] = all.total > 0 ? static_cast<double>(all.hits[n]) / total : none;
        mean[n] = all.total > 0 ? all.sums[n].value() / total : none;
        largest[n] = all.largest[n];
    }
}

}  // namespace rida
