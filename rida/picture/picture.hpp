// Pictures of models and samples as SVG documents, for notebooks, scripts and krelt.
//
// A model is drawn as its coefficient matrix (colour_scale.hpp), gathered into at most
// max_cells x max_cells cells (matrix_cells.hpp), with its grid's blocks marked, a legend and a
// caption; a sample as a board of its values (board_cells.hpp). The cells are one embedded
// palette PNG, so a picture stays within a few hundred KB whatever the model's size.
#pragma once

#include <cstdint>
#include <string>

#include "rida/model/model.hpp"
#include "rida/support/expected.hpp"

namespace rida::picture {

inline constexpr std::uint64_t kDefaultMaxCells = 512;
inline constexpr std::uint64_t kMinMaxCells = 2;
// A 2048 x 2048 picture already holds 32 MiB of cells while drawing.
inline constexpr std::uint64_t kMaxMaxCells = 2048;

// The error text is "max_cells must be between 2 and 2048, got N".
Expected<std::string, std::string> model_svg(const KrmxModel& model, std::uint64_t max_cells = kDefaultMaxCells);
Expected<std::string, std::string> sample_svg(const KrmxSample& sample, std::uint64_t max_cells = kDefaultMaxCells);

}  // namespace rida::picture
