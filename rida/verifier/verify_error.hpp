// The verifier's findings: one value per violation, with the texts users see.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace rida {

struct VerifyError {
    enum class Kind : std::uint8_t {
        UndefinedJumpTarget,
        NoActiveLoop,
        UnmatchedLoop,
        TruncatedInstruction,
        BadOpcode,
        ReadUnsetRegister,
        RegisterTypeMismatch,
        StackUnderflow,
        StackOverflowRisk,
        LoopStackImbalance,
        StackDepthMismatch,
    };
    Kind kind = Kind::BadOpcode;
    std::size_t pc = 0;
    std::uint8_t opcode = 0;    // BadOpcode
    std::uint8_t reg = 0;       // ReadUnsetRegister, RegisterTypeMismatch
    std::uint16_t target = 0;   // UndefinedJumpTarget
    std::size_t count = 0;      // UndefinedJumpTarget: targets; UnmatchedLoop: open loops;
                                // StackOverflowRisk: depth; LoopStackImbalance / StackDepthMismatch: first depth
    std::size_t other = 0;      // LoopStackImbalance: exit depth; StackDepthMismatch: second depth
    std::string_view expected;  // RegisterTypeMismatch
    std::string_view got;

    static VerifyError undefined_jump_target(std::size_t pc, std::uint16_t target, std::size_t count) {
        VerifyError e{Kind::UndefinedJumpTarget, pc};
        e.target = target;
        e.count = count;
        return e;
    }
    static VerifyError no_active_loop(std::size_t pc) { return {Kind::NoActiveLoop, pc}; }
    static VerifyError unmatched_loop(std::size_t pc, std::size_t open) {
        VerifyError e{Kind::UnmatchedLoop, pc};
        e.count = open;
        return e;
    }
    static VerifyError truncated_instruction(std::size_t pc) { return {Kind::TruncatedInstruction, pc}; }
    static VerifyError bad_opcode(std::uint8_t opcode, std::size_t pc) {
        VerifyError e{Kind::BadOpcode, pc};
        e.opcode = opcode;
        return e;
    }
    static VerifyError read_unset_register(std::uint8_t reg, std::size_t pc) {
        VerifyError e{Kind::ReadUnsetRegister, pc};
        e.reg = reg;
        return e;
    }
    static VerifyError register_type_mismatch(std::uint8_t reg, std::size_t pc, std::string_view expected,
                                              std::string_view got) {
        VerifyError e{Kind::RegisterTypeMismatch, pc};
        e.reg = reg;
        e.expected = expected;
        e.got = got;
        return e;
    }
    static VerifyError stack_underflow(std::size_t pc) { return {Kind::StackUnderflow, pc}; }
    static VerifyError stack_overflow_risk(std::size_t pc, std::size_t depth) {
        VerifyError e{Kind::StackOverflowRisk, pc};
        e.count = depth;
        return e;
    }
    static VerifyError loop_stack_imbalance(std::size_t pc, std::size_t entry, std::size_t exit) {
        VerifyError e{Kind::LoopStackImbalance, pc};
        e.count = entry;
        e.other = exit;
        return e;
    }
    static VerifyError stack_depth_mismatch(std::size_t pc, std::size_t a, std::size_t b) {
        VerifyError e{Kind::StackDepthMismatch, pc};
        e.count = a;
        e.other = b;
        return e;
    }

    // "UndefinedJumpTarget", ...: the prefix of the Python message.
    std::string_view name() const;
    // The sentence, e.g. "stack underflow at byte 0x0004".
    std::string display() const;

    friend bool operator==(const VerifyError&, const VerifyError&) = default;
};

}  // namespace rida
