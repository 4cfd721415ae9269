// Pictures: gathering terms and values into cells, the colour scale, the PNG and base64
// encoders, and the max_cells check. The SVG documents themselves are checked from Python.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "rida/model/model.hpp"
#include "rida/picture/base64.hpp"
#include "rida/picture/board_cells.hpp"
#include "rida/picture/colour_scale.hpp"
#include "rida/picture/grid_span.hpp"
#include "rida/picture/matrix_cells.hpp"
#include "rida/picture/picture.hpp"
#include "rida/picture/png.hpp"

using namespace rida;
using namespace rida::picture;

namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
// The one int64 value whose magnitude, 2^63, does not fit int64, so tests with it need magnitudes
// held unsigned.
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

TEST(Picture, GridSpanIsTheSmallestPowerOfTwoThatFits) {
    struct Case {
        std::uint64_t last;
        std::uint32_t max_cells;
        unsigned shift;
        std::uint32_t cells;
    };
    // The shift is the smallest that brings last >> shift below max_cells, and cells is that
    // quotient plus one. For 3599 and 512, shift 2 gives 899, too many, while shift 3 gives 449,
    // hence 450 cells. The argument is the last index because a count would wrap to 0 at kU64Max.
    for (const Case& c : {Case{0, 512, 0, 1}, Case{511, 512, 0, 512}, Case{512, 512, 1, 257},
                          Case{3599, 512, 3, 450}, Case{kU64Max, 512, 55, 512}, Case{kU64Max, 2, 63, 2}}) {
        const GridSpan g = grid_span(c.last, c.max_cells);
        EXPECT_EQ(g.shift, c.shift) << c.last;
        EXPECT_EQ(g.cells, c.cells) << c.last;
    }
}

TEST(Picture, MatrixKeepsTheLargestMagnitudeMirroredWithLinearOnTheDiagonal) {
    KrmxModel m(Domain::binary(), 4);
    m.set_linear(1, -3);
    m.set_quad(0, 2, 5);
    m.set_quad(1, 1, 2);  // smaller than the linear -3 on the same cell
    const MatrixCells c = gather_matrix(m, 512);
    ASSERT_EQ(c.cells, 4u);
    EXPECT_EQ(c.span, 1u);
    // Values are stored row by row, four cells to a row here.
    auto at = [&](int r, int col) { return c.values[static_cast<std::size_t>(r * 4 + col)]; };
    EXPECT_EQ(at(1, 1), -3);
    EXPECT_EQ(at(0, 2), 5);
    EXPECT_EQ(at(2, 0), 5);
    EXPECT_EQ(at(3, 3), 0);
    EXPECT_EQ(c.min_coefficient, -3);
    EXPECT_EQ(c.max_coefficient, 5);
    EXPECT_EQ(c.largest_magnitude, 5u);
    // The counts are of terms, not of filled cells: the mirrored (0, 2) counts once, and the
    // quadratic (1, 1) still counts though the linear -3 hides it in the picture.
    EXPECT_EQ(c.linear_count, 1u);
    EXPECT_EQ(c.quadratic_count, 2u);
}

TEST(Picture, OnATieTheTermMetFirstStays) {
    KrmxModel m(Domain::binary(), 2);
    m.set_linear(0, 5);
    m.set_quad(0, 0, -5);
    m.set_quad(0, 1, -4);
    m.set_quad(1, 1, 4);
    const MatrixCells c = gather_matrix(m, 512);
    // The linear 5 and the quadratic -5 tie on the first diagonal cell, and the linear term is the
    // one met first.
    EXPECT_EQ(c.values[0], 5);
    const MatrixCells one = gather_matrix(m, 2);  // still one variable per cell
    EXPECT_EQ(one.values, c.values);
    // Four variables in two cells per side need span 2, so variables 0 and 1 share a cell and the
    // equal magnitudes -4 and 4 compete for it.
    KrmxModel big(Domain::binary(), 4);
    big.set_quad(0, 1, -4);
    big.set_quad(1, 1, 4);
    EXPECT_EQ(gather_matrix(big, 2).values[0], -4);  // (0, 1) and (1, 1) share the first cell
}

