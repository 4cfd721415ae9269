// The quadratic terms of a model: an ordered map from pairs (i, j), i <= j, to non-zero
// coefficients.
//
// While every index fits 32 bits (the indices of every model that fits in memory do), a pair is
// kept as one 64-bit word, i above j, which orders as the pairs do: a term then takes 16 bytes
// instead of 24, and moving terms is most of the work of building and merging the trees. The
// first pair with a wider index moves the terms to full-width keys until they are cleared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "rida/terms/term_map.hpp"

namespace rida {

// A quadratic term's key: always i <= j (see KrmxModel::quad_key). Trivial, so that the term
// map's nodes come from the allocator without a pass zeroing their key arrays; `QuadKey{}` is
// (0, 0).
struct QuadKey {
    std::uint64_t i;
    std::uint64_t j;
    friend bool operator==(const QuadKey&, const QuadKey&) = default;
    // Lexicographic, written as one 128-bit comparison so node searches compile branch-free.
    friend bool operator<(const QuadKey& a, const QuadKey& b) {
        __extension__ using U128 = unsigned __int128;
        return ((U128{a.i} << 64) | a.j) < ((U128{b.i} << 64) | b.j);
    }
};

template <>
struct TermKeyHalves<QuadKey> {
    static std::uint64_t hi(const QuadKey& k) { return k.i; }
    static std::uint64_t lo(const QuadKey& k) { return k.j; }
    static QuadKey join(std::uint64_t hi, std::uint64_t lo) { return {hi, lo}; }
};

// A QuadKey whose indices both fit 32 bits, as one word: i in the high half, j in the low.
struct PairKey {
    static constexpr std::uint64_t kHalfMax = 0xffff'ffff;
    std::uint64_t bits;

    static bool fits(const QuadKey& k) noexcept { return k.j <= kHalfMax; }  // i <= j
    static PairKey of(const QuadKey& k) noexcept { return {(k.i << 32) | k.j}; }
    std::uint64_t i() const noexcept { return bits >> 32; }
    std::uint64_t j() const noexcept { return bits & kHalfMax; }
    QuadKey wide() const noexcept { return {i(), j()}; }
    friend bool operator==(const PairKey&, const PairKey&) = default;
    friend bool operator<(const PairKey& a, const PairKey& b) { return a.bits < b.bits; }
};

template <>
struct TermKeyHalves<PairKey> {
    static std::uint64_t hi(const PairKey& k) { return k.i(); }
    static std::uint64_t lo(const PairKey& k) { return k.j(); }
    static PairKey join(std::uint64_t hi, std::uint64_t lo) { return {(hi << 32) | lo}; }
};

// The indices of either kind of key, for code that reads both.
inline std::uint64_t index_i(const QuadKey& k) noexcept { return k.i; }
inline std::uint64_t index_j(const QuadKey& k) noexcept { return k.j; }
inline std::uint64_t index_i(const PairKey& k) noexcept { return k.i(); }
inline std::uint64_t index_j(const PairKey& k) noexcept { return k.j(); }

// Node widths chosen with bench/bench_term_map.cpp.
using QuadMap = TermMap<QuadKey, 32, 32>;
using PairMap = TermMap<PairKey, 32, 32>;

// The TermMap interface over QuadKey (see term_map.hpp for the contract of each operation),
// with the walks in place of iterators. The full-width map lives on the heap, made at the move:
// a model sits in every register and loop frame, and its size is theirs.
class QuadTerms {
public:
    QuadTerms() = default;
    QuadTerms(const QuadTerms& o) : narrow_(o.narrow_), wide_(o.wide_ ? std::make_unique<QuadMap>(*o.wide_) : nullptr) {}
    QuadTerms(QuadTerms&&) noexcept = default;
    QuadTerms& operator=(const QuadTerms& o) {
        if (this != &o) *this = QuadTerms(o);  // may throw; *this untouched
        return *this;
    }
    QuadTerms& operator=(QuadTerms&&) noexcept = default;

