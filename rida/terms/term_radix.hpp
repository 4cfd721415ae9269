// Radix sorting of packed term additions: a batch's keys, packed into one 64-bit word each,
// with their deltas (term_sort.hpp packs them and folds the sorted result).
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "rida/support/huge_page_array.hpp"

namespace rida::detail {

struct PackedDelta {
    std::uint64_t key;
    std::int64_t delta;
};

// Leaves new elements uninitialised: the sort's buffers are written in full before they are
// read, and zeroing them first cost a pass of its own.
template <class T>
struct UninitAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = UninitAllocator<U>;
    };
    UninitAllocator() = default;
    template <class U>
    UninitAllocator(const UninitAllocator<U>&) noexcept {}
    // A batch's buffers are written once in scattered order and freed after: in huge pages,
    // the kernel is asked for a few hundred times fewer pages.
    T* allocate(std::size_t n) {
        T* p = std::allocator<T>::allocate(n);
        advise_huge_pages(p, n * sizeof(T));
        return p;
    }
    template <class U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

using PackedVec = std::vector<PackedDelta, UninitAllocator<PackedDelta>>;

inline bool by_key(const PackedDelta& x, const PackedDelta& y) noexcept { return x.key < y.key; }

// Places the entries that source(put) passes by the digit (key >> shift) & mask, at the
// offsets in c (advanced as they fill). Returns false, placing nothing more, once an offset
// reaches n: a source that passes other keys than were counted never writes outside `out`.
template <class Source>
bool scatter_checked(Source& source, std::size_t* c, int shift, std::uint64_t mask, PackedDelta* out, std::size_t n) {
    bool fits = true;
    source([&](std::uint64_t key, std::int64_t delta) {
        const std::size_t at = c[(key >> shift) & mask]++;
        if (at < n) {
            out[at] = {key, delta};
        } else {
            fits = false;
        }
    });
    return fits;
}

// After a placement at the offsets c of `buckets` digits that started at `starts`: whether every
// digit's entries filled exactly its share, as counted (each offset then stands where the next
// digit's started, the last at n).
inline bool filled_as_counted(const std::size_t* c, const std::size_t* starts, std::size_t buckets, std::size_t n) noexcept {
    for (std::size_t d = 0; d + 1 < buckets; ++d)
        if (c[d] != starts[d + 1]) return false;
    return c[buckets - 1] == n;
}

// The source's entries into `a`, at most n of them.
template <class Source>
void read_capped(Source& source, std::size_t n, PackedVec& a) {
    std::size_t k = 0;
    PackedDelta* out = a.data();
    source([&](std::uint64_t key, std::int64_t delta) {
        if (k < n) out[k++] = {key, delta};
    });
    a.resize(k);
}

// The digits of an LSD radix sort on the low `bits` key bits: equal widths up to 12 bits keep
// each pass's counters in the first-level cache. Counts are taken for every pass in one sweep.
class RadixDigits {
public:
    explicit RadixDigits(int bits)
        : passes_(bits == 0 ? 0 : (bits + 11) / 12),
          width_(bits == 0 ? 0 : (bits + passes_ - 1) / passes_),
          buckets_(std::size_t{1} << width_),
          mask_(buckets_ - 1),
          counts_(buckets_ * static_cast<std::size_t>(passes_), 0) {}

    // Calls fn(count), where count(key) counts the key's digit of every pass. Inside fn the
    // number of passes is a constant and the counters are reached through local copies, so the
    // counting unrolls and is not reloaded after every store the caller makes.
    template <class F>
    void counting(F&& fn) {
        switch (passes_) {
            case 0: fn([](std::uint64_t) {}); return;
            case 1: counting_with<1>(fn); return;
            case 2: counting_with<2>(fn); return;
            case 3: counting_with<3>(fn); return;
            case 4: counting_with<4>(fn); return;
            case 5: counting_with<5>(fn); return;
            default: counting_with<6>(fn); return;  // 64 bits need at most six 12-bit digits
        }
    }

    // Sorts `a`, whose keys have all been counted; `b` is scratch. A pass whose digit is the
    // same for every entry is skipped.
    void sort(PackedVec& a, PackedVec& b) {
        if (a.size() < 2) return;
        b.resize(a.size());
        for (int p = 0; p < passes_; ++p) {
            std::size_t* c = counts_.data() + static_cast<std::size_t>(p) * buckets_;
            if (c[(a[0].key >> (p * width_)) & mask_] == a.size()) continue;
            std::size_t sum = 0;
            for (std::size_t d = 0; d < buckets_; ++d) sum += std::exchange(c[d], sum);
            for (const PackedDelta& e : a) b[c[(e.key >> (p * width_)) & mask_]++] = e;
            a.swap(b);
        }
    }

