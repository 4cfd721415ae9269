// What the parser answers when the text is no program: its message and where it points. Beneath
// the parser and the token conversions, which both answer it.
#pragma once

#include <cstddef>
#include <string>

namespace krasm {

struct ParseError {
    std::string message;
    std::size_t offset = 0;  // the source byte offset the message is about
    friend bool operator==(const ParseError&, const ParseError&) = default;
};

}  // namespace krasm
