// Merging sorted chains of a term map's leaves (see term_map.hpp) into one, in the same node
// store, handing every leaf back to the store as soon as it has been read: the merge takes its
// output leaves from those, so its peak holds the terms about once, not twice.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "rida/terms/term_node_store.hpp"
#include "rida/terms/term_sort.hpp"
#include "rida/support/fault.hpp"
#include "rida/support/wrapping.hpp"

namespace rida::term_tree {

// Writes entries in ascending key order into leaves made from `store`, every leaf full but the
// last, chained left to right. The caller reserves the nodes it needs beyond those the reads
// free, and room in `leaves` (if given) for every leaf, so nothing here allocates.
template <class Key, int LeafCap, int InnerCap>
class LeafChainWriter {
    using Node = typename Nodes<Key, LeafCap, InnerCap>::Node;
    using Leaf = typename Nodes<Key, LeafCap, InnerCap>::Leaf;
    using Store = NodeStore<Key, LeafCap, InnerCap>;

public:
    LeafChainWriter(Store& store, std::vector<Node*>* leaves) noexcept : store_(store), leaves_(leaves) {}

    void put(const Key& key, std::int64_t v) {
        if (fill_ == LeafCap) open();
        last_->keys[fill_] = key;
        last_->vals[fill_] = v;
        ++fill_;
    }
    // put for each of `n` entries, in one copy per leaf.
    void put_run(const Key* keys, const std::int64_t* vals, int n) {
        while (n > 0) {
            if (fill_ == LeafCap) open();
            const int m = n < LeafCap - fill_ ? n : LeafCap - fill_;
            Key* const ok = last_->keys + fill_;
            std::int64_t* const ov = last_->vals + fill_;
            for (int j = 0; j < m; ++j) {
                ok[j] = keys[j];
                ov[j] = vals[j];
            }
            fill_ += m;
            keys += m;
            vals += m;
            n -= m;
        }
    }
    // Closes the last leaf; first() .. last() is then the chain, count() its entries.
    void finish() noexcept {
        if (last_ != nullptr) last_->count = fill_;
    }
    Leaf* first() const noexcept { return first_; }
    Leaf* last() const noexcept { return last_; }
    std::size_t count() const noexcept { return full_ + (last_ != nullptr ? static_cast<std::size_t>(fill_) : 0); }
    std::size_t leaves() const noexcept { return made_; }

private:
    void open() {
        Leaf* l = store_.template make<Leaf>();
        l->next = nullptr;
        if (last_ != nullptr) {
            last_->count = LeafCap;
            last_->next = l;
            full_ += LeafCap;
        } else {
            first_ = l;
        }
        last_ = l;
        fill_ = 0;
        ++made_;
        if (leaves_ != nullptr) leaves_->push_back(l);
    }

