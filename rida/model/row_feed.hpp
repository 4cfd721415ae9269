// Samples handed to a bulk reading in pieces: the reading prepares once, then asks for rows
// until the feed runs dry or gives up, so a caller can copy each piece from memory it shares
// with others, and look at interruptions, between pieces.
#pragma once

#include <cstddef>
#include <cstdint>

namespace rida {

struct RowPiece {
    const std::int64_t* x = nullptr;  // row r of the piece at x + r * stride
    std::size_t count = 0;
    std::size_t stride = 0;
};

struct RowFeed {
    // The next piece; false when there is none (all rows given, or the caller stopped).
    bool (*next)(void* ctx, RowPiece& piece) = nullptr;
    void* ctx = nullptr;

    bool operator()(RowPiece& piece) const { return next(ctx, piece); }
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
