// Instruction handlers that live outside the execution loop.
//
// Interface: every handler here is
//     Status op_xxx(Machine& m, std::size_t pos, const Instruction& in);
// - `pos` is the instruction's byte offset (for the `pos` field of errors);
// - `in` carries the opcode and the register operands (`in.reg(0)`, `in.reg(1)`, `in.reg(2)`);
// - the operand stack is `m.stack[0 .. m.sp)`; use m.pop(pos) / m.push(pos, v), which report
//   StackUnderflow / StackOverflow with `pos`. Pop every stack operand first, top first, each pop
//   checked on its own, before looking at a register.
// - success means "continue with the next instruction" (these instructions never jump, halt or
//   open loops); failure returns the VmError, leaving the machine as the instruction left it.
// - registers: m.reg(r); wrong alternative -> `m.type_error(r, expected_text)`.
// - resources, checked before anything changes:
//     * m.check_memory(pos, extra_bytes) before growing what the machine holds, then keep
//       `m.memory_used` exact: `m.store(r, value)` for whole-register replacement, or
//       `m.adjust(footprint(before), footprint(after))` after changing a value in place
//       (footprint.hpp);
//     * m.charge_work(pos, units) before work that is not bounded by one step (one unit per
//       term update), e.g. the C(C-1)/2 updates of ONEHOTR.
// - std::bad_alloc may propagate: the execution loop turns it into OutOfMemory { pos }.
//
// The execution loop calls these through kOutOfLineOps (indexed by Opcode), so adding a handler
// needs no change to the loop.
#pragma once

#include <array>
#include <cstddef>

#include "rida/bytecode/instruction.hpp"
#include "rida/vm/machine.hpp"

namespace rida::vm {

using Handler = Status (*)(Machine& m, std::size_t pos, const Instruction& in);

// Vector instructions (ops_vector.cpp).
#define RIDA_VM_VECTOR_OPS(X) \
    X(VEC, vec)               \
    X(VECI, veci)             \
    X(VECX, vecx)             \
    X(VECPUSH, vecpush)       \
    X(VECSET, vecset)         \
    X(VECLEN, veclen)         \
    X(SLACK, slack)

// Model-building instructions (ops_model.cpp).
#define RIDA_VM_MODEL_OPS(X) \
    X(BQMX, bqmx)            \
    X(SQMX, sqmx)            \
    X(KRMX, krmx)            \
    X(BSMX, bsmx)            \
    X(SSMX, ssmx)            \
    X(XSMX, xsmx)            \
    X(GETLINE, getline)      \
    X(SETLINE, setline)      \
    X(ADDLINE, addline)      \
    X(GETQUAD, getquad)      \
    X(SETQUAD, setquad)      \
    X(RESIZE, resize)        \
    X(ROWFIND, rowfind)      \
    X(COLFIND, colfind)      \
    X(ROWSUM, rowsum)        \
    X(COLSUM, colsum)

// Model-building instructions whose common case the loop runs itself (run.cpp), handing the
// rest (errors included) to the handler here (ops_model.cpp).
#define RIDA_VM_MODEL_OPS_WITH_FAST_PATH(X) X(ADDQUAD, addquad)
// Vector instructions whose common case the loop runs itself, likewise (ops_vector.cpp).
#define RIDA_VM_VECTOR_OPS_WITH_FAST_PATH(X) X(VECGET, vecget)

// Constraint and evaluation instructions (ops_constraint.cpp).
#define RIDA_VM_CONSTRAINT_OPS(X) \
    X(ONEHOTR, onehotr)           \
    X(ONEHOTC, onehotc)           \
    X(EXCLUDE, exclude)           \
    X(IMPLIES, implies)           \
    X(EQUALITY, equality)         \
    X(ATLEAST, atleast)           \
    X(ATLEASTW, atleastw)         \
    X(REDUCE, reduce)             \
    X(ENERGY, energy)

#define RIDA_VM_DECLARE_OP(NAME, name) Status op_##name(Machine& m, std::size_t pos, const Instruction& in);
RIDA_VM_VECTOR_OPS(RIDA_VM_DECLARE_OP)
RIDA_VM_MODEL_OPS(RIDA_VM_DECLARE_OP)
RIDA_VM_MODEL_OPS_WITH_FAST_PATH(RIDA_VM_DECLARE_OP)
RIDA_VM_VECTOR_OPS_WITH_FAST_PATH(RIDA_VM_DECLARE_OP)
RIDA_VM_CONSTRAINT_OPS(RIDA_VM_DECLARE_OP)
#undef RIDA_VM_DECLARE_OP

// Handler per opcode for the instructions above; nullptr for those the loop runs itself.
inline constexpr std::array<Handler, kOpcodeCount> kOutOfLineOps = [] {
    std::array<Handler, kOpcodeCount> t{};
#define RIDA_VM_TABLE_OP(NAME, name) t[static_cast<std::size_t>(Opcode::NAME)] = &op_##name;
    RIDA_VM_VECTOR_OPS(RIDA_VM_TABLE_OP)
    RIDA_VM_MODEL_OPS(RIDA_VM_TABLE_OP)
    RIDA_VM_MODEL_OPS_WITH_FAST_PATH(RIDA_VM_TABLE_OP)
    RIDA_VM_VECTOR_OPS_WITH_FAST_PATH(RIDA_VM_TABLE_OP)
    RIDA_VM_CONSTRAINT_OPS(RIDA_VM_TABLE_OP)
#undef RIDA_VM_TABLE_OP
    return t;
}();

}  // namespace rida::vm
