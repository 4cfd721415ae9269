// The listing of arbitrary code: never fails with a string sink, is ASCII, and has one line
// per cursor item with strictly increasing positions.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "rida/bytecode/program.hpp"
#include "rida/bytecode/cursor.hpp"
#include "rida/disasm/listing.hpp"

// Renders the listing once, then checks it against a separate cursor walk: first characters and
// line count, then the position printed on each line.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const rida::Program program = rida::Program::from_code(std::vector<std::uint8_t>(data, data + size));
    std::string text;
    if (!rida::write_listing(program, text)) std::abort();
    std::size_t lines = 0;
    for (char c : text) {
        if (static_cast<unsigned char>(c) > 0x7F) std::abort();
        if (c == '\n') ++lines;
    }
    // The last loop relies on this: without a final newline, `find` would return npos and `end +
    // 1` would wrap to 0, restarting the scan.
    if (!text.empty() && text.back() != '\n') std::abort();
    rida::InstructionCursor cursor(program.code, program.targets);
    std::size_t items = 0;
    while (cursor.next().kind != rida::CursorItem::Kind::End) ++items;
    if (items != lines) std::abort();
    std::size_t last = 0;
    bool first = true;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = text.find('\n', at);
        // The hex position runs from the fifth character of the line to its first colon.
        const std::size_t pos = std::stoul(text.substr(at + 4, text.find(':', at) - at - 4), nullptr, 16);
        if (!first && pos <= last) std::abort();
        first = false;
        last = pos;
        at = end + 1;
    }
    return 0;
}