    std::size_t size() const { return wide_ ? wide_->size() : narrow_.size(); }
    bool empty() const { return size() == 0; }
    std::size_t memory_bytes() const noexcept {
        return narrow_.memory_bytes() + (wide_ ? sizeof(QuadMap) + wide_->memory_bytes() : 0);
    }
    TermMapIdentity identity() const noexcept { return wide_ ? wide_->identity() : narrow_.identity(); }
    // The bytes one allocation of waiting additions takes, at most.
    static constexpr std::size_t pending_chunk_bytes() {
        return PairMap::pending_chunk_bytes() > QuadMap::pending_chunk_bytes() ? PairMap::pending_chunk_bytes()
                                                                                 : QuadMap::pending_chunk_bytes();
    }

    // How many terms an update at index `top` would first move to full-width keys (as many as
    // are stored and waiting; 0 when it moves none), for a caller that bounds memory up front.
    std::size_t terms_to_widen(std::uint64_t top) const noexcept {
        return wide_ || top <= PairKey::kHalfMax ? 0 : narrow_.size_bound();
    }

    // Empty, and back to packed keys.
    void clear() noexcept {
        narrow_.clear();
        wide_.reset();
    }

    std::int64_t get(const QuadKey& key) const {
        if (wide_) return wide_->get(key);
        if (PairKey::fits(key)) return narrow_.get(PairKey::of(key));
        narrow_.require_settled();
        return 0;  // no such term can be held yet
    }

    void set(const QuadKey& key, std::int64_t value) {
        update(key, value, [](auto& map, const auto& k, std::int64_t v) { map.set(k, v); });
    }
    void add(const QuadKey& key, std::int64_t delta) {
        update(key, delta, [](auto& map, const auto& k, std::int64_t v) { map.add(k, v); });
    }

    void add_deferred(const QuadKey& key, std::int64_t delta) {
        if (narrow_holds(key)) return narrow_.add_deferred(PairKey::of(key), delta);
        if (delta == 0) return;
        widen();
        wide_->add_deferred(key, delta);
    }

    // As TermMap::add_deferred_ascending, for pairs none of whose indices exceeds `top`.
    template <class Next>
    void add_deferred_ascending(std::size_t n, Next next, std::uint64_t top) {
        if (wide_) return wide_->add_deferred_ascending(n, next);
        if (top <= PairKey::kHalfMax) {
            return narrow_.add_deferred_ascending(n, [next](PairKey& key, std::int64_t& delta) mutable {
                QuadKey wide;
                next(wide, delta);
                key = PairKey::of(wide);
            });
        }
        for (; n != 0; --n) {  // the terms move to full-width keys part-way
            QuadKey key;
            std::int64_t delta;
            next(key, delta);
            add_deferred(key, delta);
        }
    }

    // As TermMap::add_deferred_in_place; false also when the key would first move the terms to
    // full-width keys.
    bool add_deferred_in_place(const QuadKey& key, std::int64_t delta) noexcept {
        if (wide_) return wide_->add_deferred_in_place(key, delta);
        return PairKey::fits(key) ? narrow_.add_deferred_in_place(PairKey::of(key), delta) : delta == 0;
    }

    // As TermMap::add_deferred_in_place_run, for next(k, i, j, delta) giving a pair i <= j.
    template <class Next>
    std::size_t add_deferred_in_place_run(std::size_t n, Next next) noexcept {
        if (wide_)
            return wide_->add_deferred_in_place_run(n, [&](std::size_t k, QuadKey& key, std::int64_t& delta) {
                return next(k, key.i, key.j, delta);
            });
        return narrow_.add_deferred_in_place_run(n, [&](std::size_t k, PairKey& key, std::int64_t& delta) {
            QuadKey q;
            if (!next(k, q.i, q.j, delta)) return false;
            if (!PairKey::fits(q)) return delta == 0;  // nothing to add, or not in place
            key = PairKey::of(q);
            return true;
        });
    }

