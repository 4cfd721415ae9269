// The KRBC container: a 15-byte header (magic, version, input and output counts, code length,
// CRC-32 of the code) and the code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "rida/bytecode/program.hpp"
#include "rida/support/catalogue.hpp"
#include "rida/support/expected.hpp"

namespace rida {

inline constexpr std::size_t kHeaderSize = 15;
inline constexpr std::uint8_t kContainerVersion = 1;

// Every field a container error may carry.
#define RIDA_CONTAINER_ERROR_FIELDS(F) \
    F(found, std::uint8_t)             \
    F(expected, std::uint32_t)         \
    F(got, std::uint64_t)

// The variants: name, factory, and the fields in debug-form order. UnsupportedVersion: the
// version byte found and the one supported; LengthMismatch: the header's length and the bytes
// present; ChecksumMismatch: the stored CRC and the computed one.
#define RIDA_CONTAINER_ERRORS(X)                                  \
    X(BadMagic, bad_magic)                                        \
    X(UnsupportedVersion, unsupported_version, found, expected)   \
    X(TruncatedHeader, truncated_header)                          \
    X(LengthMismatch, length_mismatch, expected, got)             \
    X(ChecksumMismatch, checksum_mismatch, expected, got)

struct ContainerError {
    RIDA_CATALOGUE(ContainerError, RIDA_CONTAINER_ERRORS, RIDA_CONTAINER_ERROR_FIELDS)

    std::string display() const;  // "KRBC header is truncated"
    std::string debug() const { return debug_form(*this); }  // "TruncatedHeader"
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
