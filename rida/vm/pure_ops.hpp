// The instructions that take their operands from the stack and push one value computed from
// them, touching nothing else: one row each, with its value as an expression of the operands
// (a, b, c, lowest first: c or b is the top). The execution loop's handlers, the out-of-line
// handlers of IDXGRID and IDXTRIU, and the loop kernels (loop_kernel.hpp) all compute through
// these rows, so an instruction's arithmetic is written once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "rida/bytecode/opcodes.hpp"
#include "rida/vm/arith.hpp"

namespace rida::vm {

// X(NAME, value of a)
#define RIDA_VM_UNARY_OPS(X)                       \
    X(SQR, arith::mul(a, a))                       \
    X(ABS, a < 0 ? arith::neg(a) : a)              \
    X(NEG, arith::neg(a))                          \
    X(INC, arith::add(a, 1))                       \
    X(DEC, arith::sub(a, 1))                       \
    X(BITLEN, arith::bitlen(a))                    \
    X(NOT, std::int64_t{a == 0})                   \
    X(BNOT, ~a)

// X(NAME, value of a and b)
#define RIDA_VM_BINARY_OPS(X)                                         \
    X(ADD, arith::add(a, b))                                          \
    X(SUB, arith::sub(a, b))                                          \
    X(MUL, arith::mul(a, b))                                          \
    X(MIN, a < b ? a : b)                                             \
    X(MAX, a > b ? a : b)                                             \
    X(EQ, std::int64_t{a == b})                                       \
    X(LT, std::int64_t{a < b})                                        \
    X(GT, std::int64_t{a > b})                                        \
    X(LTE, std::int64_t{a <= b})                                      \
    X(GTE, std::int64_t{a >= b})                                      \
    X(AND, std::int64_t{a != 0 && b != 0})                            \
    X(OR, std::int64_t{a != 0 || b != 0})                             \
    X(XOR, std::int64_t{(a != 0) != (b != 0)})                        \
    X(BAND, a & b)                                                    \
    X(BOR, a | b)                                                     \
    X(BXOR, a ^ b)                                                    \
    X(IDXTRIU, arith::add(a, arith::mul(b, arith::sub(b, 1)) / 2))

// Binary rows that fail for some operands: X(NAME, operands it succeeds for, value).
#define RIDA_VM_PARTIAL_BINARY_OPS(X)                         \
    X(DIV, b != 0, arith::floor_div(a, b))                    \
    X(MOD, b != 0, arith::floor_mod(a, b))                    \
    X(SHL, b >= 0 && b <= 63, arith::shl(a, b))               \
    X(SHR, b >= 0 && b <= 63, arith::shr(a, b))

// X(NAME, value of a, b and c)
#define RIDA_VM_TERNARY_OPS(X) X(IDXGRID, arith::add(arith::mul(a, c), b))

namespace pure {
#define RIDA_PURE_UNARY(NAME, expr) \
    inline std::int64_t NAME(std::int64_t a) { return expr; }
#define RIDA_PURE_BINARY(NAME, expr) \
    inline std::int64_t NAME(std::int64_t a, std::int64_t b) { return expr; }
#define RIDA_PURE_PARTIAL(NAME, ok, expr)                                   \
    inline bool NAME##_ok(std::int64_t, std::int64_t b) { return ok; }      \
    inline std::int64_t NAME(std::int64_t a, std::int64_t b) { return expr; }
#define RIDA_PURE_TERNARY(NAME, expr) \
    inline std::int64_t NAME(std::int64_t a, std::int64_t b, std::int64_t c) { return expr; }
RIDA_VM_UNARY_OPS(RIDA_PURE_UNARY)
RIDA_VM_BINARY_OPS(RIDA_PURE_BINARY)
RIDA_VM_PARTIAL_BINARY_OPS(RIDA_PURE_PARTIAL)
RIDA_VM_TERNARY_OPS(RIDA_PURE_TERNARY)
#undef RIDA_PURE_UNARY
#undef RIDA_PURE_BINARY
#undef RIDA_PURE_PARTIAL
#undef RIDA_PURE_TERNARY
}  // namespace pure

// Operands a row takes (1 to 3), or 0 for an instruction that is no row above.
inline constexpr std::array<std::uint8_t, kOpcodeCount> kPureArity = [] {
    std::array<std::uint8_t, kOpcodeCount> t{};
#define RIDA_PURE_ARITY1(NAME, ...) t[static_cast<std::size_t>(Opcode::NAME)] = 1;
#define RIDA_PURE_ARITY2(NAME, ...) t[static_cast<std::size_t>(Opcode::NAME)] = 2;
#define RIDA_PURE_ARITY3(NAME, ...) t[static_cast<std::size_t>(Opcode::NAME)] = 3;
    RIDA_VM_UNARY_OPS(RIDA_PURE_ARITY1)
    RIDA_VM_BINARY_OPS(RIDA_PURE_ARITY2)
    RIDA_VM_PARTIAL_BINARY_OPS(RIDA_PURE_ARITY2)
    RIDA_VM_TERNARY_OPS(RIDA_PURE_ARITY3)
#undef RIDA_PURE_ARITY1
#undef RIDA_PURE_ARITY2
#undef RIDA_PURE_ARITY3
    return t;
}();

// Every row keeps the stack effect the instruction table gives it: n operands in, one value out.
inline constexpr bool kPureRowsMatchTheTable = [] {
    for (std::size_t op = 0; op < kOpcodeCount; ++op)
        if (kPureArity[op] != 0 && kOpTable[op].stack_effect != 1 - kPureArity[op]) return false;
    return true;
}();
static_assert(kPureRowsMatchTheTable, "a pure row's operand count disagrees with the instruction table");

}  // namespace rida::vm
