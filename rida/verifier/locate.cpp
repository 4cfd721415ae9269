/*
 * Turns a verifier error into the single instruction to show for it. The control-flow graph is
 * rebuilt from the program, and a loop imbalance is answered from its loop records alone. The
 * other stack-depth kinds also recompute the block depths, pick a block and step through its
 * instructions, counting depth where the kind calls for it. When that finds nothing, or the error
 * is of another kind, the error's own pc is used, so there is a spot to return in either case.
 */
#include "rida/verifier/locate.hpp"

#include <algorithm>
#include <cstdint>

#include "rida/bytecode/code_step.hpp"
#include "rida/verifier/cfg.hpp"
#include "rida/verifier/stack_depths.hpp"

namespace rida {
namespace {

std::optional<Opcode> opcode_at(const Program& program, std::size_t pc) {
    if (pc >= program.code.size()) return std::nullopt;
    return opcode_from_byte(program.code[pc]);
}

// The first leader above `start` ends the block, and the last block runs to the end of the code.
// With leaders 0, 4 and 9 in 12 bytes, start 4 gives 9 and start 9 gives 12.
std::size_t block_end(const Cfg& g, std::size_t start, std::size_t code_size) {
    auto it = std::upper_bound(g.leaders.begin(), g.leaders.end(), start);
    return it == g.leaders.end() ? code_size : *it;
}

// Walks the block [u, t) from `depth` by net effects, as the analysis counts; the first
// instruction after which `bad` holds for the depth (signed), if any.
template <class Bad>
std::optional<FindingSpot> walk(const Program& program, std::size_t u, std::size_t t, std::size_t depth,
                                FindingSpot::Why why, Bad bad) {
    const std::span<const std::uint8_t> code(program.code);
    auto d = static_cast<std::int64_t>(depth);
    for (std::size_t p = u; p < t;) {
        CodeStep in;
        if (!step_at(code, p, t, in)) break;
        const std::int64_t before = d;
        const std::int8_t effect = in.info->stack_effect;
        // A reset drops the count to 0 whatever came before. From depth 1, two instructions of
        // effect -1 give 0 and then -1, so `runs_out` stops at the second one with `before` at 0.
        d = effect == kResetsStack ? 0 : d + effect;
        if (bad(d)) return FindingSpot{why, p, in.op(), static_cast<std::size_t>(std::max<std::int64_t>(before, 0)), u};
        p += in.length;
    }
    return std::nullopt;
}

// The last instruction of the block [u, t).
std::optional<FindingSpot> last_of(const Program& program, std::size_t u, std::size_t t) {
    const std::span<const std::uint8_t> code(program.code);
    std::optional<FindingSpot> last;
    for (std::size_t p = u; p < t;) {
        CodeStep in;
        if (!step_at(code, p, t, in)) break;
        last = FindingSpot{FindingSpot::Why::JoinArrival, p, in.op(), 0, u};
        p += in.length;
    }
    return last;
}

std::optional<FindingSpot> locate_depth(const Program& program, const VerifyError& e) {
    if (program.code.empty()) return std::nullopt;
    const Cfg g = build_cfg(program.code, program.targets);
    const std::size_t size = program.code.size();
    const auto runs_out = [](std::int64_t d) { return d < 0; };
    const auto too_deep = [](std::int64_t d) { return d > static_cast<std::int64_t>(kVerifierStackLimit); };

    if (e.kind == VerifyError::Kind::LoopStackImbalance) {
        for (const LoopRecord& loop : g.loops) {
            // A zero `after` is skipped because subtracting 1 from it would wrap around to a huge
            // offset.
            if (loop.opener != e.pc || loop.after == 0) continue;
            const std::size_t next = loop.after - 1;  // NEXT has no operands
            // The block is the greatest leader not above `next`: with leaders 0, 4 and 9, a NEXT
            // at 7 belongs to block 4.
            return FindingSpot{FindingSpot::Why::LoopEnd, next, opcode_at(program, next), e.exit_depth,
                               *std::prev(std::upper_bound(g.leaders.begin(), g.leaders.end(), next))};
        }
        return std::nullopt;
    }

    const BlockDepths depths = block_depths(g);
    const auto node = g.id(e.pc);
    // Depths are indexed by node id, so a pc that starts no node has none to look up.
    if (!node) return std::nullopt;
    const BoundaryDepth in = depths.entry[*node];
    const std::size_t end = block_end(g, e.pc, size);

    switch (e.kind) {
        case VerifyError::Kind::StackUnderflow: {
            if (in.kind == BoundaryDepth::Known) return walk(program, e.pc, end, in.depth, FindingSpot::Why::RunsOut, runs_out);
            // The block's entry was given up as invalid: a path through it (a loop) lowers the
            // depth each round. Walk it from the shallowest depth a predecessor brings.
            std::optional<std::size_t> shallowest;
            for (Cfg::NodeId p : g.pred(*node))
                if (depths.exit[p].kind == BoundaryDepth::Known)
                    shallowest = std::min(shallowest.value_or(depths.exit[p].depth), depths.exit[p].depth);
            if (shallowest) {
                if (auto spot = walk(program, e.pc, end, *shallowest, FindingSpot::Why::RunsOut, runs_out)) return spot;
            }
            // Entered with the stack already run out: find where, on some path into this block.
            for (Cfg::NodeId v : g.by_position) {
                // A Known entry with an Invalid exit marks a block where the count itself goes
                // wrong, not one that inherited a bad depth. Scanning by position makes the choice
                // repeatable.
                if (depths.entry[v].kind != BoundaryDepth::Known || depths.exit[v].kind != BoundaryDepth::Invalid) continue;
                const std::size_t u = g.nodes[v];
                if (auto spot = walk(program, u, block_end(g, u, size), depths.entry[v].depth,
                                     FindingSpot::Why::RunsOutEarlier, runs_out))
                    return spot;
            }
            return std::nullopt;
        }
        // The entry depth is tested before walking because `walk` judges only after an
        // instruction, so a pop at the start could hide an entry one above the limit. A depth
        // equal to the limit is accepted.
        case VerifyError::Kind::StackOverflowRisk:
            if (in.kind == BoundaryDepth::Known && in.depth > kVerifierStackLimit)
                return FindingSpot{FindingSpot::Why::EnteredTooDeep, e.pc, opcode_at(program, e.pc), in.depth, e.pc};
            if (in.kind == BoundaryDepth::Known) return walk(program, e.pc, end, in.depth, FindingSpot::Why::TooDeep, too_deep);
            return std::nullopt;
        case VerifyError::Kind::StackDepthMismatch: {
            // The first predecessor with a Known exit serves as the reference and is passed over.
            // With exits 2, 2 and 5 and `other_depth` 5, the third is reported.
            bool first = true;
            for (Cfg::NodeId p : g.pred(*node)) {
                const BoundaryDepth out = depths.exit[p];
                if (out.kind != BoundaryDepth::Known) continue;
                if (first) {
                    first = false;
                    continue;
                }
                if (out.depth != e.other_depth) continue;
                const std::size_t u = g.nodes[p];
                auto spot = last_of(program, u, block_end(g, u, size));
                // `last_of` counts no depth and leaves 0 here, so the block's exit depth is filled
                // in, which is the depth after that instruction.
                if (spot) spot->depth_before = out.depth;
                return spot;
            }
            return std::nullopt;
        }
        default: return std::nullopt;
    }
}

}  // namespace

FindingSpot locate_finding(const Program& program, const VerifyError& e) {
    if (auto spot = locate_depth(program, e)) return *spot;
    return FindingSpot{FindingSpot::Why::AtPc, e.pc, opcode_at(program, e.pc), 0, e.pc};
}

}  // namespace rida
