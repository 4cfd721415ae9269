// Long batches sorted on several threads (term_radix_spread.hpp, rida::Spreader): the same
// sorted, folded additions as one thread gives, whatever the threads and however the keys
// crowd, fold and cancel; a source that changes under the count is refused, not trusted; a
// term map settled on threads holds what it holds settled alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <mutex>
#include <limits>
#include <new>
#include <vector>

#include "rida/model/model.hpp"
#include "rida/support/spread.hpp"
#include "rida/terms/term_sort.hpp"

using rida::SortedDeltas;
using rida::Spreader;
namespace detail = rida::detail;

namespace {

using Adds = std::vector<std::pair<std::uint64_t, std::int64_t>>;

// Lends plain std::threads, started anew for each call.
void spread_on_new_threads(void*, unsigned bodies, void (*body)(void*), void* ctx) {
    std::vector<std::thread> threads;
    for (unsigned k = 1; k < bodies; ++k) threads.emplace_back(body, ctx);
    body(ctx);
    for (auto& t : threads) t.join();
}
Spreader threads_of(unsigned n) { return {&spread_on_new_threads, nullptr, n}; }

Adds sort_with(const Adds& adds, const Spreader* spread) {
    SortedDeltas<std::uint64_t> s;
    typename SortedDeltas<std::uint64_t>::Shape shape;
    for (const auto& [k, d] : adds) shape.add(k);
    s.sort(
        shape,
        [&](auto&& fn, std::size_t from, std::size_t to) {
            for (std::size_t k = from; k < to && k < adds.size(); ++k) fn(adds[k].first, adds[k].second);
        },
        spread);
    Adds out;
    for (std::size_t k = 0; k < s.size(); ++k) out.emplace_back(s.key(k), s.delta(k));
    return out;
}

// Keys of `bits` bits: most drawn from a few hundred (many repeats, some summing to 0), the
// rest anywhere, with one bucket crowded.
Adds crowded_adds(std::uint64_t seed, std::size_t n, int bits) {
    std::mt19937_64 rng(seed);
    const std::uint64_t top = (std::uint64_t{1} << bits) - 1;
    std::vector<std::uint64_t> few(300);
    for (auto& k : few) k = rng() & top;
    Adds adds(n);
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t r = rng() % 10;
        const std::uint64_t key = r < 6 ? few[rng() % few.size()] : r < 8 ? (top >> 3) + rng() % 5000 : rng() & top;
        adds[i] = {key, static_cast<std::int64_t>(rng() % 5) - 2};
        if (adds[i].second == 0) adds[i].second = std::numeric_limits<std::int64_t>::min();  // wraps when doubled
    }
    return adds;
}

}  // namespace

TEST(SpreadSort, SameAsOneThreadAtEveryThreadCount) {
    const std::size_t at = detail::SpreadSort::kMinEntries;
    for (const std::size_t n : {at - 1, at, at + 4099}) {
        for (const int bits : {24, 33, 64}) {
            Adds adds = crowded_adds(n + static_cast<std::size_t>(bits), n, bits == 64 ? 63 : bits);
            if (bits == 64) adds[n / 2].first = ~std::uint64_t{0};  // every bit used
            const Adds alone = sort_with(adds, nullptr);
            ASSERT_TRUE(std::is_sorted(alone.begin(), alone.end()));
            for (const unsigned t : {1u, 2u, 7u}) {
                const Spreader s = threads_of(t);
                EXPECT_EQ(sort_with(adds, &s), alone) << n << " keys of " << bits << " bits, " << t << " threads";
            }
        }
    }
}

