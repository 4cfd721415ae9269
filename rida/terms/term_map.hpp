// An ordered map from term keys to non-zero signed 64-bit coefficients: a B+ tree.
//
// Models receive their terms one update at a time (a one-hot over C cells is C(C-1)/2 updates),
// so each update must be logarithmic, and every consumer walks the terms in key order. A B+ tree
// with wide nodes does both and keeps keys in contiguous arrays, which is several times faster
// than a node-per-term tree (bench/bench_term_map.cpp measures it against std::map).
//
// Additions may also wait (add_deferred): they are kept unsorted (term_pending_log.hpp) and
// applied in sorted batches (settle), merged into a freshly built tree when the batch is large
// next to it. A program adding terms in loops in no particular order then pays a few linear
// passes per term instead of a tree descent and a shift inside a leaf. Reads and immediate
// updates require no waiting additions (a broken promise is an internal fault, never a wrong
// answer).
//
// A large tree does not take its batches one by one: a full batch is sorted into a run of
// leaves beside the tree; sixteen runs of like size are merged into one (as log-structured
// stores merge in tiers, so a term moves once per sixteenfold growth), and once the runs hold
// twice as many terms as the tree, or at a settle, they are all merged into it in one pass.
// Every merge reuses the leaves it has read for those it writes (term_leaf_merge.hpp), so the
// cost per term stays flat however large the map grows and the terms are held about once at
// any time.
//
// Copies share the tree and copy it only when one of them first changes it (copy on write): a
// model handed from a register to an output slot and on to Python is one tree, not three. The
// sharers count themselves in an atomic counter beside the tree, so copies of one map may live
// on different threads; a tree is changed in place only by its sole holder.
//
// Invariants: no stored value is 0 (writing 0 or adding to 0 removes the key); every leaf off
// the rightmost path holds at least kLeafMin entries and every inner node off it kInnerMin
// children (appends split the rightmost nodes unevenly, so those may hold fewer); leaves are
// chained left to right for iteration; no waiting addition is 0. Updates allocate every node
// they may need before touching the tree, so std::bad_alloc leaves the map unchanged; a settle
// cut short by it leaves the same contents, partly applied and partly still waiting.
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "rida/terms/term_leaf_merge.hpp"
#include "rida/terms/term_node_store.hpp"
#include "rida/terms/term_pending_log.hpp"
#include "rida/terms/term_sort.hpp"
#include "rida/terms/term_tree_builder.hpp"
#include "rida/support/fault.hpp"
#include "rida/support/spread.hpp"
#include "rida/support/wrapping.hpp"

