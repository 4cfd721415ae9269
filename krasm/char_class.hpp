// The character classes of the .krasm language, shared by the grammar and the parser so that the
// two can never disagree on what a digit or a letter is. ASCII only, whatever the locale.
#pragma once

namespace krasm {

constexpr bool is_digit(int c) { return c >= '0' && c <= '9'; }
constexpr bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
constexpr bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace krasm
