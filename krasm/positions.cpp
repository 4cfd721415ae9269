#include "krasm/positions.hpp"

#include "krasm/parser.hpp"
#include "rida/bytecode/code_step.hpp"

namespace krasm {
namespace {

// The item's text: up to the end of its line or a comment, trailing blanks dropped.
std::string item_text(std::string_view source, std::size_t offset) {
    std::size_t end = offset;
    while (end < source.size() && source[end] != '\n' && source[end] != '\r' && source[end] != ';') ++end;
    while (end > offset && (source[end - 1] == ' ' || source[end - 1] == '\t')) --end;
    return std::string(source.substr(offset, end - offset));
}

}  // namespace

std::vector<InstructionPosition> instruction_positions(std::string_view source, const rida::Program& program) {
    std::vector<InstructionPosition> out;
    auto parsed = parse_flat(source);
    if (!parsed) return out;
    const std::span<const std::uint8_t> code(program.code);
    out.reserve(parsed->items.size());
    // One walk over the source for all line and column numbers: the items come in source order.
    std::size_t at = 0, line = 1, column = 1;
    std::size_t index = 0;
    for (std::size_t p = 0; p < code.size(); ++index) {
        if (index >= parsed->items.size()) return {};
        const std::size_t offset = parsed->items[index].offset;
        for (; at < offset && at < source.size(); ++at) {
            const auto c = static_cast<unsigned char>(source[at]);
            if (c == '\n') {
                ++line;
                column = 1;
            } else if ((c & 0xC0) != 0x80) {
                ++column;
            }
        }
        out.push_back({p, line, column, item_text(source, offset)});
        rida::CodeStep in;
        if (!rida::step_at(code, p, code.size(), in)) return {};
        p += in.length;
    }
    return out;
}

}  // namespace krasm
