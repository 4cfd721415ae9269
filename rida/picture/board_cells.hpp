// A sample's values laid out as a board: its grid of rows x cols cells when it has one,
// otherwise a strip wrapped to a near-square (width ceil(sqrt(len))). Boards wider or taller
// than max_cells gather a power of two of rows or columns into each cell, which then shows the
// largest value it covers.
#pragma once

#include <cstdint>
#include <vector>

#include "rida/model/model.hpp"

namespace rida::picture {

struct BoardCells {
    std::uint64_t rows = 0, cols = 0;  // the layout's size, in variables
    bool grid = false;                 // the sample's own grid, not a wrapped strip
    std::uint32_t height = 0, width = 0;  // in cells; 0 x 0 for an empty layout
    std::uint64_t row_span = 1, col_span = 1;  // variables per cell
    std::vector<std::int64_t> values;  // height * width, row-major
    std::vector<std::uint8_t> present; // 1 where the cell covers a value
};

// max_cells >= 2.
BoardCells gather_board(const KrmxSample& sample, std::uint32_t max_cells);

}  // namespace rida::picture