namespace rida {

// Source of TermMap identities (see TermMap::identity).
inline std::uint64_t next_term_map_stamp() noexcept {
    static std::atomic<std::uint64_t> counter{0};
    return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

// Names the contents of a term map: two equal identities, taken at any two times from any two
// maps, mean the same contents (every map gets a stamp no other has had, every change bumps the
// version). Lets a consumer keep something derived from the terms until they change.
struct TermMapIdentity {
    std::uint64_t stamp = 0;
    std::uint64_t version = 0;
    friend bool operator==(const TermMapIdentity&, const TermMapIdentity&) = default;
};

// PendingChunk: waiting additions per allocation (also scales the batch limits below).
template <class Key, int LeafCap, int InnerCap, int PendingChunk = 256>
class TermMap {
    static_assert(LeafCap >= 4 && InnerCap >= 4, "nodes must be wide enough to split and merge");
    using Node = typename term_tree::Nodes<Key, LeafCap, InnerCap>::Node;
    using Leaf = typename term_tree::Nodes<Key, LeafCap, InnerCap>::Leaf;
    using Inner = typename term_tree::Nodes<Key, LeafCap, InnerCap>::Inner;
    using Step = typename term_tree::Nodes<Key, LeafCap, InnerCap>::Step;
    using NodeStore = term_tree::NodeStore<Key, LeafCap, InnerCap>;
    using Builder = term_tree::TreeBuilder<Key, LeafCap, InnerCap>;
    // The builder hands a finished tree over by setting the map's fields.
    template <class, int, int>
    friend class term_tree::TreeBuilder;
    using PendingLog = term_tree::PendingLog<Key, PendingChunk>;

public:
    using key_type = Key;
    using mapped_type = std::int64_t;
    using value_type = std::pair<Key, std::int64_t>;

    TermMap() = default;
    TermMap(const TermMap& other) { copy_from(other); }
    TermMap(TermMap&& other) noexcept { steal(other); }
    TermMap& operator=(const TermMap& other) {
        if (this != &other) {
            TermMap tmp(other);  // may throw; *this untouched
            clear();
            steal(tmp);
        }
        return *this;
    }
    TermMap& operator=(TermMap&& other) noexcept {
        if (this != &other) {
            clear();
            steal(other);
        }
        return *this;
    }
    ~TermMap() { destroy_tree(); }  // the waiting additions free themselves

    std::size_t size() const {
        require_settled();
        return size_;
    }

    using Identity = TermMapIdentity;
    Identity identity() const noexcept { return {stamp_, version_}; }

    bool empty() const { return size() == 0; }

    // Heap bytes held by the tree's node store (all its slabs, nodes in use or not, run leaves
    // among them) and the waiting additions (unsorted, and the array of runs).
    std::size_t memory_bytes() const noexcept {
        return (store_ != nullptr ? store_->bytes() : 0) + pending_.memory_bytes() +
               (runs_ != nullptr ? kMaxRuns * sizeof(Run) + NodeStore::kAllocOverhead : 0);
    }

    void clear() noexcept {
        ++version_;
        destroy_tree();
        free_pending();
    }

    // The value of `key`, 0 when absent.
    std::int64_t get(const Key& key) const {
        require_settled();
        if (root_ == nullptr) return 0;
        const Leaf* leaf = leaf_holding(key);
        const int i = lower_index(leaf->keys, leaf->count, key);
        return (i < leaf->count && leaf->keys[i] == key) ? leaf->vals[i] : 0;
    }

    bool contains(const Key& key) const { return get(key) != 0; }

    // The value of `key` becomes `value`; 0 removes it.
    void set(const Key& key, std::int64_t value) {
        require_settled();
        update(key, value, false);
    }

    // The value of `key` becomes its current value plus `delta`, wrapping; a 0 result removes it.
    void add(const Key& key, std::int64_t delta) {
        require_settled();
        update(key, delta, true);
    }

    // Records the addition of `delta` to `key` for the next settle, which happens here too once
    // enough additions wait. The contents are as after `add`; reading them needs a settle first.
    void add_deferred(const Key& key, std::int64_t delta) {
        if (delta == 0) return;
        // A shared tree is copied now, where the caller priced the copy, not by a later settle.
        own();
        // Appends in key order go straight into the last leaf, where the finger sits: cheaper
        // than any batch. Additions commute, so waiting ones may be applied after them.
        if (at_end(key)) {
            update(key, delta, true);
            return;
        }
        if (pending_.size() >= pending_limit()) absorb();
        if (pending_.tail_full()) pending_.append_chunk();
        record(key, delta);
    }

    // add_deferred(key, delta) for each of `n` additions in turn, taken from next(key, delta) in
    // strictly ascending key order (as a penalty's pairs come). Between the checks that can
    // fire (a full chunk, the settle limit, a key reaching the last leaf), additions are
    // recorded straight away instead of each passing every check.
    // `next` is taken by value so that its state can live in registers.
    template <class Next>
    void add_deferred_ascending(std::size_t n, Next next) {
        Key key{};
        std::int64_t delta = 0;
        bool held = false;  // key and delta were taken but not yet applied
        while (held || n != 0) {
            if (!held) {
                next(key, delta);
                --n;
            }
            held = false;
            if (delta == 0) continue;
            add_deferred(key, delta);
            if (pending_.tail() == nullptr) continue;
            // The additions after it are recorded at once while the chunk and the limit have
            // room and none reaches the last leaf: recording moves neither the finger nor the
            // limit, and the tree is this map's alone now. Counts and shape stay in locals
            // meanwhile, as the stores of keys could otherwise alias them.
            const std::size_t limit = pending_limit();
            std::size_t room = std::min(static_cast<std::size_t>(PendingChunk - pending_.tail()->count),
                                        limit - std::min(pending_.size(), limit));
            using H = TermKeyHalves<Key>;
            const EndTest ends = end_test();
            typename PendingLog::Block* const p = pending_.tail();
            const int first = p->count;
            int count = first;
            std::uint64_t or_hi = 0;
            std::uint64_t or_lo = 0;
            for (; room != 0 && n != 0; --n) {
                next(key, delta);
                if (delta == 0) continue;
                if (ends(key)) {
                    held = true;
                    --n;
                    break;
                }
                p->keys[count] = copy_key(key);
                p->vals[count] = delta;
                ++count;
                or_hi |= H::hi(key);
                or_lo |= H::lo(key);
                --room;
            }
            const auto recorded = static_cast<std::size_t>(count - first);
            if (recorded != 0) shape_.add_ascending(p->keys[first], p->keys[count - 1], or_hi, or_lo, recorded);
            p->count = count;
            pending_.added(recorded);
            version_ += recorded;
        }
    }

    // add_deferred when that allocates nothing and settles nothing, so memory_bytes() stays as
    // it is (most additions: the one-by-one caller then skips its memory bookkeeping). Returns
    // false, changing nothing, when the addition needs add_deferred.
    // A key at the end (appends in key order, a dense model's usual order) goes straight into
    // the last leaf when that has room, as add_deferred would put it.
    bool add_deferred_in_place(const Key& key, std::int64_t delta) noexcept {
        if (delta == 0) return true;
        if (shared_size() != 0) return false;
        if (at_end(key)) {
            if (root_ == nullptr || !update_in_leaf(finger_, key, delta, true)) return false;
            ++version_;
            return true;
        }
        if (pending_.tail_full() || pending_.size() >= pending_limit()) return false;
        record(key, delta);
        return true;
    }

    // add_deferred_in_place for each of the additions next(k, key, delta) gives for k = 0 … n − 1
    // in turn, until one does not go in place or next returns false for it: returns that k (n
    // when all went in). next must give the same addition for the same k each time it is asked.
    // Appends past the last leaf's last key (a dense model built in key order) go straight in,
    // a leaf's worth at a time, its count and the map's held in locals meanwhile.
    template <class Next>
    std::size_t add_deferred_in_place_run(std::size_t n, Next next) noexcept {
        Key key{};
        std::int64_t delta = 0;
        std::size_t k = 0;
        while (k < n) {
            if (!next(k, key, delta)) return k;
            if (delta != 0 && root_ != nullptr && at_end(key) && shared_size() == 0) {
                Leaf* const l = finger_;
                int c = l->count;
                if (c != 0 && c != LeafCap && l->keys[c - 1] < key) {
                    // As update_in_leaf would insert it, and each key after it while it lies past
                    // the one before (then it lies past the finger's lower bound too).
                    l->keys[c] = key;
                    l->vals[c] = delta;
                    ++c;
                    ++k;
                    std::size_t made = 1;
                    Key last = key;
                    while (k < n && c != LeafCap) {
                        if (!next(k, key, delta)) break;  // asked again below
                        if (delta == 0) {
                            ++k;
                            continue;
                        }
                        if (!(last < key)) break;
                        l->keys[c] = key;
                        l->vals[c] = delta;
                        ++c;
                        ++k;
                        ++made;
                        last = key;
                    }
                    l->count = c;
                    size_ += made;
                    version_ += made;
                    continue;
                }
            }
            if (!add_deferred_in_place(key, delta)) return k;
            ++k;
        }
        return k;
    }

    // Where add_held last landed. Keys that come in ascending order are then found by a short
    // walk along the leaves instead of a descent each. A cursor left behind by any other change
    // of the map is noticed (by the map's identity) and starts over from the root.
    class HeldCursor {
        friend class TermMap;
        Leaf* leaf_ = nullptr;
        int at_ = 0;  // leaf_->keys[at_] is at most the key last looked for
        Identity seen_{};
    };

    // Adds `delta` to the value `key` holds, in place, when the map holds the key and the sum is
    // not 0; otherwise returns false and changes nothing, for the caller to add it as usual.
    // Moves no node, so a run of these is the cheapest way to change values of terms already
    // there (re-weighting a model's penalties). Needs no waiting additions.
    bool add_held(const Key& key, std::int64_t delta, HeldCursor& at) {
        bool landed = true;
        add_held_ascending(
            1, [&](Key& k, std::int64_t& d) { k = key, d = delta; }, [&](const Key&, std::int64_t) { landed = false; },
            at);
        return landed;
    }

    // add_held for each of `n` additions from next(key, delta), keys ascending (as a penalty's
    // pairs come); an addition that does not land goes to miss(key, delta) instead. An addition
    // of 0 is skipped. `next` is taken by value so that its state can live in registers.
    template <class Next, class Miss>
    void add_held_ascending(std::size_t n, Next next, Miss&& miss, HeldCursor& at) {
        require_settled();
        Key key{};
        std::int64_t delta = 0;
        if (root_ == nullptr) {
            for (; n != 0; --n) {
                next(key, delta);
                if (delta != 0) miss(key, delta);
            }
            return;
        }
        if (shared_size() != 0) {
            copy_shared();
            ++version_;  // new leaves: a cursor into the shared ones starts over
        }
        Leaf* l = at.seen_ == identity() ? at.leaf_ : nullptr;
        int i = l != nullptr ? at.at_ : 0;
        bool changed = false;
        for (; n != 0; --n) {
            next(key, delta);
            if (delta == 0) continue;
            if (l != nullptr && !(key < l->keys[i])) {
                // Forward along the chain while the key lies beyond this leaf: a few leaves, or
                // down from the root after all.
                for (int hops = 0; l != nullptr && l->keys[l->count - 1] < key; ++hops, i = 0)
                    l = hops < kHeldHops ? l->next : nullptr;
            } else {
                l = nullptr;
            }
            if (l == nullptr) {
                l = leaf_holding(key);
                i = 0;
            }
            const int c = l->count;
            while (i < c && l->keys[i] < key) ++i;
            if (i == c) {
                i = c - 1;  // keys[i] stays at most the key looked for
                miss(key, delta);
                continue;
            }
            const std::int64_t v = wrapping_add(l->vals[i], delta);
            if (!(l->keys[i] == key) || v == 0) {
                miss(key, delta);
                continue;
            }
            l->vals[i] = v;
            changed = true;
        }
        if (changed) ++version_;
        at.leaf_ = l;
        at.at_ = i;
        at.seen_ = identity();
    }

    bool has_pending() const noexcept { return !pending_.empty() || run_count_ != 0; }
    std::size_t pending_count() const noexcept { return pending_.size() + run_terms_; }
    // Levels of the tree, leaves included: the nodes a lookup visits (0 when empty).
    int height() const noexcept { return height_; }
    // The terms a change would first copy because another map shares the tree (see own): the
    // price of copy on write, for a caller that bounds work up front.
    std::size_t shared_size() const noexcept {
        return store_ != nullptr && store_->holders.load(std::memory_order_acquire) != 1 ? size_ : 0;
    }
    // The stored terms plus the waiting additions: at least the size after a settle.
    std::size_t size_bound() const noexcept { return size_ + pending_count(); }
    // Faults when additions wait: reads and immediate updates need a settle first.
    void require_settled() const {
        if (has_pending()) fault("term map read or updated with additions still waiting");
    }
    // The bytes one allocation of waiting additions takes.
    static constexpr std::size_t pending_chunk_bytes() { return PendingLog::chunk_bytes(); }

    // Applies the waiting additions: sorted and summed per key, then merged into a rebuilt tree
    // when that pays (rebuild_pays), else applied one by one in key order (each landing near the
    // last). Linear in the batch plus, for a rebuild, the tree.
    void settle() {
        if (!has_pending()) return;
        if (run_count_ != 0 || (pending_.size() > kPendingMax && size_ != 0)) {
            own();
            if (!pending_.empty()) spill(false);
            merge_runs_into_tree();
            return;
        }
        if (shape_.count != pending_.size()) fault("term map lost count of its waiting additions");
        SortedDeltas<Key> batch;
        sort_pending(batch, shape_, 0, pending_.size());
        ++version_;
        if (!batch.empty() && rebuild_pays(batch.size())) {
            rebuild_with(batch);
        } else {
            std::size_t done = 0;
            try {
                for (; done < batch.size(); ++done) update(batch.key(done), batch.delta(done), true);
            } catch (...) {
                keep_pending(batch, done);
                throw;
            }
        }
        free_pending();
    }

    class const_iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = TermMap::value_type;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = value_type;

        const_iterator() = default;
        value_type operator*() const { return {leaf_->keys[i_], leaf_->vals[i_]}; }
        const Key& key() const { return leaf_->keys[i_]; }
        std::int64_t value() const { return leaf_->vals[i_]; }
        const_iterator& operator++() {
            if (++i_ == leaf_->count) {
                leaf_ = leaf_->next;
                i_ = 0;
            }
            return *this;
        }
        const_iterator operator++(int) {
            const_iterator old = *this;
            ++*this;
            return old;
        }
        friend bool operator==(const const_iterator& a, const const_iterator& b) {
            return a.leaf_ == b.leaf_ && a.i_ == b.i_;
        }

    private:
        friend class TermMap;
        const_iterator(const Leaf* leaf, int i) : leaf_(leaf), i_(i) {}
        const Leaf* leaf_ = nullptr;
        int i_ = 0;
    };

    const_iterator begin() const {
        require_settled();
        return const_iterator(first_, 0);
    }

    // Calls fn(keys, values, count) once per leaf, in key order: a full walk without the
    // iterator's per-entry bookkeeping (the energy's inner loop).
    template <class F>
    void for_each_run(F&& fn) const {
        require_settled();
        for (const Leaf* l = first_; l != nullptr; l = l->next) fn(l->keys, l->vals, l->count);
    }
    const_iterator end() const noexcept { return const_iterator(nullptr, 0); }

    friend bool operator==(const TermMap& a, const TermMap& b) {
        if (a.size() != b.size()) return false;
        for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y)
            if (!(x.key() == y.key()) || x.value() != y.value()) return false;
        return true;
    }

