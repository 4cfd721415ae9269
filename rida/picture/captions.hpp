// The text under a picture, one line per entry.
#pragma once

#include <string>
#include <vector>

#include "rida/model/model.hpp"
#include "rida/picture/board_cells.hpp"
#include "rida/picture/matrix_cells.hpp"

namespace rida::picture {

std::string domain_text(const Domain& domain);
std::vector<std::string> model_caption(const KrmxModel& model, const MatrixCells& cells);
std::vector<std::string> sample_caption(const KrmxSample& sample, const BoardCells& board);

}  // namespace rida::picture
