// CRC-32 (IEEE 802.3, reflected 0xEDB88320, as zlib and PNG use it).
#pragma once

#include <cstddef>
#include <cstdint>

namespace rida {

// Table-driven, eight bytes per step (slicing-by-8); long inputs run four interleaved lanes.
std::uint32_t crc32(const std::uint8_t* data, std::size_t len, std::uint32_t crc = 0);

}  // namespace rida
