/*
 * Computes the checksum sixteen bytes at a time from tables built at compile time, then takes the
 * remaining 0 to 15 bytes singly. The register is inverted on entry and exit, so passing one
 * call's result as crc continues the sum over the next block.
 */
#include "rida/bytecode/crc32.hpp"

#include <array>
#include <cstring>

namespace rida {

namespace {
constexpr std::size_t kSlices = 16;
using Tables = std::array<std::array<std::uint32_t, 256>, kSlices>;

constexpr Tables make_tables() {
    Tables t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[0][i] = c;
    }
    // t[s][i] is the register left by byte i followed by s zero bytes.
    for (std::size_t s = 1; s < kSlices; ++s)
        for (std::size_t i = 0; i < 256; ++i) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
    return t;
}
constexpr Tables kTables = make_tables();

inline std::uint32_t load_le32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}
}  // namespace

std::uint32_t crc32(const std::uint8_t* data, std::size_t len, std::uint32_t crc) {
    const auto& t = kTables;
    crc = ~crc;
    while (len >= kSlices) {
        // Only the first four bytes meet the 32-bit register.
        const std::uint32_t a = load_le32(data) ^ crc;
        const std::uint32_t b = load_le32(data + 4);
        const std::uint32_t c = load_le32(data + 8);
        const std::uint32_t d = load_le32(data + 12);
        // The first byte has fifteen after it, so it uses t[15]; the last uses t[0].
        crc = t[15][a & 0xFF] ^ t[14][(a >> 8) & 0xFF] ^ t[13][(a >> 16) & 0xFF] ^ t[12][a >> 24] ^
              t[11][b & 0xFF] ^ t[10][(b >> 8) & 0xFF] ^ t[9][(b >> 16) & 0xFF] ^ t[8][b >> 24] ^
              t[7][c & 0xFF] ^ t[6][(c >> 8) & 0xFF] ^ t[5][(c >> 16) & 0xFF] ^ t[4][c >> 24] ^
              t[3][d & 0xFF] ^ t[2][(d >> 8) & 0xFF] ^ t[1][(d >> 16) & 0xFF] ^ t[0][d >> 24];
        data += kSlices;
        len -= kSlices;
    }
    while (len--) crc = (crc >> 8) ^ t[0][(crc ^ *data++) & 0xFF];
    return ~crc;
}

}  // namespace rida
