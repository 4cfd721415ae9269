/*
 * Turns bytecode into a control flow graph with a stack summary for each block. build_cfg has
 * find_leaders split the code and pair up the loops, then has walk_block work out, block by block,
 * the stack effect and the way control leaves, and derives the edges from that. A position becomes
 * a node when it is first needed, so node numbers follow discovery and not position. compress then
 * packs the edge list into successor and predecessor rows. The lookups by position rely on the
 * leaders being sorted and the rows being filled.
 */
#include "rida/verifier/cfg.hpp"

#include <algorithm>
#include <utility>

#include "rida/bytecode/code_step.hpp"

namespace rida {

// A leader that never became a node gives nullopt at once. The stray map need not be asked, since
// build_cfg puts a position there only when it is no leader.
std::optional<Cfg::NodeId> Cfg::id(std::size_t start) const {
    auto it = std::lower_bound(leaders.begin(), leaders.end(), start);
    if (it != leaders.end() && *it == start) {
        const NodeId n = block_node[static_cast<std::size_t>(it - leaders.begin())];
        if (n != kNone) return n;
        return std::nullopt;
    }
    auto s = stray_nodes.find(start);
    if (s == stray_nodes.end()) return std::nullopt;
    return s->second;
}

// Answers for any leader, even one without a node, but gives null for a stray target, which has no
// block to summarise.
const BlockSummary* Cfg::summary(std::size_t start) const {
    auto it = std::lower_bound(leaders.begin(), leaders.end(), start);
    if (it == leaders.end() || *it != start) return nullptr;
    return &block_summary[static_cast<std::size_t>(it - leaders.begin())];
}

// Repeats are kept: a conditional jump to the instruction right after it yields the same successor
// twice.
std::vector<std::size_t> Cfg::successors(std::size_t start) const {
    std::vector<std::size_t> out;
    if (auto n = id(start))
        for (NodeId s : succ(*n)) out.push_back(nodes[s]);
    return out;
}

std::vector<std::size_t> Cfg::predecessors(std::size_t start) const {
    std::vector<std::size_t> out;
    if (auto n = id(start))
        for (NodeId p : pred(*n)) out.push_back(nodes[p]);
    return out;
}

namespace {

// What the leader walk learns, with loops paired up by the blocks their instructions end.
struct Leaders {
    std::vector<std::size_t> starts;  // ascending, no duplicates
    std::size_t exit = 0;
    // By leader index of the block a NEXT ends: the body start's leader index.
    std::vector<std::size_t> next_body;
    // By leader index of the block a RANGE/ITER ends: the leader index after its NEXT.
    std::vector<std::size_t> opener_after;
};

// Splits the code in one forward walk, which stops at the first instruction that does not decode;
// whatever follows stays in the last block found. Position 0 is a leader even when the code is
// empty, so callers can count on at least one block.
Leaders find_leaders(std::span<const std::uint8_t> code) {
    Leaders out;
    out.starts.push_back(0);
    // Positions only grow during the walk, so the set stays sorted and membership of the
    // current position is a look at its last element.
    auto add = [&](std::size_t pos) {
        // A jump that ends at 6 already makes 6 a leader, so a TARGET at 6 adds nothing.
        if (out.starts.back() != pos) out.starts.push_back(pos);
    };
    // Grows the table on demand, filling the gaps with kNone, because the number of leaders is not
    // known until the walk ends.
    auto mark = [](std::vector<std::size_t>& by_block, std::size_t block, std::size_t value) {
        if (by_block.size() <= block) by_block.resize(block + 1, Cfg::kNone);
        by_block[block] = value;
    };
    struct Open {
        std::size_t block;  // leader index of the block the opener ends
        std::size_t body;   // leader index of the body start
    };
    std::vector<Open> open;
    std::size_t block = 0;
    bool halted = false;
    std::size_t p = 0;
    while (p < code.size()) {
        CodeStep d;
        if (!step_at(code, p, code.size(), d)) break;
        const std::size_t q = p + d.length;
        if (out.starts.back() == p) block = p;
        // Loop instructions end their block, so the last leader so far is the one they end.
        const std::size_t here = out.starts.size() - 1;
        switch (d.op()) {
            case Opcode::TARGET: add(p); break;
            case Opcode::JUMP1:
            case Opcode::JUMPI1:
            case Opcode::JUMP2:
            case Opcode::JUMPI2: add(q); break;
            case Opcode::RANGE:
            case Opcode::ITER:
                add(q);
                // Evaluated after add(q), so the last leader is now the body start, while `here`
                // still names the block that the opener ends.
                open.push_back(Open{here, out.starts.size() - 1});
                break;
            case Opcode::NEXT:
                add(q);
                if (!open.empty()) {
                    // Loops nest, so a NEXT closes the innermost opener. If a RANGE ends block 0
                    // and the NEXT ends block 1, then next_body[1] is 1 and opener_after[0] is 2.
                    const Open o = open.back();
                    open.pop_back();
                    mark(out.next_body, here, o.body);
                    mark(out.opener_after, o.block, out.starts.size() - 1);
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
    // Both tables are padded to one entry per leader so that build_cfg can index them with any
    // block.
    out.next_body.resize(out.starts.size(), Cfg::kNone);
    out.opener_after.resize(out.starts.size(), Cfg::kNone);
    return out;
}

enum class Ends : std::uint8_t { FallThrough, Jump, CondJump, Opener, LoopEnd, Halt };

struct BlockWalk {
    BlockSummary summary;
    Ends ends = Ends::FallThrough;
    std::size_t end_pos = 0;      // position of the instruction that decided `ends`
    std::uint16_t end_label = 0;  // Jump, CondJump
};

// Expects [u, t) to be one block from find_leaders. `sum` is the depth relative to entry, or to
// the last reset once there was one; `need` is the furthest it fell below entry before any reset.
// Effects +1, -3, +1 give sums 1, -2, -1, hence need 2 and effect -1.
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
        CodeStep in;
        if (!step_at(code, p, t, in)) break;
        const std::int8_t effect = in.info->stack_effect;
        // After a reset the depth no longer depends on the entry depth, so counting restarts at 0
        // and later dips do not raise `need`.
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
        switch (in.op()) {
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
            w.end_label = (w.ends == Ends::Jump || w.ends == Ends::CondJump) ? in.label() : 0;
        }
        p += in.length;
    }
    w.summary.need = need;
    // Tested before `reset` because a dip counts even if later pushes make up for it: reset, -1,
    // +2 ends at 1 but is still an underflow.
    if (negative_after_reset) {
        w.summary.mode = SummaryMode::UnderflowAfterReset;
        w.summary.effect = sum;
    } else if (reset) {
        w.summary.mode = SummaryMode::Reset;
        w.summary.effect = std::max<std::int64_t>(sum, 0);
        // An absolute depth, which can be given here because the reset made it independent of the
        // entry depth.
        w.summary.exit_depth = static_cast<std::size_t>(w.summary.effect);
    } else {
        w.summary.mode = SummaryMode::Relative;
        w.summary.effect = sum;
    }
    return w;
}

// Counting sort of the edges by one end, keeping edge order within each row.
void compress(std::size_t nodes, const std::vector<std::pair<std::size_t, std::size_t>>& edges, bool by_source,
              std::vector<std::size_t>& at, std::vector<std::size_t>& list) {
    // Row n is list[at[n]] up to list[at[n + 1]]. Counting one slot further on lets the running
    // sum turn counts into row starts: edges 0-1, 0-2, 1-2 by source count as 0, 2, 1, 0 and sum
    // to 0, 2, 3, 3.
    at.assign(nodes + 1, 0);
    for (const auto& [a, b] : edges) ++at[(by_source ? a : b) + 1];
    for (std::size_t n = 0; n < nodes; ++n) at[n + 1] += at[n];
    list.resize(edges.size());
    // A write cursor per row, copied so that `at` keeps the row starts; the final total is left
    // out as it starts no row.
    std::vector<std::size_t> fill(at.begin(), at.end() - 1);
    for (const auto& [a, b] : edges) list[fill[by_source ? a : b]++] = by_source ? b : a;
}

}  // namespace

Cfg build_cfg(std::span<const std::uint8_t> code, std::span<const std::size_t> targets) {
    Leaders lw = find_leaders(code);
    Cfg g;
    g.entry = 0;
    g.exit = lw.exit;
    g.leaders = std::move(lw.starts);
    // Refers to the vector's new home, as lw.starts has been moved from. The leaders must not
    // change from here on, since block indices point into them.
    const std::vector<std::size_t>& starts = g.leaders;
    const std::size_t blocks = starts.size();
    g.block_node.assign(blocks, Cfg::kNone);
    g.block_summary.resize(blocks);

    // Leader index of each target (every TARGET of a scanned table is a leader).
    std::vector<std::size_t> target_block(targets.size(), Cfg::kNone);
    for (std::size_t k = 0; k < targets.size(); ++k) {
        auto it = std::lower_bound(starts.begin(), starts.end(), targets[k]);
        if (it != starts.end() && *it == targets[k]) target_block[k] = static_cast<std::size_t>(it - starts.begin());
    }

    auto node_of_block = [&](std::size_t b) -> Cfg::NodeId {
        Cfg::NodeId& n = g.block_node[b];
        if (n == Cfg::kNone) {
            n = g.nodes.size();
            g.nodes.push_back(starts[b]);
            g.node_block.push_back(b);
        }
        return n;
    };
    auto node_of_target = [&](std::size_t k) -> Cfg::NodeId {
        if (target_block[k] != Cfg::kNone) return node_of_block(target_block[k]);
        // Two labels with the same stray position share one node.
        auto [it, inserted] = g.stray_nodes.try_emplace(targets[k], g.nodes.size());
        if (inserted) {
            g.nodes.push_back(targets[k]);
            // A stray node has no block, so the loop over blocks below gives it no outgoing edges.
            g.node_block.push_back(Cfg::kNone);
        }
        return it->second;
    };
    std::vector<std::pair<std::size_t, std::size_t>> edges;
    // No way of ending a block adds more than two edges, so this never has to grow.
    edges.reserve(2 * blocks);
    // The source becomes a node before the destination: node order is observable.
    auto edge = [&](Cfg::NodeId a, Cfg::NodeId b) { edges.emplace_back(a, b); };
    auto fall_through = [&](std::size_t b) {
        const Cfg::NodeId a = node_of_block(b);
        edge(a, node_of_block(b + 1));
    };

    // Entry and exit come first, so the entry is node 0 and both exist even without edges.
    node_of_block(0);
    node_of_block(static_cast<std::size_t>(std::lower_bound(starts.begin(), starts.end(), g.exit) - starts.begin()));

    const std::size_t len = code.size();
    for (std::size_t i = 0; i < blocks; ++i) {
        const std::size_t u = starts[i];
        const std::size_t t = i + 1 < blocks ? starts[i + 1] : len;
        BlockWalk w;
        // The last leader may equal the code length, when a jump or loop instruction ends the
        // code. That block is empty and keeps the default summary.
        if (t > u && t <= len) w = walk_block(code, u, t);
        g.block_summary[i] = w.summary;
        const bool has_next = i + 1 < blocks;  // t is a leader (t < len whenever this holds)
        switch (w.ends) {
            case Ends::FallThrough:
                if (t < len && has_next) fall_through(i);
                break;
            case Ends::Jump:
                // A label outside the table adds no edge.
                if (w.end_label < targets.size()) {
                    // Kept in a local because C++ does not fix the order in which two arguments of
                    // one call are evaluated.
                    const Cfg::NodeId a = node_of_block(i);
                    edge(a, node_of_target(w.end_label));
                }
                break;
            case Ends::CondJump:
                if (w.end_label < targets.size()) {
                    const Cfg::NodeId a = node_of_block(i);
                    edge(a, node_of_target(w.end_label));
                }
                if (t < len && has_next) fall_through(i);
                break;
            case Ends::Opener:
                if (const std::size_t after = lw.opener_after[i]; after != Cfg::kNone) {
                    const Cfg::NodeId a = node_of_block(i);
                    const Cfg::NodeId body = node_of_block(i + 1);
                    edge(a, body);
                    const Cfg::NodeId out = node_of_block(after);
                    edge(a, out);
                    // loops and loop_nodes are filled together, so the same index describes the
                    // same loop in both.
                    g.loops.push_back(LoopRecord{w.end_pos, u, starts[i + 1], starts[after]});
                    g.loop_nodes.push_back(Cfg::LoopNodes{a, body, out});
                } else if (has_next) {
                    // Unmatched loops never get here through the verifier (the structural pass
                    // rejects them); treat the opener as falling through.
                    fall_through(i);
                }
                break;
            case Ends::LoopEnd:
                // The back edge goes to the body start, not to the opener, so the opener is not
                // run again on each round.
                if (const std::size_t body = lw.next_body[i]; body != Cfg::kNone) {
                    const Cfg::NodeId a = node_of_block(i);
                    edge(a, node_of_block(body));
                }
                if (t < len && has_next) fall_through(i);
                break;
            case Ends::Halt: break;
        }
    }

    const std::size_t n = g.nodes.size();
    g.edges = edges.size();
    compress(n, edges, true, g.succ_at, g.succ_list);
    compress(n, edges, false, g.pred_at, g.pred_list);

    // Ascending order: leaders in order, with any stray target positions merged in.
    g.by_position.reserve(n);
    std::vector<std::pair<std::size_t, Cfg::NodeId>> strays(g.stray_nodes.begin(), g.stray_nodes.end());
    std::sort(strays.begin(), strays.end());
    auto s = strays.begin();
    for (std::size_t b = 0; b < blocks; ++b) {
        if (g.block_node[b] == Cfg::kNone) continue;
        // A strict comparison is enough because a stray position never equals a leader. With nodes
        // at leaders 0 and 8 and a stray at 5, the order is 0, 5, 8.
        for (; s != strays.end() && s->first < starts[b]; ++s) g.by_position.push_back(s->second);
        g.by_position.push_back(g.block_node[b]);
    }
    for (; s != strays.end(); ++s) g.by_position.push_back(s->second);
    return g;
}

}  // namespace rida
