// Pre-decoded code for the execution loop.
//
// Every position a run normally executes lies on the linear decode chain from offset 0: jumps
// land on TARGET positions found by the scan, NEXT returns to the instruction after a RANGE or
// ITER. A run decodes that chain into a dense array and dispatches over it. The exception is
// a loop frame left by an earlier run, whose body position can be any offset of the new code (or
// past its end); the run then decodes a side chain starting there. Decoding never reads outside
// the code, and a chain always ends in exactly one entry saying how it ends (end of code,
// undecodable byte, truncated instruction) or, while it is decoded only in part, where it goes
// on (kOpMore), so dispatch never needs a bounds check.
//
// A chain is decoded in pieces, as control reaches them (falling into kOpMore, a jump to a
// label not yet resolved, a RANGE skipping to a NEXT not yet decoded), so that a run's decoding
// follows what the program does rather than how long its code is; indices of decoded entries
// never change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "rida/bytecode/opcodes.hpp"
#include "rida/vm/decoded.hpp"
#include "rida/vm/loop_kernel.hpp"

namespace rida::vm {

// Jump resolutions stored in DInstr::imm of a jump (>= 0: index in the main chain).
inline constexpr std::int64_t kJumpInvalidLabel = -1;  // label not in the target table
inline constexpr std::int64_t kJumpBeyondCode = -2;    // target lies past the end of the code
inline constexpr std::int64_t kJumpOffChain = -3;      // target not on the main chain
inline constexpr std::int64_t kJumpUnresolved = -4;   // not looked up yet (Chains::resolve)

// DInstr::aux of a RANGE or ITER: matched by a NEXT (imm: the entry after it), unmatched in the
// whole code (imm: the chain's final entry), or no NEXT decoded yet.
inline constexpr std::uint16_t kLoopMatched = 0;
inline constexpr std::uint16_t kLoopUnmatched = 1;
inline constexpr std::uint16_t kLoopOpen = 2;

// Fused sequences: dispatch codes past the chain-end codes, used only inside checked blocks
// (see Block). A fused entry replaces the first instruction of its sequence in DInstr::fop; the
// plain instructions stay in place, so the sequence can still be run one by one.
#define RIDA_FUSED_OPS(X)                                                   \
    X(LOAD_LOAD)        /* LOAD r; LOAD s */                                \
    X(LIDX_LOAD)        /* LIDX r; LOAD r */                                \
    X(LOAD_LIDX_LOAD)   /* LOAD s; LIDX r; LOAD r */                        \
    X(LVAL_LOAD)        /* LVAL r; LOAD r */                                \
    X(LOAD_ADD)         /* LOAD r; ADD */                                   \
    X(LOAD_SUB)         /* LOAD r; SUB */                                   \
    X(LOAD_MUL)         /* LOAD r; MUL */                                   \
    X(PUSH_ADD)         /* PUSHn k; ADD */                                  \
    X(PUSH_SUB)         /* PUSHn k; SUB */                                  \
    X(PUSH_MUL)         /* PUSHn k; MUL */                                  \
    X(PUSH_MOD)         /* PUSHn k; MOD, k != 0 */                          \
    X(PUSH_DIV)         /* PUSHn k; DIV, k != 0 */                          \
    X(PUSH_MODK)        /* PUSHn k; MOD, k >= 2: MOD's imm and a hold k's  \
                           arith::Divisor */                                \
    X(PUSH_DIVK)        /* PUSHn k; DIV, likewise */                        \
    X(LOAD_ADD_STOW)    /* LOAD r; ADD; STOW s */                           \
    X(LOAD_SUB_STOW)    /* LOAD r; SUB; STOW s */                           \
    X(LOAD_MUL_STOW)    /* LOAD r; MUL; STOW s */                           \
    X(LOAD_INC_STOW)    /* LOAD r; INC; STOW s */                           \
    X(LOAD_PUSH_LT_JUMPI) /* LOAD r; PUSHn k; LT; JUMPI */                  \
    X(LT_JUMPI)         /* LT; JUMPI */                                     \
    X(LVAL_LOAD_ADDQUAD) /* LVAL r; LOAD r; ADDQUAD m */                   \
    X(LOAD_LOAD_EQ_JUMPI) /* LOAD r; LOAD s; EQ; JUMPI */                   \
    X(LOAD3_IDXGRID)    /* LOAD r; LOAD s; LOAD t; IDXGRID */               \
    X(LOAD3_IDXGRID_VECGET) /* LOAD r; LOAD s; LOAD t; IDXGRID; VECGET v */

enum FusedOp : std::uint8_t {
    kFusedBefore = kDispatchCount - 1,
#define RIDA_FUSED_ENUM(name) kFused_##name,
    RIDA_FUSED_OPS(RIDA_FUSED_ENUM)
#undef RIDA_FUSED_ENUM
    kFusedEnd
};
inline constexpr std::size_t kFastDispatchCount = kFusedEnd;
static_assert(kFastDispatchCount <= 256);


// What a straight-line run starting at an entry needs: the run goes up to and including the
// first instruction that transfers control or empties the stack (or ends the chain). When the
// step budget covers `steps` and the stack depth d at entry has need <= d <= need + room, no
// instruction of the run can hit the step limit or over- or underflow the stack in the loop's
// own handlers, so the run goes without those checks.
struct Block {
    std::uint32_t steps = 0;
    std::uint16_t need = kNever;  // deepest reach below the entry depth
    std::uint16_t room = 0;       // capacity - need - highest growth above the entry depth
    static constexpr std::uint16_t kNever = 0xFFFF;  // no depth qualifies
};

struct Chain {
    std::vector<DInstr> code;
    std::vector<std::size_t> pos;  // byte offset of each entry, increasing (a kOpJoin entry
                                   // shares its position with the entry after it)
    std::vector<Block> blocks;     // for each entry, the run starting there
    // The loop kernels of NEXT entries (DInstr::aux), at most kMaxKernels. Not counted in the
    // memory figure: a fixed bound, like the chain's first piece.
    std::vector<LoopKernel> kernels;
    static constexpr std::size_t kMaxKernels = 256;
    std::uint64_t tag = 0;         // 0: no chain
    std::size_t next = 0;          // where decoding goes on (the kOpMore entry's position)
    bool complete = false;         // decoded up to its final entry
    std::vector<std::size_t> open; // RANGE / ITER entries not yet closed by a NEXT

