// The strict verifier as it was before it made only the reachable blocks and settled kinds by
// component: one 256-byte state per block of the code and a first-in-first-out iteration,
// slow on some shapes but plain. The tests hold today's verdicts to it on small programs.
#pragma once

#include <array>
#include <deque>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "rida/bytecode/code_step.hpp"
#include "rida/bytecode/stack_needs.hpp"
#include "rida/bytecode/value_kind.hpp"
#include "rida/verifier/read_texts.hpp"
#include "rida/verifier/stack_depths.hpp"
#include "rida/verifier/strict.hpp"
#include "rida/verifier/verifier.hpp"

namespace strict_reference {

using namespace rida;

// One marker for several "none" cases: a block outside any loop, an unused successor slot, a byte
// offset where no block starts, and a program without a crossing jump.
inline constexpr std::uint32_t kNone = 0xFFFFFFFFu;

// Only the depth check looks at the edge type, to choose which error a disagreement becomes; the
// kind check merges states the same way along all edges.
enum class Edge : std::uint8_t { Plain, LoopBack, LoopExit };

// Instructions from start to end run in sequence: control enters at the start and leaves after
// `last`, so one state per entry is enough for both checks.
struct Block {
    std::uint32_t start = 0;
    std::uint32_t end = 0;    // one past the last instruction
    std::uint32_t last = 0;   // the last instruction's pc
    std::uint32_t loop = kNone;  // pc of the innermost RANGE/ITER whose body holds the block
    bool loop_is_range = false;
    std::uint8_t succ_count = 0;
    std::array<std::uint32_t, 2> succ{kNone, kNone};  // block indices
    std::array<Edge, 2> edge{Edge::Plain, Edge::Plain};
    std::uint32_t opener = kNone;  // for LoopBack/LoopExit edges: the loop's RANGE/ITER
};

// Holds blocks for unreachable code too; the checks skip those by never arriving at them. Only the
// first crossing jump by code position is kept.
struct Blocks {
    std::vector<Block> blocks;  // by position; block 0 starts at 0
    // A jump whose target lies in another loop than the jump: its pc and label, or none.
    std::uint32_t crossing_jump = kNone;
    std::uint16_t crossing_label = 0;
};


namespace detail {


inline bool is_jump(Opcode op) {
    return op == Opcode::JUMP1 || op == Opcode::JUMP2 || op == Opcode::JUMPI1 || op == Opcode::JUMPI2;
}
inline bool is_opener(Opcode op) { return op == Opcode::RANGE || op == Opcode::ITER; }
// TARGET is absent because it begins a block instead of ending one.
inline bool ends_block(Opcode op) { return is_jump(op) || is_opener(op) || op == Opcode::NEXT || op == Opcode::HALT; }

// Works in three passes: mark where blocks start and pair each opener with its NEXT, cut the
// blocks, then link them. Linking needs the finished `id` table because jumps and loop exits can
// point forward. Empty code yields no blocks, so callers must not touch block 0 then.
inline Blocks build_blocks(const Program& program) {
    Blocks out;
    const std::span<const std::uint8_t> code(program.code);
    const std::size_t size = code.size();
    if (size == 0) return out;

    // Leaders, and each loop's RANGE/ITER with its NEXT.
    std::vector<std::uint8_t> leader(size + 1, 0);
    leader[0] = 1;
    // A stack of unclosed openers, so a NEXT closes the innermost one. With RANGE at 10, ITER at
    // 20 and NEXTs at 30 and 40, 30 pairs with 20 and 40 with 10.
    std::vector<std::uint32_t> open;
    std::unordered_map<std::uint32_t, std::uint32_t> next_of, opener_of;
    CodeStep in;
    for (std::size_t p = 0; p < size && step_at(code, p, size, in); p += in.length) {
        const Opcode op = in.op();
        if (op == Opcode::TARGET) leader[p] = 1;
        // The last instruction can end exactly at `size`, which is why `leader` has size + 1
        // entries.
        if (ends_block(op)) leader[p + in.length] = 1;
        if (is_opener(op)) open.push_back(static_cast<std::uint32_t>(p));
        if (op == Opcode::NEXT && !open.empty()) {
            next_of[open.back()] = static_cast<std::uint32_t>(p);
            opener_of[static_cast<std::uint32_t>(p)] = open.back();
            open.pop_back();
        }
    }

    // Blocks, with the loop each lies in.
    std::vector<std::uint32_t> id(size, kNone);
    struct Open {
        std::uint32_t pc;
        bool range;
    };
    std::vector<Open> loops;
    for (std::size_t p = 0; p < size && step_at(code, p, size, in); p += in.length) {
        if (leader[p]) {
            id[p] = static_cast<std::uint32_t>(out.blocks.size());
            Block b;
            b.start = static_cast<std::uint32_t>(p);
            // Openers and NEXT both end blocks, so the loop cannot change inside a block. The
            // block ending in RANGE still belongs to the outer loop, the one after it to the new
            // loop, and the block ending in NEXT to the loop being closed.
            if (!loops.empty()) {
                b.loop = loops.back().pc;
                b.loop_is_range = loops.back().range;
            }
            out.blocks.push_back(b);
        }
        // leader[0] is set, so a block exists from the first instruction on. The reference is
        // taken after push_back, which may move the vector.
        Block& b = out.blocks.back();
        b.last = static_cast<std::uint32_t>(p);
        b.end = static_cast<std::uint32_t>(p + in.length);
        const Opcode op = in.op();
        if (is_opener(op)) loops.push_back({static_cast<std::uint32_t>(p), op == Opcode::RANGE});
        if (op == Opcode::NEXT && !loops.empty()) loops.pop_back();
    }

    // Successors, by each block's last instruction.
    for (Block& b : out.blocks) {
        // Drops an edge whose target is past the code or not a block start. No block type adds
        // more than two edges, the capacity of `succ`. One `opener` field suffices because both
        // edges of a NEXT name the same loop.
        const auto add = [&b, &id, size](std::size_t pc, Edge e, std::uint32_t opener = kNone) {
            if (pc >= size || id[pc] == kNone) return;
            b.succ[b.succ_count] = id[pc];
            b.edge[b.succ_count] = e;
            if (e != Edge::Plain) b.opener = opener;
            ++b.succ_count;
        };
        if (!step_at(code, b.last, size, in)) continue;
        const Opcode op = in.op();
        const std::size_t q = b.end;
        if (is_jump(op)) {
            const std::uint16_t label = in.label();
            if (label < program.targets.size()) {
                const std::size_t t = program.targets[label];
                add(t, Edge::Plain);
                // Both directions count, into a loop body and out of one, since only the innermost
                // openers are compared. A jump between blocks of the same body passes.
                if (t < size && id[t] != kNone && out.blocks[id[t]].loop != b.loop && out.crossing_jump == kNone) {
                    out.crossing_jump = b.last;
                    out.crossing_label = label;
                }
            }
            if (op == Opcode::JUMPI1 || op == Opcode::JUMPI2) add(q, Edge::Plain);
        } else if (is_opener(op)) {
            add(q, Edge::Plain);
            // The second edge is the loop that runs zero times: with NEXT at 40 it leads to 41.
            // The + 1 relies on NEXT being one byte long; otherwise no block would start there and
            // `add` would drop the edge.
            if (auto it = next_of.find(b.last); it != next_of.end()) add(it->second + 1, Edge::LoopExit, b.last);
        } else if (op == Opcode::NEXT) {
            if (auto it = opener_of.find(b.last); it != opener_of.end()) {
                CodeStep opener;
                // The back edge goes to the instruction after the opener, not to the opener, so
                // the opener's pops and pushes are not counted again on each round.
                if (step_at(code, it->second, size, opener)) add(it->second + opener.length, Edge::LoopBack, it->second);
                add(q, Edge::LoopExit, it->second);
            }
        } else if (op != Opcode::HALT) {
            // The block was cut only because a TARGET follows, so control falls through. HALT gets
            // no successor.
            add(q, Edge::Plain);
        }
    }
    return out;
}



}  // namespace detail
using detail::build_blocks;

namespace detail {
// The false flag marks a finding of the strict checks; verify_strict sets it to true for errors
// that come from verify().
inline StrictFinding finding(VerifyError e, std::size_t pc, std::size_t depth = 0) {
    return StrictFinding{std::move(e), false, pc, depth};
}

// ---- stack depths ----------------------------------------------------------------------------

// One depth per block entry, set by the first path that arrives; every later path must agree.
inline std::optional<StrictFinding> check_depths(const Program& program, const Blocks& g) {
    const std::span<const std::uint8_t> code(program.code);
    // -1 means not reached yet. A block is queued only when its depth changes from -1, so each is
    // walked at most once and the loop ends.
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
            // With a depth of 1, an instruction that pops 2 stops here, and the finding carries
            // the depth 1 found before it.
            if (d < need.pops) return finding(VerifyError::stack_underflow(p), p, static_cast<std::size_t>(d));
            const std::int64_t before = d;
            d = d - need.pops + need.pushes;
            // The limit applies to the depth after the instruction, while the finding's own depth
            // is the one before it.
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
            // A LoopExit edge comes either from NEXT or from the opener; block.last tells them
            // apart. This case takes the NEXT side, where `a` is the depth recorded earlier and
            // `z` the one NEXT brings.
            if (block.edge[k] == Edge::LoopBack || (block.edge[k] == Edge::LoopExit && block.last != block.opener))
                return finding(VerifyError::loop_stack_imbalance(block.opener, a, z), block.last, z);
            // Here the opener is the later arrival, so the arguments swap to put its depth first:
            // a recorded 3 met by the opener's 2 is reported as 2, 3.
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
constexpr std::uint8_t kUnknown = 1u << 6;
// 64 - 1 = 63, a mask of bits 0 to 5. Every ValueKind must therefore stay below 6, or its bit
// would collide with kUnknown or fall outside the mask.
constexpr std::uint8_t kKnownBits = kUnknown - 1;
using State = std::array<std::uint8_t, 256>;

// Returns 0 when the instruction writes no register, which apply_write takes as "leave the state
// alone".
inline std::uint8_t written(RegWrite w, Opcode op, const Block& block) {
    switch (w) {
        case RegWrite::Unset: return bit(ValueKind::Unset);
        case RegWrite::Int: return bit(ValueKind::Int);
        case RegWrite::VecInt: return bit(ValueKind::VecInt);
        case RegWrite::VecKrmx: return bit(ValueKind::VecKrmx);
        case RegWrite::Model: return bit(ValueKind::Model);
        case RegWrite::Sample: return bit(ValueKind::Sample);
        // LVAL in a RANGE body gives an integer. The answer depends on the innermost loop, hence
        // the block parameter.
        case RegWrite::Untyped: return op == Opcode::LVAL && block.loop_is_range ? bit(ValueKind::Int) : kUnknown;
        case RegWrite::None: break;
    }
    return 0;
}

inline std::uint8_t accepted(RegRead r) {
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

// Replaces the set instead of adding to it: after the write, the register's earlier kinds no
// longer matter. The destination is register operand 0.
inline void apply_write(State& s, const CodeStep& step, const Block& block) {
    if (const std::uint8_t w = written(step.info->write, step.op(), block)) s[step.reg(0)] = w;
}

// Fails if any path can bring a wrong kind. The unknown bit is masked off, so a purely unknown
// register passes, but one that is unknown or Int still fails a Model read because of the Int.
// Unset is tested first and gets its own error.
inline std::optional<StrictFinding> check_reads(State& s, const CodeStep& step, std::size_t p) {
    const OpInfo& info = *step.info;
    for (std::size_t i = 0; i < 3; ++i) {
        const RegRead want = info.reads[i];
        if (want == RegRead::None) continue;
        const std::uint8_t r = step.reg(i);
        const std::uint8_t known = s[r] & kKnownBits;
        if (known & bit(ValueKind::Unset)) return finding(VerifyError::read_unset_register(r, p), p);
        const std::uint8_t bad = known & static_cast<std::uint8_t>(~accepted(want));
        if (bad != 0) {
            // Names the lowest-numbered offending kind; `bad` is not zero, so the search ends.
            std::size_t k = 0;
            while (!(bad & (1u << k))) ++k;
            return finding(VerifyError::register_type_mismatch(r, p, expected_text(want), kValueKindNames[k]), p);
        }
    }
    return std::nullopt;
}

// First spreads kinds until nothing changes, then checks reads in a separate pass. Checking only
// at the end makes the reported finding the first by code position among reached blocks, whatever
// order the queue took.
inline std::optional<StrictFinding> check_kinds(const Program& program, const Blocks& g) {
    const std::span<const std::uint8_t> code(program.code);
    const std::size_t n = g.blocks.size();
    std::vector<State> entry(n);
    std::vector<std::uint8_t> reached(n, 0), queued(n, 0);
    // No register is written at the start. This needs at least one block, which verify_strict
    // ensures by returning early on empty code.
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
        State s = entry[b];
        for (std::size_t p = block.start; p < block.end && step_at(code, p, code.size(), step); p += step.length) {
            apply_write(s, step, block);
            if (step.op() == Opcode::HALT) break;
        }
        for (std::uint8_t k = 0; k < block.succ_count; ++k) {
            const std::uint32_t t = block.succ[k];
            bool changed = !reached[t];
            if (changed) {
                entry[t] = s;
            } else {
                for (std::size_t r = 0; r < 256; ++r) {
                    // Merging is a union: Int on one path and Unset on another leaves both bits,
                    // and a later read fails as unset. Bits are never cleared, so an entry can
                    // grow at most 7 x 256 = 1792 times.
                    const std::uint8_t merged = entry[t][r] | s[r];
                    changed |= merged != entry[t][r];
                    entry[t][r] = merged;
                }
            }
            reached[t] = 1;
            // A block already waiting is not queued twice; it will read the merged entry when its
            // turn comes.
            if (changed && !queued[t]) {
                queued[t] = 1;
                work.push_back(t);
            }
        }
    }
    for (std::size_t b = 0; b < n; ++b) {
        if (!reached[b]) continue;
        const Block& block = g.blocks[b];
        State s = entry[b];
        for (std::size_t p = block.start; p < block.end && step_at(code, p, code.size(), step); p += step.length) {
            // Reads are checked before the write is applied, so an instruction that reads and
            // overwrites the same register is judged on the old kind.
            if (auto f = check_reads(s, step, p)) return f;
            apply_write(s, step, block);
            if (step.op() == Opcode::HALT) break;
        }
    }
    return std::nullopt;
}

}  // namespace detail

// The order decides which error is reported: verify() first, then jumps across loops, kinds, and
// depths last. A program with both a kind error and a depth error reports the kind error.
inline StrictResult verify_strict(const Program& program) {
    if (VerifyResult r = verify(program); !r) return unexpected(StrictFinding{std::move(r.error()), true, 0, 0});
    if (program.code.empty()) return {};
    const Blocks g = build_blocks(program);
    if (g.crossing_jump != kNone)
        return unexpected(detail::finding(VerifyError::jump_across_loop(g.crossing_jump, g.crossing_label), g.crossing_jump));
    if (auto f = detail::check_kinds(program, g)) return unexpected(std::move(*f));
    if (auto f = detail::check_depths(program, g)) return unexpected(std::move(*f));
    return {};
}

}  // namespace strict_reference
