/*
 * Maps coefficients and sample values to palette indices, and builds the matching palettes and
 * legend labels. Cells and legends come from separate functions that must agree on the numbering:
 * coefficient_index relies on the order in which coefficient_palette joins its colours, and
 * value_index on the order in which value_key appends its own. level_floors searches
 * coefficient_index itself, so a change to the logarithmic formula carries over to the legend. The
 * discrete bands have no such link: value_key and value_index compute them by two formulas that
 * have to change together.
 */
#include "rida/picture/colour_scale.hpp"

#include <cmath>

namespace rida::picture {
namespace {

// Products of a 64-bit k or v with the colour count can pass 64 bits; __extension__ keeps pedantic
// builds from warning about the type.
__extension__ using I128 = __int128;

constexpr Rgb kWhite{255, 255, 255};
constexpr Rgb kBlack{0, 0, 0};

// Light to dark; the lightest is still clearly tinted, so a cell holding the smallest
// coefficient stands apart from an empty one.
constexpr std::array<Rgb, kCoefficientLevels> kBlues{{
    {158, 202, 225}, {107, 174, 214}, {66, 146, 198}, {33, 113, 181}, {8, 81, 156}, {8, 61, 128}, {8, 40, 95}}};
constexpr std::array<Rgb, kCoefficientLevels> kReds{{
    {252, 174, 145}, {251, 130, 100}, {246, 90, 66}, {226, 52, 38}, {196, 22, 28}, {153, 13, 21}, {103, 0, 13}}};

// Ten colours told apart easily, for discrete values and small k.
constexpr std::array<Rgb, kDiscreteColours> kCategories{{{31, 119, 180}, {255, 127, 14}, {44, 160, 44},
                                                         {214, 39, 40}, {148, 103, 189}, {140, 86, 75},
                                                         {227, 119, 194}, {188, 189, 34}, {23, 190, 207},
                                                         {127, 127, 127}}};
// Light to dark, for a discrete k beyond the categories: values in equal bands.
constexpr std::array<Rgb, kDiscreteColours> kRamp{{{247, 252, 185}, {217, 240, 163}, {173, 221, 142},
                                                   {120, 198, 121}, {65, 171, 93}, {35, 132, 67},
                                                   {0, 104, 55}, {0, 80, 50}, {0, 60, 48}, {0, 40, 40}}};

constexpr Rgb kBinaryZero{232, 232, 232};
constexpr Rgb kBinaryOne{8, 61, 128};

}  // namespace

const std::vector<Rgb>& coefficient_palette() {
    static const std::vector<Rgb> palette = [] {
        std::vector<Rgb> p{kWhite};
        p.insert(p.end(), kBlues.begin(), kBlues.end());
        p.insert(p.end(), kReds.begin(), kReds.end());
        return p;
    }();
    return palette;
}

std::uint8_t coefficient_index(std::int64_t v, std::uint64_t largest) {
    if (v == 0) return 0;
    const std::uint64_t m = magnitude(v);
    // Stays at the top when the magnitude reaches `largest`, and when `largest` is 1, where the
    // division below would be by log2(1) = 0.
    int level = kCoefficientLevels - 1;  // 0-based
    if (largest > 1 && m < largest) {
        const double t = std::log2(static_cast<double>(m)) / std::log2(static_cast<double>(largest));
        // With largest = 100, v = 10 gives t = 0.5 and level 3, so index 11; v = -10 gives index
        // 4. The upper clamp catches a ratio that rounds up to 1 for a magnitude just under
        // `largest`.
        level = static_cast<int>(t * kCoefficientLevels);
        if (level > kCoefficientLevels - 1) level = kCoefficientLevels - 1;
        if (level < 0) level = 0;
    }
    return static_cast<std::uint8_t>((v < 0 ? 1 : 1 + kCoefficientLevels) + level);
}

std::array<std::uint64_t, kCoefficientLevels> level_floors(std::uint64_t largest) {
    std::array<std::uint64_t, kCoefficientLevels> out{};
    if (largest == 0) return out;
    // Found by bisection on coefficient_index itself (which only rises with the magnitude), so
    // the legend never disagrees with the cells by a rounding.
    const auto level_of = [&](std::uint64_t m) {
        return coefficient_index(static_cast<std::int64_t>(m), largest) - 1 - kCoefficientLevels;
    };
    for (int k = 0; k < kCoefficientLevels; ++k) {
        std::uint64_t lo = 1, hi = largest;  // the first m with level_of(m) >= k lies in [lo, hi]
        if (level_of(hi) < k) continue;
        while (lo < hi) {
            const std::uint64_t mid = lo + (hi - lo) / 2;
            if (level_of(mid) >= k) {
                hi = mid;
            } else {
                lo = mid + 1;
            }
        }
        // The magnitude found may have jumped past level k, which then keeps its 0. With largest =
        // 3, magnitudes 1, 2 and 3 land on levels 0, 4 and 6, so the result is 1, 0, 0, 0, 2, 0,
        // 3.
        if (level_of(lo) == k) out[static_cast<std::size_t>(k)] = lo;
    }
    return out;
}

ValueKey value_key(const Domain& domain) {
    ValueKey key{{kWhite, kBlack}, {}};
    switch (domain.kind()) {
        case Domain::Kind::Binary:
            key.palette.insert(key.palette.end(), {kBinaryZero, kBinaryOne});
            key.labels = {"0", "1"};
            break;
        case Domain::Kind::Spin:
            key.palette.insert(key.palette.end(), {kBlues[3], kReds[3]});
            key.labels = {"-1", "+1"};
            break;
        case Domain::Kind::Discrete: {
            const std::int64_t k = *domain.k();
            if (k <= kDiscreteColours) {
                for (std::int64_t v = 0; v < k; ++v) {
                    key.palette.push_back(kCategories[static_cast<std::size_t>(v)]);
                    key.labels.push_back(std::to_string(v));
                }
            } else {
                for (int b = 0; b < kDiscreteColours; ++b) {
                    key.palette.push_back(kRamp[static_cast<std::size_t>(b)]);
                    // Band b holds the values v with floor(v * colours / k) = b.
                    const auto first = [k](int band) {
                        // Rounds up, to invert the floor in value_index. With k = 25, bands 0 and
                        // 1 start at 0 and 3, so the first label is "0-2", and value_index sends 3
                        // to 2 + 30 / 25 = 3, the palette entry of band 1.
                        return static_cast<std::int64_t>((I128{band} * k + kDiscreteColours - 1) / kDiscreteColours);
                    };
                    const std::int64_t lo = first(b), hi = first(b + 1) - 1;
                    key.labels.push_back(lo == hi ? std::to_string(lo) : std::to_string(lo) + "-" + std::to_string(hi));
                }
            }
            break;
        }
    }
    return key;
}

std::uint8_t value_index(const Domain& domain, std::int64_t v) {
    switch (domain.kind()) {
        case Domain::Kind::Binary:
            return v == 0 ? 2 : v == 1 ? 3 : 1;
        case Domain::Kind::Spin:
            return v == -1 ? 2 : v == 1 ? 3 : 1;
        case Domain::Kind::Discrete: {
            const std::int64_t k = *domain.k();
            // Must come before the casts: a value outside 0 .. k - 1 would otherwise point past
            // the palette or wrap in the 8-bit result.
            if (v < 0 || v >= k) return 1;
            if (k <= kDiscreteColours) return static_cast<std::uint8_t>(2 + v);
            return static_cast<std::uint8_t>(2 + I128{v} * kDiscreteColours / k);
        }
    }
    return 1;
}

}  // namespace rida::picture
