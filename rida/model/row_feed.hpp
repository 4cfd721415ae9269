// Samples handed to a bulk reading in pieces: the reading prepares once, then asks for rows
// until the feed runs dry or gives up, so a caller can copy each piece from memory it shares
// with others, and look at interruptions, between pieces. A feed may also run the reading's
// loop over its pieces on several threads at once (spread): each piece then says where its
// rows stand in the whole feed, and the reading writes its results there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace rida {

struct RowPiece {
    const std::int64_t* x = nullptr;  // row r of the piece at x + r * stride
    std::size_t count = 0;
    std::size_t stride = 0;
    std::size_t first = 0;  // the piece's first row is row `first` of the whole feed
    // The feed's own mark of what it handed out (a buffer to take back): left as the feed set it
    // and passed back to the next call on the same thread.
    std::size_t mark = std::numeric_limits<std::size_t>::max();
};

struct RowFeed {
    // The next piece; false when there is none (all rows given, or the caller stopped). With a
    // spreader, safe to call from the threads it runs the loop on.
    bool (*next)(void* ctx, RowPiece& piece) = nullptr;
    void* ctx = nullptr;
    // Runs body(body_ctx) on one or more threads at once and returns when every one has ended;
    // null: once, on the calling thread.
    void (*spreader)(void* ctx, void (*body)(void*), void* body_ctx) = nullptr;

    bool operator()(RowPiece& piece) const { return next(ctx, piece); }

    // Runs `loop` (which asks this feed for pieces until it runs dry, keeping its scratch to
    // itself, and writes each piece's results at the piece's `first` row) on the threads the
    // feed offers. `loop` may throw std::bad_alloc (its scratch): the feed then stops and the
    // exception reaches the caller once every thread has ended.
    template <class Loop>
    void spread(Loop&& loop) const {
        using L = std::remove_reference_t<Loop>;
        if (spreader == nullptr) {
            loop();
            return;
        }
        spreader(ctx, [](void* f) { (*static_cast<L*>(f))(); }, const_cast<void*>(static_cast<const void*>(&loop)));
    }
};

// A feed of one piece: the rows as they are.
class OnePiece {
public:
    OnePiece(const std::int64_t* x, std::size_t count, std::size_t stride) : piece_{x, count, stride} {}
    RowFeed feed() { return {&OnePiece::next, this}; }

private:
    static bool next(void* self, RowPiece& piece) {
        auto* s = static_cast<OnePiece*>(self);
        if (s->done_) return false;
        s->done_ = true;
        piece = s->piece_;
        return true;
    }
    RowPiece piece_;
    bool done_ = false;
};

}  // namespace rida
