/*
 * Works out the operand stack depth at every block boundary and reports loops, joins and bounds
 * that break the rules. Block summaries are pushed through the graph until the exit depths in
 * `exits_` stop changing; a block's entry depth is derived from its predecessors' exits. The
 * checks then read those settled states, loops first, then joins, then bounds, and the first
 * finding ends the run. `settle` must therefore come before anything that reads `exits_`, and
 * `entries_` must be filled before the join and bound checks.
 */
#include "rida/verifier/stack_depths.hpp"

#include <algorithm>
#include <limits>

#include "rida/verifier/budget.hpp"
#include "rida/verifier/stop.hpp"

namespace rida {

namespace {

// One boundary's state, ordered from Unreached through falling known depths down to Invalid; the
// fixpoint only moves downwards in that order. The kinds reuse the BoundaryDepth numbers because
// `depths` casts one enum to the other.
struct Depth {
    enum Kind : std::uint8_t { Unreached = BoundaryDepth::Unreached, Known = BoundaryDepth::Known, Invalid = BoundaryDepth::Invalid };
    Kind kind = Unreached;
    std::size_t d = 0;

    static Depth known(std::size_t v) { return Depth{Known, v}; }
    static Depth invalid() { return Depth{Invalid, 0}; }
    friend bool operator==(const Depth& a, const Depth& b) { return a.kind == b.kind && (a.kind != Known || a.d == b.d); }
};

// Meet at a join: unreached gives way, invalid wins, known depths take the minimum.
Depth combine(Depth a, Depth b) {
    if (a.kind == Depth::Unreached) return b;
    if (b.kind == Depth::Unreached) return a;
    if (a.kind == Depth::Invalid || b.kind == Depth::Invalid) return Depth::invalid();
    // Depths 3 and 5 meet as 3. The disagreement is lost here, so `check_joins` compares the
    // predecessors' exits again.
    return Depth::known(std::min(a.d, b.d));
}

// Carries an entry depth through a block. A missing summary, or an entry that is not Known, passes
// through unchanged. With need 2 and effect -1, entry depth 3 leaves 2, while entry depth 1 is
// Invalid.
Depth transfer(const BlockSummary* s, Depth in) {
    if (s == nullptr || in.kind != Depth::Known) return in;
    // Tested before the mode, since a block that resets the stack can still need values from its
    // entry.
    if (in.d < s->need) return Depth::invalid();
    switch (s->mode) {
        case SummaryMode::UnderflowAfterReset: return Depth::invalid();
        case SummaryMode::Reset: return Depth::known(s->exit_depth);
        case SummaryMode::Relative: break;
    }
    if (s->effect < 0) {
        const auto down = static_cast<std::size_t>(-s->effect);
        return Depth::known(in.d > down ? in.d - down : 0);
    }
    // Saturates at the largest size_t: a wrapped sum would turn a very deep stack into a shallow
    // one and pass the limit check.
    const auto up = static_cast<std::size_t>(s->effect);
    return Depth::known(in.d > std::numeric_limits<std::size_t>::max() - up ? std::numeric_limits<std::size_t>::max()
                                                                            : in.d + up);
}

class Analysis {
public:
    explicit Analysis(const Cfg& cfg) : g_(cfg), n_(cfg.nodes.size()), summary_(n_), exits_(n_), entries_(n_) {
        for (std::size_t v = 0; v < n_; ++v) summary_[v] = g_.node_summary(v);
        // Without an entry node no block starts from a known depth, and the checks have nothing to
        // judge.
        entry_node_ = g_.id(g_.entry);
    }

    StackReport run() {
        StackReport report;
        report.depths_settled = settle();
        // Entries are computed once, after settling, because they are derived from the final
        // exits.
        for (std::size_t v = 0; v < n_; ++v) entries_[v] = entry_of(v);
        report.result = check_loops(report.loops_judged);
        if (!report.result) return report;
        report.result = check_joins();
        if (!report.result) return report;
        report.result = check_bounds();
        return report;
    }