    // As sort, with the entries taken from source(put), which calls put(key, delta) for each
    // in their original order, instead of from an array: the first pass that moves anything
    // reads them there, which spares writing them out in order and reading them back. The
    // sorted entries land in `a`; `b` is scratch. A source that passes other keys than were
    // counted (an array another thread writes) never makes a pass write outside its buffer:
    // each placement is checked against n and each pass against the counts, and on a mismatch
    // the entries are read from the source once more and sorted by comparison.
    template <class Source>
    void sort_from(Source&& source, std::size_t n, PackedVec& a, PackedVec& b) {
        int moving[6];
        int m = 0;
        for (int p = 0; p < passes_; ++p) {
            const std::size_t* c = counts_.data() + static_cast<std::size_t>(p) * buckets_;
            if (std::find(c, c + buckets_, n) == c + buckets_) moving[m++] = p;
        }
        a.resize(n);
        if (m == 0 || n < 2) {
            // Every key counted had the same digits: in order as read, unless they changed since.
            read_capped(source, n, a);
            if (!std::is_sorted(a.begin(), a.end(), by_key)) std::sort(a.begin(), a.end(), by_key);
            return;
        }
        b.resize(n);
        // The passes alternate between the buffers; the last one writes into `a`.
        PackedVec* to = m % 2 == 1 ? &a : &b;
        PackedVec* from = to == &a ? &b : &a;
        bool fits = scatter_checked(source, offsets(moving[0]), moving[0] * width_, mask_, to->data(), n) &&
                    filled(moving[0], n);
        for (int i = 1; i < m && fits; ++i) {
            std::swap(to, from);
            std::size_t* c = offsets(moving[i]);
            const int shift = moving[i] * width_;
            for (const PackedDelta& e : *from) {
                const std::size_t at = c[(e.key >> shift) & mask_]++;
                if (at >= n) {
                    fits = false;
                    break;
                }
                (*to)[at] = e;
            }
            fits = fits && filled(moving[i], n);
        }
        if (!fits) {
            read_capped(source, n, a);
            std::sort(a.begin(), a.end(), by_key);
        }
    }

private:
    // After a pass over pass p's offsets: whether every digit's entries filled exactly its
    // share, as counted (the offset of each digit then stands where the next one's started).
    bool filled(int p, std::size_t n) const noexcept {
        return filled_as_counted(counts_.data() + static_cast<std::size_t>(p) * buckets_, starts_.data(), buckets_, n);
    }

    // Turns the counts of pass p into the offsets where each digit's entries start (kept in
    // starts_ for filled()).
    std::size_t* offsets(int p) {
        std::size_t* c = counts_.data() + static_cast<std::size_t>(p) * buckets_;
        std::size_t sum = 0;
        for (std::size_t d = 0; d < buckets_; ++d) sum += std::exchange(c[d], sum);
        starts_.assign(c, c + buckets_);
        return c;
    }

    template <int Passes, class F>
    void counting_with(F& fn) {
        std::size_t* const c = counts_.data();
        const std::size_t buckets = buckets_;
        const int width = width_;
        const std::uint64_t mask = mask_;
        fn([=](std::uint64_t key) {
            for (int p = 0; p < Passes; ++p) ++c[static_cast<std::size_t>(p) * buckets + ((key >> (p * width)) & mask)];
        });
    }

    int passes_;
    int width_;
    std::size_t buckets_;
    std::uint64_t mask_;
    std::vector<std::size_t> counts_;
    std::vector<std::size_t> starts_;
};

// A radix sort for batches past the caches: one pass splits the entries by their top digit into
// buckets of about 2,048 entries, and each bucket is then sorted on its remaining bits where it
// fits the first-level cache and handed on at once. Passes over the whole batch would each pay
// its trip through memory; here only the split does, and the sorted batch is never read back.
class BucketRadix {
public:
    // Worth it where whole passes would be three or more and each would go through memory:
    // one split and two passes inside the buckets then cost about 0.7 of them (measured on
    // batches of 2^20 entries with 32 to 44 bits). Shorter batches and narrower keys sort as
    // fast in whole passes, which then stay in the caches or number two.
    static constexpr std::size_t kMinEntries = std::size_t{1} << 19;
    static constexpr int kMinBits = 31;
    static bool pays(int bits, std::size_t n) noexcept { return n >= kMinEntries && bits >= kMinBits; }

    BucketRadix(int bits, std::size_t n)
        : width_(std::min(kMaxWidth, std::max(1, static_cast<int>(std::bit_width(n / kBucketAim))))),
          shift_(bits - width_),
          buckets_(std::size_t{1} << width_),
          local_passes_((shift_ + kLocalWidth - 1) / kLocalWidth),
          local_width_(local_passes_ == 0 ? 0 : (shift_ + local_passes_ - 1) / local_passes_),
          local_mask_((std::uint64_t{1} << local_width_) - 1),
          counts_(buckets_ + 1, 0),
          local_counts_(static_cast<std::size_t>(local_passes_) << local_width_) {}

    // Calls fn(count), where count(key) counts the key's bucket.
    template <class F>
    void counting(F&& fn) {
        std::size_t* const c = counts_.data();
        const int shift = shift_;
        const std::uint64_t mask = buckets_ - 1;
        fn([=](std::uint64_t key) { ++c[(key >> shift) & mask]; });
    }

