/*
 * Compresses a byte string into a zlib stream: a two-byte header, deflate data and an Adler-32
 * checksum of the uncompressed bytes. zlib_compress walks the input once, turning each position
 * into a literal or a match, and BitWriter packs the resulting codes into the same string that
 * already holds the header. The writer must be flushed before whole bytes are appended after it.
 * If the coded form turns out too large, it is cut back to the header and replaced by stored
 * blocks.
 */
#include "rida/picture/deflate.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

namespace rida::picture {
namespace {

void put_u32_be(std::string& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

// Because b adds up the running values of a, the result depends on byte order. For "abc", a = 295
// and b = 589, giving 0x024d0127.
std::uint32_t adler32(std::string_view data) {
    std::uint32_t a = 1, b = 0;
    std::size_t i = 0;
    while (i < data.size()) {
        // 5552 bytes keep b below 2^32 before the reduction (zlib's NMAX).
        const std::size_t end = std::min(data.size(), i + 5552);
        for (; i < end; ++i) {
            a += static_cast<std::uint8_t>(data[i]);
            b += a;
        }
        a %= 65521;
        b %= 65521;
    }
    return (b << 16) | a;
}

// Deflate packs bits from the least significant end; Huffman codes go most significant bit first.
class BitWriter {
public:
    explicit BitWriter(std::string& out) : out_(out) {}
    // `value` must have no bits set from `count` upwards: it is not masked, and stray bits would
    // be ORed into whatever is written next. Fewer than 8 bits stay pending after a call.
    void bits(std::uint32_t value, int count) {
        acc_ |= static_cast<std::uint64_t>(value) << filled_;
        filled_ += count;
        while (filled_ >= 8) {
            out_.push_back(static_cast<char>(acc_ & 0xff));
            acc_ >>= 8;
            filled_ -= 8;
        }
    }
    void code(std::uint32_t value, int count) {  // a Huffman code, reversed into deflate's order
        std::uint32_t reversed = 0;
        // The 8-bit code 0x30, 00110000, becomes 00001100.
        for (int k = 0; k < count; ++k) reversed |= ((value >> k) & 1u) << (count - 1 - k);
        bits(reversed, count);
    }
    void flush() {
        if (filled_ > 0) bits(0, 8 - filled_);
    }

private:
    std::string& out_;
    std::uint64_t acc_ = 0;
    int filled_ = 0;
};

// The fixed literal/length code of symbol s (0 .. 287).
void symbol(BitWriter& w, unsigned s) {
    if (s < 144) return w.code(0x30 + s, 8);
    if (s < 256) return w.code(0x190 + (s - 144), 9);
    if (s < 280) return w.code(s - 256, 7);
    w.code(0xc0 + (s - 280), 8);
}

constexpr std::array<std::uint16_t, 29> kLengthBase{3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                                    31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::array<std::uint8_t, 29> kLengthExtra{0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                    2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::array<std::uint16_t, 30> kDistanceBase{1,   2,   3,   4,    5,    7,    9,    13,   17,    25,
                                                      33,  49,  65,  97,   129,  193,  257,  385,  513,   769,
                                                      1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr std::array<std::uint8_t, 30> kDistanceExtra{0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                                      6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

void match(BitWriter& w, std::size_t length, std::size_t distance) {
    // Takes the largest base that does not exceed the length and sends the rest as extra bits:
    // length 20 uses base 19, so symbol 269 and the value 1 in 2 bits. Distances work the same
    // way: 300 is code 16 (base 257) plus 43 in 7 bits. The length must be 3 .. 258 and the
    // distance 1 .. 32768.
    int l = 28;
    while (kLengthBase[static_cast<std::size_t>(l)] > length) --l;
    symbol(w, 257 + static_cast<unsigned>(l));
    w.bits(static_cast<std::uint32_t>(length - kLengthBase[static_cast<std::size_t>(l)]), kLengthExtra[static_cast<std::size_t>(l)]);
    int d = 29;
    while (kDistanceBase[static_cast<std::size_t>(d)] > distance) --d;
    w.code(static_cast<std::uint32_t>(d), 5);
    w.bits(static_cast<std::uint32_t>(distance - kDistanceBase[static_cast<std::size_t>(d)]), kDistanceExtra[static_cast<std::size_t>(d)]);
}

// How far the bytes from i on repeat those `distance` before them, up to `limit`.
std::size_t repeat_length(std::string_view s, std::size_t i, std::size_t distance, std::size_t limit) {
    // Once n reaches `distance`, the source runs into the bytes being matched. That is valid, as a
    // decoder copies byte by byte, and it lets distance 1 cover a whole run. The caller must keep
    // distance <= i and i + limit within the input.
    std::size_t n = 0;
    while (n < limit && s[i + n] == s[i + n - distance]) ++n;
    return n;
}

void stored(std::string& out, std::string_view raw) {
    std::size_t at = 0;
    do {
        const std::size_t n = std::min<std::size_t>(raw.size() - at, 65535);
        // The first byte holds the final-block flag and block type 0; the length and its
        // complement follow, low byte first. The length has 16 bits, hence the split at 65535.
        out.push_back(at + n == raw.size() ? 1 : 0);
        out += {static_cast<char>(n & 0xff), static_cast<char>(n >> 8), static_cast<char>(~n & 0xff),
                static_cast<char>((~n >> 8) & 0xff)};
        out.append(raw.substr(at, n));
        at += n;
    } while (at < raw.size());
}

}  // namespace

std::string zlib_compress(std::string_view raw, std::size_t row) {
    constexpr std::size_t kMaxLength = 258, kMaxDistance = 32768;
    std::string out{"\x78\x01", 2};
    BitWriter w(out);
    w.bits(1, 1);  // the last block
    w.bits(1, 2);  // fixed codes
    const bool rows = row > 0 && row <= kMaxDistance;
    // The latest position of each 3-byte hash: a third candidate, for patterns that repeat at
    // other distances (a diagonal that comes back every few rows).
    constexpr unsigned kHashBits = 14;
    std::vector<std::uint32_t> latest(std::size_t{1} << kHashBits, UINT32_MAX);
    const auto hash = [&](std::size_t i) {
        const std::uint32_t v = static_cast<std::uint32_t>(static_cast<std::uint8_t>(raw[i])) |
                                static_cast<std::uint32_t>(static_cast<std::uint8_t>(raw[i + 1])) << 8 |
                                static_cast<std::uint32_t>(static_cast<std::uint8_t>(raw[i + 2])) << 16;
        return (v * 2654435761u) >> (32 - kHashBits);
    };
    const auto remember = [&](std::size_t i) {
        // The hash reads three bytes, so the last two positions of the input are left out.
        if (i + 3 <= raw.size()) latest[hash(i)] = static_cast<std::uint32_t>(i);
    };
    for (std::size_t i = 0; i < raw.size();) {
        const std::size_t limit = std::min(kMaxLength, raw.size() - i);
        std::size_t length = i >= 1 ? repeat_length(raw, i, 1, limit) : 0, distance = 1;
        if (rows && i >= row && length < limit) {
            const std::size_t above = repeat_length(raw, i, row, limit);
            if (above > length) length = above, distance = row;
        }
        if (length < limit && i + 3 <= raw.size()) {
            // Looked up before position i is remembered, so `seen` lies before i and the distance
            // is not 0. Different triples can share a hash, so repeat_length still compares the
            // bytes themselves.
            const std::uint32_t seen = latest[hash(i)];
            if (seen != UINT32_MAX && i - seen <= kMaxDistance) {
                const std::size_t found = repeat_length(raw, i, i - seen, limit);
                if (found > length) length = found, distance = i - seen;
            }
        }
        if (length >= 3) {
            match(w, length, distance);
            // Positions inside the match are recorded too, so that later matches can start in the
            // middle of it.
            for (std::size_t k = 0; k < length; ++k) remember(i + k);
            i += length;
        } else {
            symbol(w, static_cast<std::uint8_t>(raw[i]));
            remember(i);
            ++i;
        }
    }
    symbol(w, 256);
    w.flush();
    // Stored blocks take 5 bytes each on top of the data and the 2-byte header. For 100 bytes of
    // input that makes 107, and the switch happens when the coded form passes 108.
    if (out.size() > raw.size() + raw.size() / 65535 * 5 + 8) {  // stored is smaller
        out.resize(2);
        stored(out, raw);
    }
    put_u32_be(out, adler32(raw));
    return out;
}

}  // namespace rida::picture