    // As TermMap::add_held, with a cursor for either kind of key; false also for a key too wide
    // for the packed map (no such term is held there).
    struct HeldCursor {
        PairMap::HeldCursor narrow;
        QuadMap::HeldCursor wide;
    };
    bool add_held(const QuadKey& key, std::int64_t delta, HeldCursor& at) {
        if (wide_) return wide_->add_held(key, delta, at.wide);
        return PairKey::fits(key) && narrow_.add_held(PairKey::of(key), delta, at.narrow);
    }
    template <class Next, class Miss>
    void add_held_ascending(std::size_t n, Next next, Miss&& miss, HeldCursor& at) {
        if (wide_) return wide_->add_held_ascending(n, next, miss, at.wide);
        narrow_.add_held_ascending(
            n,
            [next, &miss](PairKey& key, std::int64_t& delta) mutable {
                QuadKey wide;
                next(wide, delta);
                key = PairKey::of(wide);
                if (!PairKey::fits(wide) && delta != 0) {
                    miss(wide, delta);  // beyond the packed keys: not held
                    delta = 0;
                }
            },
            [&miss](const PairKey& key, std::int64_t delta) { miss(key.wide(), delta); }, at.narrow);
    }

    bool has_pending() const noexcept { return narrow_.has_pending() || (wide_ && wide_->has_pending()); }
    // The stored terms plus the waiting additions: at least the size after a settle.
    std::size_t size_bound() const noexcept { return narrow_.size_bound() + (wide_ ? wide_->size_bound() : 0); }
    std::size_t pending_count() const noexcept { return narrow_.pending_count() + (wide_ ? wide_->pending_count() : 0); }
    // As TermMap::shared_size.
    std::size_t shared_size() const noexcept { return wide_ ? wide_->shared_size() : narrow_.shared_size(); }
    void settle() {
        narrow_.settle();
        if (wide_) wide_->settle();
    }

    // Calls fn(i, j, value) for every term in key order.
    template <class F>
    void for_each(F&& fn) const {
        for_each_run([&](const auto* keys, const std::int64_t* vals, int count) {
            for (int k = 0; k < count; ++k) fn(index_i(keys[k]), index_j(keys[k]), vals[k]);
        });
    }

    // Calls fn(keys, values, count) once per leaf, in key order (TermMap::for_each_run); the keys
    // are QuadKeys or PairKeys, to be read with index_i and index_j.
    template <class F>
    void for_each_run(F&& fn) const {
        if (wide_) {
            wide_->for_each_run(fn);
        } else {
            narrow_.for_each_run(fn);
        }
    }

    // Checks the invariants of the maps, and that the packed one is empty once unused.
    bool check_invariants() const {
        if (!narrow_.check_invariants()) return false;
        return !wide_ || (wide_->check_invariants() && narrow_.memory_bytes() == 0);
    }

    friend bool operator==(const QuadTerms& a, const QuadTerms& b) {
        if (a.size() != b.size()) return false;
        if (!a.wide_ && !b.wide_) return a.narrow_ == b.narrow_;
        if (a.wide_ && b.wide_) return *a.wide_ == *b.wide_;
        const QuadTerms& narrow = a.wide_ ? b : a;
        const QuadMap& wide = a.wide_ ? *a.wide_ : *b.wide_;
        auto x = narrow.narrow_.begin();
        for (auto y = wide.begin(); y != wide.end(); ++x, ++y)
            if (!(x.key().wide() == y.key()) || x.value() != y.value()) return false;
        return true;
    }

private:
    // Whether an update of `key` goes to the packed map: it is in use and the key fits it.
    bool narrow_holds(const QuadKey& key) const noexcept { return !wide_ && PairKey::fits(key); }

    // An immediate update (set or add, for which a value of 0 leaves a key that is not held as
    // it is) as apply(map, key, value) on the map that takes `key`.
    template <class Apply>
    void update(const QuadKey& key, std::int64_t value, Apply apply) {
        if (narrow_holds(key)) return apply(narrow_, PairKey::of(key), value);
        if (!wide_) {
            narrow_.require_settled();
            if (value == 0) return;  // no such term is held
            widen();
        }
        apply(*wide_, key, value);
    }

    // Moves the terms to full-width keys before the first that needs them; what throws here
    // leaves the terms as they were (settled, if additions waited).
    void widen() {
        if (wide_) return;
        narrow_.settle();
        auto wide = std::make_unique<QuadMap>();
        narrow_.for_each_run([&](const PairKey* keys, const std::int64_t* vals, int count) {
            for (int k = 0; k < count; ++k) wide->add(keys[k].wide(), vals[k]);  // appends, in order
        });
        wide_ = std::move(wide);
        narrow_.clear();
    }

    PairMap narrow_;
    std::unique_ptr<QuadMap> wide_;  // null while the keys are packed
};

}  // namespace rida
