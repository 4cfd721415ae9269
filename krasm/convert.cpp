/*
 * Turns single register, label and integer tokens into numbers, or into a ParseError whose text
 * names the token or its value. The three conversions share one digit reader that stops at 64-bit
 * overflow, and each then applies its own narrower range. They rely on tokens already shaped by
 * the grammar: the register and label readers drop the first character without looking at it.
 */
#include "krasm/convert.hpp"

#include <limits>
#include <string>

#include "rida/support/fault.hpp"

namespace krasm {

namespace {

ParseError error(std::string text) { return ParseError{std::move(text)}; }

int digit_value(char c, unsigned base) {
    int v = -1;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') v = c - 'A' + 10;
    return v;
}

// Unsigned reading with overflow detection; false for no digits, a foreign digit or overflow.
bool read_u64(std::string_view digits, unsigned base, std::uint64_t& out) {
    if (digits.empty()) return false;
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t v = 0;
    for (char c : digits) {
        const int d = digit_value(c, base);
        if (d < 0) return false;
        // Tested before multiplying, because the product itself could wrap. In base 10 with v =
        // 1844674407370955161, a further digit 5 still fits and a 6 does not.
        if (v > (kMax - static_cast<std::uint64_t>(d)) / base) return false;
        v = v * base + static_cast<std::uint64_t>(d);
    }
    out = v;
    return true;
}

}  // namespace

rida::Expected<std::uint8_t, ParseError> convert_register(std::string_view token) {
    std::uint64_t n = 0;
    // The grammar lets through one to three digits, so bad digits here are a fault of the caller;
    // `r999` reads fine and is refused by the range test below.
    if (token.size() < 2 || !read_u64(token.substr(1), 10, n)) rida::fault("register token without digits");
    if (n > 255) return rida::unexpected(error("register index " + std::to_string(n) + " is out of range [0, 255]"));
    return static_cast<std::uint8_t>(n);
}

rida::Expected<std::uint16_t, ParseError> convert_label(std::string_view token) {
    std::uint64_t n = 0;
    if (token.size() < 2 || !read_u64(token.substr(1), 10, n) || n > 65535)
        return rida::unexpected(error("label index '" + std::string(token) + "' is not a valid u16"));
    return static_cast<std::uint16_t>(n);
}

rida::Expected<std::int64_t, ParseError> convert_integer(std::string_view token) {
    bool negative = false;
    std::string_view rest = token;
    if (!rest.empty() && (rest.front() == '-' || rest.front() == '+')) {
        negative = rest.front() == '-';
        rest.remove_prefix(1);
    }
    std::uint64_t magnitude = 0;
    // Only a lower-case x selects base 16. `0X1F` is read as decimal and fails at the X.
    const bool hex = rest.size() >= 2 && rest[0] == '0' && rest[1] == 'x';
    if (!(hex ? read_u64(rest.substr(2), 16, magnitude) : read_u64(rest, 10, magnitude)))
        return rida::unexpected(error("invalid integer literal '" + std::string(token) + "'"));
    constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
    if (negative) {
        if (magnitude > kMinMagnitude)
            return rida::unexpected(error("integer literal '" + std::string(token) + "' underflows i64"));
        // Two's complement negation in unsigned arithmetic, so -2^63 needs no special case.
        return static_cast<std::int64_t>(~magnitude + 1);
    }
    // 2^63 is accepted with a minus sign and refused without one.
    if (magnitude >= kMinMagnitude)
        return rida::unexpected(error("integer literal '" + std::string(token) + "' overflows i64"));
    return static_cast<std::int64_t>(magnitude);
}

}  // namespace krasm
