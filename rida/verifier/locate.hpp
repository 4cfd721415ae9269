// Which instruction a finding is about. The stack-depth findings name a block (the analysis
// only looks at block boundaries); this walks that block again, after the verdict, to find the
// instruction where the depth goes wrong. Only ever called on the error path.
#pragma once

#include <cstddef>
#include <optional>

#include "rida/bytecode/opcodes.hpp"
#include "rida/bytecode/program.hpp"
#include "rida/verifier/verify_error.hpp"

namespace rida {

struct FindingSpot {
    enum class Why : std::uint8_t {
        AtPc,            // the finding's pc is itself the instruction
        RunsOut,         // the depth would go below 0 here (counted by net effects)
        RunsOutEarlier,  // the same, in a block on a path into the reported one
        TooDeep,         // the depth passes the stack's capacity here
        EnteredTooDeep,  // the block is entered deeper than the capacity
        LoopEnd,         // the loop's NEXT, reached with a depth other than the loop found
        JoinArrival,     // the last instruction of a path into a join, with the other depth
    };
    Why why = Why::AtPc;
    std::size_t pc = 0;                // the instruction
    std::optional<Opcode> op;          // its opcode (none for an undecodable byte)
    std::size_t depth_before = 0;      // RunsOut*, TooDeep: depth before it; EnteredTooDeep: entry depth
    std::size_t block = 0;             // the block holding it
};

// The instruction `e` is about, for a program `e` was reported for.
FindingSpot locate_finding(const Program& program, const VerifyError& e);

}  // namespace rida
