// Pre-decoded code for the execution loop.
//
// Every position a run normally executes lies on the linear decode chain from offset 0: jumps
// land on TARGET positions found by the scan, NEXT returns to the instruction after a RANGE or
// ITER. A run decodes that chain once into a dense array and dispatches over it. The exception is
// a loop frame left by an earlier run, whose body position can be any offset of the new code (or
// past its end); the run then decodes a side chain starting there. Decoding never reads outside
// the code, and a chain always ends in exactly one entry saying how it ends (end of code,
// undecodable byte, truncated instruction), so dispatch never needs a bounds check.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "rida/bytecode/opcodes.hpp"

namespace rida::vm {

// Dispatch codes past the opcodes: the three ways a chain ends.
inline constexpr std::uint8_t kOpEnd = static_cast<std::uint8_t>(kOpcodeCount);
inline constexpr std::uint8_t kOpBadByte = kOpEnd + 1;
inline constexpr std::uint8_t kOpTruncated = kOpEnd + 2;
inline constexpr std::size_t kDispatchCount = kOpcodeCount + 3;

// Jump resolutions stored in DInstr::imm of a jump (>= 0: index in the main chain).
inline constexpr std::int64_t kJumpInvalidLabel = -1;  // label not in the target table
inline constexpr std::int64_t kJumpBeyondCode = -2;    // target lies past the end of the code
inline constexpr std::int64_t kJumpOffChain = -3;      // target not on the main chain

struct DInstr {
    std::uint8_t op = kOpEnd;  // Opcode value, or one of the chain-end codes
    std::uint8_t a = 0;        // register operands; kOpBadByte: the byte
    std::uint8_t b = 0;
    std::uint8_t c = 0;
    std::uint32_t aux = 0;     // jumps: the label; RANGE: 1 when no NEXT closes the loop
    std::int64_t imm = 0;      // PUSHn: the value; jumps: resolution; RANGE: index to resume at
                               // when the loop is skipped (the chain end when unmatched)
};
static_assert(sizeof(DInstr) == 16);

struct Chain {
    std::vector<DInstr> code;
    std::vector<std::size_t> pos;  // byte offset of each entry, strictly increasing
    std::uint64_t tag = 0;         // 0: no chain

    static constexpr std::size_t npos = static_cast<std::size_t>(-1);
    std::size_t find(std::size_t p) const;
    // Decodes from `start` (which may lie at or past the end) until the code ends or an
    // undecodable position; jumps are resolved through `labels` (see resolve_labels).
    void decode(std::span<const std::uint8_t> code, std::size_t start, std::uint64_t new_tag,
                std::span<const std::int64_t> labels);
};

// Resolution of each label of `targets` against the main chain.
std::vector<std::int64_t> resolve_labels(const Chain& main, std::span<const std::size_t> targets, std::size_t code_size);
// Fills in the jump resolutions of a decoded chain.
void patch_jumps(Chain& chain, std::span<const std::int64_t> labels);

}  // namespace rida::vm