    // Checks the structural invariants; used by tests. Returns false on the first violation.
    bool check_invariants() const {
        if (!pending_.check()) return false;
        if (!(recount_shape() == shape_)) return false;
        if (!check_runs()) return false;
        if ((root_ == nullptr) != (store_ == nullptr)) return false;
        if (root_ == nullptr) return size_ == 0 && first_ == nullptr && height_ == 0;
        if (store_->holders.load(std::memory_order_acquire) == 0) return false;
        std::size_t count = 0;
        const Leaf* expect_next = first_;
        const Key* prev = nullptr;
        if (!check_node(root_, 1, nullptr, nullptr, count, expect_next, prev)) return false;
        return count == size_ && expect_next == nullptr;
    }

private:
    static constexpr int kLeafMin = LeafCap / 2;
    static constexpr int kInnerMin = InnerCap / 2;
    static constexpr int kMaxHeight = 48;
    // Leaves add_held walks along before it descends from the root instead.
    static constexpr int kHeldHops = 4;
    // Waiting additions are settled once they number as many as the stored terms, within these
    // bounds: the first keeps batches of small maps worth sorting, the second bounds the scratch
    // memory of a settle and, with rebuild_pays, the size of a tree it rebuilds.
    static constexpr std::size_t kPendingMin = 16 * static_cast<std::size_t>(PendingChunk);
    static constexpr std::size_t kPendingMax = 4096 * static_cast<std::size_t>(PendingChunk);
    static constexpr std::size_t kRebuildRatio = 2;
    static constexpr std::size_t kRebuildRatioSmall = 8;
    static constexpr std::size_t kRebuildMaxTerms = (kRebuildRatio + 1) * kPendingMax;
    // The nodes a merge of n leaf chains writes beyond those it has freed: its output, full
    // leaves, never runs more than n + 2 leaves ahead of them (term_leaf_merge.hpp).
    static constexpr std::size_t kMergeSpare = 2;
    // Runs are merged into the tree once they hold this many times its terms: the tree's terms
    // then move about 1.5 times per term added, and the runs, as compact as the tree, add to
    // the peak no more than the terms they hold.
    static constexpr std::size_t kRunsPerTree = 2;

    // Whether a batch of `n` is merged into a rebuilt tree rather than applied term by term. A
    // rebuild moves every stored term once, a few nanoseconds each; an update descends the tree
    // and shifts inside a leaf, about ten times that. So a rebuild pays from a batch of an eighth
    // of the tree on; but below half the tree it is allowed only while the new tree stays within
    // the size a half-tree batch at the largest makes (kRebuildMaxTerms), which bounds the memory
    // of a settle.
    bool rebuild_pays(std::size_t n) const noexcept {
        if (n * kRebuildRatio >= size_) return true;
        return n * kRebuildRatioSmall >= size_ && size_ + n <= kRebuildMaxTerms;
    }

    // A sorted run of waiting additions: a chain of leaves in the tree's store, none empty,
    // ascending, no key twice, no value 0.
    struct Run {
        Leaf* first = nullptr;
        Leaf* last = nullptr;
        std::size_t count = 0;
        std::size_t leaves = 0;
    };
    // Runs are merged in tiers: kRunFanIn runs of one tier become one run, of the next tier
    // or a later one. A run's tier is log16 of its size in full logs, so a term moves once per
    // sixteenfold growth of the runs, where merging them two by two moved it once per doubling.
    static constexpr int kRunFanIn = 16;
    static constexpr int kMaxRuns = 64;
    // More runs than this (possible only past memory's size, or with runs that cancel) are
    // merged into the tree, which bounds the number of runs and the ways of a merge.
    static constexpr int kMaxRunsKept = kMaxRuns - kRunFanIn;
    static_assert(1 + kMaxRuns <= term_tree::kMaxMergeWays, "a merge into the tree takes every run and the tree");
    static int run_tier(std::size_t count) noexcept {
        constexpr int tier_bits = std::bit_width(static_cast<unsigned>(kRunFanIn)) - 1;
        return (static_cast<int>(std::bit_width(std::max<std::size_t>(1, count / kPendingMax))) - 1) / tier_bits;
    }

