/*
 * Packs a program's code behind a fixed header and unpacks it again, checking the header on the
 * way in. write_container and read_container must agree on the byte offsets: magic at 0, version
 * at 4, counts at 5 and 6, code length at 7, CRC-32 at 11, code from 15. Multi-byte fields are
 * big-endian, through load_be32 and store_be32. Failures come back as error values whose display
 * gives the message.
 */
#include "rida/bytecode/container.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>

#include "rida/support/crc32.hpp"

namespace rida {

namespace {
constexpr std::uint8_t kMagic[4] = {'K', 'R', 'B', 'C'};

std::uint32_t load_be32(const std::uint8_t* p) {
    // Each byte is widened before its shift, since a byte of 0x80 or more shifted by 24 would
    // overflow an int.
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | std::uint32_t{p[3]};
}
void store_be32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}
std::string hex8(std::uint64_t v) {
    char buf[24];
    // Eight digits is a minimum width: 0xAB prints as 0x000000AB.
    std::snprintf(buf, sizeof buf, "0x%08llX", static_cast<unsigned long long>(v));
    return buf;
}
}  // namespace

std::string ContainerError::display() const {
    switch (kind) {
        case Kind::BadMagic: return "not an KRBC file (wrong magic bytes)";
        case Kind::UnsupportedVersion:
            return "unsupported KRBC version " + std::to_string(found) + " (expected " + std::to_string(expected) + ")";
        case Kind::TruncatedHeader: return "KRBC header is truncated";
        case Kind::LengthMismatch:
            return "instruction stream length mismatch: header says " + std::to_string(expected) + " bytes, got " +
                   std::to_string(got);
        case Kind::ChecksumMismatch: return "CRC-32 mismatch: expected " + hex8(expected) + ", computed " + hex8(got);
    }
    return {};
}

std::string CodeTooLong::display() const {
    return "program code is " + std::to_string(length) + " bytes; a KRBC file holds at most 4294967295";
}

Expected<std::vector<std::uint8_t>, CodeTooLong> write_container(const Program& program) {
    const std::size_t n = program.code.size();
    // Tested before the casts below, which would otherwise cut the length to its low 32 bits.
    if (n > std::numeric_limits<std::uint32_t>::max()) return unexpected(CodeTooLong{n});
    std::vector<std::uint8_t> out(kHeaderSize + n);
    std::copy(std::begin(kMagic), std::end(kMagic), out.begin());
    out[4] = kContainerVersion;
    out[5] = program.input_count;
    out[6] = program.output_count;
    store_be32(&out[7], static_cast<std::uint32_t>(n));
    store_be32(&out[11], crc32(program.code.data(), n));
    std::copy(program.code.begin(), program.code.end(), out.begin() + kHeaderSize);
    return out;
}

Expected<Program, ContainerError> read_container(std::span<const std::uint8_t> bytes) {
    // Must come first: the reads below reach byte 14 without checks of their own.
    if (bytes.size() < kHeaderSize) return unexpected(ContainerError::truncated_header());
    if (!std::equal(std::begin(kMagic), std::end(kMagic), bytes.begin())) return unexpected(ContainerError::bad_magic());
    if (bytes[4] != kContainerVersion) return unexpected(ContainerError::unsupported_version(bytes[4], kContainerVersion));
    const std::uint32_t declared = load_be32(&bytes[7]);
    const std::size_t present = bytes.size() - kHeaderSize;
    // Equality rejects extra bytes after the code as well as missing ones.
    if (declared != present) return unexpected(ContainerError::length_mismatch(declared, present));
    const std::uint32_t stored = load_be32(&bytes[11]);
    // Covers the code only, as in write_container.
    const std::uint32_t computed = crc32(bytes.data() + kHeaderSize, present);
    if (stored != computed) return unexpected(ContainerError::checksum_mismatch(stored, computed));
    return Program::from_code(std::vector<std::uint8_t>(bytes.begin() + kHeaderSize, bytes.end()));
}

}  // namespace rida
