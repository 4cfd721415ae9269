// sample_svg: the values as a board, a key of the domain's colours and the caption.
#include <cstdint>
#include <string>

#include "rida/picture/board_cells.hpp"
#include "rida/picture/captions.hpp"
#include "rida/picture/colour_scale.hpp"
#include "rida/picture/layout.hpp"
#include "rida/picture/picture.hpp"
#include "rida/picture/png.hpp"
#include "rida/picture/svg_writer.hpp"

namespace rida::picture {

// Errors leave through the unexpected value before any cell is gathered. The narrowing cast on the
// next step relies on max_cells_error having refused a limit that does not fit in 32 bits.
Expected<std::string, std::string> sample_svg(const KrmxSample& sample, std::uint64_t max_cells) {
    if (auto error = max_cells_error(max_cells)) return unexpected(std::move(*error));
    const BoardCells b = gather_board(sample, static_cast<std::uint32_t>(max_cells));
    const std::vector<std::string> caption = sample_caption(sample, b);
    const ValueKey key = value_key(sample.domain);

    CellImage image(b.width, b.height);
    bool outside = false;
    for (std::size_t k = 0; k < b.values.size(); ++k) {
        if (!b.present[k]) continue;
        image.index[k] = value_index(sample.domain, b.values[k]);
        // Palette index 1 is the colour for values outside the domain, and the labelled colours
        // start at index 2. One such cell is enough to add the extra row to the key.
        outside = outside || image.index[k] == 1;
    }

    const double scale = cell_scale(std::max(b.width, b.height));
    const double board_w = b.width * scale, board_h = b.height * scale;
    constexpr double kSwatch = 14;
    // Three labels plus the outside row give 4 entries and a legend height of 18 + 14 * 4 = 74.
    const std::size_t entries = key.labels.size() + (outside ? 1 : 0);
    const double legend_height = 18 + kSwatch * static_cast<double>(entries);
    const double width = std::max(kMinWidth, kMargin + board_w + kLegendGap + kLegendWidth + kMargin);
    const double top_block = std::max(board_h, legend_height);
    // Only the caption lines after the first add height, so three lines add two. The caption must
    // hold at least one line, as the subtraction is unsigned.
    const double height = kMargin + top_block + kCaptionGap + kLineHeight * static_cast<double>(caption.size() - 1) + kMargin;

    SvgWriter svg(width, height, "KrmxSample(domain=" + std::string(sample.domain.name()) + ", len=" + std::to_string(sample.values.size()) + ")");
    // indexed_png needs an image of at least 1 x 1, so an empty board is left out while the key
    // and caption are still written.
    if (b.width != 0) svg.cells(kMargin, kMargin, indexed_png(image, key.palette), b.width, b.height, scale);
    // A board of large cells reads as a board with a thin white line between its cells.
    if (b.width != 0 && scale >= 8) {
        svg.open_group("cell-borders", "stroke=\"#ffffff\" stroke-width=\"1\"");
        // Both loops skip the outer edges, which the frame from cells() already draws: a board 4
        // cells wide gets 3 vertical lines.
        for (std::uint32_t c = 1; c < b.width; ++c) svg.line(kMargin + c * scale, kMargin, kMargin + c * scale, kMargin + board_h);
        for (std::uint32_t r = 1; r < b.height; ++r) svg.line(kMargin, kMargin + r * scale, kMargin + board_w, kMargin + r * scale);
        svg.close_group();
    }
    const double lx = kMargin + board_w + kLegendGap;
    svg.open_group("legend");
    svg.text(lx, kMargin + 10, "value", "start", 11);
    double at = kMargin + 18;
    for (std::size_t k = 0; k < key.labels.size(); ++k, at += kSwatch) {
        svg.rect(lx, at, kSwatch, kSwatch, key.palette[2 + k]);
        svg.text(lx + kSwatch + 6, at + 11, key.labels[k], "start", 10);
    }
    // The loop above has left `at` on the first free row, so this entry follows the last label.
    if (outside) {
        svg.rect(lx, at, kSwatch, kSwatch, key.palette[1]);
        svg.text(lx + kSwatch + 6, at + 11, "outside the domain", "start", 10);
    }
    svg.close_group();
    write_caption(svg, top_block, caption);
    return svg.finish();
}

}  // namespace rida::picture
