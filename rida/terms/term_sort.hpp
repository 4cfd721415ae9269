// Sorting a batch of term additions by key and summing the additions to equal keys.
//
// The term maps collect additions unsorted and apply them in batches (see TermMap::settle); the
// batch is put in key order here. Keys are pairs of 64-bit halves compared lexicographically.
// When the halves' significant bits fit one 64-bit word together (the indices of every model
// that fits in memory do), the batch is radix-sorted on that word in a few linear passes over
// 16-byte entries (term_radix.hpp; a long batch of wide keys is first split into buckets that
// are sorted in the cache); otherwise it falls back to a comparison sort of whole keys.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "rida/support/spread.hpp"
#include "rida/support/wrapping.hpp"
#include "rida/terms/term_radix.hpp"
#include "rida/terms/term_radix_spread.hpp"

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

    // The same, for a source whose shape is known. With a spreader, a long batch is sorted on
    // its threads (term_radix_spread.hpp); `each` is then called for disjoint ranges at once.
    template <class Each>
    void sort(const Shape& shape, Each&& each, const Spreader* spread = nullptr) {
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
            // On threads a whole sort beats sorting the stragglers alone and merging them in
            // on one thread, however few they are.
            if (spread != nullptr && !sorted && detail::SpreadSort::pays(bits, n)) {
                detail::PackedVec scratch;
                const bool done = detail::spread_bucket_sort(
                    spread, bits, n,
                    [&](std::size_t from, std::size_t to, auto&& put) {
                        each([&](const Key& key, std::int64_t delta) { put(pack(key), delta); }, from, to);
                    },
                    [](detail::PackedDelta* out) { return detail::FoldingWriter(out); }, packed_items_, scratch);
                if (done) return;
                packed_items_.resize(n);  // the keys changed under the count: sorted below, alone
            } else if (spread != nullptr && sorted && n >= detail::SpreadSort::kMinEntries) {
                const bool done = detail::spread_fold_sorted(
                    spread, n,
                    [&](std::size_t from, std::size_t to, auto&& put) {
                        each([&](const Key& key, std::int64_t delta) { put(pack(key), delta); }, from, to);
                    },
                    [](detail::PackedDelta* out) { return detail::FoldingWriter(out); }, packed_items_);
                if (done) return;
                packed_items_.resize(n);  // out of order after all: sorted below, alone
            }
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
            } else if (detail::BucketRadix::pays(bits, n)) {
                // Sorted bucket by bucket, and folded as each comes out, into the same buffer.
                detail::BucketRadix radix(bits, n);
                radix.counting([&](auto count) {
                    each([&](const Key& key, std::int64_t) { count(pack(key)); }, 0, n);
                });
                detail::PackedVec scratch;
                detail::FoldingWriter out(packed_items_.data());  // already n long
                radix.sort_from(
                    [&](auto put) {
                        each([&](const Key& key, std::int64_t delta) { put(pack(key), delta); }, 0, n);
                    },
                    n, packed_items_, scratch, [&out](std::uint64_t key, std::int64_t delta) { out.put(key, delta); });
                packed_items_.resize(out.finish());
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
