// Merging sorted chains of a term map's leaves (see term_map.hpp) into one, in the same node
// store, handing every leaf back to the store as soon as it has been read: the merge takes its
// output leaves from those, so its peak holds the terms about once, not twice.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "rida/model/term_node_store.hpp"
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

// Merges the chains starting at `a` and `b` (each ascending, no key twice, no value 0, leaves
// of any fill) into `out`, summing the values of a key found in both and dropping sums of 0.
// Each leaf read goes back to `store` once its entries are written. Entries of one side below
// the other's next key are copied as a run: the two sides mostly alternate in runs (a row's new
// terms between its old ones).
template <class Key, int LeafCap, int InnerCap>
void merge_leaf_chains(typename Nodes<Key, LeafCap, InnerCap>::Leaf* a, typename Nodes<Key, LeafCap, InnerCap>::Leaf* b,
                       NodeStore<Key, LeafCap, InnerCap>& store, LeafChainWriter<Key, LeafCap, InnerCap>& out) {
    using Leaf = typename Nodes<Key, LeafCap, InnerCap>::Leaf;
    int ia = 0;
    int ib = 0;
    if (a != nullptr) prefetch_next(a);
    if (b != nullptr) prefetch_next(b);
    // Writes chain (l, i)'s entries below `bound` and steps past them.
    const auto copy_below = [&store, &out](Leaf*& l, int& i, const Key& bound) {
        while (l != nullptr) {
            const Key* const keys = l->keys;
            const int c = l->count;
            int e = i;
            while (e < c && keys[e] < bound) ++e;
            out.put_run(keys + i, l->vals + i, e - i);
            if (e < c) {
                i = e;
                return;
            }
            Leaf* next = l->next;
            store.drop(l);
            l = next;
            i = 0;
            if (l != nullptr) prefetch_next(l);
        }
    };
    const auto step = [&store](Leaf*& l, int& i) {
        if (++i == l->count) {
            Leaf* next = l->next;
            store.drop(l);
            l = next;
            i = 0;
            if (l != nullptr) prefetch_next(l);
        }
    };
    while (a != nullptr && b != nullptr) {
        const Key ka = a->keys[ia];
        const Key kb = b->keys[ib];
        if (ka < kb) {
            copy_below(a, ia, kb);
        } else if (kb < ka) {
            copy_below(b, ib, ka);
        } else {
            const std::int64_t sum = wrapping_add(a->vals[ia], b->vals[ib]);
            if (sum != 0) out.put(ka, sum);
            step(a, ia);
            step(b, ib);
        }
    }
    Leaf* rest = a != nullptr ? a : b;
    int i = a != nullptr ? ia : ib;
    while (rest != nullptr) {
        prefetch_next(rest);
        out.put_run(rest->keys + i, rest->vals + i, rest->count - i);
        Leaf* next = rest->next;
        store.drop(rest);
        rest = next;
        i = 0;
    }
}

}  // namespace rida::term_tree