    // The settle result can be ignored: when the budget runs out, the affected exits have already
    // been made Invalid.
    BlockDepths depths() {
        settle();
        BlockDepths out;
        out.entry.resize(n_);
        out.exit.resize(n_);
        const auto boundary = [](Depth d) { return BoundaryDepth{static_cast<BoundaryDepth::Kind>(d.kind), d.d}; };
        for (std::size_t v = 0; v < n_; ++v) {
            out.entry[v] = boundary(entry_of(v));
            out.exit[v] = boundary(exits_[v]);
        }
        return out;
    }

private:
    // The entry block is fixed at depth 0 whatever edges lead back to it. Another block without
    // predecessors stays Unreached.
    Depth entry_of(std::size_t v) const {
        if (entry_node_ && v == *entry_node_) return Depth::known(0);
        Depth acc;
        for (Cfg::NodeId p : g_.pred(v)) acc = combine(acc, exits_[p]);
        return acc;
    }

    std::size_t cost(std::size_t v) const { return 1 + g_.pred(v).size() + g_.succ(v).size(); }

    // Forward fixpoint from "all unreached". Known depths only fall, so the result does not
    // depend on the visiting order; the order here is node order.
    bool settle() {
        std::vector<std::size_t> queue;
        queue.reserve(n_);
        std::vector<std::uint8_t> queued(n_, 1);
        for (std::size_t v = 0; v < n_; ++v) queue.push_back(v);
        std::size_t head = 0;
        const std::size_t budget = fixpoint_budget(n_, g_.edges);
        std::size_t work = 0;
        while (head < queue.size()) {
            // Waiting until over half the queue is consumed means an erase moves fewer elements
            // than were popped since the last one. With 100 blocks, head 101 and size 180, it
            // drops 101 and moves 79.
            if (head > n_ && head * 2 > queue.size()) {  // keep the queue's storage bounded
                queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(head));
                head = 0;
            }
            const std::size_t v = queue[head++];
            queued[v] = 0;
            work += cost(v);
            if (work > budget) {
                give_up(queue, head, v);
                return false;
            }
            if (stop_requested(cost(v))) return true;  // the verdict is not used
            const Depth out = transfer(summary_[v], entry_of(v));
            // An unchanged exit wakes no successors, which is what lets the queue run dry.
            if (out.kind == Depth::Unreached || out == exits_[v]) continue;
            exits_[v] = out;
            for (Cfg::NodeId s : g_.succ(v)) {
                if (!queued[s]) {
                    queued[s] = 1;
                    queue.push_back(s);
                }
            }
        }
        return true;
    }

    // Out of budget: depths were still falling around some loop, which ends in an underflow
    // when followed to the end. Take the blocks still pending, and all they reach, as invalid.
    void give_up(const std::vector<std::size_t>& queue, std::size_t head, std::size_t current) {
        std::vector<std::size_t> stack(queue.begin() + static_cast<std::ptrdiff_t>(head), queue.end());
        stack.push_back(current);
        // Seeds are marked before the walk because Invalid doubles as its visited mark, so a cycle
        // cannot push a block twice.
        for (std::size_t v : stack) exits_[v] = Depth::invalid();
        while (!stack.empty()) {
            const std::size_t v = stack.back();
            stack.pop_back();
            for (Cfg::NodeId s : g_.succ(v)) {
                if (exits_[s].kind == Depth::Invalid) continue;
                exits_[s] = Depth::invalid();
                stack.push_back(s);
            }
        }
    }