    Store& store_;
    std::vector<Node*>* leaves_;
    Leaf* first_ = nullptr;
    Leaf* last_ = nullptr;
    int fill_ = LeafCap;
    std::size_t full_ = 0;
    std::size_t made_ = 0;
};

// Asks for the leaf after `l` ahead of its reading (see prefetch_bytes).
template <class Leaf>
inline void prefetch_next(const Leaf* l) noexcept {
    if (l->next != nullptr) prefetch_bytes<sizeof(Leaf)>(l->next);
}

// The most chains one merge takes (see merge_leaf_chains).
inline constexpr int kMaxMergeWays = 128;

// Merges the chains starting at `chains[0 .. n)` (each ascending, no key twice, no value 0,
// leaves of any fill; null for an empty chain; n at most kMaxMergeWays) into `out`, summing the
// values of a key found in several and dropping sums of 0. Each leaf read goes back to `store`
// once its entries are written, so the output, which never holds more entries than were read,
// runs at most n + 2 leaves ahead of the leaves freed.
//
// One pass however many chains: a term is moved once, where merging them two by two would move
// it once per level. A tournament of losers picks the chain with the least key in log2(n)
// matches; once a chain wins twice in a row, it gives every entry below the runner-up's key as
// one run, as chains mostly alternate in runs (a row's new terms between its old ones).
template <class Key, int LeafCap, int InnerCap>
void merge_leaf_chains(typename Nodes<Key, LeafCap, InnerCap>::Leaf* const* chains, int n,
                       NodeStore<Key, LeafCap, InnerCap>& store, LeafChainWriter<Key, LeafCap, InnerCap>& out) {
    using Leaf = typename Nodes<Key, LeafCap, InnerCap>::Leaf;
    if (n <= 0) return;
    if (n > kMaxMergeWays) fault("term map merge of too many chains");
    // A chain that ran out shows the greatest key, so that a match is one comparison of keys,
    // without a test for chains that ran out. A chain may hold that key itself, as its last:
    // all chains left are then at their last entry.
    const Key kEnd = TermKeyHalves<Key>::join(~std::uint64_t{0}, ~std::uint64_t{0});
    // Chain c sits at place c of the tournament's bottom row, padded to a power of two with
    // empty chains; node k (1 .. width - 1) holds the loser of the match below it.
    int width = 1;
    while (width < n) width *= 2;
    Leaf* leaf[kMaxMergeWays];
    int at[kMaxMergeWays];
    Key head[kMaxMergeWays];
    int loser[kMaxMergeWays];
    for (int c = 0; c < width; ++c) {
        leaf[c] = c < n ? chains[c] : nullptr;
        at[c] = 0;
        head[c] = leaf[c] != nullptr ? leaf[c]->keys[0] : kEnd;
        if (leaf[c] != nullptr) prefetch_next(leaf[c]);
    }
    int winner;
    {
        int win[2 * kMaxMergeWays];
        for (int c = 0; c < width; ++c) win[width + c] = c;
        for (int k = width - 1; k >= 1; --k) {
            const int x = win[2 * k];
            const int y = win[2 * k + 1];
            const bool y_wins = head[y] < head[x];
            win[k] = y_wins ? y : x;
            loser[k] = y_wins ? x : y;
        }
        winner = win[1];
    }
    // Chain c's head changed: plays its matches up to the top again.
    const auto replay = [&](int c) {
        for (int k = (width + c) / 2; k >= 1; k /= 2) {
            const int l = loser[k];
            const bool swap = head[l] < head[c];
            loser[k] = swap ? c : l;
            c = swap ? l : c;
        }
        winner = c;
    };
    // Steps chain c past the entries before index `to` of its leaf, which have been written.
    const auto advance_to = [&](int c, int to) {
        Leaf* l = leaf[c];
        if (to < l->count) {
            at[c] = to;
            head[c] = l->keys[to];
            return;
        }
        leaf[c] = l->next;
        at[c] = 0;
        store.drop(l);
        head[c] = kEnd;
        if (leaf[c] != nullptr) {
            head[c] = leaf[c]->keys[0];
            prefetch_next(leaf[c]);
        }
    };
    // Entry by entry while the winner changes (keys in random order), and a run at a time once
    // one chain wins twice in a row (chains that alternate in runs).
    while (head[winner] < kEnd) {
        const int w = winner;
        const Key key = head[w];
        std::int64_t sum = leaf[w]->vals[at[w]];
        advance_to(w, at[w] + 1);
        replay(w);
        while (!(key < head[winner])) {  // several chains hold this key
            const int c = winner;
            sum = wrapping_add(sum, leaf[c]->vals[at[c]]);
            advance_to(c, at[c] + 1);
            replay(c);
        }
        if (sum != 0) out.put(key, sum);
        if (winner != w) continue;
        // The runner-up's key: the least of those that lost to the winner on its way up.
        Key bound = kEnd;
        for (int k = (width + w) / 2; k >= 1; k /= 2) bound = head[loser[k]] < bound ? head[loser[k]] : bound;
        // Every entry of the winner below it, leaf by leaf.
        if (!(head[w] < bound)) continue;
        while (true) {
            Leaf* const l = leaf[w];
            const Key* const keys = l->keys;
            const int c = l->count;
            const int i = at[w];
            int e = i + 1;  // the head is below the bound
            while (e < c && keys[e] < bound) ++e;
            out.put_run(keys + i, l->vals + i, e - i);
            advance_to(w, e);
            if (e < c || !(head[w] < bound)) break;
        }
        replay(w);
    }
    // What is left is the greatest key, the last entry of each chain still holding it.
    std::int64_t sum = 0;
    for (int c = 0; c < width; ++c) {
        if (leaf[c] == nullptr) continue;
        sum = wrapping_add(sum, leaf[c]->vals[at[c]]);
        advance_to(c, at[c] + 1);
        if (leaf[c] != nullptr) fault("term map chain out of order");
    }
    if (sum != 0) out.put(kEnd, sum);
}

}  // namespace rida::term_tree
