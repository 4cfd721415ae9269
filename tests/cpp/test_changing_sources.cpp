// A batch whose source passes other additions on each reading (a caller's array that another
// thread writes meanwhile): the sort never writes outside its buffers and still returns the
// sorted, folded additions of one reading.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "rida/terms/quad_terms.hpp"
#include "rida/terms/term_sort.hpp"

using rida::SortedDeltas;

namespace {

using Adds = std::vector<std::pair<std::uint64_t, std::int64_t>>;

// What a correct sort of one reading gives: ascending keys, each once, no zero sums.
Adds folded(Adds adds) {
    std::stable_sort(adds.begin(), adds.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    Adds out;
    for (const auto& [k, d] : adds) {
        if (!out.empty() && out.back().first == k) {
            out.back().second = static_cast<std::int64_t>(static_cast<std::uint64_t>(out.back().second) + static_cast<std::uint64_t>(d));
        } else {
            if (!out.empty() && out.back().second == 0) out.pop_back();
            out.emplace_back(k, d);
        }
    }
    if (!out.empty() && out.back().second == 0) out.pop_back();
    return out;
}

// Sorts a batch whose reading number r (0, 1, ...) passes readings[min(r, last)].
Adds sort_changing(const std::vector<Adds>& readings) {
    SortedDeltas<std::uint64_t> s;
    std::size_t reading = 0;
    s.sort([&](auto&& fn, std::size_t from, std::size_t to) {
        const Adds& adds = readings[std::min(reading++, readings.size() - 1)];
        for (std::size_t k = from; k < to && k < adds.size(); ++k) fn(adds[k].first, adds[k].second);
    });
    Adds out;
    for (std::size_t k = 0; k < s.size(); ++k) out.emplace_back(s.key(k), s.delta(k));
    return out;
}

Adds random_adds(std::uint64_t seed, std::size_t n, std::uint64_t key_bound) {
    std::mt19937_64 rng(seed);
    Adds adds(n);
    for (auto& [k, d] : adds) {
        k = rng() % key_bound;
        d = static_cast<std::int64_t>(rng() % 7) - 3;
    }
    return adds;
}

}  // namespace

TEST(ChangingSources, TheSortNeverWritesOutsideItsBuffersAndSortsOneReading) {
    // A batch short enough to be sorted in whole passes, and one long and wide enough to be
    // split into buckets first.
    for (const auto& [n, range] : {std::pair{std::size_t{5000}, std::uint64_t{1} << 20},
                                   std::pair{rida::detail::BucketRadix::kMinEntries, std::uint64_t{1} << 32}}) {
        // Scattered keys take the radix sort, which reads the source to count and again to place;
        // all keys at the top of their range fill one digit's share many times over.
        const Adds scattered = random_adds(1, n, range);
        const Adds all_high(n, {range - 1, 1});
        Adds ascending(n);
        for (std::size_t k = 0; k < n; ++k) ascending[k] = {k * 3, 1};
        Adds descending(ascending.rbegin(), ascending.rend());
        Adds mostly_ascending = ascending;  // a long run in order with stragglers after it
        for (std::size_t k = n - 100; k < n; ++k) mostly_ascending[k].first = k % 97;
        const std::vector<std::vector<Adds>> cases = {
            {scattered, all_high},          {all_high, scattered},         {scattered, scattered, all_high},
            {scattered, all_high, scattered},
            {ascending, descending},        {mostly_ascending, descending}, {scattered, ascending},
            {ascending, all_high},          {mostly_ascending, all_high},
        };
        const auto bits_of = [](const Adds& adds) {
            std::uint64_t any = 0;
            for (const auto& a : adds) any |= a.first;
            return any;
        };
        for (std::size_t c = 0; c < cases.size(); ++c) {
            const Adds got = sort_changing(cases[c]);
            // Always: ascending keys, each once, no zero sums.
            for (std::size_t k = 0; k < got.size(); ++k) {
                EXPECT_NE(got[k].second, 0) << "case " << c << " of " << n;
                if (k > 0) EXPECT_LT(got[k - 1].first, got[k].first) << "case " << c << " of " << n;
            }
            // Keys within the bits the first reading used come out as one reading has them (wider
            // ones are cut to those bits).
            bool within = true;
            for (const Adds& reading : cases[c]) within &= (bits_of(reading) & ~bits_of(cases[c][0])) == 0;
            bool from_one_reading = false;
            for (const Adds& reading : cases[c]) from_one_reading |= got == folded(reading);
            EXPECT_TRUE(from_one_reading || !within) << "case " << c << " of " << n;
        }
    }
}

TEST(ChangingSources, FullWidthKeysFoundInOrderAreCheckedAgain) {
    const std::uint64_t top = ~std::uint64_t{0};
    const Adds ascending = {{1, 1}, {top - 1, 2}, {top, 3}};
    const Adds descending = {{top, 3}, {top - 1, 2}, {1, 1}};
    SortedDeltas<rida::QuadKey> s;
    std::size_t reading = 0;
    s.sort([&](auto&& fn, std::size_t from, std::size_t to) {
        const Adds& adds = reading++ == 0 ? ascending : descending;
        for (std::size_t k = from; k < to && k < adds.size(); ++k) fn(rida::QuadKey{adds[k].first, top}, adds[k].second);
    });
    ASSERT_EQ(s.size(), 3u);
    for (std::size_t k = 0; k + 1 < s.size(); ++k) EXPECT_TRUE(s.key(k) < s.key(k + 1));
}
