// A picture's cells as palette indices, row-major: what the aggregations produce and the PNG
// writer encodes.
#pragma once

#include <cstdint>
#include <vector>

namespace rida::picture {

struct Rgb {
    std::uint8_t r = 0, g = 0, b = 0;
    friend bool operator==(const Rgb&, const Rgb&) = default;
};

struct CellImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> index;  // width * height palette indices; 0 is an empty cell

    CellImage() = default;
    CellImage(std::uint32_t w, std::uint32_t h) : width(w), height(h), index(std::size_t{w} * h, 0) {}
    std::uint8_t& at(std::uint32_t row, std::uint32_t col) { return index[std::size_t{row} * width + col]; }
    std::uint8_t at(std::uint32_t row, std::uint32_t col) const { return index[std::size_t{row} * width + col]; }
};

}  // namespace rida::picture
