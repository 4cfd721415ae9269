// The KRBC container: a 15-byte header (magic, version, input and output counts, code length,
// CRC-32 of the code) and the code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "rida/bytecode/program.hpp"
#include "rida/support/expected.hpp"

namespace rida {

inline constexpr std::size_t kHeaderSize = 15;
inline constexpr std::uint8_t kContainerVersion = 1;

struct ContainerError {
    enum class Kind : std::uint8_t { BadMagic, UnsupportedVersion, TruncatedHeader, LengthMismatch, ChecksumMismatch };
    Kind kind = Kind::TruncatedHeader;
    std::uint8_t found = 0;   // UnsupportedVersion
    std::uint32_t expected = 0;  // LengthMismatch: header length; ChecksumMismatch: stored CRC
    std::uint64_t got = 0;       // LengthMismatch: bytes present; ChecksumMismatch: computed CRC

    std::string display() const;  // "KRBC header is truncated"
    std::string debug() const;    // "TruncatedHeader"
    friend bool operator==(const ContainerError&, const ContainerError&) = default;
};

// The 32-bit length field cannot describe longer code.
struct CodeTooLong {
    std::size_t length;
    std::string display() const;
};

Expected<std::vector<std::uint8_t>, CodeTooLong> write_container(const Program& program);
Expected<Program, ContainerError> read_container(std::span<const std::uint8_t> bytes);

}  // namespace rida
