// The machine's errors. Each variant's debug form ("StackUnderflow { pos: 4 }") is the message
// Python users see, so the field names and their order are fixed per variant.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "rida/support/catalogue.hpp"

namespace rida::vm {

// Every field a variant may carry. `pos` is the byte offset of the failing instruction; texts
// are static (type names, operand names).
#define RIDA_VM_ERROR_FIELDS(F)        \
    F(pos, std::uint64_t)              \
    F(reg, std::uint64_t)              \
    F(expected, std::string_view)      \
    F(got, std::string_view)           \
    F(index, std::int64_t)             \
    F(len, std::uint64_t)              \
    F(target, std::uint64_t)           \
    F(label, std::uint64_t)            \
    F(byte, std::uint64_t)             \
    F(model_size, std::uint64_t)       \
    F(sample_len, std::uint64_t)       \
    F(what, std::string_view)          \
    F(a, std::uint64_t)                \
    F(other, std::string_view)         \
    F(b, std::uint64_t)                \
    F(limit, std::uint64_t)            \
    F(amount, std::int64_t)            \
    F(rows, std::int64_t)              \
    F(cols, std::int64_t)              \
    F(k, std::int64_t)                 \
    F(work, std::uint64_t)             \
    F(bytes, std::uint64_t)

// The variants: name, factory, and the fields in debug-form order.
#define RIDA_VM_ERRORS(X)                                                \
    X(StackUnderflow, stack_underflow, pos)                              \
    X(StackOverflow, stack_overflow, pos)                                \
    X(RegisterType, register_type, reg, expected, got)                   \
    X(UnsetRegister, unset_register, pos, reg)                           \
    X(DivisionByZero, division_by_zero, pos)                             \
    X(IndexOutOfBounds, index_out_of_bounds, pos, index, len)            \
    X(NoActiveLoop, no_active_loop, pos)                                 \
    X(BadJumpTarget, bad_jump_target, pos, target)                       \
    X(InvalidLabel, invalid_label, pos, label)                           \
    X(BadOpcode, bad_opcode, pos, byte)                                  \
    X(TruncatedInstruction, truncated_instruction, pos)                  \
    X(CallDataIndex, call_data_index, index, len)                        \
    X(OutputIndex, output_index, index, len)                             \
    X(SizeMismatch, size_mismatch, model_size, sample_len)               \
    X(VecLengthMismatch, vec_length_mismatch, what, a, other, b)         \
    X(StepLimitExceeded, step_limit_exceeded, limit)                     \
    X(InvalidShift, invalid_shift, pos, amount)                          \
    X(InvalidGridDimensions, invalid_grid_dimensions, pos, rows, cols)   \
    X(InvalidDiscreteK, invalid_discrete_k, pos, k)                      \
    X(UnmatchedLoop, unmatched_loop, pos)                                \
    /* Resource bounds of one machine (not tied to one instruction family). */ \
    /* One run's budget of term updates. */                             \
    X(WorkLimitExceeded, work_limit_exceeded, pos, work, limit)          \
    /* The machine's budget of held memory. */                           \
    X(MemoryLimitExceeded, memory_limit_exceeded, pos, bytes, limit)     \
    /* The allocator refused during a run. */                            \
    X(OutOfMemory, out_of_memory, pos)                                   \
    /* Stopped on request before the instruction at pos. */              \
    X(Interrupted, interrupted, pos)                                     \
    /* A model of model_size variables cannot take the new ones: the size would pass 2^64 - 1. */ \
    X(SizeOverflow, size_overflow, pos, model_size)

struct VmError {
    RIDA_CATALOGUE(VmError, RIDA_VM_ERRORS, RIDA_VM_ERROR_FIELDS)

    std::string debug() const { return debug_form(*this); }
    friend bool operator==(const VmError&, const VmError&) = default;
};

}  // namespace rida::vm
