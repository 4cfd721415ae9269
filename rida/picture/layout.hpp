// What the model and sample pictures share: margins, the cell scale and the max_cells check.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "rida/picture/picture.hpp"
#include "rida/picture/svg_writer.hpp"

namespace rida::picture {

inline constexpr double kMargin = 10;
inline constexpr double kLineHeight = 17;
inline constexpr double kCaptionGap = 20;  // from the cells to the first caption baseline
inline constexpr double kLegendGap = 16;   // from the cells to the legend
inline constexpr double kLegendWidth = 110;
inline constexpr double kMinWidth = 560;   // room for the caption's longest line
// Small pictures are scaled up to about this many pixels across, by a whole number.
inline constexpr std::uint32_t kTargetSide = 480;

inline double cell_scale(std::uint32_t cells_across) {
    return cells_across == 0 ? 1 : std::max<std::uint32_t>(1, kTargetSide / cells_across);
}

// The caption under a picture whose cells and legend take `top_block` pixels: a line a row.
inline void write_caption(SvgWriter& svg, double top_block, const std::vector<std::string>& lines) {
    svg.open_group("caption");
    double y = kMargin + top_block + kCaptionGap;
    for (const std::string& line : lines) {
        svg.text(kMargin, y, line);
        y += kLineHeight;
    }
    svg.close_group();
}

inline std::optional<std::string> max_cells_error(std::uint64_t max_cells) {
    if (max_cells >= kMinMaxCells && max_cells <= kMaxMaxCells) return std::nullopt;
    return "max_cells must be between " + std::to_string(kMinMaxCells) + " and " + std::to_string(kMaxMaxCells) +
           ", got " + std::to_string(max_cells);
}

}  // namespace rida::picture
