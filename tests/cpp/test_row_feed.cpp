// Readings over a feed that spreads their loop over threads and hands pieces out of order: the
// same results as over one piece, the statistics to the bit.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "model_ops_harness.hpp"
#include "rida/model/constraint_eval.hpp"
#include "rida/model/constraint_stats.hpp"
#include "rida/model/energies.hpp"
#include "rida/model/row_feed.hpp"
#include "rida/vm/model_support.hpp"

using namespace modeltest;

namespace {

// Pieces of `rows` rows, last first, taken by `threads` threads at once.
class Scrambled {
public:
    // Keeps a reference to x, so the vector must outlive this object, and rows must not be 0 or
    // the loop over the starts would not advance. With 1001 rows in pieces of 96, the starts are
    // 0, 96, up to 960. Reversed, the piece at 960 goes out first, holding only 41 rows.
    Scrambled(const std::vector<std::int64_t>& x, std::size_t width, std::size_t rows, unsigned threads)
        : x_(x), width_(width), rows_(rows), threads_(threads) {
        // A width of 0 counts as no rows instead of dividing by zero, and values short of a full
        // row at the end are left out.
        const std::size_t count = width == 0 ? 0 : x.size() / width;
        for (std::size_t first = 0; first < count; first += rows) order_.push_back(first);
        std::reverse(order_.begin(), order_.end());
        count_ = count;
    }
    // The feed holds a bare pointer to this object, which must therefore stay alive until the
    // reading is over.
    RowFeed feed() { return {&Scrambled::next, this, &Scrambled::spread}; }

private:
    static bool next(void* self, RowPiece& p) {
        auto* s = static_cast<Scrambled*>(self);
        // Each call gets its own k, so no piece goes to two threads. The count keeps growing past
        // the end, and every later call returns false.
        const std::size_t k = s->taken_.fetch_add(1);
        if (k >= s->order_.size()) return false;
        const std::size_t first = s->order_[k];
        // The piece carries the index of its first row in the whole batch, since arrival order
        // says nothing about where its results belong.
        p = RowPiece{s->x_.data() + first * s->width_, std::min(s->rows_, s->count_ - first), s->width_, first};
        return true;
    }
    // Runs body on threads_ - 1 new threads and on the calling one, all with the same ctx. They
    // are joined before returning, so ctx need only live as long as this call.
    static void spread(void* self, void (*body)(void*), void* ctx) {
        auto* s = static_cast<Scrambled*>(self);
        std::vector<std::thread> others;
        for (unsigned t = 1; t < s->threads_; ++t) others.emplace_back(body, ctx);
        body(ctx);
        for (std::thread& t : others) t.join();
    }

    const std::vector<std::int64_t>& x_;
    std::size_t width_, rows_, count_ = 0;
    unsigned threads_;
    std::vector<std::size_t> order_;
    // Never set back to 0, so one object serves a single reading.
    std::atomic<std::size_t> taken_{0};
};

KrmxModel constrained_model() {
    Machine m;
    m.store(0, binary_model(12, 3, 4));
    m.store(1, VecInt{0, 5, 7, 11});
    m.store(2, VecInt{2, -1, 3, 1});
    EXPECT_EQ(exec(m, {1, 3}, O::ONEHOTR, 0), "");
    EXPECT_EQ(exec(m, {2, 5}, O::ONEHOTC, 0), "");
    EXPECT_EQ(exec(m, {1, 2, 4}, O::EXCLUDE, 0), "");
    EXPECT_EQ(exec(m, {3, 4, 2}, O::IMPLIES, 0), "");
    EXPECT_EQ(exec(m, {2, 7}, O::EQUALITY, 0, 1, 2), "");
    EXPECT_EQ(exec(m, {2, 3}, O::ATLEAST, 0, 1), "");
    EXPECT_EQ(exec(m, {3, 6}, O::ATLEASTW, 0, 1, 2), "");
    m.sp = 0;
    KrmxModel md = model_at(m, 0);
    // Settled here because the tests hold the model const, and reading quadratic terms while
    // additions wait is a fault.
    md.settle();
    return md;
}

}  // namespace

