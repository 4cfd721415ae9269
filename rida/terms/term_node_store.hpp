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

// Asks the memory system for the `Bytes` bytes at `p` ahead of their use, to be read or (Write
// 1) written. Nodes recycled by merges lie anywhere in memory, where the hardware cannot guess
// the next one, so code walking large chains of them would otherwise wait on each.
template <std::size_t Bytes, int Write = 0>
inline void prefetch_bytes(const void* p) noexcept {
    for (std::size_t at = 0; at < Bytes; at += 64) __builtin_prefetch(static_cast<const char*>(p) + at, Write);
}

// The nodes of one tree and the count of the maps holding it. Nodes are carved from slabs
// and recycled through a free list: trees are built and dropped whole far more often than
// they lose nodes one by one, so this makes one allocation per slab instead of per node, and
// dropping a tree frees its slabs without walking it. A node freed by an erase is reused by
// the same tree; the slabs go when the tree goes (or empties). Slabs double from one node up
// to 32, so that the many small trees of small models take what they use, not 32 nodes each.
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
        for (Slab* s = slabs_; s != nullptr;) {
            Slab* next = s->next;
            ::operator delete(static_cast<void*>(s));
            s = next;
        }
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
        while (free_count_ + (slabs_ == nullptr ? 0 : static_cast<std::size_t>(slab_nodes_ - used_)) < n) {
            // The open slab's rest goes to the free list, so that the new slab can be the open one.
            while (slabs_ != nullptr && used_ < slab_nodes_) drop(static_cast<Node*>(slot(used_++)));
            open_slab(kSlabNodes);
        }
    }

    // Heap bytes this store holds: itself and its slabs, each with the allocator's own
    // bookkeeping, whether the nodes are in use or wait on the free list. This is what a
    // memory budget must count: resident memory follows it, not the nodes in use.
    std::size_t bytes() const noexcept { return bytes_; }

    // Bookkeeping the allocator adds to every block (a header, and rounding to 16 bytes).
    static constexpr std::size_t kAllocOverhead = 16;

private:
    static constexpr int kSlabNodes = 32;
    struct Free {
        Free* next;
    };
    struct alignas(alignof(Leaf) > alignof(Inner) ? alignof(Leaf) : alignof(Inner)) Slot {
        unsigned char bytes[sizeof(Leaf) > sizeof(Inner) ? sizeof(Leaf) : sizeof(Inner)];
    };
    // A slab: this header, then its nodes' slots.
    struct Slab {
        Slab* next;
    };
    static_assert(alignof(Slot) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
    static constexpr std::size_t kHead = (sizeof(Slab) + alignof(Slot) - 1) / alignof(Slot) * alignof(Slot);
    static constexpr std::size_t slab_size(int nodes) { return kHead + static_cast<std::size_t>(nodes) * sizeof(Slot); }

    void open_slab(int nodes) {
        auto* s = ::new (::operator new(slab_size(nodes))) Slab{slabs_};
        slabs_ = s;
        slab_nodes_ = nodes;
        used_ = 0;
        bytes_ += slab_size(nodes) + kAllocOverhead;
    }
    void* slot(int k) noexcept {
        return reinterpret_cast<unsigned char*>(slabs_) + kHead + static_cast<std::size_t>(k) * sizeof(Slot);
    }

    void* take() {
        if (free_ != nullptr) {
            --free_count_;
            void* n = std::exchange(free_, free_->next);
            // The next node out, to be written by a merge or a run's leaves.
            if (free_ != nullptr) prefetch_bytes<sizeof(Slot), 1>(free_);
            return n;
        }
        if (slabs_ == nullptr || used_ == slab_nodes_)
            open_slab(slabs_ == nullptr ? 1 : (slab_nodes_ < kSlabNodes ? 2 * slab_nodes_ : kSlabNodes));
        return slot(used_++);
    }

    Slab* slabs_ = nullptr;
    int used_ = 0;
    int slab_nodes_ = 0;
    Free* free_ = nullptr;
    std::size_t free_count_ = 0;
    std::size_t bytes_ = sizeof(NodeStore) + kAllocOverhead;
};

}  // namespace rida::term_tree
