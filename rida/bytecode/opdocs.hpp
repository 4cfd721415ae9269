// The documentation columns of the instruction table (stack picture and one-line summary), laid
// out per opcode for the generated instruction reference; the stack counts of stack_needs.hpp are
// read from the pictures.
#pragma once

#include <array>
#include <string_view>

#include "rida/bytecode/opcodes.hpp"

namespace rida {

struct OpDoc {
    std::string_view stack;    // "a b → c": consumed values lowest first, then what is pushed
    std::string_view summary;  // one line; operands named by their assembler field names
};

inline constexpr std::array<OpDoc, kOpcodeCount> kOpDocs = {{
#define RIDA_X(name, byte, shape, imm, effect, r1, r2, r3, w, f1, f2, f3, stack, summary) OpDoc{stack, summary},
    RIDA_OPCODES(RIDA_X)
#undef RIDA_X
}};

constexpr const OpDoc& doc(Opcode op) { return kOpDocs[static_cast<std::size_t>(op)]; }

}  // namespace rida
