// Text written as a double-quoted literal for messages: `"` and `\` get a backslash, line feed,
// carriage return, tab and NUL become \n \r \t \0, other non-printable code points \u{hex}.
#pragma once

#include <string>
#include <string_view>

namespace rida {

// `text` is UTF-8; bytes that do not form a valid sequence are written as \u{fffd}.
// Encoded surrogates (as produced from lone surrogates) are decoded and escaped like any
// other non-printable code point.
std::string quoted(std::string_view text);
void append_quoted(std::string& out, std::string_view text);

bool is_printable(char32_t cp);

// `text` between backticks, as hints write code they quote.
std::string backticked(std::string_view text);

}  // namespace rida
