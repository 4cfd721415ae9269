/*
 * Finds the source of a code position by stepping through the instructions and the parsed items
 * side by side.
 */
#include "krasm/source_map.hpp"

#include "krasm/parser.hpp"
#include "rida/bytecode/code_step.hpp"

namespace krasm {

std::optional<std::size_t> source_offset_of(std::string_view source, const rida::Program& program, std::size_t pc) {
    auto parsed = parse_flat(source);
    if (!parsed) return std::nullopt;
    const std::span<const std::uint8_t> code(program.code);
    std::size_t index = 0;
    for (std::size_t p = 0; p < code.size(); ++index) {
        if (index >= parsed->items.size()) return std::nullopt;
        if (p == pc) return parsed->items[index].offset;
        // The walk stepped over `pc`, so it lies inside an instruction: with a first length of 3,
        // pc 1 ends here.
        if (p > pc) return std::nullopt;
        rida::CodeStep in;
        if (!rida::step_at(code, p, code.size(), in)) return std::nullopt;
        p += in.length;
    }
    return std::nullopt;
}

}  // namespace krasm
