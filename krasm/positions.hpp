// Where each instruction of an assembled program was written: one record per instruction, in
// code order, with the line and column of its source item and that item's text. Made once per
// assembly for callers that keep the program with its positions (ririr.asm.assemble), so that a
// later error can name its line without parsing the source again.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "rida/bytecode/program.hpp"

namespace krasm {

struct InstructionPosition {
    std::size_t pc = 0;
    std::size_t line = 1;
    std::size_t column = 1;  // characters, from 1
    std::string text;        // the item as written: from its first character to the end of its line, without comment
};

// The positions of `program`, assembled from `source`. Empty when the two do not match (which
// the assembler never produces).
std::vector<InstructionPosition> instruction_positions(std::string_view source, const rida::Program& program);

}  // namespace krasm
