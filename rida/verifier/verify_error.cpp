/*
 * Turns a verifier finding into the sentence a user reads. The finding's kind picks one sentence,
 * and small helpers format byte offsets and opcodes as padded hex and counts, labels and register
 * numbers as decimal.
 */
#include "rida/verifier/verify_error.hpp"

#include <cstdio>

namespace rida {

namespace {
// The width counts the 0x prefix, so width 6 pads to four digits: 4 becomes 0x0004. It is a
// minimum, so 0x12345 prints in full, and even a 64-bit value fits the buffer.
std::string hex(std::size_t v, int width) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%0*zx", width - 2, v);
    return buf;
}
std::string pc_text(std::size_t pc) { return hex(pc, 6); }
// Widening to size_t matters for register numbers: a uint8_t appended directly to a string would
// go in as a character, not as digits.
std::string num(std::size_t v) { return std::to_string(v); }
}  // namespace

// Each case reads only the fields listed for its variant in RIDA_VERIFY_ERRORS, so a sentence that
// needs another value needs that row extended too.
std::string VerifyError::display() const {
    switch (kind) {
        case Kind::UndefinedJumpTarget:
            return "jump at byte " + pc_text(pc) + " references undefined target label " + num(target) +
                   " (program has " + num(targets) + " targets)";
        case Kind::NoActiveLoop:
            return "loop instruction at byte " + pc_text(pc) + " executed outside any active loop";
        case Kind::UnmatchedLoop:
            return "unmatched loop: RANGE/ITER at byte " + pc_text(pc) + " has no corresponding NEXT (" +
                   num(open_loops) + " loop(s) still open at end of program)";
        case Kind::TruncatedInstruction: return "truncated instruction at byte " + pc_text(pc);
        case Kind::BadOpcode: return "unknown opcode " + hex(opcode, 4) + " at byte " + pc_text(pc);
        case Kind::ReadUnsetRegister:
            return "register r" + num(reg) + " read at byte " + pc_text(pc) + " before being written";
        case Kind::RegisterTypeMismatch:
            // The kind names are string_views, which need the explicit copy to join a std::string
            // with +.
            return "register r" + num(reg) + " at byte " + pc_text(pc) + ": expected " + std::string(expected) +
                   ", got " + std::string(got);
        case Kind::StackUnderflow: return "stack underflow at byte " + pc_text(pc);
        case Kind::StackOverflowRisk:
            return "potential stack overflow at byte " + pc_text(pc) + " (depth " + num(depth) + ")";
        case Kind::LoopStackImbalance:
            return "loop starting at byte " + pc_text(pc) + " has non-zero stack effect (entry depth " + num(entry_depth) +
                   ", exit depth " + num(exit_depth) + ")";
        case Kind::StackDepthMismatch:
            return "stack depth mismatch at join point byte " + pc_text(pc) + ": one path has depth " + num(depth) +
                   ", another has depth " + num(other_depth);
        case Kind::JumpAcrossLoop:
            return "jump at byte " + pc_text(pc) + " to target label " + num(target) +
                   " crosses a loop boundary (a strictly verified jump stays inside its loop)";
        case Kind::KindsUnsettled:
            return "register kinds still changing at byte " + pc_text(pc) +
                   " after the strict verifier's bound of rounds over the program (it gives up rather than run long)";
    }
    // Reached only when kind holds no listed value. The switch has no default, so compilers can
    // warn when a new variant lacks a case.
    return {};
}

}  // namespace rida
