/*
 * Runs the default verifier, then an exact analysis that walks single instructions, and returns
 * the first finding. verify_strict builds the block graph once, and check_kinds and check_depths
 * each run their own worklist over it from block 0. check_kinds gathers the set of kinds a
 * register may hold and judges reads only once the sets have settled. check_depths keeps a single
 * number per block and fails as soon as two paths disagree.
 */
#include "rida/verifier/strict.hpp"

#include <deque>

#include "rida/bytecode/code_step.hpp"
#include "rida/bytecode/stack_needs.hpp"
#include "rida/bytecode/value_kind.hpp"
#include "rida/verifier/read_texts.hpp"
#include "rida/verifier/stack_depths.hpp"
#include "rida/verifier/strict_blocks.hpp"
#include "rida/verifier/verifier.hpp"

namespace rida {
namespace {

using strict::Block;
using strict::Blocks;
using strict::Edge;
using strict::kNone;

StrictFinding finding(VerifyError e, std::size_t pc, std::size_t depth = 0) {
    return StrictFinding{std::move(e), false, pc, depth};
}

// ---- stack depths ----------------------------------------------------------------------------

// One depth per block entry, set by the first path that arrives; every later path must agree.
std::optional<StrictFinding> check_depths(const Program& program, const Blocks& g) {
    const std::span<const std::uint8_t> code(program.code);
    // -1 marks a block not reached yet, since 0 is a real depth; hence the signed type. A block is
    // queued only when it leaves -1, so it is walked once.
    std::vector<std::int64_t> in(g.blocks.size(), -1);
    std::deque<std::uint32_t> work;
    in[0] = 0;
    work.push_back(0);
    CodeStep step;
    while (!work.empty()) {
        const std::uint32_t b = work.front();
        work.pop_front();
        const Block& block = g.blocks[b];
        std::int64_t d = in[b];
        for (std::size_t p = block.start; p < block.end && step_at(code, p, code.size(), step); p += step.length) {
            const StackNeed& need = stack_need(step.op());
            if (need.resets) {
                d = 0;
                continue;
            }
            // Tested before the subtraction, so the finding carries the depth the instruction met:
            // with one value on the stack and pops 2, that is 1.
            if (d < need.pops) return finding(VerifyError::stack_underflow(p), p, static_cast<std::size_t>(d));
            const std::int64_t before = d;
            d = d - need.pops + need.pushes;
            // Judged on the depth after the pushes: at 8192, pops 0 and pushes 1 give 8193,
            // reported with 8192 as the depth before.
            if (d > static_cast<std::int64_t>(kVerifierStackLimit))
                return finding(VerifyError::stack_overflow_risk(p, static_cast<std::size_t>(d)), p,
                               static_cast<std::size_t>(before));
            if (step.op() == Opcode::HALT) break;
        }
        for (std::uint8_t k = 0; k < block.succ_count; ++k) {
            const std::uint32_t s = block.succ[k];
            if (in[s] < 0) {
                in[s] = d;
                work.push_back(s);
                continue;
            }
            if (in[s] == d) continue;
            const auto a = static_cast<std::size_t>(in[s]), z = static_cast<std::size_t>(d);
            // loop_stack_imbalance takes the depth on entering the loop first, then the one at its
            // end. If the body starts at 2 and NEXT is left at 3, the back edge finds a = 2 and z
            // = 3. When the opener's own skip edge arrives second, the stored depth is the one
            // from NEXT, so the two swap places below.
            if (block.edge[k] == Edge::LoopBack || (block.edge[k] == Edge::LoopExit && block.last != block.opener))
                return finding(VerifyError::loop_stack_imbalance(block.opener, a, z), block.last, z);
            if (block.edge[k] == Edge::LoopExit)  // the skip of an empty loop, after its NEXT's exit
                return finding(VerifyError::loop_stack_imbalance(block.opener, z, a), block.last, z);
            return finding(VerifyError::stack_depth_mismatch(g.blocks[s].start, a, z), block.last, z);
        }
    }
    return std::nullopt;
}

// ---- register kinds --------------------------------------------------------------------------

// Per register, the set of kinds it may hold: one bit per value kind, and kUnknown for a value
// the program does not decide (calldata, the element of an ITER loop).
constexpr std::uint8_t bit(ValueKind k) { return static_cast<std::uint8_t>(1u << static_cast<unsigned>(k)); }
// Must lie above every ValueKind bit: a kind numbered 6 would collide with it and drop out of
// kKnownBits.
constexpr std::uint8_t kUnknown = 1u << 6;
constexpr std::uint8_t kKnownBits = kUnknown - 1;
using State = std::array<std::uint8_t, 256>;

// Gives the set of kinds an instruction leaves in its target register; 0 means it writes none,
// which apply_write relies on.
std::uint8_t written(RegWrite w, Opcode op, const Block& block) {
    switch (w) {
        case RegWrite::Unset: return bit(ValueKind::Unset);
        case RegWrite::Int: return bit(ValueKind::Int);
        case RegWrite::VecInt: return bit(ValueKind::VecInt);
        case RegWrite::VecKrmx: return bit(ValueKind::VecKrmx);
        case RegWrite::Model: return bit(ValueKind::Model);
        case RegWrite::Sample: return bit(ValueKind::Sample);
        // Inside a RANGE loop LVAL yields an Int. This trusts the block's static innermost loop,
        // which holds only because verify_strict rejects jumps across loops first.
        case RegWrite::Untyped: return op == Opcode::LVAL && block.loop_is_range ? bit(ValueKind::Int) : kUnknown;
        case RegWrite::None: break;
    }
    return 0;
}

// The result is a mask to be complemented: a read wanting Int from a register that may hold Int or
// VecInt leaves VecInt as the bad kind.
std::uint8_t accepted(RegRead r) {
    switch (r) {
        case RegRead::Vec: return bit(ValueKind::VecInt) | bit(ValueKind::VecKrmx);
        case RegRead::Int: return bit(ValueKind::Int);
        case RegRead::VecInt: return bit(ValueKind::VecInt);
        case RegRead::Model: return bit(ValueKind::Model);
        case RegRead::ModelOrSample: return bit(ValueKind::Model) | bit(ValueKind::Sample);
        case RegRead::Sample: return bit(ValueKind::Sample);
        case RegRead::Written: return kKnownBits & static_cast<std::uint8_t>(~bit(ValueKind::Unset));
        case RegRead::None: break;
    }
    return kKnownBits;
}

void apply_write(State& s, const CodeStep& step, const Block& block) {
    // Replaces the old set instead of adding to it, because after the write no earlier kind can
    // remain in the register.
    if (const std::uint8_t w = written(step.info->write, step.op(), block)) s[step.reg(0)] = w;
}

// Judges the reads against the state before the instruction. kUnknown is masked off, so a value
// the program does not decide raises no finding by itself. Unset is tested first: a register
// written on only one of two joining branches holds Unset beside its new kind and counts as unset.
std::optional<StrictFinding> check_reads(State& s, const CodeStep& step, std::size_t p) {
    const OpInfo& info = *step.info;
    for (std::size_t i = 0; i < 3; ++i) {
        const RegRead want = info.reads[i];
        if (want == RegRead::None) continue;
        const std::uint8_t r = step.reg(i);
        const std::uint8_t known = s[r] & kKnownBits;
        if (known & bit(ValueKind::Unset)) return finding(VerifyError::read_unset_register(r, p), p);
        const std::uint8_t bad = known & static_cast<std::uint8_t>(~accepted(want));
        if (bad != 0) {
            // Picks the lowest bad kind for the message; the loop ends because bad is nonzero.
            std::size_t k = 0;
            while (!(bad & (1u << k))) ++k;
            return finding(VerifyError::register_type_mismatch(r, p, expected_text(want), kValueKindNames[k]), p);
        }
    }
    return std::nullopt;
}

std::optional<StrictFinding> check_kinds(const Program& program, const Blocks& g) {
    const std::span<const std::uint8_t> code(program.code);
    const std::size_t n = g.blocks.size();
    std::vector<State> entry(n);
    std::vector<std::uint8_t> reached(n, 0), queued(n, 0);
    // A fresh machine has written no register, so at the entry each one holds exactly Unset.
    entry[0].fill(bit(ValueKind::Unset));
    reached[0] = queued[0] = 1;
    std::deque<std::uint32_t> work{0};
    CodeStep step;
    // Kinds only accumulate, so each entry changes a bounded number of times.
    while (!work.empty()) {
        const std::uint32_t b = work.front();
        work.pop_front();
        queued[b] = 0;
        const Block& block = g.blocks[b];
        // Works on a copy, since a block can be its own successor and its entry must change only
        // through the merge below.
        State s = entry[b];
        for (std::size_t p = block.start; p < block.end && step_at(code, p, code.size(), step); p += step.length) {
            apply_write(s, step, block);
            if (step.op() == Opcode::HALT) break;
        }
        for (std::uint8_t k = 0; k < block.succ_count; ++k) {
            const std::uint32_t t = block.succ[k];
            // The first arrival counts as a change whatever it brings, so the target is walked at
            // least once. Later arrivals count only if they add a bit, at most 7 bits in each of
            // 256 registers.
            bool changed = !reached[t];
            if (changed) {
                entry[t] = s;
            } else {
                for (std::size_t r = 0; r < 256; ++r) {
                    const std::uint8_t merged = entry[t][r] | s[r];
                    changed |= merged != entry[t][r];
                    entry[t][r] = merged;
                }
            }
            reached[t] = 1;
            if (changed && !queued[t]) {
                queued[t] = 1;
                work.push_back(t);
            }
        }
    }
    // A read accepted early could turn bad when a later path adds a kind, so judging waits for the
    // final sets. Going by block index also makes the reported finding independent of the worklist
    // order. Blocks no path reaches are skipped.
    for (std::size_t b = 0; b < n; ++b) {
        if (!reached[b]) continue;
        const Block& block = g.blocks[b];
        State s = entry[b];
        for (std::size_t p = block.start; p < block.end && step_at(code, p, code.size(), step); p += step.length) {
            // Reads come before the write, because an instruction may read the register it
            // overwrites.
            if (auto f = check_reads(s, step, p)) return f;
            apply_write(s, step, block);
            if (step.op() == Opcode::HALT) break;
        }
    }
    return std::nullopt;
}

}  // namespace

StrictResult verify_strict(const Program& program) {
    // Comes first because build_blocks expects decodable code with matched loops. The zeros are
    // placeholders: from_default tells the caller that pc and depth are not set.
    if (VerifyResult r = verify(program); !r) return unexpected(StrictFinding{std::move(r.error()), true, 0, 0});
    // Both checks index block 0, which empty code does not have.
    if (program.code.empty()) return {};
    const Blocks g = strict::build_blocks(program);
    // Must precede both checks, which take a block's loop from its position in the code.
    if (g.crossing_jump != kNone)
        return unexpected(finding(VerifyError::jump_across_loop(g.crossing_jump, g.crossing_label), g.crossing_jump));
    if (auto f = check_kinds(program, g)) return unexpected(std::move(*f));
    if (auto f = check_depths(program, g)) return unexpected(std::move(*f));
    return {};
}

}  // namespace rida
