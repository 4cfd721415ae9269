/*
 * Words the strict verifier's findings as advice, using what was worked out about the program
 * before any run: stack depths and register kinds along its paths, not live values. strict_note
 * takes the position from the finding and the figures partly from the finding and partly from the
 * error inside it, while the local helper gives positions one common form.
 */
#include "rida/report/strict_notes.hpp"

#include <cstdio>

#include "rida/bytecode/code_step.hpp"
#include "rida/bytecode/opdocs.hpp"
#include "rida/bytecode/stack_needs.hpp"
#include "rida/report/hints.hpp"
#include "rida/support/quoted.hpp"

namespace rida::hints {
namespace {

std::string at(const Program& program, std::size_t pc) {
    char buf[32];
    // Pads to at least four hex digits, so 18 becomes "0x0012"; larger positions grow longer and
    // still fit the buffer. If nothing decodes there, only the byte is named.
    std::snprintf(buf, sizeof buf, "0x%04zx", pc);
    const std::string text = instruction_text(program, pc);
    return (text.empty() ? std::string() : backticked(text) + " at ") + "byte " + buf;
}

}  // namespace

std::optional<std::string> strict_note(const Program& program, const StrictFinding& f) {
    // These findings already have a note from elsewhere, and a second one would repeat it.
    if (f.from_default) return std::nullopt;
    const VerifyError& e = f.error;
    const std::string where = at(program, f.instruction_pc);
    switch (e.kind) {
        case VerifyError::Kind::StackUnderflow: {
            CodeStep step;
            std::string takes = "values";
            // The bound is tested first so that step_at is not asked about a position past the
            // code. If no step is found, the sentence keeps the general word "values".
            if (f.instruction_pc < program.code.size() && step_at(program.code, f.instruction_pc, program.code.size(), step))
                takes = std::to_string(stack_need(step.op()).pops) + " value(s) (" + std::string(doc(step.op()).stack) + ")";
            return where + " takes " + takes + ", and the stack holds " + std::to_string(f.depth_before) +
                   " there on the paths that reach it: push or keep the values it needs before it";
        }
        case VerifyError::Kind::StackOverflowRisk:
            // The depth before comes from the finding and the depth after from the error, so the
            // text can read "from 8190 to 8193".
            return where + " raises the depth from " + std::to_string(f.depth_before) + " to " + std::to_string(e.depth) +
                   ", past the stack's 8192: pop what is no longer needed";
        case VerifyError::Kind::LoopStackImbalance:
            return "the loop's " + at(program, f.instruction_pc) + " is reached with depth " + std::to_string(e.exit_depth) +
                   " where the loop began with " + std::to_string(e.entry_depth) +
                   ": each pass must leave the stack as deep as it found it (POP or STOW what the body pushes)";
        case VerifyError::Kind::StackDepthMismatch:
            // other_depth belongs to the path named in this sentence and depth to the one that
            // arrived earlier; swapping them would blame the wrong path.
            return "the path through " + where + " arrives with depth " + std::to_string(e.other_depth) +
                   ", an earlier one with " + std::to_string(e.depth) +
                   ": every path into a join must leave the stack equally deep";
        case VerifyError::Kind::ReadUnsetRegister:
            // The text says "here" and names no instruction, so it makes sense only when shown
            // beside the finding's position. The next case is worded the same way.
            return "on some path from the start, r" + std::to_string(e.reg) +
                   " is unset when it is read here: write it on every path before the read";
        case VerifyError::Kind::RegisterTypeMismatch:
            return "on some path from the start, r" + std::to_string(e.reg) + " holds a value of kind " + std::string(e.got) +
                   " when it is read here: give it a value of kind " + std::string(e.expected) + " on every path before the read";
        case VerifyError::Kind::JumpAcrossLoop:
            return "the jump and its target lie in different loop bodies, so NEXT, LIDX and LVAL after it would work on "
                   "another loop than the code around them: leave a loop through its NEXT (jump to a TARGET just "
                   "before it) and enter one through its RANGE or ITER";
        case VerifyError::Kind::KindsUnsettled:
            // This reports that the analysis gave up, not that a wrong kind was found, so the
            // position is where it stopped and not necessarily the cause.
            return "the kinds the registers may hold kept changing around the program's jumps back for more rounds "
                   "than the strict verifier takes (it gave up at the block at " + where +
                   "), so it cannot promise them: give each register one kind where its paths meet, or use fewer "
                   "jumps back that each carry a register's new kind to the next";
        default: return std::nullopt;
    }
}

}  // namespace rida::hints
