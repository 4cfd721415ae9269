// Sorting a batch of term additions by key and summing the additions to equal keys.
//
// The term maps collect additions unsorted and apply them in batches (see TermMap::settle); the
// batch is put in key order here. Keys are pairs of 64-bit halves compared lexicographically.
// When the halves' significant bits fit one 64-bit word together (the indices of every model
// that fits in memory do), the batch is radix-sorted on that word in a few linear passes over
// 16-byte entries; otherwise it falls back to a comparison sort of whole keys.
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

#include "rida/support/wrapping.hpp"

namespace rida {

// A key as its two halves, most significant first; specialised next to each key type.
template <class Key>
struct TermKeyHalves;

template <>
struct TermKeyHalves<std::uint64_t> {
    static std::uint64_t hi(std::uint64_t) { return 0; }
    static std::uint64_t lo(std::uint64_t k) { return k; }
    static std::uint64_t join(std::uint64_t, std::uint64_t lo) { return lo; }
};

// A copy of `key` made half by half. A key that was just stored as two 64-bit halves and is then
// copied whole is read back with one wide load, which waits until both stores have retired;
// reading the halves back forwards straight from the stores.
template <class Key>
Key copy_key(const Key& key) noexcept {
    using H = TermKeyHalves<Key>;
    return H::join(H::hi(key), H::lo(key));
}

namespace detail {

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
        bool fits = true;
        {
            std::size_t* c = offsets(moving[0]);
            PackedDelta* out = to->data();
            const int shift = moving[0] * width_;
            source([&](std::uint64_t key, std::int64_t delta) {
                const std::size_t at = c[(key >> shift) & mask_]++;
                if (at < n) {
                    out[at] = {key, delta};
                } else {
                    fits = false;
                }
            });
            fits = fits && filled(moving[0], n);
        }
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
    static bool by_key(const PackedDelta& x, const PackedDelta& y) noexcept { return x.key < y.key; }

    // The source's entries into `a`, at most n of them.
    template <class Source>
    static void read_capped(Source& source, std::size_t n, PackedVec& a) {
        std::size_t k = 0;
        PackedDelta* out = a.data();
        source([&](std::uint64_t key, std::int64_t delta) {
            if (k < n) out[k++] = {key, delta};
        });
        a.resize(k);
    }

    // After a pass over pass p's offsets: whether every digit's entries filled exactly its
    // share, as counted (the offset of each digit then stands where the next one's started).
    bool filled(int p, std::size_t n) const noexcept {
        const std::size_t* c = counts_.data() + static_cast<std::size_t>(p) * buckets_;
        for (std::size_t d = 0; d + 1 < buckets_; ++d)
            if (c[d] != starts_[d + 1]) return false;
        return c[buckets_ - 1] == n;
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

// Whether a batch whose first `prefix` of `n` entries are in order is sorted by sorting only the
// rest and merging the two (SortedDeltas::sort), rather than sorting everything.
inline bool sort_tail_only(std::size_t prefix, std::size_t n) { return prefix >= n / 2; }

// Replaces each run of equal keys in the sorted range [v, v + n) by one entry holding the
// wrapping sum of its deltas, dropping the entries whose sum is 0; returns the new length.
template <class Entry>
std::size_t fold_sorted(Entry* v, std::size_t n) {
    // The entries before the first that folds stay where they are: a batch of distinct keys
    // (most are) is only read.
    std::size_t k = 0;
    while (k < n && v[k].delta != 0 && (k + 1 == n || !(v[k + 1].key == v[k].key))) ++k;
    std::size_t out = k;
    while (k < n) {
        const auto key = v[k].key;
        std::int64_t sum = v[k].delta;
        for (++k; k < n && v[k].key == key; ++k) sum = wrapping_add(sum, v[k].delta);
        if (sum != 0) v[out++] = {key, sum};
    }
    return out;
}

// Writes entries that arrive in key order, folded as they come (as fold_sorted does after the
// fact): spares a batch that is merged anyway a pass of its own.
class FoldingWriter {
public:
    explicit FoldingWriter(PackedDelta* out) noexcept : first_(out), next_(out) {}
    void put(std::uint64_t key, std::int64_t delta) noexcept {
        if (next_ != first_) {
            PackedDelta& last = next_[-1];
            if (last.key == key) {
                last.delta = wrapping_add(last.delta, delta);
                return;
            }
            disordered_ |= key < last.key;
            if (last.delta == 0) --next_;  // a run that summed to 0
        }
        *next_++ = {key, delta};
    }
    // The number of entries written.
    std::size_t finish() noexcept {
        if (next_ != first_ && next_[-1].delta == 0) --next_;
        return static_cast<std::size_t>(next_ - first_);
    }
    // Whether the entries came out of order after all (a source that changed since it was
    // looked at): they are then to be sorted and folded again.
    bool disordered() const noexcept { return disordered_; }

private:
    PackedDelta* first_;
    PackedDelta* next_;
    bool disordered_ = false;
};

// Sorts and folds entries that were expected in order but came out of it.
inline std::size_t resort(PackedVec& v) {
    std::sort(v.begin(), v.end(), [](const PackedDelta& x, const PackedDelta& y) { return x.key < y.key; });
    return fold_sorted(v.data(), v.size());
}

}  // namespace detail

// A batch of additions in ascending key order, one per key, none 0. The order among additions to
// the same key does not matter: wrapping addition is associative and commutative.
template <class Key>
class SortedDeltas {
    using H = TermKeyHalves<Key>;

public:
    // What decides how a batch is sorted, gathered as its additions arrive (a source that keeps
    // one spares the sort a pass): the bits used by each key half, and the length of the
    // leading run in key order (count when the whole batch is in order).
    struct Shape {
        std::uint64_t any_hi = 0;
        std::uint64_t any_lo = 0;
        std::size_t count = 0;
        std::size_t prefix = 0;
        Key last{};

