// How many cells a run of indices 0 .. last takes when each cell covers a power of two of them
// and at most max_cells cells may be used: the smallest such power.
#pragma once

#include <cstdint>

namespace rida::picture {

struct GridSpan {
    unsigned shift = 0;       // each cell covers 2^shift indices
    std::uint32_t cells = 1;  // (last >> shift) + 1
};

// max_cells >= 2, so that a shift of 63 always suffices.
constexpr GridSpan grid_span(std::uint64_t last, std::uint32_t max_cells) {
    unsigned shift = 0;
    while ((last >> shift) >= max_cells) ++shift;
    return GridSpan{shift, static_cast<std::uint32_t>((last >> shift) + 1)};
}

}  // namespace rida::picture
