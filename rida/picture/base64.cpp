/*
 * Appends the base64 text of some bytes to a caller's string, three bytes to four digits at a
 * time, padding a short last group with '='.
 */
#include "rida/picture/base64.hpp"

#include <cstdint>

namespace rida::picture {

void append_base64(std::string& out, std::string_view data) {
    static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    out.reserve(out.size() + (data.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Goes through uint8_t first: where char is signed, a byte of 0x80 or more would otherwise
    // widen with its sign bits and overwrite its neighbours in v.
    const auto byte = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<std::uint8_t>(data[k])); };
    for (; i + 3 <= data.size(); i += 3) {
        const std::uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
        out += {kDigits[v >> 18], kDigits[(v >> 12) & 63], kDigits[(v >> 6) & 63], kDigits[v & 63]};
    }
    if (i + 1 == data.size()) {
        const std::uint32_t v = byte(i) << 16;
        out += {kDigits[v >> 18], kDigits[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == data.size()) {
        const std::uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8);
        out += {kDigits[v >> 18], kDigits[(v >> 12) & 63], kDigits[(v >> 6) & 63], '='};
    }
}

}  // namespace rida::picture
