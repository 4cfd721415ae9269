// The one decoding step every walker of the system builds on: the row of the instruction at a
// position and its operand bytes in place, without copying them. An unknown byte, or operands
// running past the end of the range, is no step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "rida/bytecode/opcodes.hpp"

namespace rida {

struct CodeStep {
    const OpInfo* info = nullptr;
    const std::uint8_t* at = nullptr;  // the opcode byte
    std::size_t length = 0;

    Opcode op() const { return info->op; }
    std::uint8_t reg(std::size_t i) const { return at[1 + i]; }
    std::uint16_t label() const { return decode_label(info->shape, at + 1); }
};

// The instruction at `p`, if it decodes within [p, end).
inline bool step_at(std::span<const std::uint8_t> code, std::size_t p, std::size_t end, CodeStep& out) {
    const ByteRow row = kRowOfByte[code[p]];
    if (row.length == 0 || row.length > end - p) return false;
    out.info = row.info;
    out.at = code.data() + p;
    out.length = row.length;
    return true;
}

}  // namespace rida
