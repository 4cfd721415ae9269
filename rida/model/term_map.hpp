// An ordered map from term keys to non-zero signed 64-bit coefficients: a B+ tree.
//
// Models receive their terms one update at a time (a one-hot over C cells is C(C-1)/2 updates),
// so each update must be logarithmic, and every consumer walks the terms in key order. A B+ tree
// with wide nodes does both and keeps keys in contiguous arrays, which is several times faster
// than a node-per-term tree (bench/bench_term_map.cpp measures it against std::map).
//
// Invariants: no stored value is 0 (writing 0 or adding to 0 removes the key); every leaf off
// the rightmost path holds at least kLeafMin entries and every inner node off it kInnerMin
// children (appends split the rightmost nodes unevenly, so those may hold fewer); leaves are
// chained left to right for iteration. Updates allocate every node they
// may need before touching the tree, so std::bad_alloc leaves the map unchanged.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <utility>
#include <vector>

#include "rida/support/fault.hpp"

namespace rida {

// Two's-complement addition without undefined behaviour.
inline std::int64_t wrapping_add(std::int64_t a, std::int64_t b) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}
inline std::int64_t wrapping_mul(std::int64_t a, std::int64_t b) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) * static_cast<std::uint64_t>(b));
}

// Source of TermMap identities (see TermMap::identity).
inline std::uint64_t next_term_map_stamp() noexcept {
    static std::atomic<std::uint64_t> counter{0};
    return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

template <class Key, int LeafCap, int InnerCap>
class TermMap {
    static_assert(LeafCap >= 4 && InnerCap >= 4, "nodes must be wide enough to split and merge");
    struct Leaf;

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
    ~TermMap() { clear(); }

    std::size_t size() const noexcept { return size_; }

    // Names the current contents: two equal identities, taken at any two times from any two maps,
    // mean the same contents (every object gets a stamp no other has had, every change bumps the
    // version). Lets a consumer keep something derived from the terms until they change.
    struct Identity {
        std::uint64_t stamp = 0;
        std::uint64_t version = 0;
        friend bool operator==(const Identity&, const Identity&) = default;
    };
    Identity identity() const noexcept { return {stamp_, version_}; }

    bool empty() const noexcept { return size_ == 0; }

    // Heap bytes held by the nodes.
    std::size_t memory_bytes() const noexcept { return leaves_ * sizeof(Leaf) + inners_ * sizeof(Inner); }

    void clear() noexcept {
        ++version_;
        if (root_ != nullptr) destroy(root_, height_);
        root_ = nullptr;
        first_ = nullptr;
        finger_ = nullptr;
        height_ = 0;
        size_ = 0;
        leaves_ = 0;
        inners_ = 0;
    }

    // The value of `key`, 0 when absent.
    std::int64_t get(const Key& key) const noexcept {
        if (root_ == nullptr) return 0;
        const Node* n = root_;
        for (int d = 1; d < height_; ++d) {
            const Inner* in = static_cast<const Inner*>(n);
            n = in->kids[upper_index(in->keys, in->count - 1, key)];
        }
        const Leaf* leaf = static_cast<const Leaf*>(n);
        const int i = lower_index(leaf->keys, leaf->count, key);
        return (i < leaf->count && leaf->keys[i] == key) ? leaf->vals[i] : 0;
    }

    bool contains(const Key& key) const noexcept { return get(key) != 0; }

    // The value of `key` becomes `value`; 0 removes it.
    void set(const Key& key, std::int64_t value) { update(key, value, false); }

    // The value of `key` becomes its current value plus `delta`, wrapping; a 0 result removes it.
    void add(const Key& key, std::int64_t delta) { update(key, delta, true); }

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

    const_iterator begin() const noexcept { return const_iterator(first_, 0); }

    // Calls fn(keys, values, count) once per leaf, in key order: a full walk without the
    // iterator's per-entry bookkeeping (the energy's inner loop).
    template <class F>
    void for_each_run(F&& fn) const {
        for (const Leaf* l = first_; l != nullptr; l = l->next) fn(l->keys, l->vals, l->count);
    }
    const_iterator end() const noexcept { return const_iterator(nullptr, 0); }

    friend bool operator==(const TermMap& a, const TermMap& b) {
        if (a.size_ != b.size_) return false;
        for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y)
            if (!(x.key() == y.key()) || x.value() != y.value()) return false;
        return true;
    }

    // Checks the structural invariants; used by tests. Returns false on the first violation.
    bool check_invariants() const {
        if (root_ == nullptr) return size_ == 0 && first_ == nullptr && height_ == 0;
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

    struct Node {
        int count;  // leaf: entries; inner: children
    };
    struct Leaf : Node {
        Leaf* next;
        Key keys[LeafCap];
        std::int64_t vals[LeafCap];
    };
    struct Inner : Node {
        Key keys[InnerCap - 1];  // keys[i] separates kids[i] (< keys[i]) from kids[i + 1] (>=)
        Node* kids[InnerCap];
    };
    struct Step {
        Inner* node;
        int kid;
    };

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
    std::uint64_t stamp_ = next_term_map_stamp();
    std::uint64_t version_ = 0;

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
    }

    void destroy(Node* n, int level) noexcept {
        if (level > 1) {
            Inner* in = static_cast<Inner*>(n);
            for (int i = 0; i < in->count; ++i) destroy(in->kids[i], level - 1);
            delete in;
        } else {
            delete static_cast<Leaf*>(n);
        }
    }

    // Builds the copy bottom-up with evenly filled nodes: the entries go leaf after leaf in whole
    // runs, every node as full as the count allows (at least half, so all invariants hold), and no
    // search or split runs. A copy of a tree grown by inserts in the middle needs about half the
    // nodes of the original.
    void copy_from(const TermMap& o) {
        if (o.size_ == 0) return;
        std::vector<Node*> level;
        std::vector<Key> firsts;  // the smallest key under each node of `level`
        std::vector<Node*> up;
        std::vector<Key> up_firsts;
        std::size_t consumed = 0;  // nodes of `level` already owned by a node of `up`
        int height = 1;
        try {
            const std::size_t n_leaves = (o.size_ + LeafCap - 1) / LeafCap;
            level.reserve(n_leaves);
            firsts.reserve(n_leaves);
            const Leaf* src = o.first_;
            int at = 0;
            Leaf* prev = nullptr;
            for (std::size_t b = 0; b < n_leaves; ++b) {
                const int count = share(o.size_, n_leaves, b);
                Leaf* l = new Leaf;
                ++leaves_;
                l->next = nullptr;
                l->count = count;
                if (prev != nullptr) prev->next = l;
                prev = l;
                level.push_back(l);
                for (int filled = 0; filled < count;) {
                    if (at == src->count) {
                        src = src->next;
                        at = 0;
                    }
                    const int run = std::min(count - filled, src->count - at);
                    std::copy(src->keys + at, src->keys + at + run, l->keys + filled);
                    std::copy(src->vals + at, src->vals + at + run, l->vals + filled);
                    filled += run;
                    at += run;
                }
                firsts.push_back(l->keys[0]);
            }
            while (level.size() > 1) {
                const std::size_t groups = (level.size() + InnerCap - 1) / InnerCap;
                up.clear();
                up_firsts.clear();
                up.reserve(groups);
                up_firsts.reserve(groups);
                consumed = 0;
                for (std::size_t g = 0; g < groups; ++g) {
                    const int count = share(level.size(), groups, g);
                    Inner* in = new Inner;
                    ++inners_;
                    in->count = count;
                    for (int j = 0; j < count; ++j) in->kids[j] = level[consumed + static_cast<std::size_t>(j)];
                    for (int j = 1; j < count; ++j) in->keys[j - 1] = firsts[consumed + static_cast<std::size_t>(j)];
                    up.push_back(in);
                    up_firsts.push_back(firsts[consumed]);
                    consumed += static_cast<std::size_t>(count);
                }
                level.swap(up);
                firsts.swap(up_firsts);
                up.clear();
                consumed = 0;
                ++height;
            }
        } catch (...) {
            // Nodes of `up` own their kids; the rest of `level` is owned by nobody yet.
            for (Node* nd : up) destroy(nd, height + 1);
            for (std::size_t k = consumed; k < level.size(); ++k) destroy(level[k], height);
            leaves_ = inners_ = 0;
            throw;
        }
        root_ = level[0];
        height_ = height;
        size_ = o.size_;
        Node* n = root_;
        for (int d = 1; d < height_; ++d) n = static_cast<Inner*>(n)->kids[0];
        first_ = static_cast<Leaf*>(n);
    }

    // The size of part `k` of `total` split into `parts` near-equal parts, larger ones first.
    static int share(std::size_t total, std::size_t parts, std::size_t k) {
        return static_cast<int>(total / parts + (k < total % parts ? 1 : 0));
    }

    void update(const Key& key, std::int64_t v, bool adding) {
        ++version_;
        // Runs of nearby keys (a one-hot over consecutive cells, sequential appends) keep
        // landing in the same leaf: try it before descending again.
        if (finger_ != nullptr && (!finger_has_lo_ || !(key < finger_lo_)) && (!finger_has_hi_ || key < finger_hi_)) {
            if (update_in_leaf(finger_, key, v, adding)) return;
        }
        finger_ = nullptr;
        if (root_ == nullptr) {
            if (v == 0) return;
            Leaf* l = new Leaf;
            ++leaves_;
            l->count = 1;
            l->next = nullptr;
            l->keys[0] = key;
            l->vals[0] = v;
            root_ = first_ = l;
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
        Leaf* right = new Leaf;
        Inner* spare[kMaxHeight];
        int made = 0;
        try {
            for (; made < full + (new_root ? 1 : 0); ++made) spare[made] = new Inner;
        } catch (...) {
            delete right;
            for (int j = 0; j < made; ++j) delete spare[j];
            throw;
        }
        ++leaves_;
        inners_ += static_cast<std::size_t>(made);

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
        // Appending past the last key keeps the left leaf full: sequential builds (a one-hot
        // walks its pairs in key order) then fill nodes completely instead of by half.
        const bool append = i == LeafCap && leaf->next == nullptr;
        const int left_n = append ? LeafCap : (LeafCap + 1) / 2;
        for (int j = 0; j < left_n; ++j) {
            leaf->keys[j] = tk[j];
            leaf->vals[j] = tv[j];
        }
        for (int j = left_n; j <= LeafCap; ++j) {
            right->keys[j - left_n] = tk[j];
            right->vals[j - left_n] = tv[j];
        }
        leaf->count = left_n;
        right->count = LeafCap + 1 - left_n;
        right->next = leaf->next;
        leaf->next = right;
        ++size_;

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
                delete leaf;
                --leaves_;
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
        delete r;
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
                    delete n;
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
            delete r;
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
