#include "rida/verifier/strict_blocks.hpp"

#include <algorithm>
#include <span>

#include "rida/bytecode/code_step.hpp"

namespace rida::strict {
namespace {

bool is_jump(Opcode op) {
    return op == Opcode::JUMP1 || op == Opcode::JUMP2 || op == Opcode::JUMPI1 || op == Opcode::JUMPI2;
}
bool is_opener(Opcode op) { return op == Opcode::RANGE || op == Opcode::ITER; }
bool ends_block(Opcode op) { return is_jump(op) || is_opener(op) || op == Opcode::NEXT || op == Opcode::HALT; }

constexpr std::size_t kLabels = 65536;  // what a jump's label can name

// Block index by start position, for the blocks made so far: open addressing, so a block costs
// a few words whatever the code's size.
class StartMap {
public:
    // The index of the block starting at `pc`, or `fresh` (then recorded) when there is none.
    std::uint32_t find_or_add(std::uint32_t pc, std::uint32_t fresh) {
        if (2 * (count_ + 1) > slots_.size()) grow();
        std::size_t i = hash(pc) & (slots_.size() - 1);
        for (;; i = (i + 1) & (slots_.size() - 1)) {
            Slot& s = slots_[i];
            if (s.pc == kNone) {
                s = Slot{pc, fresh};
                ++count_;
                return fresh;
            }
            if (s.pc == pc) return s.id;
        }
    }

private:
    struct Slot {
        std::uint32_t pc = kNone, id = kNone;
    };
    static std::size_t hash(std::uint32_t pc) { return (std::size_t{pc} * 0x9E3779B97F4A7C15ull) >> 20; }
    void grow() {
        std::vector<Slot> old(std::max<std::size_t>(16, 2 * slots_.size()));
        old.swap(slots_);
        for (const Slot& s : old) {
            if (s.pc == kNone) continue;
            std::size_t i = hash(s.pc) & (slots_.size() - 1);
            while (slots_[i].pc != kNone) i = (i + 1) & (slots_.size() - 1);
            slots_[i] = s;
        }
    }
    std::vector<Slot> slots_;
    std::size_t count_ = 0;
};

}  // namespace

Blocks build_blocks(const Program& program, Watch& watch) {
    Blocks out;
    const std::span<const std::uint8_t> code(program.code);
    const std::size_t size = code.size();
    if (size == 0) return out;

    // One walk over all the code: the loops, and each label's TARGET with the loop it lies in.
    std::vector<std::uint32_t> open, target_pc, target_loop;
    CodeStep in;
    for (std::size_t p = 0; p < size && step_at(code, p, size, in); p += in.length) {
        if (watch.tick()) {
            out.stopped = true;
            return out;
        }
        const Opcode op = in.op();
        const std::uint32_t here = open.empty() ? kNone : open.back();
        if (op == Opcode::TARGET && target_pc.size() < kLabels) {
            target_pc.push_back(static_cast<std::uint32_t>(p));
            target_loop.push_back(here);
        } else if (is_opener(op)) {
            open.push_back(static_cast<std::uint32_t>(out.loops.size()));
            out.loops.push_back(Loop{static_cast<std::uint32_t>(p), kNone, here, op == Opcode::RANGE});
        } else if (op == Opcode::NEXT && !open.empty()) {
            out.loops[open.back()].next = static_cast<std::uint32_t>(p);
            open.pop_back();
        }
    }

    // A second walk: the first jump, reached or not, whose target lies in another loop. Loops are
    // numbered in opener order, as the first walk numbered them.
    open.clear();
    std::uint32_t opened = 0;
    for (std::size_t p = 0; p < size && step_at(code, p, size, in); p += in.length) {
        if (watch.tick()) {
            out.stopped = true;
            return out;
        }
        const Opcode op = in.op();
        if (is_opener(op)) {
            open.push_back(opened++);
        } else if (op == Opcode::NEXT && !open.empty()) {
            open.pop_back();
        } else if (is_jump(op)) {
            const std::uint16_t label = in.label();
            const std::uint32_t here = open.empty() ? kNone : open.back();
            if (label < target_pc.size() && target_loop[label] != here) {
                out.crossing_jump = static_cast<std::uint32_t>(p);
                out.crossing_label = label;
                return out;
            }
        }
    }

    // The reachable blocks, breadth first: block k's successors are made (or found) when k is
    // walked, so the blocks vector is its own queue.
    StartMap ids;
    ids.find_or_add(0, 0);
    out.blocks.push_back(Block{});
    for (std::size_t k = 0; k < out.blocks.size(); ++k) {
        Block& b = out.blocks[k];
        std::size_t p = b.start;
        bool ended = false;
        while (p < size && step_at(code, p, size, in)) {
            if (p > b.start && in.op() == Opcode::TARGET) break;
            if (watch.tick()) {
                out.stopped = true;
                return out;
            }
            b.last = static_cast<std::uint32_t>(p);
            p += in.length;
            if (ends_block(in.op())) {
                ended = true;
                break;
            }
        }
        b.end = static_cast<std::uint32_t>(p);
        // Copies: adding a block may move the vector.
        const std::uint32_t last = b.last, loop = b.loop;
        const auto add = [&out, &ids, k, size](std::size_t pc, Edge e, std::uint32_t in_loop,
                                               std::uint32_t opener = kNone) {
            if (pc >= size) return;
            const auto fresh = static_cast<std::uint32_t>(out.blocks.size());
            const std::uint32_t id = ids.find_or_add(static_cast<std::uint32_t>(pc), fresh);
            if (id == fresh) {
                Block n;
                n.start = static_cast<std::uint32_t>(pc);
                n.loop = in_loop;
                out.blocks.push_back(n);
            }
            Block& from = out.blocks[k];
            from.succ[from.succ_count] = id;
            from.edge[from.succ_count] = e;
            if (e != Edge::Plain) from.opener = opener;
            ++from.succ_count;
        };
        if (!ended) {  // before a TARGET, or at the end of the code
            add(p, Edge::Plain, loop);
            continue;
        }
        step_at(code, last, size, in);
        const Opcode op = in.op();
        if (is_jump(op)) {
            const std::uint16_t label = in.label();
            if (label < target_pc.size()) add(target_pc[label], Edge::Plain, target_loop[label]);
            if (op == Opcode::JUMPI1 || op == Opcode::JUMPI2) add(p, Edge::Plain, loop);
        } else if (is_opener(op)) {
            const auto it = std::lower_bound(out.loops.begin(), out.loops.end(), last,
                                             [](const Loop& l, std::uint32_t pc) { return l.opener < pc; });
            const auto index = static_cast<std::uint32_t>(it - out.loops.begin());
            add(p, Edge::Plain, index);
            if (it != out.loops.end() && it->opener == last && it->next != kNone)
                add(std::size_t{it->next} + 1, Edge::LoopExit, loop, last);
        } else if (op == Opcode::NEXT && loop != kNone) {
            const Loop l = out.loops[loop];
            CodeStep opener;
            if (step_at(code, l.opener, size, opener)) add(l.opener + opener.length, Edge::LoopBack, loop, l.opener);
            add(p, Edge::LoopExit, l.parent, l.opener);
        }
    }
    return out;
}

}  // namespace rida::strict