    Node* root_ = nullptr;
    Leaf* first_ = nullptr;
    // The leaf of the last update and the key range it covers; reset by every split or merge.
    Leaf* finger_ = nullptr;
    Key finger_lo_{};
    Key finger_hi_{};
    bool finger_has_lo_ = false;
    bool finger_has_hi_ = false;
    int height_ = 0;  // levels, leaves included; 0 when empty
    std::size_t size_ = 0;
    std::size_t leaves_ = 0;
    std::size_t inners_ = 0;
    PendingLog pending_;
    static_assert(std::is_trivially_destructible_v<Key>, "nodes are recycled without destructors");

    NodeStore* store_ = nullptr;  // null exactly when there is no tree
    typename SortedDeltas<Key>::Shape shape_;  // of the waiting additions
    std::uint64_t stamp_ = next_term_map_stamp();
    std::uint64_t version_ = 0;
    // The runs, oldest first, in an array of kMaxRuns made with the first (a map stays small).
    std::unique_ptr<Run[]> runs_;
    int run_count_ = 0;
    std::size_t run_terms_ = 0;
    std::size_t run_leaves_ = 0;

    // The leaf whose range covers `key` (the tree is not empty).
    Leaf* leaf_holding(const Key& key) const noexcept {
        Node* n = root_;
        for (int d = 1; d < height_; ++d) {
            const Inner* in = static_cast<const Inner*>(n);
            n = in->kids[upper_index(in->keys, in->count - 1, key)];
        }
        return static_cast<Leaf*>(n);
    }

    // Lets go of the runs' array once no run is left.
    void release_runs() noexcept {
        if (run_count_ == 0) runs_.reset();
    }

    // Whether `key` belongs in the last leaf and the finger is there (or the map is empty).
    bool at_end(const Key& key) const noexcept { return end_test()(key); }

    // at_end with the finger read once, for as long as it does not move.
    struct EndTest {
        bool open;     // the finger is on the last leaf, or there is no tree
        bool bounded;  // keys below `lo` are not at the end
        Key lo;
        bool operator()(const Key& key) const noexcept { return open && (!bounded || !(key < lo)); }
    };
    EndTest end_test() const noexcept {
        if (root_ == nullptr) return {true, false, Key{}};
        return {finger_ != nullptr && !finger_has_hi_, finger_has_lo_, finger_lo_};
    }

    std::size_t pending_limit() const noexcept {
        constexpr std::size_t lo = kPendingMin, hi = kPendingMax;  // by value, not as loads
        return size_ < lo ? lo : size_ > hi ? hi : size_;
    }

    // Appends an addition to the waiting ones; the last chunk has room.
    void record(const Key& key, std::int64_t delta) noexcept {
        pending_.push(copy_key(key), delta);
        shape_.add(key);
        ++version_;
    }

    // First index whose key is >= key. A counting scan: the loads are independent of each
    // other, so they overlap in the memory system, where a binary search waits for each one in
    // turn (measured faster for these node widths).
    static int lower_index(const Key* keys, int n, const Key& key) noexcept {
        int count = 0;
        for (int j = 0; j < n; ++j) count += static_cast<int>(keys[j] < key);
        return count;
    }
    // First index whose key is > key: the child that holds key.
    static int upper_index(const Key* keys, int n, const Key& key) noexcept {
        int count = 0;
        for (int j = 0; j < n; ++j) count += static_cast<int>(!(key < keys[j]));
        return count;
    }

    void steal(TermMap& o) noexcept {
        ++version_;
        ++o.version_;
        root_ = std::exchange(o.root_, nullptr);
        first_ = std::exchange(o.first_, nullptr);
        finger_ = nullptr;
        o.finger_ = nullptr;
        height_ = std::exchange(o.height_, 0);
        size_ = std::exchange(o.size_, 0);
        leaves_ = std::exchange(o.leaves_, 0);
        inners_ = std::exchange(o.inners_, 0);
        store_ = std::exchange(o.store_, nullptr);
        runs_ = std::move(o.runs_);
        run_count_ = std::exchange(o.run_count_, 0);
        run_terms_ = std::exchange(o.run_terms_, 0);
        run_leaves_ = std::exchange(o.run_leaves_, 0);
        pending_.steal(o.pending_);
        shape_ = std::exchange(o.shape_, {});
    }

    // Lets go of the tree, destroying it when no other map holds it.
    void destroy_tree() noexcept {
        if (store_ != nullptr && store_->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) delete store_;
        store_ = nullptr;
        root_ = nullptr;
        first_ = nullptr;
        finger_ = nullptr;
        height_ = 0;
        size_ = 0;
        leaves_ = 0;
        inners_ = 0;
        run_count_ = 0;  // the runs' leaves are the store's
        run_terms_ = 0;
        run_leaves_ = 0;
        runs_.reset();
    }

    // Makes the tree this map's alone before a change to it: a shared tree is copied first.
    // The check is inline and the copy out of line: every addition passes here.
    void own() {
        if (store_ == nullptr || store_->holders.load(std::memory_order_acquire) == 1) [[likely]] return;
        copy_shared();
    }
    [[gnu::noinline]] void copy_shared() {
        Builder b;
        for (const Leaf* l = first_; l != nullptr; l = l->next) b.push_run(l->keys, l->vals, l->count);
        b.finish();
        // The runs are this map's own, but their leaves are in the shared store: copied too.
        Run runs[kMaxRuns];
        const int run_count = run_count_;
        const std::size_t run_terms = run_terms_;
        const std::size_t run_leaves = run_leaves_;
        if (run_count != 0) {
            if (size_ == 0) fault("term map holds runs without a tree");
            NodeStore& store = b.store();
            store.reserve(run_leaves);
            for (int r = 0; r < run_count; ++r) {
                term_tree::LeafChainWriter<Key, LeafCap, InnerCap> w(store, nullptr);
                for (const Leaf* l = runs_[r].first; l != nullptr; l = l->next)
                    for (int i = 0; i < l->count; ++i) w.put(l->keys[i], l->vals[i]);
                w.finish();
                runs[r] = {w.first(), w.last(), runs_[r].count, w.leaves()};
            }
        }
        std::unique_ptr<Run[]> kept = std::move(runs_);
        destroy_tree();
        b.hand_to(*this);
        runs_ = std::move(kept);
        if (run_count != 0) std::copy(runs, runs + run_count, runs_.get());
        run_count_ = run_count;
        run_terms_ = run_terms;
        run_leaves_ = run_leaves;
    }

    // The log is full. A tree not much larger than it is rebuilt with it (settle); a larger one
    // gets it as a run.
    void absorb() {
        if (run_count_ == 0 && rebuild_pays(pending_.size())) {
            settle();
            return;
        }
        spill(true);
    }

    // Sorts the log into a new run, merges runs of like size, and with `into_tree`, the runs
    // into the tree once they are large next to it (kRunsPerTree). The tree is this map's alone
    // (own) and not empty. std::bad_alloc leaves the same contents, in the log, runs and tree.
    void spill(bool into_tree) {
        if (shape_.count != pending_.size()) fault("term map lost count of its waiting additions");
        if (store_ == nullptr || size_ == 0) fault("term map runs need a tree");
        // A log longer than the limit (a copy's, which takes its original's runs unsorted) is
        // sorted in pieces, so that the scratch memory stays bounded (by the limit, unless the
        // log is so long that the runs left would not hold the pieces).
        const std::size_t total = pending_.size();
        const int runs_before = run_count_;
        const auto free_slots = static_cast<std::size_t>(kMaxRuns - 1 - run_count_);
        const std::size_t piece = std::max(kPendingMax, (total + free_slots - 1) / free_slots);
        try {
            for (std::size_t from = 0; from < total; from += piece) {
                const std::size_t to = std::min(total, from + piece);
                typename SortedDeltas<Key>::Shape shape;
                if (to - from == total) {
                    shape = shape_;
                } else {
                    pending_.for_range(from, to, [&shape](const Key& key, std::int64_t) { shape.add(key); });
                }
                SortedDeltas<Key> batch;
                sort_pending(batch, shape, from, to);
                append_run(batch);
            }
        } catch (...) {
            while (run_count_ > runs_before) drop_last_run();  // the log still holds them
            release_runs();
            throw;
        }
        free_pending();
        while (run_count_ >= 2) {
            if (chain_last_runs()) continue;
            const int tier = run_tier(runs_[run_count_ - 1].count);
            int group = 1;
            while (group < run_count_ && run_tier(runs_[run_count_ - 1 - group].count) == tier) ++group;
            if (group < kRunFanIn) break;
            merge_newest_runs(group);
        }
        if (run_count_ > kMaxRunsKept || (into_tree && run_terms_ >= kRunsPerTree * size_)) merge_runs_into_tree();
    }