    static constexpr std::size_t npos = static_cast<std::size_t>(-1);
    // The first entry at byte offset p among those decoded (kOpMore and kOpJoin entries stand
    // for their position).
    std::size_t find(std::size_t p) const;
    // An empty chain whose decoding starts at `start` (which may lie at or past the end).
    void begin(std::size_t start, std::uint64_t new_tag);
    // Decodes at most `max` more instructions (into capacity reserved beforehand when that is
    // wanted), ending in kOpMore unless the code ends or an undecodable position comes first;
    // jumps are resolved through `labels`. Returns the number of instructions decoded.
    std::size_t extend(std::span<const std::uint8_t> code, std::size_t max, std::span<const std::int64_t> labels);
    // Blocks, fused sequences and kernels of the entries decoded by the last extend, as
    // prepare_blocks.
    void prepare_tail(bool fast, bool kernels);

private:
    std::size_t prepared_ = 0;  // entries whose blocks and fusion are final
};

// Fills in `blocks` and fuses sequences of entries `from` on, where `from` is 0 or follows an
// instruction that ends a block, and with `kernels` finds the loop kernels of the NEXT entries
// among them; with `fast` false every block is left unqualified and nothing is fused, so the
// chain runs instruction by instruction.
void prepare_blocks(Chain& chain, bool fast, std::size_t from = 0, bool kernels = false);

}  // namespace rida::vm
