// model_svg: the coefficient matrix, its grid blocks, the colour legend and the caption.
#include <cstdint>
#include <string>

#include "rida/picture/captions.hpp"
#include "rida/picture/colour_scale.hpp"
#include "rida/picture/layout.hpp"
#include "rida/picture/matrix_cells.hpp"
#include "rida/picture/picture.hpp"
#include "rida/picture/png.hpp"
#include "rida/picture/svg_writer.hpp"

namespace rida::picture {
namespace {

CellImage coloured(const MatrixCells& m) {
    CellImage image(m.cells, m.cells);
    for (std::size_t k = 0; k < m.values.size(); ++k) image.index[k] = coefficient_index(m.values[k], m.largest_magnitude);
    return image;
}

// A line at each boundary between two rows of the grid (a block of `cols` variables), across
// and down; left out when the blocks would be under 4 pixels, where the lines would hide the cells.
void grid_marks(SvgWriter& svg, const KrmxModel& model, const MatrixCells& m, double x0, double y0, double scale) {
    if (model.rows < 2 || model.cols == 0) return;
    const double block = static_cast<double>(model.cols) / static_cast<double>(m.span) * scale;
    if (block < 4) return;
    const double side = m.cells * scale;
    svg.open_group("grid", "stroke=\"#333333\" stroke-opacity=\"0.5\" stroke-width=\"1\"");
    for (std::uint64_t k = 1; k < model.rows; ++k) {
        const double at = static_cast<double>(k) * block;
        if (at >= side) break;
        svg.line(x0 + at, y0, x0 + at, y0 + side);
        svg.line(x0, y0 + at, x0 + side, y0 + at);
    }
    svg.close_group();
}

// Swatches from the darkest positive level down to the darkest negative one, each labelled with
// the smallest magnitude it shows (levels no coefficient can reach keep their swatch, unlabelled).
void legend(SvgWriter& svg, const MatrixCells& m, double x, double y) {
    constexpr double kSwatch = 14;
    const auto& palette = coefficient_palette();
    const auto floors = level_floors(m.largest_magnitude);
    svg.open_group("legend");
    svg.text(x, y + 10, "coefficient", "start", 11);
    double at = y + 18;
    for (int level = kCoefficientLevels - 1; level >= 0; --level, at += kSwatch) {
        svg.rect(x, at, kSwatch, kSwatch, palette[static_cast<std::size_t>(1 + kCoefficientLevels + level)]);
        if (const auto f = floors[static_cast<std::size_t>(level)]) svg.text(x + kSwatch + 6, at + 11, "\u2265 +" + std::to_string(f), "start", 10);
    }
    for (int level = 0; level < kCoefficientLevels; ++level, at += kSwatch) {
        svg.rect(x, at, kSwatch, kSwatch, palette[static_cast<std::size_t>(1 + level)]);
        if (const auto f = floors[static_cast<std::size_t>(level)]) svg.text(x + kSwatch + 6, at + 11, "\u2264 \u2212" + std::to_string(f), "start", 10);
    }
    svg.text(x, at + 14, "|c| \u2264 " + std::to_string(m.largest_magnitude), "start", 10);
    svg.close_group();
}

}  // namespace

Expected<std::string, std::string> model_svg(const KrmxModel& model, std::uint64_t max_cells) {
    if (auto error = max_cells_error(max_cells)) return unexpected(std::move(*error));
    const MatrixCells m = gather_matrix(model, static_cast<std::uint32_t>(max_cells));
    const std::vector<std::string> caption = model_caption(model, m);

    const double scale = cell_scale(m.cells);
    const double side = m.cells * scale;
    const bool has_terms = m.linear_count + m.quadratic_count != 0;
    const double legend_height = has_terms ? 18 + 14.0 * 2 * kCoefficientLevels + 18 : 0;
    const double width = std::max(kMinWidth, kMargin + side + (has_terms ? kLegendGap + kLegendWidth : 0) + kMargin);
    const double top_block = std::max(side, legend_height);
    const double height = kMargin + top_block + kCaptionGap + kLineHeight * static_cast<double>(caption.size() - 1) + kMargin;

    SvgWriter svg(width, height, "KrmxModel(domain=" + std::string(model.domain.name()) + ", size=" + std::to_string(model.size) + ")");
    if (m.cells != 0) {
        svg.cells(kMargin, kMargin, indexed_png(coloured(m), coefficient_palette()), m.cells, m.cells, scale);
        grid_marks(svg, model, m, kMargin, kMargin, scale);
    }
    if (has_terms) legend(svg, m, kMargin + side + kLegendGap, kMargin);
    write_caption(svg, top_block, caption);
    return svg.finish();
}

}  // namespace rida::picture
