/*
 * Cuts the bytecode into basic blocks and links them. build_blocks first marks where blocks start
 * and pairs each loop opener with its NEXT, then creates the blocks with their enclosing loop, and
 * finally derives the successors from each block's last instruction. The last pass needs the
 * finished id table, as jumps and loop exits can point forward.
 */
#include "rida/verifier/strict_blocks.hpp"

#include <unordered_map>

#include "rida/bytecode/code_step.hpp"

namespace rida::strict {
namespace {

bool is_jump(Opcode op) {
    return op == Opcode::JUMP1 || op == Opcode::JUMP2 || op == Opcode::JUMPI1 || op == Opcode::JUMPI2;
}
bool is_opener(Opcode op) { return op == Opcode::RANGE || op == Opcode::ITER; }
bool ends_block(Opcode op) { return is_jump(op) || is_opener(op) || op == Opcode::NEXT || op == Opcode::HALT; }

}  // namespace

Blocks build_blocks(const Program& program) {
    Blocks out;
    const std::span<const std::uint8_t> code(program.code);
    const std::size_t size = code.size();
    if (size == 0) return out;

    // Leaders, and each loop's RANGE/ITER with its NEXT.
    std::vector<std::uint8_t> leader(size + 1, 0);
    // Guarantees that the second pass has a block to extend from its first instruction on. The
    // extra slot in leader takes the mark of a block-ending instruction that finishes the code.
    leader[0] = 1;
    std::vector<std::uint32_t> open;
    std::unordered_map<std::uint32_t, std::uint32_t> next_of, opener_of;
    CodeStep in;
    for (std::size_t p = 0; p < size && step_at(code, p, size, in); p += in.length) {
        const Opcode op = in.op();
        if (op == Opcode::TARGET) leader[p] = 1;
        if (ends_block(op)) leader[p + in.length] = 1;
        if (is_opener(op)) open.push_back(static_cast<std::uint32_t>(p));
        if (op == Opcode::NEXT && !open.empty()) {
            // A NEXT closes the innermost open loop. Both directions are kept: the opener needs
            // its NEXT for the skip edge, and NEXT needs its opener for the back edge.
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
            // The loop stack changes only after an instruction has been placed, so an opener's
            // block belongs to the outer loop and a NEXT's block to the loop it closes. For RANGE,
            // LVAL, NEXT, HALT the blocks are RANGE, then LVAL with NEXT, then HALT, and only the
            // middle one lies in the loop.
            if (!loops.empty()) {
                b.loop = loops.back().pc;
                b.loop_is_range = loops.back().range;
            }
            out.blocks.push_back(b);
        }
        Block& b = out.blocks.back();
        b.last = static_cast<std::uint32_t>(p);
        b.end = static_cast<std::uint32_t>(p + in.length);
        const Opcode op = in.op();
        if (is_opener(op)) loops.push_back({static_cast<std::uint32_t>(p), op == Opcode::RANGE});
        if (op == Opcode::NEXT && !loops.empty()) loops.pop_back();
    }

    // Successors, by each block's last instruction.
    for (Block& b : out.blocks) {
        // Drops targets past the end of the code or not at a block start. succ has two slots, so
        // no case below may add more than two edges.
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
                // Loops are told apart by their opener's pc, with kNone for code outside loops, so
                // a jump between sibling loops counts as crossing too. The first such jump by
                // position is kept.
                if (t < size && id[t] != kNone && out.blocks[id[t]].loop != b.loop && out.crossing_jump == kNone) {
                    out.crossing_jump = b.last;
                    out.crossing_label = label;
                }
            }
            if (op == Opcode::JUMPI1 || op == Opcode::JUMPI2) add(q, Edge::Plain);
        } else if (is_opener(op)) {
            add(q, Edge::Plain);
            // The skip edge for a loop that runs zero times. The + 1 steps over NEXT and relies on
            // it being one byte long.
            if (auto it = next_of.find(b.last); it != next_of.end()) add(it->second + 1, Edge::LoopExit, b.last);
        } else if (op == Opcode::NEXT) {
            if (auto it = opener_of.find(b.last); it != opener_of.end()) {
                CodeStep opener;
                // The opener is decoded again for its length, as the body starts right after it.
                if (step_at(code, it->second, size, opener)) add(it->second + opener.length, Edge::LoopBack, it->second);
                add(q, Edge::LoopExit, it->second);
            }
        } else if (op != Opcode::HALT) {
            // The block was cut by a following TARGET, or the code ends here, in which case add
            // drops the edge.
            add(q, Edge::Plain);
        }
    }
    return out;
}

}  // namespace rida::strict
