/*
 * Turns a program into either success or one violation. The structural pass walks the bytes once,
 * tracking open loops, jumps and the number of targets; the semantic pass builds a control-flow
 * graph and gives it to the register check, then the stack-depth check. Both stop at their first
 * fault, so the order of passes and checks decides which violation is reported when several exist.
 */
#include "rida/verifier/verifier.hpp"

#include <vector>

#include "rida/bytecode/cursor.hpp"
#include "rida/verifier/cfg.hpp"
#include "rida/verifier/register_states.hpp"
#include "rida/verifier/stack_depths.hpp"

namespace rida {

std::optional<VerifyError> structural_verdict(std::span<const std::uint8_t> code) {
    std::optional<VerifyError> verdict;
    std::vector<std::size_t> open_loops;
    struct Jump {
        std::size_t pos;
        std::uint16_t index;
    };
    std::vector<Jump> jumps;
    std::size_t targets = 0;
    // Later faults never replace an earlier one, so the scan may go on after a verdict.
    auto record = [&](VerifyError e) {
        if (!verdict) verdict = e;
    };

    InstructionCursor cursor(code);
    for (;;) {
        const CursorItem item = cursor.next();
        if (item.kind == CursorItem::Kind::End) break;
        if (item.kind == CursorItem::Kind::Undecodable) {
            record(item.is_opcode ? VerifyError::truncated_instruction(item.pos)
                                  : VerifyError::bad_opcode(item.byte, item.pos));
            break;
        }
        switch (item.instr.op) {
            case Opcode::TARGET: ++targets; break;
            case Opcode::RANGE:
            case Opcode::ITER: open_loops.push_back(item.pos); break;
            case Opcode::NEXT:
                // After a verdict the stack may go stale, since the unmatched-loop check below is
                // skipped too.
                if (!verdict) {
                    if (open_loops.empty())
                        record(VerifyError::no_active_loop(item.pos));
                    else
                        open_loops.pop_back();
                }
                break;
            case Opcode::LIDX:
            case Opcode::LVAL:
                if (open_loops.empty()) record(VerifyError::no_active_loop(item.pos));
                break;
            case Opcode::JUMP1:
            case Opcode::JUMPI1:
            case Opcode::JUMP2:
            case Opcode::JUMPI2: jumps.push_back({item.pos, item.instr.label()}); break;
            default: break;
        }
    }
    // Inner loops close first, so the front is the earliest opener left: RANGE at 0, RANGE at 5
    // and one NEXT report byte 0 with 1 loop open.
    if (!verdict && !open_loops.empty()) record(VerifyError::unmatched_loop(open_loops.front(), open_loops.size()));
    if (!verdict) {
        // Jumps wait until here because a forward jump's target is counted only later. Labels
        // count from 0: with 2 targets, label 2 is undefined.
        for (const Jump& j : jumps) {
            if (j.index >= targets) {
                record(VerifyError::undefined_jump_target(j.pos, j.index, targets));
                break;
            }
        }
    }
    return verdict;
}

VerifyResult check_structure(const Program& program) {
    if (auto verdict = structural_verdict(program.code)) return unexpected(*verdict);
    return {};
}

VerifyResult check_semantics(const Program& program) {
    if (program.code.empty()) return {};
    const Cfg cfg = build_cfg(program.code, program.targets);
    if (VerifyResult r = check_registers(program, cfg); !r) return r;
    return check_stack_depths(cfg);
}

Verifier default_verifier() {
    return Verifier{{{"structural", &check_structure}, {"semantic", &check_semantics}}};
}

VerifyResult run(const Verifier& verifier, const Program& program) {
    for (const VerifierPass& pass : verifier.passes) {
        // A false result carries the violation; an empty pass list accepts any program.
        if (VerifyResult r = pass.check(program); !r) return r;
    }
    return {};
}

VerifyResult verify(const Program& program) { return run(default_verifier(), program); }

}  // namespace rida
