// The machine's errors. Each variant's debug form ("StackUnderflow { pos: 4 }") is the message
// Python users see, so the field names and their order are fixed per variant.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace rida::vm {

struct VmError {
    enum class Kind : std::uint8_t {
        StackUnderflow,         // pos
        StackOverflow,          // pos
        RegisterType,           // reg, expected, got
        UnsetRegister,          // pos, reg
        DivisionByZero,         // pos
        IndexOutOfBounds,       // pos, index, len
        NoActiveLoop,           // pos
        BadJumpTarget,          // pos (always 0), target
        InvalidLabel,           // pos, label
        BadOpcode,              // pos, byte
        TruncatedInstruction,   // pos
        CallDataIndex,          // index, len
        OutputIndex,            // index, len
        SizeMismatch,           // model_size, sample_len
        VecLengthMismatch,      // what, a, other, b
        StepLimitExceeded,      // limit
        InvalidShift,           // pos, amount
        InvalidGridDimensions,  // pos, rows, cols
        InvalidDiscreteK,       // pos, k
        UnmatchedLoop,          // pos
        // Resource bounds of one machine (not tied to one instruction family).
        WorkLimitExceeded,      // pos, work, limit: one run's budget of term updates
        MemoryLimitExceeded,    // pos, bytes, limit: the machine's budget of held memory
        OutOfMemory,            // pos: the allocator refused during a run
        Interrupted,            // pos: stopped on request before the instruction at pos
    };

    Kind kind = Kind::StackUnderflow;
    std::uint64_t pos = 0;
    std::int64_t s1 = 0;   // index, amount, rows, k
    std::int64_t s2 = 0;   // cols
    std::uint64_t u1 = 0;  // reg, label, byte, target, len, model_size, a, limit, work, bytes
    std::uint64_t u2 = 0;  // sample_len, b, limit (work/memory)
    std::string_view t1;   // expected, what (static texts only)
    std::string_view t2;   // got, other

    std::string debug() const;
    std::string_view name() const;
    friend bool operator==(const VmError&, const VmError&) = default;

    static VmError stack_underflow(std::uint64_t pos) { return {Kind::StackUnderflow, pos}; }
    static VmError stack_overflow(std::uint64_t pos) { return {Kind::StackOverflow, pos}; }
    static VmError register_type(std::uint8_t reg, std::string_view expected, std::string_view got) {
        return {Kind::RegisterType, 0, 0, 0, reg, 0, expected, got};
    }
    static VmError unset_register(std::uint64_t pos, std::uint8_t reg) { return {Kind::UnsetRegister, pos, 0, 0, reg}; }
    static VmError division_by_zero(std::uint64_t pos) { return {Kind::DivisionByZero, pos}; }
    static VmError index_out_of_bounds(std::uint64_t pos, std::int64_t index, std::uint64_t len) {
        return {Kind::IndexOutOfBounds, pos, index, 0, len};
    }
    static VmError no_active_loop(std::uint64_t pos) { return {Kind::NoActiveLoop, pos}; }
    static VmError bad_jump_target(std::uint64_t target) { return {Kind::BadJumpTarget, 0, 0, 0, target}; }
    static VmError invalid_label(std::uint64_t pos, std::uint16_t label) { return {Kind::InvalidLabel, pos, 0, 0, label}; }
    static VmError bad_opcode(std::uint64_t pos, std::uint8_t byte) { return {Kind::BadOpcode, pos, 0, 0, byte}; }
    static VmError truncated_instruction(std::uint64_t pos) { return {Kind::TruncatedInstruction, pos}; }
    static VmError call_data_index(std::int64_t index, std::uint64_t len) { return {Kind::CallDataIndex, 0, index, 0, len}; }
    static VmError output_index(std::int64_t index, std::uint64_t len) { return {Kind::OutputIndex, 0, index, 0, len}; }
    static VmError size_mismatch(std::uint64_t model_size, std::uint64_t sample_len) {
        return {Kind::SizeMismatch, 0, 0, 0, model_size, sample_len};
    }
    static VmError vec_length_mismatch(std::string_view what, std::uint64_t a, std::string_view other, std::uint64_t b) {
        return {Kind::VecLengthMismatch, 0, 0, 0, a, b, what, other};
    }
    static VmError step_limit_exceeded(std::uint64_t limit) { return {Kind::StepLimitExceeded, 0, 0, 0, limit}; }
    static VmError invalid_shift(std::uint64_t pos, std::int64_t amount) { return {Kind::InvalidShift, pos, amount}; }
    static VmError invalid_grid_dimensions(std::uint64_t pos, std::int64_t rows, std::int64_t cols) {
        return {Kind::InvalidGridDimensions, pos, rows, cols};
    }
    static VmError invalid_discrete_k(std::uint64_t pos, std::int64_t k) { return {Kind::InvalidDiscreteK, pos, k}; }
    static VmError unmatched_loop(std::uint64_t pos) { return {Kind::UnmatchedLoop, pos}; }
    static VmError work_limit_exceeded(std::uint64_t pos, std::uint64_t work, std::uint64_t limit) {
        return {Kind::WorkLimitExceeded, pos, 0, 0, work, limit};
    }
    static VmError memory_limit_exceeded(std::uint64_t pos, std::uint64_t bytes, std::uint64_t limit) {
        return {Kind::MemoryLimitExceeded, pos, 0, 0, bytes, limit};
    }
    static VmError out_of_memory(std::uint64_t pos) { return {Kind::OutOfMemory, pos}; }
    static VmError interrupted(std::uint64_t pos) { return {Kind::Interrupted, pos}; }
};

}  // namespace rida::vm