    // Sorts the waiting additions at positions from .. to - 1, of shape `shape`, into `batch`:
    // a long batch on the threads in force (current_spreader), if any.
    void sort_pending(SortedDeltas<Key>& batch, const typename SortedDeltas<Key>::Shape& shape, std::size_t from,
                      std::size_t to) const {
        const Spreader* spread = to - from >= detail::SpreadSort::kMinEntries ? current_spreader() : nullptr;
        if (spread == nullptr) {
            batch.sort(shape, [this, from, to](auto&& fn, std::size_t f, std::size_t t) {
                pending_.for_range(from + f, from + std::min(t, to - from), fn);
            });
            return;
        }
        const auto marks = pending_.marks();
        batch.sort(
            shape,
            [this, from, to, &marks](auto&& fn, std::size_t f, std::size_t t) {
                pending_.for_range(marks, from + f, from + std::min(t, to - from), fn);
            },
            spread);
    }

    // Writes the sorted batch as the newest run.
    void append_run(const SortedDeltas<Key>& batch) {
        const std::size_t n = batch.size();
        if (n == 0) return;
        if (run_count_ == kMaxRuns) fault("term map run limit exceeded");
        if (runs_ == nullptr) runs_ = std::make_unique<Run[]>(kMaxRuns);
        const std::size_t leaves = (n + LeafCap - 1) / LeafCap;
        store_->reserve(leaves);
        if (const Spreader* spread = n >= detail::SpreadSort::kMinEntries ? current_spreader() : nullptr) {
            // The leaves the writer below would make, made first in the same order, then filled
            // on the threads: full but the last, as it fills them.
            std::vector<Leaf*> chain(leaves);
            for (Leaf*& l : chain) l = store_->template make<Leaf>();  // reserved: no allocation
            constexpr std::size_t kLeavesATask = detail::SpreadSort::kTaskEntries / LeafCap;
            const auto rd = batch.reader();
            spread_tasks(spread, spread->threads, (leaves + kLeavesATask - 1) / kLeavesATask, [&](std::size_t t) {
                const std::size_t last = std::min(leaves, (t + 1) * kLeavesATask);
                for (std::size_t k = t * kLeavesATask; k < last; ++k) {
                    Leaf* l = chain[k];
                    const std::size_t from = k * LeafCap;
                    const int count = static_cast<int>(std::min<std::size_t>(LeafCap, n - from));
                    for (int j = 0; j < count; ++j) {
                        l->keys[j] = rd.key(from + static_cast<std::size_t>(j));
                        l->vals[j] = rd.delta(from + static_cast<std::size_t>(j));
                    }
                    l->count = count;
                    l->next = k + 1 < leaves ? chain[k + 1] : nullptr;
                }
            });
            runs_[run_count_++] = {chain.front(), chain.back(), n, leaves};
            run_terms_ += n;
            run_leaves_ += leaves;
            return;
        }
        term_tree::LeafChainWriter<Key, LeafCap, InnerCap> w(*store_, nullptr);
        const auto rd = batch.reader();
        for (std::size_t k = 0; k < n; ++k) w.put(rd.key(k), rd.delta(k));
        w.finish();
        runs_[run_count_++] = {w.first(), w.last(), n, w.leaves()};
        run_terms_ += n;
        run_leaves_ += w.leaves();
    }

    void drop_last_run() noexcept {
        const Run r = runs_[--run_count_];
        for (Leaf* l = r.first; l != nullptr;) {
            Leaf* next = l->next;
            store_->drop(l);
            l = next;
        }
        run_terms_ -= r.count;
        run_leaves_ -= r.leaves;
        release_runs();
    }

    // Chains the two newest runs into one when their key ranges do not overlap (additions that
    // come in key order overall): no entry moves. Returns whether it did.
    bool chain_last_runs() noexcept {
        Run& x = runs_[run_count_ - 2];
        const Run y = runs_[run_count_ - 1];
        const auto last_key = [](const Run& r) { return r.last->keys[r.last->count - 1]; };
        const bool x_first = last_key(x) < y.first->keys[0];
        if (!x_first && !(last_key(y) < x.first->keys[0])) return false;
        const Run& lo = x_first ? x : y;
        const Run& hi = x_first ? y : x;
        lo.last->next = hi.first;
        x = {lo.first, hi.last, x.count + y.count, x.leaves + y.leaves};
        --run_count_;
        return true;
    }

    // Merges the `m` newest runs into one.
    void merge_newest_runs(int m) {
        const int from = run_count_ - m;
        Leaf* chains[kMaxRuns];
        std::size_t terms = 0;
        std::size_t leaves = 0;
        for (int r = 0; r < m; ++r) {
            chains[r] = runs_[from + r].first;
            terms += runs_[from + r].count;
            leaves += runs_[from + r].leaves;
        }
        store_->reserve(kMergeSpare + static_cast<std::size_t>(m));
        term_tree::LeafChainWriter<Key, LeafCap, InnerCap> w(*store_, nullptr);
        term_tree::merge_leaf_chains<Key, LeafCap, InnerCap>(chains, m, *store_, w);
        w.finish();
        run_terms_ = run_terms_ - terms + w.count();
        run_leaves_ = run_leaves_ - leaves + w.leaves();
        run_count_ = from;
        if (w.count() != 0) runs_[run_count_++] = {w.first(), w.last(), w.count(), w.leaves()};
        release_runs();
    }

