#include "rida/picture/matrix_cells.hpp"

#include <algorithm>
#include <cstdint>

#include "rida/picture/colour_scale.hpp"
#include "rida/picture/grid_span.hpp"

namespace rida::picture {
namespace {

// Keeps the larger magnitude; on a tie the first term seen stays.
inline void keep(std::int64_t& cell, std::int64_t v) {
    if (magnitude(v) > magnitude(cell)) cell = v;
}

// One pass at the given shift, which also finds the coefficients' range. False when a term lies
// past the cells; `last` then holds the largest index seen, for a second pass with room for it.
bool gather_at(const KrmxModel& model, MatrixCells& out, unsigned shift, std::uint64_t& last) {
    const std::uint64_t cells = out.cells;
    std::int64_t* v = out.values.data();
    bool fits = true;
    std::int64_t lo = INT64_MAX, hi = INT64_MIN;
    for (auto it = model.linear.begin(); it != model.linear.end(); ++it) {
        lo = std::min(lo, it.value());
        hi = std::max(hi, it.value());
        const std::uint64_t r = it.key() >> shift;
        if (r >= cells) {
            fits = false;
            last = std::max(last, it.key());
            continue;
        }
        keep(v[r * cells + r], it.value());
    }
    model.quadratic.for_each_run([&](const auto* keys, const std::int64_t* vals, int count) {
        for (int k = 0; k < count; ++k) {
            const std::uint64_t i = index_i(keys[k]), j = index_j(keys[k]);  // i <= j
            lo = std::min(lo, vals[k]);
            hi = std::max(hi, vals[k]);
            const std::uint64_t r = i >> shift, c = j >> shift;
            if (c >= cells) {
                fits = false;
                last = std::max(last, j);
                continue;
            }
            keep(v[r * cells + c], vals[k]);
            if (r != c) keep(v[c * cells + r], vals[k]);
        }
    });
    if (model.term_count() != 0) {
        out.min_coefficient = lo;
        out.max_coefficient = hi;
        out.largest_magnitude = std::max(magnitude(lo), magnitude(hi));
    }
    return fits;
}

}  // namespace

MatrixCells gather_matrix(const KrmxModel& model, std::uint32_t max_cells) {
    MatrixCells out;
    out.linear_count = model.linear_size();
    out.quadratic_count = model.quadratic_size();
    if (model.size == 0 && model.term_count() == 0) return out;
    std::uint64_t last = model.size == 0 ? 0 : model.size - 1;
    for (;;) {
        const GridSpan g = grid_span(last, max_cells);
        out.cells = g.cells;
        out.span = std::uint64_t{1} << g.shift;
        out.values.assign(std::size_t{g.cells} * g.cells, 0);
        const std::uint64_t before = last;
        if (gather_at(model, out, g.shift, last) || last == before) return out;
    }
}

}  // namespace rida::picture
