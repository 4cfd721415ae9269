// Loop kernels: many iterations of a simple loop body run as one tight C++ loop.
//
// A body qualifies when it is a straight run of instructions that only compute values (PUSHn,
// LOAD, STOW, LIDX, LVAL, VECGET, COPY, SWAP, POP, NOP, TARGET and the rows of pure_ops.hpp)
// feeding one ADDQUAD or ADDLINE (to a model, or ADDLINE to a sample), its last instruction
// before the NEXT. Such a body is a pure
// function of the loop's counter and of registers it does not write, except for its term: so
// the values of a whole batch of iterations can be computed lane by lane, each instruction
// over all lanes at once, and then the terms added one by one, as the loop would.
//
// The kernel runs exactly what the loop would run, or hands the iteration back: it runs only
// whole iterations the step countdown covers (so the step limit and the polls stop a run at the
// same step), only when the stack could not over- or underflow and every register the body reads
// holds what it needs; an iteration in which a computing instruction would fail (an index out of
// a vector, a division by 0) is left to the loop, which then fails at that instruction. A term
// that cannot be added in place (the checks and the no-allocation path of the loop's own ADDQUAD)
// goes to the instruction's full handler with the machine exactly as the loop would have it.
//
// Kernels are found when code is decoded (Chain::prepare_tail), one per NEXT whose body qualifies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>

#include "rida/bytecode/opcodes.hpp"
#include "rida/vm/decoded.hpp"
#include "rida/vm/machine.hpp"
#include "rida/vm/regval.hpp"

namespace rida::vm {

inline constexpr std::size_t kKernelMaxBody = 32;    // instructions of a body, the term included
inline constexpr std::size_t kKernelMaxValues = 16;  // values a body computes
inline constexpr std::size_t kKernelMaxRegs = 16;    // registers it reads or writes, of each use
inline constexpr std::size_t kKernelMaxVecs = 4;     // vector registers it reads

// One value of a body, computed from the values before it.
struct KernelValue {
    enum class From : std::uint8_t {
        Const,    // PUSHn: imm
        Reg,      // LOAD of a register the body does not write: its integer
        Index,    // LIDX: the loop's index
        Element,  // LVAL: the loop's current value
        VecGet,   // VECGET: element arg[0] of the vector in reg
        Op,       // a row of pure_ops.hpp over arg[0 .. arity)
    };
    From from = From::Const;
    std::uint8_t op = 0;     // Op: the opcode
    std::uint8_t reg = 0;    // Reg, VecGet
    bool lanes = false;      // differs between iterations
    std::uint8_t arg[3]{};   // VecGet, Op: the values taken
    std::int64_t imm = 0;    // Const
};

struct LoopKernel {
    std::size_t body = 0;        // chain index of the body's first instruction
    std::size_t term = 0;        // chain index of the term instruction
    std::uint64_t term_pos = 0;  // its byte offset
    std::uint32_t steps = 0;     // steps of one iteration, its NEXT included
    std::uint16_t grow = 0;      // deepest the stack gets above its depth at the body's start
    Opcode term_op = Opcode::ADDQUAD;
    std::uint8_t model = 0;      // the term instruction's register
    std::uint8_t operand[3]{};   // its operands as values: i, j, d (ADDQUAD) or i, d (ADDLINE)
    std::uint8_t value_count = 0;
    std::uint8_t int_count = 0;
    std::uint8_t vec_count = 0;
    std::uint8_t write_count = 0;
    std::uint8_t ints[kKernelMaxRegs]{};  // registers that must hold integers (read or written)
    std::uint8_t vecs[kKernelMaxVecs]{};  // registers that must hold integer vectors
    struct Write {
        std::uint8_t reg, value;
    } writes[kKernelMaxRegs]{};           // each written register with its last value
    KernelValue values[kKernelMaxValues];
    // NEXTs left to the loop before trying the kernel again: set when it could not start (a
    // register or frame of another kind), so that a loop it never suits pays for a try only
    // now and then. Kernels live as long as the run's decoded code.
    std::uint32_t pause = 0;
};

// The kernel of the loop body code[body .. next), code[next] being its NEXT, if it qualifies.
// `term_pos` is the byte offset of the entry before the NEXT.
std::optional<LoopKernel> compile_kernel(const DInstr* code, std::size_t body, std::size_t next, std::uint64_t term_pos);

// Iterations of the loop of frame `f` after the current one's, when NEXT has gone on into it:
// the kernel runs only when there are at least kKernelMinIterations (and as many steps), as
// starting it costs about as much as the loop running three iterations itself.
inline constexpr std::uint64_t kKernelMinIterations = 4;
inline std::uint64_t iterations_left(const LoopFrame& f) {
    if (const RangeFrame* r = std::get_if<RangeFrame>(&f.loop))
        return static_cast<std::uint64_t>(r->end) - static_cast<std::uint64_t>(r->current);
    if (const IntIterFrame* it = std::get_if<IntIterFrame>(&f.loop)) return it->items.size() - it->index;
    return 0;
}

// How a kernel's run ended. The iterations counted are whole ones (body and NEXT).
struct KernelRun {
    enum class End : std::uint8_t {
        Body,    // go on at the body's start: the loop runs the next iteration itself
        Exit,    // the loop's last NEXT ran: the frame is to be left, as NEXT leaves it
        Failed,  // the term instruction of the next iteration failed with `error`
        Threw,   // its handler threw `thrown`
    };
    std::uint64_t iterations = 0;
    End end = End::Body;
    VmError error{};
    std::exception_ptr thrown;
};

// Runs at most `most` (>= 1) iterations of `k` on the innermost frame `f`, NEXT having just gone
// on to a new iteration of it; `sp` is the stack depth. Registers, the frame and the machine are
// left as the loop leaves them after those iterations (after the failing term instruction for
// Failed and Threw: its operands popped, m.sp set as its handler left it).
KernelRun run_kernel(Machine& m, const LoopKernel& k, LoopFrame& f, std::size_t sp, std::uint64_t most);

}  // namespace rida::vm
