// CRC-32 (IEEE 802.3, reflected 0xEDB88320, as zlib and PNG use it).
#pragma once

#include <cstddef>
#include <cstdint>

namespace rida {

// Slicing-by-16: sixteen table lookups per sixteen input bytes.
std::uint32_t crc32(const std::uint8_t* data, std::size_t len, std::uint32_t crc = 0);

}  // namespace rida
