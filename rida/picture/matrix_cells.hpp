// A model's coefficient matrix gathered into at most max_cells x max_cells cells, in one pass
// over its terms. Each cell covers span x span variables (span a power of two, so a term finds
// its cell by two shifts) and keeps the coefficient of largest magnitude among the terms it
// covers: linear terms on the diagonal, the quadratic term (i, j) at (i, j) and at (j, i).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "rida/model/model.hpp"

namespace rida::picture {

struct MatrixCells {
    std::uint32_t cells = 0;   // per side; 0 for a model with no variables and no terms
    std::uint64_t span = 1;    // variables per cell side
    std::vector<std::int64_t> values;  // cells * cells, row-major; 0 where no term lies
    // Over all terms, not only the kept ones.
    std::size_t linear_count = 0;
    std::size_t quadratic_count = 0;
    std::int64_t min_coefficient = 0;  // 0 and 0 without terms
    std::int64_t max_coefficient = 0;
    std::uint64_t largest_magnitude = 0;
};

// The variables covered are 0 .. max(size, largest index + 1) - 1: terms beyond the size are
// drawn too. max_cells >= 2.
MatrixCells gather_matrix(const KrmxModel& model, std::uint32_t max_cells);

}  // namespace rida::picture
