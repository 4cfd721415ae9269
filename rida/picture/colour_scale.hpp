// The colours of the pictures: a diverging scale for coefficients (blue below zero, red above,
// darker with magnitude on a logarithmic scale, so that a penalty weight and a distance a
// hundred times smaller both show), and a key of colours for sample values by domain.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "rida/model/domain.hpp"
#include "rida/picture/cell_image.hpp"

namespace rida::picture {

// Levels on each side of zero.
inline constexpr int kCoefficientLevels = 7;

// Index 0 is an empty cell (white); 1 .. 7 negative, lightest first; 8 .. 14 positive, lightest
// first.
const std::vector<Rgb>& coefficient_palette();

// |v| without overflow (the smallest int64 has no positive counterpart).
constexpr std::uint64_t magnitude(std::int64_t v) {
    return v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
}

// The palette index of coefficient v on a scale reaching `largest` (the largest magnitude shown,
// at least |v|): 0 for v = 0; level 1 at magnitude 1, level 7 at `largest`, logarithmic between.
std::uint8_t coefficient_index(std::int64_t v, std::uint64_t largest);

// The smallest magnitude drawn at each level 1 .. 7 (the legend's labels); 0 for a level no
// magnitude up to `largest` reaches.
std::array<std::uint64_t, kCoefficientLevels> level_floors(std::uint64_t largest);

// Sample values: index 0 is a cell without a value (white); 1 a value outside the domain
// (black); 2 onwards the domain's values, in the order of `value_key`.
struct ValueKey {
    std::vector<Rgb> palette;          // indexed as above
    std::vector<std::string> labels;   // one per palette entry from index 2
};

// At most this many colours for a discrete domain; larger k share them in equal bands.
inline constexpr int kDiscreteColours = 10;

ValueKey value_key(const Domain& domain);
// The palette index of value v in `domain` (never 0).
std::uint8_t value_index(const Domain& domain, std::int64_t v);

}  // namespace rida::picture
