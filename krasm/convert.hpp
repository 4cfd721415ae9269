// Conversion of register, label and integer tokens, with the user-facing messages.
#pragma once

#include <cstdint>
#include <string_view>

#include "krasm/parse_error.hpp"
#include "rida/support/expected.hpp"

namespace krasm {

// "r" then one to three decimal digits.
rida::Expected<std::uint8_t, ParseError> convert_register(std::string_view token);
// "." then one or more decimal digits.
rida::Expected<std::uint16_t, ParseError> convert_label(std::string_view token);
// Optional sign, then "0x" and hex digits or decimal digits.
rida::Expected<std::int64_t, ParseError> convert_integer(std::string_view token);

}  // namespace krasm