TEST(SpreadSort, SmallBatchesAndRefusedSources) {
    // Straight through the split, below the size a term map hands it: few buckets, groups of
    // one bucket, everything folding away.
    const Spreader s = threads_of(3);
    for (const std::size_t n : {std::size_t{2}, std::size_t{5000}, std::size_t{70000}}) {
        Adds adds = crowded_adds(n, n, 30);
        for (const bool cancel : {false, true}) {
            if (cancel) {
                const Adds half = adds;
                for (auto [k, d] : half) adds.emplace_back(k, static_cast<std::int64_t>(0 - static_cast<std::uint64_t>(d)));
            }
            detail::PackedVec a, b;
            const bool ok = detail::spread_bucket_sort(
                &s, 30, adds.size(),
                [&](std::size_t from, std::size_t to, auto&& put) {
                    for (std::size_t k = from; k < to; ++k) put(adds[k].first, adds[k].second);
                },
                [](detail::PackedDelta* out) { return detail::FoldingWriter(out); }, a, b);
            ASSERT_TRUE(ok);
            Adds got;
            for (const auto& e : a) got.emplace_back(e.key, e.delta);
            EXPECT_EQ(got, sort_with(adds, nullptr)) << n << (cancel ? " cancelling" : "");
            if (cancel) EXPECT_TRUE(got.empty());
        }
    }
    // Keys that differ between the count and the split: refused, nothing written out of place.
    Adds adds = crowded_adds(5, 50000, 30);
    const std::size_t slices = detail::SpreadSort::tasks_for(adds.size());  // one reading each to count
    int reading = 0;
    std::mutex mu;
    detail::PackedVec a, b;
    EXPECT_FALSE(detail::spread_bucket_sort(
        &s, 30, adds.size(),
        [&](std::size_t from, std::size_t to, auto&& put) {
            int r = 0;
            {
                const std::lock_guard<std::mutex> lock(mu);
                r = reading++;
            }
            const std::uint64_t shift = r < static_cast<int>(slices) ? 0 : 7;  // the split reads other keys
            for (std::size_t k = from; k < to; ++k) put((adds[k].first + shift) & ((std::uint64_t{1} << 30) - 1), 1);
        },
        [](detail::PackedDelta* out) { return detail::FoldingWriter(out); }, a, b));
}

TEST(SpreadSort, TasksRunOnceEachAndFailuresReachTheCaller) {
    const Spreader s = threads_of(4);
    std::vector<int> runs(1000, 0);
    rida::spread_tasks(&s, 4, runs.size(), [&](std::size_t k) { ++runs[k]; });
    EXPECT_EQ(std::count(runs.begin(), runs.end(), 1), 1000);
    EXPECT_THROW(rida::spread_tasks(&s, 4, 100,
                                    [&](std::size_t k) {
                                        if (k == 37) throw std::bad_alloc();
                                    }),
                 std::bad_alloc);
    // No spreader, or one thread: here, in order.
    std::vector<std::size_t> order;
    rida::spread_tasks(nullptr, 8, 5, [&](std::size_t k) { order.push_back(k); });
    EXPECT_EQ(order, (std::vector<std::size_t>{0, 1, 2, 3, 4}));
    EXPECT_EQ(rida::current_spreader(), nullptr);
    {
        const Spreader one = threads_of(1);
        const rida::ScopedSpreader lend(&one);
        EXPECT_EQ(rida::current_spreader(), nullptr);  // one thread is no spreading
        {
            const rida::ScopedSpreader inner(&s);
            EXPECT_EQ(rida::current_spreader(), &s);
        }
        EXPECT_EQ(rida::current_spreader(), nullptr);
    }
}

// A model built as the machine builds one (deferred additions, settled in batches and runs),
// long enough for its batches to be sorted and its runs written on threads: the same terms at
// 1, 2 and 6 threads.
TEST(SpreadSort, ModelSettledOnThreadsHoldsTheSameTerms) {
    const auto build = [](unsigned threads) {
        const Spreader s = threads_of(threads);
        const rida::ScopedSpreader lend(&s);
        rida::KrmxModel m;
        std::mt19937_64 rng(3);
        // Past 2^22 terms, so that full batches (2^20 additions) become runs beside the tree, some
        // of them in key order (every fourth stretch of additions ascends).
        const std::size_t n = (std::size_t{11} << 19) + 777;
        for (std::size_t k = 0; k < n; ++k) {
            const bool ascending = (k >> 19) % 4 == 3;
            const std::uint64_t i = ascending ? (k >> 8) % 8000 : rng() % 8000;
            const std::uint64_t j = ascending ? 8000 + k % 256 : rng() % 8000;
            m.add_quad_deferred(i, j, k % 16 == 0 ? -1 : static_cast<std::int64_t>(rng() % 3) + 1);
        }
        m.settle();
        EXPECT_TRUE(m.quadratic.check_invariants());
        std::vector<std::tuple<std::uint64_t, std::uint64_t, std::int64_t>> terms;
        m.quadratic.for_each([&](std::uint64_t i, std::uint64_t j, std::int64_t v) { terms.emplace_back(i, j, v); });
        return terms;
    };
    const auto alone = build(1);
    EXPECT_GT(alone.size(), std::size_t{9} << 19);
    EXPECT_EQ(build(2), alone);
    EXPECT_EQ(build(6), alone);
}
