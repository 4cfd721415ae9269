#include "rida/verifier/strict.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <vector>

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
using strict::Watch;

StrictFinding finding(VerifyError e, std::size_t pc, std::size_t depth = 0) {
    return StrictFinding{std::move(e), false, pc, depth};
}

StrictFinding stopped() {
    StrictFinding f;
    f.stopped = true;
    return f;
}

// ---- stack depths ----------------------------------------------------------------------------

// One depth per block entry, set by the first path that arrives; every later path must agree.
// The blocks are in breadth-first order from the entry, so walking them in order is the
// breadth-first walk, and each block is walked once.
std::optional<StrictFinding> check_depths(const Program& program, const Blocks& g, Watch& watch) {
    const std::span<const std::uint8_t> code(program.code);
    std::vector<std::int32_t> in(g.blocks.size(), -1);
    in[0] = 0;
    CodeStep step;
    for (std::size_t b = 0; b < g.blocks.size(); ++b) {
        const Block& block = g.blocks[b];
        std::int64_t d = in[b];
        for (std::size_t p = block.start; p < block.end && step_at(code, p, code.size(), step); p += step.length) {
            if (watch.tick()) return stopped();
            const StackNeed& need = stack_need(step.op());
            if (need.resets) {
                d = 0;
                continue;
            }
            if (d < need.pops) return finding(VerifyError::stack_underflow(p), p, static_cast<std::size_t>(d));
            const std::int64_t before = d;
            d = d - need.pops + need.pushes;
            if (d > static_cast<std::int64_t>(kVerifierStackLimit))
                return finding(VerifyError::stack_overflow_risk(p, static_cast<std::size_t>(d)), p,
                               static_cast<std::size_t>(before));
            if (step.op() == Opcode::HALT) break;
        }
        for (std::uint8_t k = 0; k < block.succ_count; ++k) {
            const std::uint32_t s = block.succ[k];
            if (in[s] < 0) {
                in[s] = static_cast<std::int32_t>(d);
                continue;
            }
            if (in[s] == d) continue;
            const auto a = static_cast<std::size_t>(in[s]), z = static_cast<std::size_t>(d);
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
constexpr std::uint8_t kUnknown = 1u << 6;
constexpr std::uint8_t kKnownBits = kUnknown - 1;

std::uint8_t written(RegWrite w, Opcode op, bool in_range_loop) {
    switch (w) {
        case RegWrite::Unset: return bit(ValueKind::Unset);
        case RegWrite::Int: return bit(ValueKind::Int);
        case RegWrite::VecInt: return bit(ValueKind::VecInt);
        case RegWrite::VecKrmx: return bit(ValueKind::VecKrmx);
        case RegWrite::Model: return bit(ValueKind::Model);
        case RegWrite::Sample: return bit(ValueKind::Sample);
        case RegWrite::Untyped: return op == Opcode::LVAL && in_range_loop ? bit(ValueKind::Int) : kUnknown;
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

// How many rounds over the reachable blocks the kind iteration may take (each block's writes and
// edges count once a round) before it gives up. Programs settle in a few rounds: the blocks are
// visited in an order that respects every edge but the loops' back edges, and a round is
// needed only for facts that ride back edges one after another.
constexpr std::size_t kKindRounds = 64;

// The kinds: a union fixpoint over the reachable blocks. A block whose one predecessor has it
// as its one successor continues that predecessor's run: the fixpoint works on runs ("nodes"),
// with a state at each run's start only, so a chain of TARGETs costs one state. States are kept
// only for registers some reachable block writes (a "slot" each; the others are unset
// everywhere), one byte a slot. Nodes are visited strongly connected component by component, in
// topological order, and inside a component in reverse postorder: a node outside any cycle is
// visited once, after all its predecessors.
class Kinds {
public:
    Kinds(const Program& program, const Blocks& g, Watch& watch) : program_(program), g_(g), watch_(watch) {}

    std::optional<StrictFinding> check() {
        runs();
        if (watch_.stopped()) return stopped();
        lay_out();
        if (watch_.stopped()) return stopped();
        order();
        if (watch_.stopped()) return stopped();
        if (auto f = settle()) return f;
        return first_bad_read();
    }

private:
    struct Write {
        std::uint8_t slot, kinds;
    };
    struct Node {
        std::uint32_t members = 0;  // where its blocks start in members_
        std::uint8_t succ_count = 0;
        std::array<std::uint32_t, 2> succ{kNone, kNone};  // node indices
    };

    std::span<const std::uint8_t> code() const { return program_.code; }

    // The runs: each starts at a block that is the entry, or has other than one predecessor,
    // or whose predecessor has other than one successor; its blocks follow the one edge.
    void runs() {
        const std::size_t n = g_.blocks.size();
        std::vector<std::uint32_t> preds(n, 0), only(n, kNone);
        for (std::size_t b = 0; b < n; ++b) {
            const Block& block = g_.blocks[b];
            for (std::uint8_t k = 0; k < block.succ_count; ++k) {
                ++preds[block.succ[k]];
                only[block.succ[k]] = static_cast<std::uint32_t>(b);
            }
        }
        // node_of: the node a run's first block starts, kNone for the blocks that continue one.
        std::vector<std::uint32_t> node_of(n, kNone);
        for (std::size_t b = 0; b < n; ++b) {
            const bool continues = b != 0 && preds[b] == 1 && only[b] != b && g_.blocks[only[b]].succ_count == 1;
            if (!continues) {
                node_of[b] = static_cast<std::uint32_t>(nodes_.size());
                nodes_.push_back(Node{});
            }
        }
        std::vector<std::uint32_t>().swap(preds);
        std::vector<std::uint32_t>().swap(only);
        members_.reserve(n);
        for (std::size_t b = 0; b < n; ++b) {
            if (node_of[b] == kNone) continue;
            if (watch_.tick()) return;
            Node& node = nodes_[node_of[b]];
            node.members = static_cast<std::uint32_t>(members_.size());
            std::size_t at = b;
            for (;;) {
                members_.push_back(static_cast<std::uint32_t>(at));
                const Block& block = g_.blocks[at];
                if (block.succ_count == 1 && node_of[block.succ[0]] == kNone) {
                    at = block.succ[0];
                    continue;
                }
                node.succ_count = block.succ_count;
                for (std::uint8_t k = 0; k < block.succ_count; ++k) node.succ[k] = node_of[block.succ[k]];
                break;
            }
        }
        member_end_.reserve(nodes_.size());
        for (std::size_t v = 0; v + 1 < nodes_.size(); ++v) member_end_.push_back(nodes_[v + 1].members);
        if (!nodes_.empty()) member_end_.push_back(static_cast<std::uint32_t>(members_.size()));
    }

    std::span<const std::uint32_t> members(std::size_t v) const {
        return {members_.data() + nodes_[v].members, member_end_[v] - nodes_[v].members};
    }

    // Slots, and each node's writes.
    void lay_out() {
        std::array<bool, 256> seen{};
        CodeStep step;
        for (const Block& b : g_.blocks) {
            for (std::size_t p = b.start; p < b.end && step_at(code(), p, code().size(), step); p += step.length) {
                if (watch_.tick()) return;
                if (step.info->write != RegWrite::None) seen[step.reg(0)] = true;
            }
        }
        slot_.fill(kNoSlot);
        for (std::size_t r = 0; r < 256; ++r)
            if (seen[r]) slot_[r] = static_cast<std::uint16_t>(slots_++);
        write_at_.reserve(nodes_.size() + 1);
        for (std::size_t v = 0; v < nodes_.size(); ++v) {
            write_at_.push_back(static_cast<std::uint32_t>(writes_.size()));
            for (const std::uint32_t m : members(v)) {
                const Block& b = g_.blocks[m];
                const bool range = g_.in_range_loop(b);
                for (std::size_t p = b.start; p < b.end && step_at(code(), p, code().size(), step); p += step.length) {
                    if (watch_.tick()) return;
                    if (const std::uint8_t w = written(step.info->write, step.op(), range))
                        writes_.push_back(Write{static_cast<std::uint8_t>(slot_[step.reg(0)]), w});
                }
            }
        }
        write_at_.push_back(static_cast<std::uint32_t>(writes_.size()));
    }

    // order_: the nodes, component by component in topological order, each component's in
    // reverse postorder of one depth-first search; comp_end_: where each component ends in it.
    void order() {
        const std::size_t n = nodes_.size();
        // Tarjan's algorithm without recursion. index 0 = not yet seen.
        std::vector<std::uint32_t> index(n, 0), low(n, 0), comp(n, kNone), stack, post;
        struct Frame {
            std::uint32_t node;
            std::uint8_t next;
        };
        std::vector<Frame> frames;
        post.reserve(n);
        std::uint32_t counter = 0, comps = 0;
        for (std::size_t root = 0; root < n; ++root) {
            if (index[root] != 0) continue;
            frames.push_back(Frame{static_cast<std::uint32_t>(root), 0});
            index[root] = low[root] = ++counter;
            stack.push_back(static_cast<std::uint32_t>(root));
            while (!frames.empty()) {
                if (watch_.tick()) return;
                Frame& f = frames.back();
                const Node& v = nodes_[f.node];
                if (f.next < v.succ_count) {
                    const std::uint32_t s = v.succ[f.next++];
                    if (index[s] == 0) {
                        index[s] = low[s] = ++counter;
                        stack.push_back(s);
                        frames.push_back(Frame{s, 0});
                    } else if (comp[s] == kNone) {
                        low[f.node] = std::min(low[f.node], index[s]);
                    }
                    continue;
                }
                const std::uint32_t u = f.node;
                frames.pop_back();
                post.push_back(u);
                if (!frames.empty()) low[frames.back().node] = std::min(low[frames.back().node], low[u]);
                if (low[u] == index[u]) {
                    std::uint32_t w;
                    do {
                        w = stack.back();
                        stack.pop_back();
                        comp[w] = comps;
                    } while (w != u);
                    ++comps;
                }
            }
        }
        // Tarjan finds components in reverse topological order: component c goes to comps-1-c.
        // Counting sort by that, in reverse postorder.
        std::vector<std::uint32_t>().swap(index);
        std::vector<std::uint32_t>().swap(low);
        comp_end_.assign(comps, 0);
        for (std::size_t v = 0; v < n; ++v) ++comp_end_[comps - 1 - comp[v]];
        for (std::size_t c = 1; c < comps; ++c) comp_end_[c] += comp_end_[c - 1];
        std::vector<std::uint32_t> fill(comps, 0);
        for (std::size_t c = 1; c < comps; ++c) fill[c] = comp_end_[c - 1];
        order_.resize(n);
        position_.resize(n);
        for (auto it = post.rbegin(); it != post.rend(); ++it) {
            const std::uint32_t c = comps - 1 - comp[*it];
            position_[*it] = fill[c];
            order_[fill[c]++] = *it;
        }
    }

    void mark(std::size_t i) { dirty_[i >> 6] |= std::uint64_t{1} << (i & 63); }
    void unmark(std::size_t i) { dirty_[i >> 6] &= ~(std::uint64_t{1} << (i & 63)); }
    // The first dirty position in [from, to), or `to`.
    std::size_t next_dirty(std::size_t from, std::size_t to) const {
        while (from < to) {
            const std::uint64_t w = dirty_[from >> 6] >> (from & 63);
            if (w != 0) return std::min(to, from + static_cast<std::size_t>(__builtin_ctzll(w)));
            from = (from | 63) + 1;
        }
        return to;
    }

    std::uint8_t* entry(std::size_t v) { return entries_.data() + v * slots_; }

    std::size_t cost(std::size_t v) const {
        return 1 + (write_at_[v + 1] - write_at_[v]) + nodes_[v].succ_count * ((slots_ + 7) / 8);
    }

    // Visits node v: its entry through its writes into each successor's entry.
    void visit(std::size_t v, std::vector<std::uint8_t>& cur) {
        unmark(position_[v]);
        std::copy_n(entry(v), slots_, cur.data());
        for (std::size_t i = write_at_[v]; i < write_at_[v + 1]; ++i) cur[writes_[i].slot] = writes_[i].kinds;
        const Node& node = nodes_[v];
        for (std::uint8_t k = 0; k < node.succ_count; ++k) {
            const std::uint32_t t = node.succ[k];
            std::uint8_t* e = entry(t);
            std::uint8_t grew = 0;
            for (std::size_t j = 0; j < slots_; ++j) {
                const std::uint8_t merged = e[j] | cur[j];
                grew |= merged ^ e[j];
                e[j] = merged;
            }
            if (grew != 0) mark(position_[t]);
        }
    }

    std::optional<StrictFinding> settle() {
        const std::size_t n = nodes_.size();
        if (slots_ == 0 || n == 0) return std::nullopt;
        entries_.assign(n * slots_, 0);
        std::fill_n(entry(0), slots_, bit(ValueKind::Unset));
        dirty_.assign((n + 63) / 64, 0);
        mark(position_[0]);
        std::size_t round = 0;
        for (std::size_t v = 0; v < n; ++v) round += cost(v);
        const std::size_t budget = kKindRounds * round;
        std::size_t work = 0;
        std::vector<std::uint8_t> cur(slots_);
        std::size_t lo = 0;
        for (const std::uint32_t hi : comp_end_) {
            // Inside the component, rounds in order, each visiting the nodes whose entry grew.
            std::size_t at = lo;
            for (;;) {
                std::size_t i = next_dirty(at, hi);
                if (i == hi) {
                    i = next_dirty(lo, hi);
                    if (i == hi) break;
                }
                const std::size_t v = order_[i];
                const std::size_t c = cost(v);
                work += c;
                if (work > budget) {
                    const std::uint32_t pc = g_.blocks[members_[nodes_[v].members]].start;
                    return finding(VerifyError::kinds_unsettled(pc), pc);
                }
                if (watch_.tick(c)) return stopped();
                visit(v, cur);
                at = i + 1;
            }
            lo = hi;
        }
        return std::nullopt;
    }

    // The first read, by position, that sees unset or a kind its instruction does not take:
    // each block's first such read, the least of them.
    std::optional<StrictFinding> first_bad_read() {
        std::optional<StrictFinding> first;
        std::vector<std::uint8_t> cur(slots_);
        CodeStep step;
        for (std::size_t v = 0; v < nodes_.size(); ++v) {
            if (slots_ != 0) std::copy_n(entry(v), slots_, cur.data());
            for (const std::uint32_t m : members(v)) {
                const Block& block = g_.blocks[m];
                const bool range = g_.in_range_loop(block);
                // Past a bad read, or where an earlier one is known, only the writes matter.
                bool judge = !first || block.start < first->instruction_pc;
                for (std::size_t p = block.start; p < block.end && step_at(code(), p, code().size(), step);
                     p += step.length) {
                    if (watch_.tick()) return stopped();
                    if (judge) {
                        if (auto f = bad_read(cur, step, p)) {
                            if (!first || p < first->instruction_pc) first = std::move(f);
                            judge = false;
                        }
                    }
                    if (const std::uint8_t w = written(step.info->write, step.op(), range)) cur[slot_[step.reg(0)]] = w;
                }
            }
        }
        return first;
    }

    std::optional<StrictFinding> bad_read(const std::vector<std::uint8_t>& s, const CodeStep& step, std::size_t p) const {
        const OpInfo& info = *step.info;
        for (std::size_t i = 0; i < 3; ++i) {
            const RegRead want = info.reads[i];
            if (want == RegRead::None) continue;
            const std::uint8_t r = step.reg(i);
            const std::uint8_t known = slot_[r] == kNoSlot ? bit(ValueKind::Unset) : s[slot_[r]] & kKnownBits;
            if (known & bit(ValueKind::Unset)) return finding(VerifyError::read_unset_register(r, p), p);
            const std::uint8_t bad = known & static_cast<std::uint8_t>(~accepted(want));
            if (bad != 0) {
                std::size_t k = 0;
                while (!(bad & (1u << k))) ++k;
                return finding(VerifyError::register_type_mismatch(r, p, expected_text(want), kValueKindNames[k]), p);
            }
        }
        return std::nullopt;
    }

    static constexpr std::uint16_t kNoSlot = 0xFFFF;

    const Program& program_;
    const Blocks& g_;
    Watch& watch_;
    std::vector<Node> nodes_;
    std::vector<std::uint32_t> members_, member_end_;  // blocks of each node, in run order
    std::array<std::uint16_t, 256> slot_{};
    std::size_t slots_ = 0;
    std::vector<std::uint32_t> write_at_;  // by node
    std::vector<Write> writes_;
    std::vector<std::uint32_t> order_, position_, comp_end_;
    std::vector<std::uint64_t> dirty_;
    std::vector<std::uint8_t> entries_;  // slots_ bytes per node
};

}  // namespace

StrictResult verify_strict(const Program& program, const StrictStop& stop) {
    Watch watch(stop);
    VerifyResult first;
    {
        StopScope scope(watch);  // the default verifier's fixpoints ask it too
        first = verify(program);
    }
    if (watch.stopped()) return unexpected(stopped());
    if (!first) return unexpected(StrictFinding{std::move(first.error()), true, 0, 0});
    if (program.code.empty()) return {};
    const Blocks g = strict::build_blocks(program, watch);
    if (g.stopped) return unexpected(stopped());
    if (g.crossing_jump != kNone)
        return unexpected(finding(VerifyError::jump_across_loop(g.crossing_jump, g.crossing_label), g.crossing_jump));
    {
        Kinds kinds(program, g, watch);
        if (auto f = kinds.check()) return unexpected(std::move(*f));
    }
    if (auto f = check_depths(program, g, watch)) return unexpected(std::move(*f));
    return {};
}

}  // namespace rida
