// The term maps' in-place run (add_deferred_in_place_run) against add_deferred_in_place one by
// one: appends in key order across many leaves, keys equal to the last, zero deltas, keys that
// go to the waiting additions, shared maps and additions that stop the run must leave the same
// terms, waiting additions, identity and bytes, and stop at the same addition.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "rida/model/model.hpp"

using namespace rida;

namespace {

struct Add {
    std::uint64_t i, j;
    std::int64_t d;
    bool stop;  // next() refuses it
};

// The same additions to two copies of `start`, one run at a time against one by one; the runs
// go on after each stop with the addition after it (as a caller handling that one otherwise).
void compare(const QuadTerms& start, const std::vector<Add>& adds) {
    QuadTerms a = start, b = start;
    std::size_t k = 0;
    while (k < adds.size()) {
        const std::size_t made = a.add_deferred_in_place_run(
            adds.size() - k, [&](std::size_t q, std::uint64_t& i, std::uint64_t& j, std::int64_t& d) {
                const Add& x = adds[k + q];
                if (x.stop) return false;
                i = x.i, j = x.j, d = x.d;
                return true;
            });
        std::size_t one = 0;
        for (; k + one < adds.size(); ++one) {
            const Add& x = adds[k + one];
            if (x.stop || !b.add_deferred_in_place(QuadKey{x.i, x.j}, x.d)) break;
        }
        ASSERT_EQ(made, one) << "at " << k;
        k += made;
        if (k < adds.size()) {  // handled out of place, as the machine's handler would
            const Add& x = adds[k];
            a.add_deferred(QuadKey{x.i, x.j}, x.d);
            b.add_deferred(QuadKey{x.i, x.j}, x.d);
            ++k;
        }
        ASSERT_EQ(a.identity().version, b.identity().version) << "at " << k;
        ASSERT_EQ(a.memory_bytes(), b.memory_bytes()) << "at " << k;
        ASSERT_EQ(a.pending_count(), b.pending_count()) << "at " << k;
    }
    a.settle();
    b.settle();
    std::vector<std::pair<std::pair<std::uint64_t, std::uint64_t>, std::int64_t>> ta, tb;
    a.for_each([&](std::uint64_t i, std::uint64_t j, std::int64_t v) { ta.push_back({{i, j}, v}); });
    b.for_each([&](std::uint64_t i, std::uint64_t j, std::int64_t v) { tb.push_back({{i, j}, v}); });
    EXPECT_EQ(ta, tb);
    EXPECT_EQ(a.memory_bytes(), b.memory_bytes());
}

TEST(TermRuns, RunsMakeWhatAdditionsOneByOneMake) {
    std::mt19937_64 rng(11);
    for (int trial = 0; trial < 300; ++trial) {
        QuadTerms start;
        const int held = static_cast<int>(rng() % 4);
        for (int k = 0; k < held * 40; ++k) start.add(QuadKey{rng() % 30, 30 + rng() % 30}, 1 + static_cast<std::int64_t>(rng() % 5));
        std::vector<Add> adds;
        std::uint64_t i = rng() % 40, j = 40;
        const int n = static_cast<int>(rng() % 400);
        for (int k = 0; k < n; ++k) {
            const unsigned kind = static_cast<unsigned>(rng() % 100);
            if (kind < 70) {
                ++j;  // the next pair in key order
            } else if (kind < 75) {
                ++i, j = i + 1;
            } else if (kind < 85) {
                j = rng() % 80, i = rng() % (j + 1);  // anywhere: waiting, or in a leaf
            }  // else the same pair again
            const std::int64_t d = rng() % 10 == 0 ? 0 : rng() % 20 == 0 ? -1 : 1 + static_cast<std::int64_t>(rng() % 9);
            adds.push_back({i, j, d, rng() % 40 == 0});
        }
        if (rng() % 8 == 0) adds.push_back({1, std::uint64_t{1} << 40, 3, false});  // a key too wide
        compare(start, adds);
    }
}

}  // namespace
