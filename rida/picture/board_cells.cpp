/*
 * Lays a sample's values out in rows and columns, then shrinks that layout to a bounded number of
 * cells, keeping the maximum of each block. The layout is fixed first, since the spans and cell
 * counts derive from it; one pass over the values then fills the cells.
 */
#include "rida/picture/board_cells.hpp"

#include <algorithm>
#include <cmath>

#include "rida/picture/grid_span.hpp"

namespace rida::picture {
namespace {

__extension__ using U128 = unsigned __int128;

// ceil(sqrt(n)) exactly, for any n.
std::uint64_t ceil_sqrt(std::uint64_t n) {
    // The double square root may be off either way for large n, so it is only a first guess; the
    // squares are 128-bit so they cannot wrap.
    auto r = static_cast<std::uint64_t>(std::sqrt(static_cast<double>(n)));
    while (r > 0 && static_cast<U128>(r - 1) * (r - 1) >= n) --r;
    while (static_cast<U128>(r) * r < n) ++r;
    return r;
}

}  // namespace

BoardCells gather_board(const KrmxSample& sample, std::uint32_t max_cells) {
    BoardCells b;
    const std::uint64_t n = sample.values.size();
    if (sample.rows > 0 && sample.cols > 0) {
        b.grid = true;
        b.rows = sample.rows;
        b.cols = sample.cols;
    } else if (n > 0) {
        b.cols = ceil_sqrt(n);
        // Rounded up: 10 values give 4 columns and 3 rows, the last holding 2.
        b.rows = (n + b.cols - 1) / b.cols;
    }
    if (b.rows == 0) return b;
    const GridSpan across = grid_span(b.cols - 1, max_cells), down = grid_span(b.rows - 1, max_cells);
    b.width = across.cells;
    b.height = down.cells;
    b.col_span = std::uint64_t{1} << across.shift;
    b.row_span = std::uint64_t{1} << down.shift;
    b.values.assign(std::size_t{b.width} * b.height, 0);
    b.present.assign(b.values.size(), 0);
    // Only the values that fall in the layout: a grid may hold more cells or fewer than values.
    const std::uint64_t shown = b.rows > UINT64_MAX / b.cols ? n : std::min(n, b.rows * b.cols);
    std::uint64_t r = 0, c = 0;
    for (std::uint64_t k = 0; k < shown; ++k) {
        const std::size_t cell = static_cast<std::size_t>((r >> down.shift) * b.width + (c >> across.shift));
        const std::int64_t v = sample.values[k];
        // The first value is taken whatever its sign; compared with the initial 0, a negative one
        // would be lost.
        if (!b.present[cell] || v > b.values[cell]) b.values[cell] = v;
        b.present[cell] = 1;
        if (++c == b.cols) {
            c = 0;
            ++r;
        }
    }
    return b;
}

}  // namespace rida::picture