        void add(const Key& key) noexcept {
            any_hi |= H::hi(key);
            any_lo |= H::lo(key);
            if (prefix == count && (count == 0 || !(key < last))) ++prefix;
            ++count;
            last = copy_key(key);
        }
        // As add for each of `n` keys in strictly ascending order, from `first` to `last`,
        // whose halves OR to `or_hi` and `or_lo`: all extend the leading run or none does.
        void add_ascending(const Key& first, const Key& last_key, std::uint64_t or_hi, std::uint64_t or_lo,
                           std::size_t n) noexcept {
            if (n == 0) return;
            any_hi |= or_hi;
            any_lo |= or_lo;
            if (prefix == count && (count == 0 || !(first < last))) prefix += n;
            count += n;
            last = copy_key(last_key);
        }
        friend bool operator==(const Shape& a, const Shape& b) {
            return a.any_hi == b.any_hi && a.any_lo == b.any_lo && a.count == b.count && a.prefix == b.prefix &&
                   (a.count == 0 || a.last == b.last);
        }
    };

    // Takes the additions that `each(fn, from, to)` passes to fn(key, delta): those at positions
    // from .. to - 1 of the batch (to may lie past its end), in the same order every time.
    template <class Each>
    void sort(Each&& each) {
        Shape shape;
        each([&](const Key& key, std::int64_t) { shape.add(key); }, 0, static_cast<std::size_t>(-1));
        sort(shape, each);
    }

