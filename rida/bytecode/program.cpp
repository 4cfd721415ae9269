/*
 * Builds a program from raw bytes: one cursor walk collects TARGET offsets and INPUT/OUTPUT
 * counts, which are then stored beside the bytes they describe.
 */
#include "rida/bytecode/program.hpp"

#include <utility>

#include "rida/bytecode/cursor.hpp"

namespace rida {

Program Program::from_code(std::vector<std::uint8_t> code) {
    // Must come before the move below, which would leave `code` with nothing to scan.
    ProgramScan s = scan(code);
    Program p;
    p.code = std::move(code);
    p.targets = std::move(s.targets);
    p.input_count = s.input_count;
    p.output_count = s.output_count;
    return p;
}

ProgramScan scan(std::span<const std::uint8_t> code) {
    ProgramScan out;
    auto bump = [](std::uint8_t& c) {
        // Saturates: a 256th INPUT leaves 255 instead of wrapping to 0.
        if (c < 255) ++c;
    };
    InstructionCursor cursor(code);
    for (;;) {
        const CursorItem item = cursor.next();
        // An undecodable item stops the walk just as the end does, so a TARGET after it is not
        // recorded.
        if (item.kind != CursorItem::Kind::Instruction) break;
        switch (item.instr.op) {
            case Opcode::TARGET: out.targets.push_back(item.pos); break;
            case Opcode::INPUT: bump(out.input_count); break;
            case Opcode::OUTPUT: bump(out.output_count); break;
            default: break;
        }
    }
    return out;
}

}  // namespace rida