    // Sorts the entries that source(put) passes to put(key, delta), whose keys have all been
    // counted, and calls emit(key, delta) for each in key order. `a` and `b` are scratch; emit
    // may write into `a` behind the entries it has been given (a folding writer compacting the
    // batch in place). A source that passes other keys than were counted (an array another
    // thread writes) never makes the split write outside its buffer: it is checked as
    // RadixDigits::sort_from checks its passes, and on a mismatch the entries are read once more
    // and sorted by comparison.
    template <class Source, class Emit>
    void sort_from(Source&& source, std::size_t n, PackedVec& a, PackedVec& b, Emit&& emit) {
        a.resize(n);  // no reallocation: an emit writing into `a` already holds its data(), n long
        b.resize(n);
        std::size_t* const c = counts_.data();
        std::size_t sum = 0;
        for (std::size_t d = 0; d <= buckets_; ++d) sum += std::exchange(c[d], sum);
        std::vector<std::size_t> starts(c, c + buckets_ + 1);
        const bool fits = scatter_checked(source, c, shift_, buckets_ - 1, b.data(), n) &&
                          filled_as_counted(c, starts.data(), buckets_, starts[buckets_]);
        if (!fits) {
            read_capped(source, n, a);
            std::sort(a.begin(), a.end(), by_key);
            for (const PackedDelta& e : a) emit(e.key, e.delta);
            return;
        }
        for (std::size_t d = 0; d < buckets_; ++d) {
            const std::size_t lo = starts[d], m = starts[d + 1] - lo;
            if (m == 0) continue;
            const PackedDelta* sorted = sort_bucket(b.data() + lo, a.data() + lo, m);
            for (std::size_t i = 0; i < m; ++i) emit(sorted[i].key, sorted[i].delta);
        }
    }

private:
    // Buckets of about this many entries on average (32 KiB, with as much scratch beside
    // them): long enough that each bucket's counters cost little next to its entries.
    static constexpr std::size_t kBucketAim = 2048;
    static constexpr int kMaxWidth = 12;
    // Digits of up to 11 bits inside a bucket, as in whole passes: fewer passes paid more than
    // the wider counters cost (against 7 and 8 bits).
    static constexpr int kLocalWidth = 11;
    // Buckets this short are sorted by insertion.
    static constexpr std::size_t kInsertionMax = 24;

    // Sorts the m entries at x on the bits below the top digit, using y (as long) as scratch;
    // returns whichever of the two then holds them in order.
    const PackedDelta* sort_bucket(PackedDelta* x, PackedDelta* y, std::size_t m) {
        return sort_bucket(x, y, m, local_counts_.data());
    }

public:
    // The geometry of the split, for a sort that does it on several threads
    // (term_radix_spread.hpp): buckets by key >> shift(), each sorted by sort_bucket.
    int shift() const noexcept { return shift_; }
    std::size_t buckets() const noexcept { return buckets_; }
    // Counters sort_bucket needs beside its entries.
    std::size_t local_counters() const noexcept { return local_counts_.size(); }

    // sort_bucket with the counters (local_counters() of them) at c: several threads may sort
    // buckets at once, each with its own.
    const PackedDelta* sort_bucket(PackedDelta* x, PackedDelta* y, std::size_t m, std::uint32_t* c) const {
        if (m > UINT32_MAX) {  // beyond the local counters: never in practice, but exact
            std::sort(x, x + m, by_key);
            return x;
        }
        if (m <= kInsertionMax) {
            for (std::size_t i = 1; i < m; ++i) {
                const PackedDelta e = x[i];
                std::size_t j = i;
                for (; j > 0 && e.key < x[j - 1].key; --j) x[j] = x[j - 1];
                x[j] = e;
            }
            return x;
        }
        std::fill(c, c + local_counts_.size(), 0u);
        const int passes = local_passes_, width = local_width_;
        const std::uint64_t mask = local_mask_;
        for (std::size_t i = 0; i < m; ++i)
            for (int p = 0; p < passes; ++p) ++c[(static_cast<std::size_t>(p) << width) + ((x[i].key >> (p * width)) & mask)];
        for (int p = 0; p < passes; ++p) {
            std::uint32_t* cp = c + (static_cast<std::size_t>(p) << width);
            if (cp[(x[0].key >> (p * width)) & mask] == m) continue;  // one digit for all
            std::uint32_t s = 0;
            for (std::size_t d = 0; d <= mask; ++d) s += std::exchange(cp[d], s);
            for (std::size_t i = 0; i < m; ++i) y[cp[(x[i].key >> (p * width)) & mask]++] = x[i];
            std::swap(x, y);
        }
        return x;
    }

private:
    int width_;
    int shift_;
    std::size_t buckets_;
    int local_passes_;
    int local_width_;
    std::uint64_t local_mask_;
    std::vector<std::size_t> counts_;
    std::vector<std::uint32_t> local_counts_;
};

}  // namespace rida::detail