TEST(Picture, LargeModelsGatherIntoCellsOfAPowerOfTwo) {
    KrmxModel m(Domain::spin(), 1000);
    m.set_quad(0, 1, 7);
    m.set_quad(2, 3, -9);  // same cell as (0, 1) at span 4: the larger magnitude wins
    m.set_quad(999, 999, 1);
    const MatrixCells c = gather_matrix(m, 100);
    // The last index 999 shifted by 3 is 124, over the limit of 100; shifted by 4 it is 62, hence
    // span 16 and 63 cells. Variables 0 to 15 fall in the first cell and 999 in the last.
    EXPECT_EQ(c.span, 16u);
    EXPECT_EQ(c.cells, 63u);
    EXPECT_EQ(c.values[0], -9);
    EXPECT_EQ(c.values[62 * 63 + 62], 1);
}

TEST(Picture, TermsBeyondTheSizeWidenTheMatrix) {
    KrmxModel m(Domain::binary(), 3);
    m.set_quad(1, 9, 4);
    const MatrixCells c = gather_matrix(m, 512);
    // Index 9 in a term outranks the declared size of 3, so the side is 9 + 1.
    EXPECT_EQ(c.cells, 10u);
    EXPECT_EQ(c.values[1 * 10 + 9], 4);

    KrmxModel wide(Domain::binary(), 2);
    wide.set_quad(0, kU64Max, kMin);
    const MatrixCells w = gather_matrix(wide, 512);
    EXPECT_EQ(w.cells, 512u);
    // Column kU64Max shifted by 55 is 511, the last cell of row 0.
    EXPECT_EQ(w.values[511], kMin);
    EXPECT_EQ(w.largest_magnitude, std::uint64_t{1} << 63);
}

TEST(Picture, EmptyModelHasNoCells) {
    EXPECT_EQ(gather_matrix(KrmxModel(Domain::binary(), 0), 512).cells, 0u);
    EXPECT_EQ(gather_matrix(KrmxModel(Domain::binary(), 1), 512).cells, 1u);
}

TEST(Picture, CoefficientLevelsRiseWithMagnitudeAndAgreeWithTheLegend) {
    // Index 0 is for zero, the next kCoefficientLevels are for negative values and the same number
    // after them for positive ones, each block rising with magnitude.
    EXPECT_EQ(coefficient_index(0, 100), 0);
    EXPECT_EQ(coefficient_index(-1, 100), 1);
    EXPECT_EQ(coefficient_index(-100, 100), kCoefficientLevels);
    EXPECT_EQ(coefficient_index(1, 100), 1 + kCoefficientLevels);
    EXPECT_EQ(coefficient_index(100, 100), 2 * kCoefficientLevels);
    EXPECT_EQ(coefficient_index(1, 1), 2 * kCoefficientLevels);
    EXPECT_EQ(coefficient_index(kMin, std::uint64_t{1} << 63), kCoefficientLevels);
    for (std::uint64_t largest : {2ull, 7ull, 100ull, 480ull, 1ull << 40}) {
        const auto floors = level_floors(largest);
        for (int level = 0; level < kCoefficientLevels; ++level) {
            const auto f = floors[static_cast<std::size_t>(level)];
            if (f == 0) continue;  // no magnitude reaches this level
            // A level's floor must itself fall in that level, or the legend would name a range the
            // cells do not follow.
            EXPECT_EQ(coefficient_index(static_cast<std::int64_t>(f), largest), 1 + kCoefficientLevels + level)
                << largest << " level " << level;
            // One below the floor must fall lower. Level 0 has no level beneath it to compare
            // with.
            if (level > 0 && f > floors[static_cast<std::size_t>(level - 1)])
                EXPECT_LT(coefficient_index(static_cast<std::int64_t>(f - 1), largest), 1 + kCoefficientLevels + level);
        }
    }
}