    // Merges every run into the tree, reusing the leaves read and the old inner nodes for the
    // new tree. Everything it needs beyond those is allocated first, so std::bad_alloc leaves
    // the contents as they were.
    void merge_runs_into_tree() {
        if (run_count_ == 0) return;
        const int ways = 1 + run_count_;
        Leaf* chains[1 + kMaxRuns];
        chains[0] = first_;
        for (int r = 0; r < run_count_; ++r) chains[1 + r] = runs_[r].first;
        const std::size_t most_leaves = (size_ + run_terms_ + LeafCap - 1) / LeafCap;
        std::vector<Node*> level;
        level.reserve(most_leaves);
        std::vector<Key> firsts;
        firsts.reserve(most_leaves);
        std::size_t inner_need = 0;
        for (std::size_t x = most_leaves; x > 1;) {
            x = (x + InnerCap - 1) / InnerCap;
            inner_need += x;
        }
        store_->reserve(kMergeSpare + static_cast<std::size_t>(ways) + (inner_need > inners_ ? inner_need - inners_ : 0));
        // Nothing below allocates.
        ++version_;
        if (height_ > 1) drop_inners(root_, height_);
        term_tree::LeafChainWriter<Key, LeafCap, InnerCap> w(*store_, &level);
        term_tree::merge_leaf_chains<Key, LeafCap, InnerCap>(chains, ways, *store_, w);
        w.finish();
        run_count_ = 0;
        run_terms_ = 0;
        run_leaves_ = 0;
        release_runs();
        inners_ = 0;
        if (w.count() == 0) {
            leaves_ = 0;
            destroy_tree();
            return;
        }
        for (Node* n : level) firsts.push_back(static_cast<Leaf*>(n)->keys[0]);
        // The inner levels, each filled evenly (as TreeBuilder::finish does), built in place:
        // group g is written after the entries it replaces were read.
        int height = 1;
        while (level.size() > 1) {
            const std::size_t groups = (level.size() + InnerCap - 1) / InnerCap;
            std::size_t at = 0;
            for (std::size_t g = 0; g < groups; ++g) {
                Inner* in = store_->template make<Inner>();
                in->count = static_cast<int>(level.size() / groups + (g < level.size() % groups ? 1 : 0));
                for (int j = 0; j < in->count; ++j) in->kids[j] = level[at + static_cast<std::size_t>(j)];
                for (int j = 1; j < in->count; ++j) in->keys[j - 1] = firsts[at + static_cast<std::size_t>(j)];
                const Key first = firsts[at];
                level[g] = in;
                firsts[g] = first;
                at += static_cast<std::size_t>(in->count);
            }
            level.resize(groups);
            firsts.resize(groups);
            inners_ += groups;
            ++height;
        }
        root_ = level[0];
        first_ = w.first();
        height_ = height;
        size_ = w.count();
        leaves_ = w.leaves();
        finger_ = w.last();
        finger_lo_ = finger_->keys[0];
        finger_has_lo_ = finger_ != first_;
        finger_has_hi_ = false;
    }

    // Returns the inner nodes under and including `n`, at `levels` levels above the leaves
    // (leaves included), to the store.
    void drop_inners(Node* n, int levels) noexcept {
        Inner* in = static_cast<Inner*>(n);
        if (levels > 2)
            for (int j = 0; j < in->count; ++j) drop_inners(in->kids[j], levels - 1);
        store_->drop(in);
    }

    bool check_runs() const {
        std::size_t terms = 0;
        std::size_t all_leaves = 0;
        if (run_count_ != 0 && (store_ == nullptr || size_ == 0)) return false;
        for (int r = 0; r < run_count_; ++r) {
            std::size_t count = 0;
            std::size_t leaves = 0;
            const Key* prev = nullptr;
            for (const Leaf* l = runs_[r].first; l != nullptr; l = l->next) {
                ++leaves;
                if (l->count < 1 || l->count > LeafCap || (l->next == nullptr) != (l == runs_[r].last)) return false;
                for (int i = 0; i < l->count; ++i) {
                    if (l->vals[i] == 0 || (prev != nullptr && !(*prev < l->keys[i]))) return false;
                    prev = &l->keys[i];
                }
                count += static_cast<std::size_t>(l->count);
            }
            if (count != runs_[r].count || count == 0 || leaves != runs_[r].leaves) return false;
            terms += count;
            all_leaves += leaves;
        }
        return terms == run_terms_ && all_leaves == run_leaves_;
    }

    void free_pending() noexcept {
        pending_.clear();
        shape_ = {};
    }

    typename SortedDeltas<Key>::Shape recount_shape() const noexcept {
        typename SortedDeltas<Key>::Shape shape;
        pending_.for_each([&](const Key& key, std::int64_t) { shape.add(key); });
        return shape;
    }

    // After a settle stopped at batch[done]: the rest of the batch waits again.
    void keep_pending(const SortedDeltas<Key>& batch, std::size_t done) noexcept {
        pending_.keep(batch, done);
        shape_ = recount_shape();
    }

    // A copy shares the tree (see own) and copies the waiting additions.
    void copy_from(const TermMap& o) {
        try {
            if (o.store_ != nullptr) {
                o.store_->holders.fetch_add(1, std::memory_order_relaxed);
                store_ = o.store_;
                root_ = o.root_;
                first_ = o.first_;
                height_ = o.height_;
                size_ = o.size_;
                leaves_ = o.leaves_;
                inners_ = o.inners_;
            }
            pending_.append_copy(o.pending_);
            shape_ = o.shape_;
            // The original's runs wait here unsorted: their leaves are the original's own.
            for (int r = 0; r < o.run_count_; ++r)
                for (const Leaf* l = o.runs_[r].first; l != nullptr; l = l->next)
                    for (int i = 0; i < l->count; ++i) {
                        if (pending_.tail_full()) pending_.append_chunk();
                        record(l->keys[i], l->vals[i]);
                    }
        } catch (...) {
            clear();
            throw;
        }
    }

    // Replaces the tree by one holding its terms plus the sorted, folded `batch`; the old tree
    // stays until the new one is complete.
    void rebuild_with(const SortedDeltas<Key>& sorted) {
        const auto batch = sorted.reader();
        const std::size_t n = sorted.size();
        Builder b;
        const Leaf* l = first_;
        int at = 0;
        std::size_t k = 0;
        Leaf* out = nullptr;
        int fill = LeafCap;
        const auto emit = [&](const Key& key, std::int64_t v) {
            if (fill == LeafCap) {
                out = b.leaf_after(out);
                fill = 0;
            }
            out->keys[fill] = key;
            out->vals[fill] = v;
            ++fill;
        };
        // Copies `count` old entries, which precede everything not yet emitted, as one run: a
        // loop without a test per entry. (Not std::copy: its call costs more than the short
        // runs it would copy.)
        const auto emit_run = [&](const Key* keys, const std::int64_t* vals, int count) {
            while (count > 0) {
                if (fill == LeafCap) {
                    out = b.leaf_after(out);
                    fill = 0;
                }
                const int m = std::min(count, LeafCap - fill);
                Key* const ok = out->keys + fill;
                std::int64_t* const ov = out->vals + fill;
                for (int j = 0; j < m; ++j) {
                    ok[j] = keys[j];
                    ov[j] = vals[j];
                }
                fill += m;
                keys += m;
                vals += m;
                count -= m;
            }
        };
        // The two sides alternate in runs (a row's new terms between its old ones), of one entry
        // or of dozens: each run is found first and then emitted whole.
        Key key = n != 0 ? batch.key(0) : Key{};
        while (l != nullptr && k < n) {
            const Key* const keys = l->keys;
            if (keys[at] < key) {
                // Runs of one (random keys) take the short way.
                emit(keys[at], l->vals[at]);
                int end = ++at;
                while (end < l->count && keys[end] < key) ++end;
                if (end != at) emit_run(keys + at, l->vals + at, end - at);
                at = end;
            } else if (key < keys[at]) {
                // The new entries below the next old one, a leaf's worth at a time with the
                // fill in a register.
                const Key old = keys[at];
                emit(key, batch.delta(k));
                if (++k == n) continue;
                key = batch.key(k);
                bool more = key < old;
                while (more) {
                    if (fill == LeafCap) {
                        out = b.leaf_after(out);
                        fill = 0;
                    }
                    Key* const ok = out->keys;
                    std::int64_t* const ov = out->vals;
                    int f = fill;
                    do {
                        ok[f] = key;
                        ov[f] = batch.delta(k);
                        ++f;
                        if (++k == n) break;
                        key = batch.key(k);
                    } while (f < LeafCap && key < old);
                    fill = f;
                    more = k != n && key < old;
                }
                continue;
            } else {
                const std::int64_t v = wrapping_add(l->vals[at], batch.delta(k));
                if (v != 0) emit(key, v);
                if (++k < n) key = batch.key(k);
                ++at;
            }
            if (at == l->count) {
                l = l->next;
                at = 0;
            }
        }
        for (; k < n; ++k) emit(batch.key(k), batch.delta(k));
        if (out != nullptr) b.close_leaf(out, fill);
        for (; l != nullptr; l = l->next, at = 0) b.push_run(l->keys + at, l->vals + at, l->count - at);
        b.finish();
        destroy_tree();
        b.hand_to(*this);
    }

