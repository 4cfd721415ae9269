// The nodes of a term map's B+ tree (see term_map.hpp) and the store they are carved from.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

namespace rida::term_tree {

// The node types of one tree shape; each map type has its own, as its nodes are its own.
template <class Key, int LeafCap, int InnerCap>
struct Nodes {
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
    // One level of a descent: the inner node passed and the child taken.
    struct Step {
        Inner* node;
        int kid;
    };
};

// The nodes of one tree and the count of the maps holding it. Nodes are carved from slabs
// and recycled through a free list: trees are built and dropped whole far more often than
// they lose nodes one by one, so this makes one allocation per slab instead of per node, and
// dropping a tree frees its slabs without walking it. A node freed by an erase is reused by
// the same tree; the slabs go when the tree goes (or empties).
template <class Key, int LeafCap, int InnerCap>
class NodeStore {
    using Node = typename Nodes<Key, LeafCap, InnerCap>::Node;
    using Leaf = typename Nodes<Key, LeafCap, InnerCap>::Leaf;
    using Inner = typename Nodes<Key, LeafCap, InnerCap>::Inner;


public:
    std::atomic<std::size_t> holders{1};

    NodeStore() = default;
    NodeStore(const NodeStore&) = delete;
    NodeStore& operator=(const NodeStore&) = delete;
    ~NodeStore() {
        for (Slab* s = slabs_; s != nullptr;) delete std::exchange(s, s->next);
    }

    template <class N>
    N* make() {
        return ::new (take()) N;
    }
    void drop(Node* n) noexcept {
        free_ = ::new (static_cast<void*>(n)) Free{free_};
        ++free_count_;
    }

    // Makes sure `n` nodes can be made without allocating: a merge that recycles the nodes it
    // reads (term_map.hpp) takes what it needs beyond them from here, so it cannot fail half-way.
    void reserve(std::size_t n) {
        while (free_count_ + (slabs_ == nullptr ? 0 : static_cast<std::size_t>(kSlabNodes - used_)) < n) {
            Slab* s = new Slab;
            while (slabs_ != nullptr && used_ < kSlabNodes) drop(reinterpret_cast<Node*>(&slabs_->slots[used_++]));
            s->next = slabs_;
            slabs_ = s;
            used_ = 0;
        }
    }

private:
    static constexpr int kSlabNodes = 32;
    struct Free {
        Free* next;
    };
    struct alignas(alignof(Leaf) > alignof(Inner) ? alignof(Leaf) : alignof(Inner)) Slot {
        unsigned char bytes[sizeof(Leaf) > sizeof(Inner) ? sizeof(Leaf) : sizeof(Inner)];
    };
    struct Slab {
        Slab* next;
        Slot slots[kSlabNodes];
    };

    void* take() {
        if (free_ != nullptr) {
            --free_count_;
            return std::exchange(free_, free_->next);
        }
        if (slabs_ == nullptr || used_ == kSlabNodes) {
            Slab* s = new Slab;
            s->next = slabs_;
            slabs_ = s;
            used_ = 0;
        }
        return &slabs_->slots[used_++];
    }

    Slab* slabs_ = nullptr;
    int used_ = 0;
    Free* free_ = nullptr;
    std::size_t free_count_ = 0;
};

}  // namespace rida::term_tree
