// The verifier's findings: one value per violation, with the texts users see.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "rida/support/catalogue.hpp"
#include "rida/support/expected.hpp"

namespace rida {

// Every field a variant may carry; `pc` is the byte offset the finding is about.
#define RIDA_VERIFY_ERROR_FIELDS(F)      \
    F(pc, std::size_t)                   \
    F(opcode, std::uint8_t)              \
    F(reg, std::uint8_t)                 \
    F(target, std::uint16_t)             \
    F(targets, std::size_t)              \
    F(open_loops, std::size_t)           \
    F(depth, std::size_t)                \
    F(other_depth, std::size_t)          \
    F(entry_depth, std::size_t)          \
    F(exit_depth, std::size_t)           \
    F(expected, std::string_view)        \
    F(got, std::string_view)

// The variants: name, factory, and the factory's parameters.
#define RIDA_VERIFY_ERRORS(X)                                                          \
    X(UndefinedJumpTarget, undefined_jump_target, pc, target, targets)                 \
    X(NoActiveLoop, no_active_loop, pc)                                                \
    X(UnmatchedLoop, unmatched_loop, pc, open_loops)                                   \
    X(TruncatedInstruction, truncated_instruction, pc)                                 \
    X(BadOpcode, bad_opcode, opcode, pc)                                               \
    X(ReadUnsetRegister, read_unset_register, reg, pc)                                 \
    X(RegisterTypeMismatch, register_type_mismatch, reg, pc, expected, got)            \
    X(StackUnderflow, stack_underflow, pc)                                             \
    X(StackOverflowRisk, stack_overflow_risk, pc, depth)                               \
    X(LoopStackImbalance, loop_stack_imbalance, pc, entry_depth, exit_depth)           \
    X(StackDepthMismatch, stack_depth_mismatch, pc, depth, other_depth)                \
    /* The strict verifier only: a jump into or out of a loop body. */               \
    X(JumpAcrossLoop, jump_across_loop, pc, target)                                  \
    /* The strict verifier only: the register kinds did not settle within its bound. */ \
    X(KindsUnsettled, kinds_unsettled, pc)

struct VerifyError {
    // name(): "UndefinedJumpTarget", ...: the prefix of the Python message.
    RIDA_CATALOGUE(VerifyError, RIDA_VERIFY_ERRORS, RIDA_VERIFY_ERROR_FIELDS)

    // The sentence, e.g. "stack underflow at byte 0x0004".
    std::string display() const;

    friend bool operator==(const VerifyError&, const VerifyError&) = default;
};

// What a pass or an analysis of the verifier answers: nothing, or its first finding.
using VerifyResult = Expected<void, VerifyError>;

}  // namespace rida