    // The same, for a source whose shape is known.
    template <class Each>
    void sort(const Shape& shape, Each&& each) {
        const std::size_t n = shape.count;
        const bool sorted = shape.prefix == n;
        lo_bits_ = static_cast<int>(std::bit_width(shape.any_lo));
        const int hi_bits = static_cast<int>(std::bit_width(shape.any_hi));
        packed_ = lo_bits_ + hi_bits <= 64;
        if (packed_) {
            lo_mask_ = lo_bits_ == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << lo_bits_) - 1;
            const int bits = lo_bits_ + hi_bits;
            packed_items_.resize(n);
            // Masked to the bits the shape saw, so that a key read differently later (a source
            // that changed) still packs into a word that unpacks in the same order.
            const std::uint64_t hi_mask = hi_bits == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << hi_bits) - 1;
            const auto pack = [this, hi_mask](const Key& key) {
                const std::uint64_t lo = H::lo(key) & lo_mask_;
                return lo_bits_ == 64 ? lo : ((H::hi(key) & hi_mask) << lo_bits_) | lo;
            };
            if (sorted) {
                detail::FoldingWriter out(packed_items_.data());
                each([&](const Key& key, std::int64_t delta) { out.put(pack(key), delta); }, 0, n);
                packed_items_.resize(out.finish());
                if (out.disordered()) packed_items_.resize(detail::resort(packed_items_));
            } else if (detail::sort_tail_only(shape.prefix, n)) {
                // A run in order with stragglers after it: only the stragglers are sorted, then
                // merged with the run as it is read, folding on the way.
                detail::PackedVec tail(n - shape.prefix);
                {
                    detail::RadixDigits digits(bits);
                    detail::PackedDelta* t = tail.data();
                    digits.counting([&](auto count) {
                        each(
                            [&](const Key& key, std::int64_t delta) {
                                const std::uint64_t p = pack(key);
                                count(p);
                                *t++ = {p, delta};
                            },
                            shape.prefix, n);
                    });
                    detail::PackedVec scratch;
                    digits.sort(tail, scratch);
                }
                detail::FoldingWriter out(packed_items_.data());
                std::size_t j = 0;
                each(
                    [&](const Key& key, std::int64_t delta) {
                        const std::uint64_t p = pack(key);
                        for (; j < tail.size() && tail[j].key < p; ++j) out.put(tail[j].key, tail[j].delta);
                        out.put(p, delta);
                    },
                    0, shape.prefix);
                for (; j < tail.size(); ++j) out.put(tail[j].key, tail[j].delta);
                packed_items_.resize(out.finish());
                if (out.disordered()) packed_items_.resize(detail::resort(packed_items_));
            } else {
                // The first pass reads the source again rather than a packed copy of it.
                detail::RadixDigits digits(bits);
                digits.counting([&](auto count) {
                    each([&](const Key& key, std::int64_t) { count(pack(key)); }, 0, n);
                });
                detail::PackedVec scratch;
                digits.sort_from(
                    [&](auto put) {
                        each([&](const Key& key, std::int64_t delta) { put(pack(key), delta); }, 0, n);
                    },
                    n, packed_items_, scratch);
                packed_items_.resize(detail::fold_sorted(packed_items_.data(), packed_items_.size()));
            }
        } else {
            wide_items_.reserve(n);
            each([&](const Key& key, std::int64_t delta) { wide_items_.push_back({key, delta}); }, 0, n);
            const auto by_key = [](const Wide& x, const Wide& y) { return x.key < y.key; };
            // A batch found in order is checked again: its source may have changed since.
            if (!sorted || !std::is_sorted(wide_items_.begin(), wide_items_.end(), by_key))
                std::sort(wide_items_.begin(), wide_items_.end(), by_key);
            wide_items_.resize(detail::fold_sorted(wide_items_.data(), wide_items_.size()));
        }
    }

    std::size_t size() const noexcept { return packed_ ? packed_items_.size() : wide_items_.size(); }
    bool empty() const noexcept { return size() == 0; }

    Key key(std::size_t k) const noexcept {
        if (!packed_) return wide_items_[k].key;
        const std::uint64_t p = packed_items_[k].key;
        return H::join(lo_bits_ == 64 ? 0 : p >> lo_bits_, p & lo_mask_);
    }
    std::int64_t delta(std::size_t k) const noexcept {
        return packed_ ? packed_items_[k].delta : wide_items_[k].delta;
    }

private:
    struct Wide {
        Key key;
        std::int64_t delta;
    };

public:
    // key and delta with the batch's layout copied into the reader: a loop that also stores
    // 64-bit values (a tree being built) would otherwise reload it after every store, as those
    // stores might alias it.
    class Reader {
    public:
        explicit Reader(const SortedDeltas& b) noexcept
            : packed_(b.packed_ ? b.packed_items_.data() : nullptr),
              wide_(b.wide_items_.data()),
              shift_(b.lo_bits_ / 2),
              mask_(b.lo_mask_) {
            // Two shifts by halves: lo_bits_ may be 64, which one shift may not be.
            shift2_ = b.lo_bits_ - shift_;
        }
        Key key(std::size_t k) const noexcept {
            if (packed_ == nullptr) return wide_[k].key;
            const std::uint64_t p = packed_[k].key;
            return H::join((p >> shift_) >> shift2_, p & mask_);
        }
        std::int64_t delta(std::size_t k) const noexcept { return packed_ != nullptr ? packed_[k].delta : wide_[k].delta; }

    private:
        const detail::PackedDelta* packed_;
        const typename SortedDeltas::Wide* wide_;
        int shift_;
        int shift2_ = 0;
        std::uint64_t mask_;
    };
    Reader reader() const noexcept { return Reader(*this); }

private:
    bool packed_ = true;
    int lo_bits_ = 0;
    std::uint64_t lo_mask_ = 0;
    detail::PackedVec packed_items_;
    std::vector<Wide> wide_items_;
};

}  // namespace rida
