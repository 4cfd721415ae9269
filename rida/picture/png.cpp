/*
 * Encodes a cell image as a palette PNG held in a string. Pixels are first laid out as raw rows,
 * each led by a filter byte, then compressed and wrapped in chunks. Every index must be below the
 * palette's size, since nothing here checks it and a larger one could spill into its neighbour
 * when two pixels share a byte.
 */
#include "rida/picture/png.hpp"

#include <algorithm>
#include <cstdint>

#include "rida/support/crc32.hpp"
#include "rida/picture/deflate.hpp"

namespace rida::picture {
namespace {

void put_u32(std::string& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

void chunk(std::string& out, const char type[4], const std::string& data) {
    put_u32(out, static_cast<std::uint32_t>(data.size()));
    const std::size_t start = out.size();
    out.append(type, 4);
    out += data;
    // Taken after the appends, which may move the string's buffer. The checksum covers the type
    // and the data but not the length.
    const auto* p = reinterpret_cast<const std::uint8_t*>(out.data() + start);
    put_u32(out, rida::crc32(p, out.size() - start));
}

}  // namespace

std::string indexed_png(const CellImage& image, std::span<const Rgb> palette) {
    const bool nibbles = palette.size() <= 16;
    const std::size_t row_bytes = nibbles ? (std::size_t{image.width} + 1) / 2 : image.width;
    std::string raw;
    raw.reserve((row_bytes + 1) * image.height);
    for (std::uint32_t r = 0; r < image.height; ++r) {
        raw.push_back(0);  // filter: none
        const std::uint8_t* row = image.index.data() + std::size_t{r} * image.width;
        if (!nibbles) {
            raw.append(reinterpret_cast<const char*>(row), image.width);
            continue;
        }
        std::uint32_t c = 0;
        // The left pixel goes in the high half: indices 3 and 12 make 0x3c. An odd width leaves
        // one pixel over, padded with a zero half below.
        for (; c + 1 < image.width; c += 2) raw.push_back(static_cast<char>((row[c] << 4) | row[c + 1]));
        if (c < image.width) raw.push_back(static_cast<char>(row[c] << 4));
    }

    std::string out{"\x89PNG\r\n\x1a\n", 8};
    std::string header;
    put_u32(header, image.width);
    put_u32(header, image.height);
    header += {static_cast<char>(nibbles ? 4 : 8), 3, 0, 0, 0};  // depth, palette, deflate, filters, no interlace
    chunk(out, "IHDR", header);
    std::string colours;
    for (const Rgb& c : palette) colours += {static_cast<char>(c.r), static_cast<char>(c.g), static_cast<char>(c.b)};
    chunk(out, "PLTE", colours);
    // The filter byte counts towards the distance between rows: 512 pixels at two per byte give
    // 256 + 1 = 257.
    chunk(out, "IDAT", zlib_compress(raw, row_bytes + 1));
    chunk(out, "IEND", {});
    return out;
}

}  // namespace rida::picture
