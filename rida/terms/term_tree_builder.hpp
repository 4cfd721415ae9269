// Builds a term map's B+ tree (see term_map.hpp) in one pass from entries in key order.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "rida/terms/term_node_store.hpp"

namespace rida::term_tree {

// Builds a tree from entries pushed in ascending key order: every leaf full but the last,
// the inner levels filled evenly (at least half, so all invariants hold). Owns what it has
// built until it hands the tree over.
template <class Key, int LeafCap, int InnerCap>
class TreeBuilder {
    using Node = typename Nodes<Key, LeafCap, InnerCap>::Node;
    using Leaf = typename Nodes<Key, LeafCap, InnerCap>::Leaf;
    using Inner = typename Nodes<Key, LeafCap, InnerCap>::Inner;
    using Store = NodeStore<Key, LeafCap, InnerCap>;

public:
    TreeBuilder() = default;
    TreeBuilder(const TreeBuilder&) = delete;
    TreeBuilder& operator=(const TreeBuilder&) = delete;
    ~TreeBuilder() { delete store_; }  // with whatever was built and not handed over

    void push(const Key& key, std::int64_t v) {
        if (leaf_ == nullptr || leaf_->count == LeafCap) open_leaf();
        leaf_->keys[leaf_->count] = key;
        leaf_->vals[leaf_->count] = v;
        ++leaf_->count;
        ++size_;
    }

    void push_run(const Key* keys, const std::int64_t* vals, int n) {
        while (n > 0) {
            if (leaf_ == nullptr || leaf_->count == LeafCap) open_leaf();
            const int run = std::min(n, LeafCap - leaf_->count);
            std::copy(keys, keys + run, leaf_->keys + leaf_->count);
            std::copy(vals, vals + run, leaf_->vals + leaf_->count);
            leaf_->count += run;
            size_ += static_cast<std::size_t>(run);
            keys += run;
            vals += run;
            n -= run;
        }
    }

    // For a caller that fills leaves itself and keeps the fill in a local variable (a push
    // through the leaf's stored count waits on its own previous store): marks `full`, if
    // any, as holding LeafCap entries and returns a new empty leaf to fill next.
    Leaf* leaf_after(Leaf* full) {
        if (full != nullptr) {
            full->count = LeafCap;
            size_ += LeafCap;
        }
        open_leaf();
        return leaf_;
    }
    // The last leaf from leaf_after holds `fill` entries; push and push_run may go on.
    void close_leaf(Leaf* last, int fill) noexcept {
        last->count = fill;
        size_ += static_cast<std::size_t>(fill);
    }

    // Adds the inner levels above the leaves; what throws here leaves the builder whole.
    void finish() {
        if (level_.size() <= 1) return;
        std::vector<Key> firsts;  // the smallest key under each node of `level_`
        firsts.reserve(level_.size());
        for (Node* n : level_) firsts.push_back(static_cast<Leaf*>(n)->keys[0]);
        std::vector<Node*> up;
        std::vector<Key> up_firsts;
        while (level_.size() > 1) {
            const std::size_t groups = (level_.size() + InnerCap - 1) / InnerCap;
            up.assign(groups, nullptr);
            up_firsts.resize(groups);
            try {
                for (Node*& n : up) n = store_->template make<Inner>();
            } catch (...) {
                for (Node* n : up)
                    if (n != nullptr) store_->drop(n);
                throw;
            }
            inners_ += groups;
            std::size_t at = 0;
            for (std::size_t g = 0; g < groups; ++g) {
                Inner* in = static_cast<Inner*>(up[g]);
                in->count = share(level_.size(), groups, g);
                for (int j = 0; j < in->count; ++j) in->kids[j] = level_[at + static_cast<std::size_t>(j)];
                for (int j = 1; j < in->count; ++j) in->keys[j - 1] = firsts[at + static_cast<std::size_t>(j)];
                up_firsts[g] = firsts[at];
                at += static_cast<std::size_t>(in->count);
            }
            level_.swap(up);
            firsts.swap(up_firsts);
            ++height_;
        }
    }

    // The store the tree is built in, for nodes its new holder keeps beside the tree.
    Store& store() {
        if (store_ == nullptr) store_ = new Store;
        return *store_;
    }

    // Gives the finished tree to `map`, whose own tree must be gone.
    template <class Map>
    void hand_to(Map& map) noexcept {
        if (!level_.empty()) {
            map.root_ = level_[0];
            map.first_ = first_;
            map.height_ = height_;
            map.size_ = size_;
            map.leaves_ = leaves_;
            map.inners_ = inners_;
            map.store_ = std::exchange(store_, nullptr);
            // The finger on the last leaf, covering everything from its first key on.
            map.finger_ = leaf_;
            map.finger_lo_ = leaf_->keys[0];
            map.finger_has_lo_ = leaf_ != first_;
            map.finger_has_hi_ = false;
        }
        level_.clear();
    }

private:
    // The size of part `k` of `total` split into `parts` near-equal parts, larger ones first.
    static int share(std::size_t total, std::size_t parts, std::size_t k) {
        return static_cast<int>(total / parts + (k < total % parts ? 1 : 0));
    }

    void open_leaf() {
        level_.push_back(nullptr);
        Leaf* l;
        try {
            if (store_ == nullptr) store_ = new Store;
            l = store_->template make<Leaf>();
        } catch (...) {
            level_.pop_back();
            throw;
        }
        l->count = 0;
        l->next = nullptr;
        level_.back() = l;
        if (leaf_ != nullptr) {
            leaf_->next = l;
        } else {
            first_ = l;
        }
        leaf_ = l;
        ++leaves_;
    }

    std::vector<Node*> level_;  // the top level built so far, left to right
    Leaf* first_ = nullptr;
    Leaf* leaf_ = nullptr;  // the leaf being filled
    int height_ = 1;
    std::size_t size_ = 0;
    std::size_t leaves_ = 0;
    std::size_t inners_ = 0;
    Store* store_ = nullptr;
};

}  // namespace rida::term_tree