TEST(RowFeed, SpreadReadingsMatchOnePieceWhateverTheThreadsAndOrder) {
    const KrmxModel md = constrained_model();
    ASSERT_TRUE(check_records(md));
    // 1001 rows leave a short piece at both larger sizes: 1 row after 125 pieces of 8, and 41 rows
    // after 10 pieces of 96.
    const std::size_t w = md.size, m = md.constraints.size(), count = 1001;
    std::mt19937_64 rng(11);
    std::vector<std::int64_t> x(count * w);
    // Values run from -1 to 2, so rows are not limited to 0 and 1.
    for (auto& v : x) v = static_cast<std::int64_t>(rng() % 4) - 1;
    std::vector<std::int64_t> occ(count);
    for (auto& o : occ) o = static_cast<std::int64_t>(rng() % 3) * 1'000'003;  // zeros among them

    std::vector<std::int64_t> e1(count), v1(count * m), p1(count), l1(m);
    std::vector<std::uint8_t> f1(count);
    std::vector<double> b1(m), mean1(m);
    ASSERT_TRUE(energies(md, x.data(), count, w, e1.data()));
    constraint_violations(md, x.data(), count, w, v1.data());
    constraint_feasible(md, x.data(), count, w, f1.data());
    penalty_energies(md, x.data(), count, w, p1.data());
    constraint_stats(md, x.data(), count, w, occ.data(), b1.data(), mean1.data(), l1.data());

    for (unsigned threads : {1u, 2u, 5u}) {
        for (std::size_t rows : {std::size_t{1}, std::size_t{8}, std::size_t{96}}) {
            SCOPED_TRACE(testing::Message() << threads << " threads, pieces of " << rows);
            // Filled with odd values so that an entry no piece wrote is likely to differ from the
            // reference.
            std::vector<std::int64_t> e(count, -7), v(count * m, -7), p(count, -7), l(m, -7);
            std::vector<std::uint8_t> f(count, 9);
            std::vector<double> b(m), mean(m);
            {
                // Each reading gets a new Scrambled, as a used one has no pieces left to hand out.
                Scrambled s(x, w, rows, threads);
                ASSERT_TRUE(energies(md, s.feed(), e.data()));
            }
            {
                Scrambled s(x, w, rows, threads);
                constraint_violations(md, s.feed(), v.data());
            }
            {
                Scrambled s(x, w, rows, threads);
                constraint_feasible(md, s.feed(), f.data());
            }
            {
                Scrambled s(x, w, rows, threads);
                penalty_energies(md, s.feed(), p.data());
            }
            {
                Scrambled s(x, w, rows, threads);
                constraint_stats(md, s.feed(), occ.data(), b.data(), mean.data(), l.data());
            }
            EXPECT_EQ(e, e1);
            EXPECT_EQ(v, v1);
            EXPECT_EQ(f, f1);
            EXPECT_EQ(p, p1);
            EXPECT_EQ(l, l1);
            // Compares bit patterns, so even 0.0 against -0.0 would fail.
            EXPECT_EQ(std::memcmp(b.data(), b1.data(), m * sizeof(double)), 0);
            EXPECT_EQ(std::memcmp(mean.data(), mean1.data(), m * sizeof(double)), 0);
        }
    }
}

TEST(RowFeed, StatisticsSumExactlyWhereDoublesWouldRound) {
    // Weights near 2^62 times violations: a running double sum would depend on the order.
    const KrmxModel md = constrained_model();
    const std::size_t w = md.size, m = md.constraints.size(), count = 64;
    std::vector<std::int64_t> x(count * w, 1);
    std::vector<std::int64_t> occ(count);
    // Doubles just below 2^62 lie 512 apart, so a weight such as 2^62 - 977 has no exact double.
    // Three of these weights already sum past the int64 range.
    for (std::size_t r = 0; r < count; ++r) occ[r] = (std::int64_t{1} << 62) - static_cast<std::int64_t>(r * 977);
    std::vector<double> b1(m), mean1(m), b2(m), mean2(m);
    std::vector<std::int64_t> l1(m), l2(m);
    constraint_stats(md, x.data(), count, w, occ.data(), b1.data(), mean1.data(), l1.data());
    // 64 rows in threes make 22 pieces, and the first one handed out is row 63 alone.
    Scrambled s(x, w, 3, 4);
    constraint_stats(md, s.feed(), occ.data(), b2.data(), mean2.data(), l2.data());
    EXPECT_EQ(std::memcmp(mean1.data(), mean2.data(), m * sizeof(double)), 0);
    EXPECT_EQ(l1, l2);
    for (std::size_t n = 0; n < m; ++n)
        if (l1[n] > 0) EXPECT_EQ(b1[n], 1.0);  // every row is the same: broken by all or none
}