    void update(const Key& key, std::int64_t v, bool adding) {
        own();
        ++version_;
        // Runs of nearby keys (a one-hot over consecutive cells, sequential appends) keep
        // landing in the same leaf: try it before descending again.
        if (finger_ != nullptr && (!finger_has_lo_ || !(key < finger_lo_)) && (!finger_has_hi_ || key < finger_hi_)) {
            if (update_in_leaf(finger_, key, v, adding)) return;
        }
        finger_ = nullptr;
        if (root_ == nullptr) {
            if (v == 0) return;
            store_ = new NodeStore;
            Leaf* l;
            try {
                l = store_->template make<Leaf>();
            } catch (...) {
                delete std::exchange(store_, nullptr);
                throw;
            }
            ++leaves_;
            l->count = 1;
            l->next = nullptr;
            l->keys[0] = key;
            l->vals[0] = v;
            root_ = first_ = finger_ = l;
            finger_has_lo_ = finger_has_hi_ = false;
            height_ = 1;
            size_ = 1;
            return;
        }
        Step path[kMaxHeight];
        Node* n = root_;
        const Key* lo = nullptr;
        const Key* hi = nullptr;
        for (int d = 1; d < height_; ++d) {
            Inner* in = static_cast<Inner*>(n);
            const int k = upper_index(in->keys, in->count - 1, key);
            if (k > 0) lo = &in->keys[k - 1];
            if (k + 1 < in->count) hi = &in->keys[k];
            path[d - 1] = {in, k};
            n = in->kids[k];
        }
        Leaf* leaf = static_cast<Leaf*>(n);
        if (update_in_leaf(leaf, key, v, adding)) {
            finger_ = leaf;
            finger_has_lo_ = lo != nullptr;
            finger_has_hi_ = hi != nullptr;
            if (lo != nullptr) finger_lo_ = *lo;
            if (hi != nullptr) finger_hi_ = *hi;
            return;
        }
        // The leaf must split or be rebalanced.
        const int i = lower_index(leaf->keys, leaf->count, key);
        if (i < leaf->count && leaf->keys[i] == key) {
            erase_at(path, leaf, i);
        } else {
            insert_at(path, leaf, i, key, v);
        }
    }

    // Applies the update to `leaf` (which covers `key`) when that needs no split and no
    // rebalancing; returns false, changing nothing, when it would.
    bool update_in_leaf(Leaf* leaf, const Key& key, std::int64_t v, bool adding) {
        const int c = leaf->count;
        const int i = leaf->keys[c - 1] < key ? c : lower_index(leaf->keys, c, key);
        if (i < c && leaf->keys[i] == key) {
            const std::int64_t nv = adding ? wrapping_add(leaf->vals[i], v) : v;
            if (nv != 0) {
                leaf->vals[i] = nv;
                return true;
            }
            if (c <= (height_ == 1 ? 1 : kLeafMin)) return false;
            for (int j = i; j + 1 < c; ++j) {
                leaf->keys[j] = leaf->keys[j + 1];
                leaf->vals[j] = leaf->vals[j + 1];
            }
            leaf->count = c - 1;
            --size_;
            return true;
        }
        if (v == 0) return true;
        if (c == LeafCap) return false;
        for (int j = c; j > i; --j) {
            leaf->keys[j] = leaf->keys[j - 1];
            leaf->vals[j] = leaf->vals[j - 1];
        }
        leaf->keys[i] = key;
        leaf->vals[i] = v;
        leaf->count = c + 1;
        ++size_;
        return true;
    }

    void insert_at(Step* path, Leaf* leaf, int i, const Key& key, std::int64_t v) {
        if (leaf->count < LeafCap) {
            for (int j = leaf->count; j > i; --j) {
                leaf->keys[j] = leaf->keys[j - 1];
                leaf->vals[j] = leaf->vals[j - 1];
            }
            leaf->keys[i] = key;
            leaf->vals[i] = v;
            ++leaf->count;
            ++size_;
            return;
        }
        // Allocate everything the split may need first: a leaf, one inner node per full
        // ancestor, and a new root when the split reaches the top.
        int full = 0;
        const int inner_levels = height_ - 1;
        while (full < inner_levels && path[inner_levels - 1 - full].node->count == InnerCap) ++full;
        const bool new_root = full == inner_levels;
        if (new_root && height_ >= kMaxHeight) fault("term map height limit exceeded");
        Leaf* right = store_->template make<Leaf>();
        Inner* spare[kMaxHeight];
        int made = 0;
        try {
            for (; made < full + (new_root ? 1 : 0); ++made) spare[made] = store_->template make<Inner>();
        } catch (...) {
            store_->drop(right);
            for (int j = 0; j < made; ++j) store_->drop(spare[j]);
            throw;
        }
        ++leaves_;
        inners_ += static_cast<std::size_t>(made);

        // Appending past the last key keeps the left leaf full: sequential builds (a one-hot
        // walks its pairs in key order) then fill nodes completely instead of by half. The new
        // key alone goes to the right.
        const bool append = i == LeafCap && leaf->next == nullptr;
        const int left_n = append ? LeafCap : (LeafCap + 1) / 2;
        if (append) {
            right->keys[0] = key;
            right->vals[0] = v;
        } else {
            // Split the leaf: the LeafCap + 1 entries go half to the left, the rest to the right.
            Key tk[LeafCap + 1];
            std::int64_t tv[LeafCap + 1];
            for (int j = 0, s = 0; j <= LeafCap; ++j) {
                if (j == i) {
                    tk[j] = key;
                    tv[j] = v;
                } else {
                    tk[j] = leaf->keys[s];
                    tv[j] = leaf->vals[s];
                    ++s;
                }
            }
            for (int j = 0; j < left_n; ++j) {
                leaf->keys[j] = tk[j];
                leaf->vals[j] = tv[j];
            }
            for (int j = left_n; j <= LeafCap; ++j) {
                right->keys[j - left_n] = tk[j];
                right->vals[j - left_n] = tv[j];
            }
        }
        leaf->count = left_n;
        right->count = LeafCap + 1 - left_n;
        right->next = leaf->next;
        leaf->next = right;
        ++size_;
        if (append) {  // the next append lands in the new last leaf
            finger_ = right;
            finger_lo_ = right->keys[0];
            finger_has_lo_ = true;
            finger_has_hi_ = false;
        }

        Key sep = right->keys[0];
        Node* new_kid = right;
        int used = 0;
        for (int d = inner_levels - 1; d >= 0; --d) {
            Inner* p = path[d].node;
            const int at = path[d].kid;  // new_kid goes at kids[at + 1], sep at keys[at]
            if (p->count < InnerCap) {
                for (int j = p->count; j > at + 1; --j) p->kids[j] = p->kids[j - 1];
                for (int j = p->count - 1; j > at; --j) p->keys[j] = p->keys[j - 1];
                p->kids[at + 1] = new_kid;
                p->keys[at] = sep;
                ++p->count;
                return;
            }
            Node* tkids[InnerCap + 1];
            Key tkeys[InnerCap];
            for (int j = 0, s = 0; j <= InnerCap; ++j) tkids[j] = (j == at + 1) ? new_kid : p->kids[s++];
            for (int j = 0, s = 0; j < InnerCap; ++j) tkeys[j] = (j == at) ? sep : p->keys[s++];
            // Children kept on the left. An append leaves two on the right, not one: erasing
            // rebalances a node with a sibling, so every inner node below the root needs two.
            const int ln = append ? InnerCap - 1 : (InnerCap + 1) / 2;
            Inner* q = spare[used++];
            for (int j = 0; j < ln; ++j) p->kids[j] = tkids[j];
            for (int j = 0; j + 1 < ln; ++j) p->keys[j] = tkeys[j];
            p->count = ln;
            q->count = InnerCap + 1 - ln;
            for (int j = 0; j < q->count; ++j) q->kids[j] = tkids[ln + j];
            for (int j = 0; j + 1 < q->count; ++j) q->keys[j] = tkeys[ln + j];
            sep = tkeys[ln - 1];
            new_kid = q;
        }
        Inner* r = spare[used++];
        r->count = 2;
        r->kids[0] = root_;
        r->kids[1] = new_kid;
        r->keys[0] = sep;
        root_ = r;
        ++height_;
    }