    // Follows each loop for one round from its header's exit depth. The settled entry of the body
    // cannot serve, as it may already have merged the back edge's depth. The budget is shared by
    // all loops; once spent, `judged` turns false and the remaining loops go unreported.
    VerifyResult check_loops(bool& judged) {
        std::vector<Depth> local(n_);
        std::vector<std::uint8_t> queued(n_, 0);
        std::vector<std::size_t> touched, queue;
        const std::size_t budget = fixpoint_budget(n_, g_.edges);
        std::size_t work = 0;
        for (std::size_t li = 0; li < g_.loops.size(); ++li) {
            const LoopRecord& loop = g_.loops[li];
            const auto [header, body, after] = g_.loop_nodes[li];
            const Depth entry = exits_[header];
            if (entry.kind != Depth::Known) continue;  // not judged either way

            // Explore the loop region from the body start; blocks leading back to the body
            // start give the loop's exit depth. States only fall, so the order is free.
            Depth exit;
            local[body] = entry;
            touched.push_back(body);
            queue.assign(1, body);
            queued[body] = 1;
            std::size_t head = 0;
            while (head < queue.size()) {
                const std::size_t x = queue[head++];
                queued[x] = 0;
                work += 1 + g_.succ(x).size();
                if (work > budget) {
                    judged = false;
                    return {};
                }
                if (stop_requested(1 + g_.succ(x).size())) return {};  // the verdict is not used
                const Depth out = transfer(summary_[x], local[x]);
                for (Cfg::NodeId s : g_.succ(x)) {
                    // The back edge is recorded but not followed, so the body keeps its starting
                    // depth. Several back edges combine to their minimum.
                    if (s == body) {
                        exit = combine(exit, out);
                        continue;
                    }
                    if (s == after) continue;
                    if (out.kind == Depth::Unreached) continue;
                    const Depth merged = combine(local[s], out);
                    if (merged == local[s] && local[s].kind != Depth::Unreached) continue;
                    if (local[s].kind == Depth::Unreached) touched.push_back(s);
                    local[s] = merged;
                    if (!queued[s]) {
                        queued[s] = 1;
                        queue.push_back(s);
                    }
                }
            }
            // Resets only the blocks this loop reached, so the next loop starts clean without a
            // pass over the whole graph.
            for (std::size_t v : touched) local[v] = Depth{};
            touched.clear();
            // Entering at 2 with a net effect of +1 returns at 3 and is reported. An Unreached
            // exit means no path came back to the body start.
            if (exit.kind == Depth::Known && exit.d != entry.d)
                return unexpected(VerifyError::loop_stack_imbalance(loop.opener, entry.d, exit.d));
        }
        return {};
    }

    // Compares each Known predecessor exit with the first Known one, skipping the others: exits 2,
    // Invalid, 3 report 2 against 3.
    VerifyResult check_joins() const {
        for (std::size_t v : g_.by_position) {
            if (g_.pred(v).size() < 2 || entries_[v].kind == Depth::Unreached) continue;
            bool have = false;
            std::size_t a = 0;
            for (Cfg::NodeId p : g_.pred(v)) {
                if (exits_[p].kind != Depth::Known) continue;
                if (!have) {
                    have = true;
                    a = exits_[p].d;
                } else if (exits_[p].d != a) {
                    return unexpected(VerifyError::stack_depth_mismatch(g_.nodes[v], a, exits_[p].d));
                }
            }
        }
        return {};
    }

    // Goes in code order, entry before exit, so the earliest offending block is named, by its
    // start pc. A depth equal to the limit passes.
    VerifyResult check_bounds() const {
        for (std::size_t v : g_.by_position) {
            const Depth in = entries_[v];
            const std::size_t pc = g_.nodes[v];
            if (in.kind == Depth::Unreached) continue;
            if (in.kind == Depth::Invalid) return unexpected(VerifyError::stack_underflow(pc));
            if (in.d > kVerifierStackLimit) return unexpected(VerifyError::stack_overflow_risk(pc, in.d));
            const Depth out = exits_[v];
            if (out.kind == Depth::Unreached) continue;
            if (out.kind == Depth::Invalid) return unexpected(VerifyError::stack_underflow(pc));
            if (out.d > kVerifierStackLimit) return unexpected(VerifyError::stack_overflow_risk(pc, out.d));
        }
        return {};
    }

    const Cfg& g_;
    // Must stay declared after `g_` and before the vectors, whose initialisers use it as their
    // size.
    std::size_t n_;
    std::vector<const BlockSummary*> summary_;
    std::vector<Depth> exits_;
    std::vector<Depth> entries_;
    std::optional<Cfg::NodeId> entry_node_;
};

}  // namespace

StackReport analyse_stack_depths(const Cfg& cfg) { return Analysis(cfg).run(); }

BlockDepths block_depths(const Cfg& cfg) { return Analysis(cfg).depths(); }

// Drops the settled and judged flags; callers who must tell an unjudged loop from a balanced one
// need `analyse_stack_depths`.
VerifyResult check_stack_depths(const Cfg& cfg) { return analyse_stack_depths(cfg).result; }

}  // namespace rida
