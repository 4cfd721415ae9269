#include "rida/verifier/cfg.hpp"

#include <algorithm>
#include <utility>

#include "rida/bytecode/instruction.hpp"

namespace rida {

std::optional<Cfg::NodeId> Cfg::id(std::size_t start) const {
    auto it = ids.find(start);
    if (it == ids.end()) return std::nullopt;
    return it->second;
}

const BlockSummary* Cfg::summary(std::size_t start) const {
    auto it = summaries.find(start);
    return it == summaries.end() ? nullptr : &it->second;
}

std::vector<std::size_t> Cfg::successors(std::size_t start) const {
    std::vector<std::size_t> out;
    if (auto n = id(start))
        for (NodeId s : succ[*n]) out.push_back(nodes[s]);
    return out;
}

std::vector<std::size_t> Cfg::predecessors(std::size_t start) const {
    std::vector<std::size_t> out;
    if (auto n = id(start))
        for (NodeId p : pred[*n]) out.push_back(nodes[p]);
    return out;
}

namespace {

struct LoopSpan {
    std::size_t body;
    std::size_t after;
};

// What the leader walk learns: block starts, the exit, and how loops pair up.
struct Leaders {
    std::vector<std::size_t> starts;  // ascending, no duplicates
    std::size_t exit = 0;
    std::unordered_map<std::size_t, std::size_t> next_body;  // NEXT position -> body start
    std::unordered_map<std::size_t, LoopSpan> openers;       // RANGE/ITER position -> span
};

Leaders find_leaders(std::span<const std::uint8_t> code) {
    Leaders out;
    out.starts.push_back(0);
    // Positions only grow during the walk, so the set stays sorted and membership of the
    // current position is a look at its last element.
    auto add = [&](std::size_t pos) {
        if (out.starts.back() != pos) out.starts.push_back(pos);
    };
    std::vector<std::pair<std::size_t, std::size_t>> open;  // (opener, body start)
    std::size_t block = 0;
    bool halted = false;
    std::size_t p = 0;
    while (p < code.size()) {
        auto d = decode(code.data() + p, code.size() - p);
        if (!d) break;
        const std::size_t q = p + d->length;
        if (out.starts.back() == p) block = p;
        switch (d->instr.op) {
            case Opcode::TARGET: add(p); break;
            case Opcode::JUMP1:
            case Opcode::JUMPI1:
            case Opcode::JUMP2:
            case Opcode::JUMPI2: add(q); break;
            case Opcode::RANGE:
            case Opcode::ITER:
                add(q);
                open.emplace_back(p, q);
                break;
            case Opcode::NEXT:
                add(q);
                if (!open.empty()) {
                    auto [o, b] = open.back();
                    open.pop_back();
                    out.next_body.emplace(p, b);
                    out.openers.emplace(o, LoopSpan{b, q});
                }
                break;
            case Opcode::HALT:
                out.exit = block;
                halted = true;
                break;
            default: break;
        }
        p = q;
    }
    if (!halted) out.exit = out.starts.back();
    return out;
}

enum class Ends : std::uint8_t { FallThrough, Jump, CondJump, Opener, LoopEnd, Halt };

struct BlockWalk {
    BlockSummary summary;
    Ends ends = Ends::FallThrough;
    std::size_t end_pos = 0;       // position of the instruction that decided `ends`
    std::uint16_t end_label = 0;   // Jump, CondJump
};

BlockWalk walk_block(std::span<const std::uint8_t> code, std::size_t u, std::size_t t) {
    BlockWalk w;
    std::int64_t sum = 0;
    std::size_t need = 0;
    bool reset = false;
    bool negative_after_reset = false;
    auto note_need = [&] {
        if (sum < 0) need = std::max(need, static_cast<std::size_t>(-sum));
    };
    for (std::size_t p = u; p < t;) {
        auto d = decode(code.data() + p, t - p);
        if (!d) break;
        const Instruction& in = d->instr;
        const std::int8_t effect = in.info().stack_effect;
        if (effect == kResetsStack) {
            negative_after_reset = false;
            if (!reset) note_need();
            reset = true;
            sum = 0;
        } else {
            sum += effect;
            if (reset) {
                if (sum < 0) negative_after_reset = true;
            } else {
                note_need();
            }
        }
        switch (in.op) {
            case Opcode::JUMP1:
            case Opcode::JUMP2: w.ends = Ends::Jump; break;
            case Opcode::JUMPI1:
            case Opcode::JUMPI2: w.ends = Ends::CondJump; break;
            case Opcode::RANGE:
            case Opcode::ITER: w.ends = Ends::Opener; break;
            case Opcode::NEXT: w.ends = Ends::LoopEnd; break;
            case Opcode::HALT: w.ends = Ends::Halt; break;
            default: break;
        }
        if (w.ends != Ends::FallThrough) {
            w.end_pos = p;
            w.end_label = in.label();
        }
        p += d->length;
    }
    w.summary.need = need;
    if (negative_after_reset) {
        w.summary.mode = SummaryMode::UnderflowAfterReset;
        w.summary.effect = sum;
    } else if (reset) {
        w.summary.mode = SummaryMode::Reset;
        w.summary.effect = std::max<std::int64_t>(sum, 0);
        w.summary.exit_depth = static_cast<std::size_t>(w.summary.effect);
    } else {
        w.summary.mode = SummaryMode::Relative;
        w.summary.effect = sum;
    }
    return w;
}

}  // namespace

Cfg build_cfg(std::span<const std::uint8_t> code, std::span<const std::size_t> targets) {
    Leaders leaders = find_leaders(code);
    Cfg g;
    g.entry = 0;
    g.exit = leaders.exit;
    g.summaries.reserve(leaders.starts.size());
    g.ids.reserve(leaders.starts.size());
    auto node = [&](std::size_t start) -> Cfg::NodeId {
        auto [it, inserted] = g.ids.try_emplace(start, g.nodes.size());
        if (inserted) {
            g.nodes.push_back(start);
            g.succ.emplace_back();
            g.pred.emplace_back();
        }
        return it->second;
    };
    auto edge = [&](std::size_t from, std::size_t to) {
        const Cfg::NodeId a = node(from);
        const Cfg::NodeId b = node(to);
        g.succ[a].push_back(b);
        g.pred[b].push_back(a);
        ++g.edges;
    };
    node(0);
    node(g.exit);

    const std::size_t len = code.size();
    const std::vector<std::size_t>& starts = leaders.starts;
    for (std::size_t i = 0; i < starts.size(); ++i) {
        const std::size_t u = starts[i];
        const std::size_t t = i + 1 < starts.size() ? starts[i + 1] : len;
        BlockWalk w;
        if (t > u && t <= len) w = walk_block(code, u, t);
        g.summaries.emplace(u, w.summary);
        switch (w.ends) {
            case Ends::FallThrough:
                if (t < len) edge(u, t);
                break;
            case Ends::Jump:
                if (w.end_label < targets.size()) edge(u, targets[w.end_label]);
                break;
            case Ends::CondJump:
                if (w.end_label < targets.size()) edge(u, targets[w.end_label]);
                if (t < len) edge(u, t);
                break;
            case Ends::Opener:
                if (auto it = leaders.openers.find(w.end_pos); it != leaders.openers.end()) {
                    edge(u, it->second.body);
                    edge(u, it->second.after);
                    g.loops.push_back(LoopRecord{w.end_pos, u, it->second.body, it->second.after});
                } else {
                    // Unmatched loops never get here through the verifier (the structural pass
                    // rejects them); treat the opener as falling through.
                    edge(u, t);
                }
                break;
            case Ends::LoopEnd:
                if (auto it = leaders.next_body.find(w.end_pos); it != leaders.next_body.end()) edge(u, it->second);
                if (t < len) edge(u, t);
                break;
            case Ends::Halt: break;
        }
    }
    return g;
}

}  // namespace rida