    void erase_at(Step* path, Leaf* leaf, int i) noexcept {
        for (int j = i; j + 1 < leaf->count; ++j) {
            leaf->keys[j] = leaf->keys[j + 1];
            leaf->vals[j] = leaf->vals[j + 1];
        }
        --leaf->count;
        --size_;
        if (height_ == 1) {
            if (leaf->count == 0) {
                --leaves_;
                delete std::exchange(store_, nullptr);  // the leaf with it
                root_ = first_ = nullptr;
                height_ = 0;
            }
            return;
        }
        if (leaf->count >= kLeafMin) return;

        Inner* p = path[height_ - 2].node;
        int k = path[height_ - 2].kid;
        if (k > 0) {
            Leaf* l = static_cast<Leaf*>(p->kids[k - 1]);
            if (l->count > kLeafMin) {
                for (int j = leaf->count; j > 0; --j) {
                    leaf->keys[j] = leaf->keys[j - 1];
                    leaf->vals[j] = leaf->vals[j - 1];
                }
                leaf->keys[0] = l->keys[l->count - 1];
                leaf->vals[0] = l->vals[l->count - 1];
                --l->count;
                ++leaf->count;
                p->keys[k - 1] = leaf->keys[0];
                return;
            }
        }
        if (k + 1 < p->count) {
            Leaf* r = static_cast<Leaf*>(p->kids[k + 1]);
            if (r->count > kLeafMin) {
                leaf->keys[leaf->count] = r->keys[0];
                leaf->vals[leaf->count] = r->vals[0];
                ++leaf->count;
                for (int j = 0; j + 1 < r->count; ++j) {
                    r->keys[j] = r->keys[j + 1];
                    r->vals[j] = r->vals[j + 1];
                }
                --r->count;
                p->keys[k] = r->keys[0];
                return;
            }
        }
        // Merge with a sibling: the right one of the pair moves into the left one.
        if (k == 0) ++k;  // pair (k - 1, k)
        Leaf* l = static_cast<Leaf*>(p->kids[k - 1]);
        Leaf* r = static_cast<Leaf*>(p->kids[k]);
        for (int j = 0; j < r->count; ++j) {
            l->keys[l->count + j] = r->keys[j];
            l->vals[l->count + j] = r->vals[j];
        }
        l->count += r->count;
        l->next = r->next;
        store_->drop(r);
        --leaves_;
        remove_kid(p, k);
        fix_inner(path, height_ - 2);
    }

    // Removes kids[k] and the separator before it.
    static void remove_kid(Inner* p, int k) noexcept {
        for (int j = k; j + 1 < p->count; ++j) p->kids[j] = p->kids[j + 1];
        for (int j = k - 1; j + 2 < p->count; ++j) p->keys[j] = p->keys[j + 1];
        --p->count;
    }

    // Restores the minimum fill of path[d].node after it lost a child.
    void fix_inner(Step* path, int d) noexcept {
        while (true) {
            Inner* n = path[d].node;
            if (d == 0) {
                if (n->count == 1) {
                    root_ = n->kids[0];
                    store_->drop(n);
                    --inners_;
                    --height_;
                }
                return;
            }
            if (n->count >= kInnerMin) return;
            Inner* p = path[d - 1].node;
            int k = path[d - 1].kid;
            if (k > 0) {
                Inner* l = static_cast<Inner*>(p->kids[k - 1]);
                if (l->count > kInnerMin) {
                    for (int j = n->count; j > 0; --j) n->kids[j] = n->kids[j - 1];
                    for (int j = n->count - 1; j > 0; --j) n->keys[j] = n->keys[j - 1];
                    n->kids[0] = l->kids[l->count - 1];
                    n->keys[0] = p->keys[k - 1];
                    p->keys[k - 1] = l->keys[l->count - 2];
                    --l->count;
                    ++n->count;
                    return;
                }
            }
            if (k + 1 < p->count) {
                Inner* r = static_cast<Inner*>(p->kids[k + 1]);
                if (r->count > kInnerMin) {
                    n->kids[n->count] = r->kids[0];
                    n->keys[n->count - 1] = p->keys[k];
                    ++n->count;
                    p->keys[k] = r->keys[0];
                    for (int j = 0; j + 1 < r->count; ++j) r->kids[j] = r->kids[j + 1];
                    for (int j = 0; j + 2 < r->count; ++j) r->keys[j] = r->keys[j + 1];
                    --r->count;
                    return;
                }
            }
            if (k == 0) ++k;
            Inner* l = static_cast<Inner*>(p->kids[k - 1]);
            Inner* r = static_cast<Inner*>(p->kids[k]);
            l->keys[l->count - 1] = p->keys[k - 1];
            for (int j = 0; j < r->count; ++j) l->kids[l->count + j] = r->kids[j];
            for (int j = 0; j + 1 < r->count; ++j) l->keys[l->count + j] = r->keys[j];
            l->count += r->count;
            store_->drop(r);
            --inners_;
            remove_kid(p, k);
            --d;
        }
    }

    // Keys of the subtree must lie in [lo, hi); leaves must appear in chain order.
    bool check_node(const Node* n, int level, const Key* lo, const Key* hi, std::size_t& count,
                    const Leaf*& expect_next, const Key*& prev) const {
        const bool is_root = n == root_;
        if (level == height_) {
            const Leaf* l = static_cast<const Leaf*>(n);
            if (l != expect_next) return false;
            if (l->count < (is_root || hi == nullptr ? 1 : kLeafMin) || l->count > LeafCap) return false;
            for (int i = 0; i < l->count; ++i) {
                if (l->vals[i] == 0) return false;
                if (prev != nullptr && !(*prev < l->keys[i])) return false;
                if (lo != nullptr && l->keys[i] < *lo) return false;
                if (hi != nullptr && !(l->keys[i] < *hi)) return false;
                prev = &l->keys[i];
            }
            count += static_cast<std::size_t>(l->count);
            expect_next = l->next;
            return true;
        }
        const Inner* in = static_cast<const Inner*>(n);
        if (in->count < (is_root ? 2 : hi == nullptr ? 1 : kInnerMin) || in->count > InnerCap) return false;
        for (int i = 0; i + 2 < in->count; ++i)
            if (!(in->keys[i] < in->keys[i + 1])) return false;
        for (int i = 0; i < in->count; ++i) {
            const Key* klo = i == 0 ? lo : &in->keys[i - 1];
            const Key* khi = i + 1 == in->count ? hi : &in->keys[i];
            if (!check_node(in->kids[i], level + 1, klo, khi, count, expect_next, prev)) return false;
        }
        return true;
    }
};

}  // namespace rida
