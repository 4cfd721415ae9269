// The additions a term map keeps waiting for its next settle (see term_map.hpp): in arrival
// order, in a list of fixed-size chunks, so growing never moves what is already recorded and
// no single allocation is large.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace rida::term_tree {

template <class Key, int Chunk>
class PendingLog {
public:
    static_assert(Chunk >= 1, "a chunk holds at least one addition");

    struct Block {
        Block* next;
        int count;
        Key keys[Chunk];
        std::int64_t vals[Chunk];
    };

    PendingLog() = default;
    PendingLog(const PendingLog&) = delete;
    PendingLog& operator=(const PendingLog&) = delete;
    ~PendingLog() { clear(); }

    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    static constexpr std::size_t chunk_bytes() { return sizeof(Block); }
    std::size_t memory_bytes() const noexcept { return chunks_ * sizeof(Block); }

    // Whether the next addition needs append_chunk first.
    bool tail_full() const noexcept { return tail_ == nullptr || tail_->count == Chunk; }
    // The last chunk, for a caller that writes a run of additions into it at once and then
    // reports them with `added`; null when there is none.
    Block* tail() noexcept { return tail_; }
    const Block* tail() const noexcept { return tail_; }
    void added(std::size_t n) noexcept { size_ += n; }

    // A new, empty last chunk; std::bad_alloc leaves the log as it was.
    void append_chunk() {
        Block* p = new Block;
        p->next = nullptr;
        p->count = 0;
        if (tail_ != nullptr) {
            tail_->next = p;
        } else {
            head_ = p;
        }
        tail_ = p;
        ++chunks_;
    }

    // Appends an addition; the last chunk has room (see tail_full). The key comes by value, in
    // registers: a key just built from its halves and passed by reference would be stored to
    // the stack and read back whole, which waits on the store (see copy_key).
    void push(Key key, std::int64_t delta) noexcept {
        Block* p = tail_;
        p->keys[p->count] = key;
        p->vals[p->count] = delta;
        ++p->count;
        ++size_;
    }

    // fn(key, delta) for the additions at positions [from, to) in arrival order.
    template <class F>
    void for_range(std::size_t from, std::size_t to, F&& fn) const {
        std::size_t at = 0;  // position of the first addition of chunk p
        const Block* p = head_;
        for (; p != nullptr && at + static_cast<std::size_t>(p->count) <= from; p = p->next) at += static_cast<std::size_t>(p->count);
        for (; p != nullptr && at < to; at += static_cast<std::size_t>(p->count), p = p->next) {
            const int first = from > at ? static_cast<int>(from - at) : 0;
            const int last = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(p->count), to - at));
            for (int k = first; k < last; ++k) fn(p->keys[k], p->vals[k]);
        }
    }

    // Where each chunk starts: a range read through these begins at its own chunk rather than
    // walking from the head (a long batch read in slices, on several threads at once).
    struct Mark {
        std::size_t at;  // position of the chunk's first addition
        const Block* block;
    };
    std::vector<Mark> marks() const {
        std::vector<Mark> out;
        out.reserve(chunks_);
        std::size_t at = 0;
        for (const Block* p = head_; p != nullptr; at += static_cast<std::size_t>(p->count), p = p->next) out.push_back({at, p});
        return out;
    }
    // for_range(from, to, fn) through marks() taken since the log last changed.
    template <class F>
    void for_range(const std::vector<Mark>& marks, std::size_t from, std::size_t to, F&& fn) const {
        auto m = std::upper_bound(marks.begin(), marks.end(), from, [](std::size_t x, const Mark& k) { return x < k.at; });
        if (m == marks.begin()) return;
        --m;
        for (; m != marks.end() && m->at < to; ++m) {
            const Block* p = m->block;
            const std::size_t at = m->at;
            const int first = from > at ? static_cast<int>(from - at) : 0;
            const int last = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(p->count), to - at));
            for (int k = first; k < last; ++k) fn(p->keys[k], p->vals[k]);
        }
    }

    template <class F>
    void for_each(F&& fn) const {
        for (const Block* p = head_; p != nullptr; p = p->next)
            for (int k = 0; k < p->count; ++k) fn(p->keys[k], p->vals[k]);
    }

    void clear() noexcept {
        for (Block* p = head_; p != nullptr;) delete std::exchange(p, p->next);
        head_ = tail_ = nullptr;
        size_ = 0;
        chunks_ = 0;
    }

    // After a settle stopped at batch[done]: the rest of the sorted batch waits again, written
    // over the chunks it came from (there is room, as folding never lengthens a batch), so
    // nothing is allocated on this path.
    template <class Batch>
    void keep(const Batch& batch, std::size_t done) noexcept {
        std::size_t k = done;
        Block* last = nullptr;
        Block* p = head_;
        for (; p != nullptr && k < batch.size(); last = p, p = p->next) {
            p->count = 0;
            for (; p->count < Chunk && k < batch.size(); ++p->count, ++k) {
                p->keys[p->count] = batch.key(k);
                p->vals[p->count] = batch.delta(k);
            }
        }
        size_ = batch.size() - done;
        for (Block* q = p; q != nullptr; --chunks_) delete std::exchange(q, q->next);
        tail_ = last;
        if (last != nullptr) {
            last->next = nullptr;
        } else {
            head_ = nullptr;
        }
    }

    // Appends copies of o's additions; std::bad_alloc leaves what was appended so far.
    void append_copy(const PendingLog& o) {
        for (const Block* p = o.head_; p != nullptr; p = p->next) {
            append_chunk();
            std::copy(p->keys, p->keys + p->count, tail_->keys);
            std::copy(p->vals, p->vals + p->count, tail_->vals);
            tail_->count = p->count;
            size_ += static_cast<std::size_t>(p->count);
        }
    }

    void steal(PendingLog& o) noexcept {
        head_ = std::exchange(o.head_, nullptr);
        tail_ = std::exchange(o.tail_, nullptr);
        size_ = std::exchange(o.size_, 0);
        chunks_ = std::exchange(o.chunks_, 0);
    }

    // The log's invariants: chunks neither empty nor overfull, no zero addition, counts and the
    // tail as the chain has them.
    bool check() const noexcept {
        std::size_t waiting = 0;
        std::size_t chunks = 0;
        const Block* last = nullptr;
        for (const Block* p = head_; p != nullptr; last = p, p = p->next) {
            ++chunks;
            if (p->count < 1 || p->count > Chunk) return false;
            for (int k = 0; k < p->count; ++k)
                if (p->vals[k] == 0) return false;
            waiting += static_cast<std::size_t>(p->count);
        }
        return waiting == size_ && chunks == chunks_ && last == tail_;
    }

private:
    Block* head_ = nullptr;
    Block* tail_ = nullptr;
    std::size_t size_ = 0;  // waiting additions
    std::size_t chunks_ = 0;
};

}  // namespace rida::term_tree
