// One pre-decoded instruction of a chain (chain.hpp) and the dispatch codes past the opcodes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "rida/bytecode/opcodes.hpp"

namespace rida::vm {

// Dispatch codes past the opcodes: the three ways a chain ends.
inline constexpr std::uint8_t kOpEnd = static_cast<std::uint8_t>(kOpcodeCount);
inline constexpr std::uint8_t kOpBadByte = kOpEnd + 1;
inline constexpr std::uint8_t kOpTruncated = kOpEnd + 2;
inline constexpr std::uint8_t kOpMore = kOpEnd + 3;  // not decoded yet: decode the next piece
// A kOpMore entry once the piece after it is decoded: it goes on at the next entry, taking no
// step. It ends a block, so that the blocks of a piece are final once decoded.
inline constexpr std::uint8_t kOpJoin = kOpEnd + 4;
inline constexpr std::size_t kDispatchCount = kOpcodeCount + 5;

struct DInstr {
    std::uint8_t op = kOpEnd;  // Opcode value, or one of the chain-end codes
    std::uint8_t fop = kOpEnd; // dispatch code inside a checked block: op, or a fused sequence
    std::uint8_t a = 0;        // register operands; kOpBadByte: the byte
    std::uint8_t b = 0;
    std::uint8_t c = 0;
    std::uint16_t aux = 0;     // jumps: the label; RANGE, ITER: kLoopMatched, ...; NEXT: 1 + its
                               // kernel's index in Chain::kernels, 0 for none
    std::int64_t imm = 0;      // PUSHn: the value; jumps: resolution; RANGE: index to resume at
                               // when the loop is skipped (the chain end when unmatched); NEXT:
                               // 1 + the index of its loop's body when matched, else 0
};
static_assert(sizeof(DInstr) == 16);

}  // namespace rida::vm