TEST(Picture, SampleValuesByDomain) {
    // Values of the domain start at index 2, and a value outside the domain gets 1.
    EXPECT_EQ(value_index(Domain::binary(), 0), 2);
    EXPECT_EQ(value_index(Domain::binary(), 1), 3);
    EXPECT_EQ(value_index(Domain::binary(), 5), 1);
    EXPECT_EQ(value_index(Domain::spin(), -1), 2);
    EXPECT_EQ(value_index(Domain::spin(), 0), 1);
    EXPECT_EQ(value_index(Domain::discrete(3), 2), 4);
    EXPECT_EQ(value_index(Domain::discrete(3), 3), 1);
    // With more values than colours, neighbouring values share one; the largest value must land on
    // the last palette entry, not past it.
    EXPECT_EQ(value_index(Domain::discrete(100), 99), 2 + kDiscreteColours - 1);
    EXPECT_EQ(value_key(Domain::discrete(3)).labels, (std::vector<std::string>{"0", "1", "2"}));
    const ValueKey big = value_key(Domain::discrete(25));
    // The groups need not be equal: of 25 values the first label covers three and the last two.
    EXPECT_EQ(big.labels.front(), "0-2");
    EXPECT_EQ(big.labels.back(), "23-24");
    EXPECT_EQ(big.palette.size(), 2u + kDiscreteColours);
}

TEST(Picture, BoardsFollowTheGridOrWrapToANearSquare) {
    KrmxSample grid{Domain::binary(), {0, 1, 1, 0, 0, 1}, 2, 3};
    const BoardCells g = gather_board(grid, 512);
    EXPECT_TRUE(g.grid);
    EXPECT_EQ(g.width, 3u);
    EXPECT_EQ(g.height, 2u);
    EXPECT_EQ(g.values, (std::vector<std::int64_t>{0, 1, 1, 0, 0, 1}));

    // With 0 by 0 there is no grid to follow, so ten values wrap at width 4, which takes 3 rows
    // and leaves two cells over. The present flags mark those as empty, which a stored value of 0
    // could not.
    KrmxSample strip{Domain::spin(), std::vector<std::int64_t>(10, 1), 0, 0};
    const BoardCells s = gather_board(strip, 512);
    EXPECT_FALSE(s.grid);
    EXPECT_EQ(s.width, 4u);
    EXPECT_EQ(s.height, 3u);
    EXPECT_EQ(s.present, (std::vector<std::uint8_t>{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0}));

    // A grid larger than its values, gathered: cells without values stay empty.
    KrmxSample sparse{Domain::binary(), {1, 0, 0}, 1000, 1000};
    const BoardCells p = gather_board(sparse, 100);
    // The side of 1000 shrinks as in the matrix: 999 shifted by 4 is 62, so 63 cells. All three
    // values sit in columns 0 to 15 of the first row and share cell 0.
    EXPECT_EQ(p.width, 63u);
    EXPECT_EQ(p.row_span, 16u);
    EXPECT_EQ(p.values[0], 1);
    EXPECT_EQ(p.present[1], 0);
}

TEST(Picture, PngHasTheRightChunksAndSize) {
    CellImage image(3, 2);
    image.at(1, 2) = 5;
    const std::vector<Rgb> palette(16);
    const std::string png = indexed_png(image, palette);
    EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    EXPECT_EQ(png.substr(12, 4), "IHDR");
    // The bit depth follows the 8-byte signature, chunk length, chunk type, width and height, four
    // bytes each: 8 + 16 = 24. Four bits are enough for 16 palette entries.
    EXPECT_EQ(png[24], 4);  // bits per pixel
    EXPECT_NE(png.find("PLTE"), std::string::npos);
    // IEND carries no data, so the file ends with its type and a 4-byte checksum.
    EXPECT_EQ(png.substr(png.size() - 8, 4), "IEND");
}

TEST(Picture, Base64MatchesTheStandardVectors) {
    // The inputs cover each remainder modulo three: one leftover byte pads with two signs, two
    // bytes with one, and whole groups with none.
    for (auto [in, out] : {std::pair{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}}) {
        std::string s;
        append_base64(s, in);
        EXPECT_EQ(s, out);
    }
}

TEST(Picture, MaxCellsOutsideTheRangeIsRefused) {
    KrmxModel m(Domain::binary(), 4);
    EXPECT_EQ(model_svg(m, 1).error(), "max_cells must be between 2 and 2048, got 1");
    // The sample is empty, yet the limit is still refused with the same message as for a model.
    EXPECT_EQ(sample_svg(KrmxSample{}, 2049).error(), "max_cells must be between 2 and 2048, got 2049");
    EXPECT_TRUE(model_svg(m, 2));
}

}  // namespace
