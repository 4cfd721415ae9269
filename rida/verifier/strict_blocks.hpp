// The blocks the strict verifier works on: maximal straight runs that end at a jump, a loop
// instruction (RANGE, ITER, NEXT) or HALT, or before a TARGET, each with its successors and the
// innermost loop it lies in. Only the blocks a run can reach from the entry are made, so code
// nothing reaches costs one decoding walk and no memory. Built for programs that passed the
// default verifier (every instruction decodes, loops are matched, jump targets exist).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "rida/bytecode/opcodes.hpp"
#include "rida/bytecode/program.hpp"
#include "rida/verifier/stop.hpp"

namespace rida::strict {

inline constexpr std::uint32_t kNone = 0xFFFFFFFFu;

enum class Edge : std::uint8_t { Plain, LoopBack, LoopExit };

// One RANGE or ITER with its NEXT, and the loop around it.
struct Loop {
    std::uint32_t opener = 0;  // pc of the RANGE/ITER
    std::uint32_t next = 0;    // pc of its NEXT
    std::uint32_t parent = kNone;  // index of the enclosing loop
    bool range = false;
};

struct Block {
    std::uint32_t start = 0;
    std::uint32_t end = 0;    // one past the last instruction
    std::uint32_t last = 0;   // the last instruction's pc
    std::uint32_t loop = kNone;  // index (in Blocks::loops) of the innermost loop whose body holds the block
    std::uint8_t succ_count = 0;
    std::array<Edge, 2> edge{Edge::Plain, Edge::Plain};
    std::array<std::uint32_t, 2> succ{kNone, kNone};  // block indices
    std::uint32_t opener = kNone;  // for LoopBack/LoopExit edges: pc of the loop's RANGE/ITER
};

struct Blocks {
    // The reachable blocks, in breadth-first order from the entry (block 0 starts at 0),
    // successors in edge order.
    std::vector<Block> blocks;
    std::vector<Loop> loops;  // every loop of the code, by opener position
    // A jump (reached or not) whose target lies in another loop than the jump: the first in code
    // order, its pc and label, or none. The blocks are not made then.
    std::uint32_t crossing_jump = kNone;
    std::uint16_t crossing_label = 0;
    bool stopped = false;  // the caller's stop check asked to stop; the blocks are incomplete

    bool in_range_loop(const Block& b) const { return b.loop != kNone && loops[b.loop].range; }
};

using Watch = StopWatch;

Blocks build_blocks(const Program& program, Watch& watch);

}  // namespace rida::strict
