// The blocks the strict verifier works on: maximal straight runs that end at a jump, a loop
// instruction (RANGE, ITER, NEXT) or HALT, or before a TARGET, each with its successors and the
// innermost loop it lies in. Built for programs that passed the default verifier (every
// instruction decodes, loops are matched, jump targets exist).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "rida/bytecode/opcodes.hpp"
#include "rida/bytecode/program.hpp"

namespace rida::strict {

inline constexpr std::uint32_t kNone = 0xFFFFFFFFu;

enum class Edge : std::uint8_t { Plain, LoopBack, LoopExit };

struct Block {
    std::uint32_t start = 0;
    std::uint32_t end = 0;    // one past the last instruction
    std::uint32_t last = 0;   // the last instruction's pc
    std::uint32_t loop = kNone;  // pc of the innermost RANGE/ITER whose body holds the block
    bool loop_is_range = false;
    std::uint8_t succ_count = 0;
    std::array<std::uint32_t, 2> succ{kNone, kNone};  // block indices
    std::array<Edge, 2> edge{Edge::Plain, Edge::Plain};
    std::uint32_t opener = kNone;  // for LoopBack/LoopExit edges: the loop's RANGE/ITER
};

struct Blocks {
    std::vector<Block> blocks;  // by position; block 0 starts at 0
    // A jump whose target lies in another loop than the jump: its pc and label, or none.
    std::uint32_t crossing_jump = kNone;
    std::uint16_t crossing_label = 0;
};

Blocks build_blocks(const Program& program);

}  // namespace rida::strict
