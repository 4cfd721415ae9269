// The bucket radix sort of a large batch (BucketRadix in term_radix.hpp) on several threads:
// the batch is counted and split by its top digit in slices, a slice a task; the buckets are
// then sorted and folded in groups, a group a task, each into the place its entries came from;
// last the groups' folded entries are closed up. Each task writes only its own slots, and the
// tasks are cut by the batch's size, never by the number of threads, so the result is the
// sequential sort's whatever the threads. It needs the same two buffers as the sequential sort
// and a few counters per task beside them: no more memory at the peak.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "rida/support/spread.hpp"
#include "rida/support/wrapping.hpp"
#include "rida/terms/term_radix.hpp"

namespace rida::detail {

struct SpreadSort {
    // Batches this long or longer are sorted on several threads: below, the tasks' start-up and
    // the closing-up pass cost more than the threads win.
    static constexpr std::size_t kMinEntries = std::size_t{1} << 18;
    // Narrower keys sort in whole passes (RadixDigits), which stay in the caches.
    static constexpr int kMinBits = 24;
    // The entries of one task (a slice to split or a group of buckets to sort), about.
    static constexpr std::size_t kTaskEntries = std::size_t{1} << 15;
    static constexpr std::size_t kMaxTasks = 64;

    static bool pays(int bits, std::size_t n) noexcept { return n >= kMinEntries && bits >= kMinBits; }
    static std::size_t tasks_for(std::size_t n) noexcept {
        return std::clamp<std::size_t>(n / kTaskEntries, 2, kMaxTasks);
    }
};

// Sorts the n entries that read(from, to, put) passes to put(key, delta), those at positions
// from .. to - 1 of the batch, in the same order every time, safe to call for disjoint ranges at
// once; `bits` bounds the keys' bit width (SpreadSort::pays(bits, n)). Folds them as they come
// out with writer(out) (an object whose put(key, delta) writes at out and whose finish() returns
// how many it wrote, FoldingWriter), and leaves them in `a`, whose length is set to theirs; `b`
// is scratch. Returns false when the keys read were not those counted (a source that changed):
// `a` then holds nothing of use and the caller sorts another way.
template <class Read, class Writer>
bool spread_bucket_sort(const Spreader* s, int bits, std::size_t n, Read&& read, Writer&& writer, PackedVec& a,
                        PackedVec& b) {
    const BucketRadix radix(bits, n);
    const int shift = radix.shift();
    const std::size_t buckets = radix.buckets();
    const std::uint64_t mask = buckets - 1;
    const unsigned threads = s == nullptr ? 1 : s->threads;
    const std::size_t slices = SpreadSort::tasks_for(n);
    const auto slice_from = [n, slices](std::size_t k) { return n / slices * k + std::min(k, n % slices); };
    // counts[k * buckets + d]: the entries of slice k in bucket d; turned into where they go.
    std::vector<std::size_t> counts(slices * buckets, 0);
    std::vector<std::size_t> ends(slices * buckets);
    std::vector<std::size_t> starts(buckets + 1);
    a.resize(n);
    b.resize(n);
    spread_tasks(s, threads, slices, [&](std::size_t k) {
        std::size_t* const c = counts.data() + k * buckets;
        read(slice_from(k), slice_from(k + 1), [=](std::uint64_t key, std::int64_t) { ++c[(key >> shift) & mask]; });
    });
    // Bucket by bucket, slice by slice: each slice's share of a bucket follows the last one's.
    std::size_t sum = 0;
    for (std::size_t d = 0; d < buckets; ++d) {
        starts[d] = sum;
        for (std::size_t k = 0; k < slices; ++k) {
            std::size_t& c = counts[k * buckets + d];
            const std::size_t m = c;
            c = sum;
            sum += m;
            ends[k * buckets + d] = sum;
        }
    }
    starts[buckets] = sum;
    if (sum != n) return false;
    std::vector<unsigned char> fits(slices, 1);
    spread_tasks(s, threads, slices, [&](std::size_t k) {
        std::size_t* const c = counts.data() + k * buckets;
        const std::size_t* const end = ends.data() + k * buckets;
        PackedDelta* const out = b.data();
        bool ok = true;
        read(slice_from(k), slice_from(k + 1), [&](std::uint64_t key, std::int64_t delta) {
            const std::size_t d = (key >> shift) & mask;
            const std::size_t at = c[d];
            if (at < end[d]) {
                out[at] = {key, delta};
                c[d] = at + 1;
            } else {
                ok = false;
            }
        });
        // Every share filled exactly: a slice that read fewer of a bucket than it counted would
        // leave slots unwritten.
        for (std::size_t d = 0; ok && d < buckets; ++d) ok = c[d] == end[d];
        fits[k] = ok ? 1 : 0;
    });
    if (std::find(fits.begin(), fits.end(), 0) != fits.end()) return false;
    // Groups of whole buckets of about n / groups entries each, in key order.
    const std::size_t groups_aim = SpreadSort::tasks_for(n);
    std::vector<std::size_t> group_first;  // the first bucket of each group, then `buckets`
    group_first.reserve(groups_aim + 1);
    group_first.push_back(0);
    for (std::size_t d = 1; d < buckets; ++d)
        if (starts[d] >= n / groups_aim * group_first.size() && starts[d] > starts[group_first.back()])
            group_first.push_back(d);
    group_first.push_back(buckets);
    const std::size_t groups = group_first.size() - 1;
    const std::size_t local = radix.local_counters();
    std::vector<std::uint32_t> local_counts(groups * local);
    std::vector<std::size_t> written(groups);
    spread_tasks(s, threads, groups, [&](std::size_t g) {
        std::uint32_t* const c = local_counts.data() + g * local;
        auto out = writer(a.data() + starts[group_first[g]]);
        for (std::size_t d = group_first[g]; d < group_first[g + 1]; ++d) {
            const std::size_t lo = starts[d], m = starts[d + 1] - lo;
            if (m == 0) continue;
            // The writer stays behind the bucket it reads: it writes where the group began.
            const PackedDelta* sorted = radix.sort_bucket(b.data() + lo, a.data() + lo, m, c);
            for (std::size_t i = 0; i < m; ++i) out.put(sorted[i].key, sorted[i].delta);
        }
        written[g] = out.finish();
    });
    // Keys of two groups differ in their top digit, so nothing folds across them.
    std::size_t length = written[0];
    for (std::size_t g = 1; g < groups; ++g) {
        const std::size_t from = starts[group_first[g]];
        if (from != length && written[g] != 0) std::memmove(a.data() + length, a.data() + from, written[g] * sizeof(PackedDelta));
        length += written[g];
    }
    a.resize(length);
    return true;
}

// The same for a batch found in key order: each slice is packed and folded into its own place
// in `a`, a slice a task, and the slices are then closed up, joining the runs of a key that
// straddle two of them. Returns false when a slice came out of order after all (a source that
// changed): `a` then holds nothing of use.
template <class Read, class Writer>
bool spread_fold_sorted(const Spreader* s, std::size_t n, Read&& read, Writer&& writer, PackedVec& a) {
    const unsigned threads = s == nullptr ? 1 : s->threads;
    const std::size_t slices = SpreadSort::tasks_for(n);
    const auto slice_from = [n, slices](std::size_t k) { return n / slices * k + std::min(k, n % slices); };
    std::vector<std::size_t> written(slices);
    std::vector<unsigned char> ordered(slices, 1);
    a.resize(n);
    spread_tasks(s, threads, slices, [&](std::size_t k) {
        const std::size_t from = slice_from(k), to = slice_from(k + 1);
        auto out = writer(a.data() + from);
        std::size_t got = 0;
        read(from, to, [&](std::uint64_t key, std::int64_t delta) {
            if (++got <= to - from) out.put(key, delta);
        });
        written[k] = out.finish();
        ordered[k] = !out.disordered() && got == to - from ? 1 : 0;
    });
    if (std::find(ordered.begin(), ordered.end(), 0) != ordered.end()) return false;
    std::size_t length = 0;
    for (std::size_t k = 0; k < slices; ++k) {
        const PackedDelta* from = a.data() + slice_from(k);
        std::size_t m = written[k];
        if (m == 0) continue;
        if (length != 0 && a[length - 1].key == from->key) {  // a key's run went on in this slice
            const std::int64_t sum = wrapping_add(a[length - 1].delta, from->delta);
            if (sum == 0) {
                --length;
            } else {
                a[length - 1].delta = sum;
            }
            ++from;
            --m;
        }
        if (length != 0 && m != 0 && from->key < a[length - 1].key) return false;
        if (from != a.data() + length && m != 0) std::memmove(a.data() + length, from, m * sizeof(PackedDelta));
        length += m;
    }
    a.resize(length);
    return true;
}

}  // namespace rida::detail
