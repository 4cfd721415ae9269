/*
 * Computes a CRC-32 over a byte range, optionally continuing from an earlier result. Its tables
 * are compile-time constants, so calls share no mutable state. Inputs of 16384 bytes or more are
 * first cut into four equal lanes whose registers are joined by polynomial multiplication; what
 * remains, or a shorter input as a whole, goes through the plain update loop.
 */
#include "rida/support/crc32.hpp"

#include <array>

namespace rida {

namespace {
// In this reflected form bit 31 is the coefficient of x^0 and bit 0 that of x^31, so a right shift
// multiplies by x.
constexpr std::uint32_t kPoly = 0xEDB88320u;
constexpr std::size_t kSlices = 8;
using Tables = std::array<std::array<std::uint32_t, 256>, kSlices>;

// t[0][i] is byte i run through eight bit steps: 0x80 shifts down to 1 in seven, and the eighth
// yields kPoly. Row s is row s-1 advanced by one more zero byte.
constexpr Tables make_tables() {
    Tables t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? kPoly ^ (c >> 1) : c >> 1;
        t[0][i] = c;
    }
    for (std::size_t s = 1; s < kSlices; ++s)
        for (std::size_t i = 0; i < 256; ++i) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
    return t;
}
constexpr Tables kTables = make_tables();

inline std::uint32_t load_le32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

// One slicing-by-8 step: eight input bytes folded into the (inverted) register.
inline std::uint32_t step8(std::uint32_t crc, const std::uint8_t* p) {
    const auto& t = kTables;
    const std::uint32_t a = load_le32(p) ^ crc;
    const std::uint32_t b = load_le32(p + 4);
    // The first byte still has seven behind it, hence t[7]; the last has none, hence t[0].
    return t[7][a & 0xFF] ^ t[6][(a >> 8) & 0xFF] ^ t[5][(a >> 16) & 0xFF] ^ t[4][a >> 24] ^ t[3][b & 0xFF] ^
           t[2][(b >> 8) & 0xFF] ^ t[1][(b >> 16) & 0xFF] ^ t[0][b >> 24];
}

// Register-level CRC (no pre/post inversion) over a byte range.
inline std::uint32_t update(std::uint32_t crc, const std::uint8_t* p, std::size_t n) {
    for (; n >= 8; n -= 8, p += 8) crc = step8(crc, p);
    for (; n; --n) crc = (crc >> 8) ^ kTables[0][(crc ^ *p++) & 0xFF];
    return crc;
}

// Polynomial arithmetic modulo the CRC polynomial, to join CRCs of adjacent pieces.
constexpr std::uint32_t multmodp(std::uint32_t a, std::uint32_t b) {
    // `a` must be non-zero, as the loop ends only at its lowest set bit. Callers therefore pass a
    // power of x first and the register, which may be zero, second.
    std::uint32_t m = 1u << 31, p = 0;
    for (;;) {
        if (a & m) {
            p ^= b;
            if ((a & (m - 1)) == 0) break;
        }
        m >>= 1;
        b = (b & 1) ? (b >> 1) ^ kPoly : b >> 1;
    }
    return p;
}
constexpr std::array<std::uint32_t, 64> make_x2n() {
    std::array<std::uint32_t, 64> t{};
    std::uint32_t p = 1u << 30;  // x^1
    for (auto& e : t) {
        e = p;
        p = multmodp(p, p);
    }
    return t;
}
constexpr std::array<std::uint32_t, 64> kX2n = make_x2n();

// x^(8 * bytes) modulo the polynomial.
std::uint32_t shift_bytes(std::size_t bytes) {
    // Entry k of kX2n is x^(2^k), and a byte is 2^3 bits, so k starts at 3: 5 bytes multiply x^8
    // by x^32, giving x^40.
    std::uint32_t p = 1u << 31;  // x^0
    for (unsigned k = 3; bytes; bytes >>= 1, ++k)
        if (bytes & 1) p = multmodp(kX2n[k & 63], p);
    return p;
}

constexpr std::size_t kLanes = 4;
constexpr std::size_t kLaneMin = 1u << 12;
}  // namespace

std::uint32_t crc32(const std::uint8_t* data, std::size_t len, std::uint32_t crc) {
    crc = ~crc;
    if (len >= kLanes * kLaneMin) {
        // Four independent lanes keep the table loads of several chains in flight at once;
        // their registers are joined by polynomial shifts afterwards.
        const std::size_t lane = (len / kLanes) & ~std::size_t{7};
        const std::uint8_t* p0 = data;
        const std::uint8_t* p1 = data + lane;
        const std::uint8_t* p2 = data + 2 * lane;
        const std::uint8_t* p3 = data + 3 * lane;
        // Only the first lane carries the incoming register; the others start at zero because the
        // joins below add what precedes them. For 20010 bytes a lane is 5000, leaving 10 for
        // update.
        std::uint32_t c0 = crc, c1 = 0, c2 = 0, c3 = 0;
        for (std::size_t i = 0; i < lane; i += 8) {
            c0 = step8(c0, p0 + i);
            c1 = step8(c1, p1 + i);
            c2 = step8(c2, p2 + i);
            c3 = step8(c3, p3 + i);
        }
        const std::uint32_t s = shift_bytes(lane);
        crc = multmodp(s, c0) ^ c1;
        crc = multmodp(s, crc) ^ c2;
        crc = multmodp(s, crc) ^ c3;
        data += kLanes * lane;
        len -= kLanes * lane;
    }
    // Inverting on both entry and exit lets a result be passed back as `crc` for the next piece;
    // with len 0 it returns unchanged.
    return ~update(crc, data, len);
}

}  // namespace rida
