#include "rida/verifier/register_states.hpp"

#include <algorithm>
#include <array>
#include <bitset>
#include <cstring>
#include <string_view>

#include "rida/verifier/budget.hpp"
#include "rida/verifier/code_walk.hpp"

namespace rida {

namespace {

// Register kinds of phase A; Untyped is both "any kind" and "no information".
enum Kind : std::uint8_t { Unset = 0, Int = 1, VecInt = 2, VecKrmx = 3, Model = 4, Sample = 5, Untyped = 6 };

constexpr std::uint8_t kind_written(RegWrite w) {
    switch (w) {
        case RegWrite::Unset: return Unset;
        case RegWrite::Int: return Int;
        case RegWrite::VecInt: return VecInt;
        case RegWrite::VecKrmx: return VecKrmx;
        case RegWrite::Model: return Model;
        case RegWrite::Sample: return Sample;
        case RegWrite::None:
        case RegWrite::Untyped: break;
    }
    return Untyped;
}

constexpr std::string_view kind_name(std::uint8_t k) {
    constexpr std::string_view names[] = {"", "int", "vec<int>", "vec<krmx>", "model", "sample", ""};
    return names[k];
}

constexpr std::string_view expected_text(RegRead r) {
    switch (r) {
        case RegRead::Vec: return "vec";
        case RegRead::Int: return "int";
        case RegRead::VecInt: return "vec<int>";
        case RegRead::Model: return "model";
        case RegRead::ModelOrSample: return "model or sample";
        case RegRead::Sample: return "sample";
        case RegRead::Written:
        case RegRead::None: break;
    }
    return "";
}

constexpr bool accepts(RegRead r, std::uint8_t k) {
    switch (r) {
        case RegRead::Vec: return k == VecInt || k == VecKrmx;
        case RegRead::Int: return k == Int;
        case RegRead::VecInt: return k == VecInt;
        case RegRead::Model: return k == Model;
        case RegRead::ModelOrSample: return k == Model || k == Sample;
        case RegRead::Sample: return k == Sample;
        case RegRead::Written:
        case RegRead::None: return true;
    }
    return true;
}

// Phase A merge of one register, applied left to right over the predecessors.
inline std::uint8_t merge_kind(std::uint8_t acc, std::uint8_t p) {
    const std::uint8_t keep = (p == Untyped || p == acc) ? acc : std::uint8_t{Untyped};
    return acc == Untyped ? p : keep;
}

using Bits = std::bitset<256>;

struct Write {
    std::uint16_t slot;
    std::uint8_t kind;
};

// The analysis blocks (graph nodes by position) with their predecessor and successor lists
// translated to block indices, and the register writes of each block.
//
// Registers are renumbered into slots: one per register written somewhere, and one shared by
// all registers that are never written. Those all start Unset and pass unchanged through every
// block and merge, so they always agree and one slot tracks them exactly. States then cost
// slots, not 256, bytes per block.
struct Layout {
    std::size_t len = 0;
    std::vector<std::size_t> start;  // by block index, ascending
    std::vector<std::size_t> pred_at, preds, succ_at, succs;
    std::vector<std::size_t> write_at;
    std::vector<Write> writes;
    std::array<std::uint16_t, 256> slot{};
    std::size_t slots = 0;

    std::size_t count() const { return start.size(); }
    std::size_t end(std::size_t k) const { return k + 1 < start.size() ? start[k + 1] : len; }
};

Layout lay_out(const Program& program, const Cfg& cfg) {
    Layout l;
    const auto& code = program.code;
    l.len = code.size();
    const std::size_t n = cfg.nodes.size();
    const std::vector<Cfg::NodeId>& order = cfg.by_position;
    std::vector<std::size_t> index_of(n);
    l.start.resize(n);
    for (std::size_t k = 0; k < n; ++k) {
        index_of[order[k]] = k;
        l.start[k] = cfg.nodes[order[k]];
    }
    auto flatten = [&](auto lists, std::vector<std::size_t>& at, std::vector<std::size_t>& flat) {
        at.reserve(n + 1);
        flat.reserve(cfg.edges);
        for (std::size_t k = 0; k < n; ++k) {
            at.push_back(flat.size());
            for (Cfg::NodeId v : lists(order[k])) flat.push_back(index_of[v]);
        }
        at.push_back(flat.size());
    };
    flatten([&](Cfg::NodeId v) { return cfg.pred(v); }, l.pred_at, l.preds);
    flatten([&](Cfg::NodeId v) { return cfg.succ(v); }, l.succ_at, l.succs);

    std::array<bool, 256> written{};
    std::vector<std::uint8_t> regs;  // raw register of each write, renumbered below
    l.write_at.reserve(n + 1);
    for (std::size_t k = 0; k < n; ++k) {
        l.write_at.push_back(l.writes.size());
        for (std::size_t p = l.start[k], e = std::min(l.end(k), l.len); p < e;) {
            CodeStep d;
            if (!step_at(code, p, e, d)) break;
            const RegWrite w = d.info->write;
            if (w != RegWrite::None) {
                const std::uint8_t r = d.reg(0);
                written[r] = true;
                regs.push_back(r);
                l.writes.push_back(Write{0, kind_written(w)});
            }
            p += d.length;
        }
    }
    l.write_at.push_back(l.writes.size());
    std::uint16_t next = 0;
    for (std::size_t r = 0; r < 256; ++r)
        if (written[r]) l.slot[r] = next++;
    const std::uint16_t rest = next;
    bool any_rest = false;
    for (std::size_t r = 0; r < 256; ++r)
        if (!written[r]) {
            l.slot[r] = rest;
            any_rest = true;
        }
    l.slots = next + (any_rest ? 1u : 0u);
    for (std::size_t i = 0; i < l.writes.size(); ++i) l.writes[i].slot = l.slot[regs[i]];
    return l;
}

// First-in-first-out queue of blocks, each queued at most once.
class BlockQueue {
public:
    explicit BlockQueue(std::size_t n) : ring_(n), queued_(n, 0) {
        for (std::size_t k = 0; k < n; ++k) push(k);
    }
    bool empty() const { return size_ == 0; }
    std::size_t pop() {
        const std::size_t k = ring_[head_];
        head_ = (head_ + 1) % ring_.size();
        --size_;
        queued_[k] = 0;
        return k;
    }
    void push(std::size_t k) {
        if (queued_[k]) return;
        queued_[k] = 1;
        ring_[(head_ + size_) % ring_.size()] = k;
        ++size_;
    }

private:
    std::vector<std::size_t> ring_;
    std::vector<std::uint8_t> queued_;
    std::size_t head_ = 0;
    std::size_t size_ = 0;
};

// ---- phase A: kinds --------------------------------------------------------------------------

struct KindStates {
    const Layout& l;
    std::vector<std::uint8_t> exits;  // slots bytes per block; all Untyped = nothing stored

    explicit KindStates(const Layout& layout)
        : l(layout), exits(layout.count() * layout.slots, std::uint8_t{Untyped}) {}

    const std::uint8_t* exit(std::size_t k) const { return exits.data() + k * l.slots; }

    void entry(std::size_t k, std::uint8_t* out) const {
        const std::size_t s = l.slots;
        if (k == 0) {
            std::fill_n(out, s, std::uint8_t{Unset});
            return;
        }
        std::fill_n(out, s, std::uint8_t{Untyped});
        for (std::size_t i = l.pred_at[k]; i < l.pred_at[k + 1]; ++i) {
            const std::uint8_t* e = exit(l.preds[i]);
            for (std::size_t r = 0; r < s; ++r) out[r] = merge_kind(out[r], e[r]);
        }
    }

    // Runs the fixpoint; false when the budget ran out first.
    bool settle() {
        const std::size_t s = l.slots;
        std::vector<std::uint8_t> cur(s);
        BlockQueue queue(l.count());
        const std::size_t budget = fixpoint_budget(l.count(), l.preds.size());
        std::size_t work = 0;
        while (!queue.empty()) {
            const std::size_t k = queue.pop();
            work += 1 + (l.pred_at[k + 1] - l.pred_at[k]) + (l.succ_at[k + 1] - l.succ_at[k]);
            if (work > budget) return false;
            entry(k, cur.data());
            for (std::size_t i = l.write_at[k]; i < l.write_at[k + 1]; ++i) cur[l.writes[i].slot] = l.writes[i].kind;
            std::uint8_t* stored = exits.data() + k * s;
            if (std::memcmp(stored, cur.data(), s) == 0) continue;
            std::memcpy(stored, cur.data(), s);
            for (std::size_t i = l.succ_at[k]; i < l.succ_at[k + 1]; ++i) queue.push(l.succs[i]);
        }
        return true;
    }
};

// ---- phase B: certainly written -------------------------------------------------------------

struct WrittenStates {
    const Layout& l;
    Bits used;                // the slots in use; bits beyond stay set
    std::vector<Bits> set, clear;  // per block: bits its writes set and clear
    std::vector<Bits> exits;       // all set = nothing stored

    explicit WrittenStates(const Layout& layout) : l(layout), set(layout.count()), clear(layout.count()) {
        for (std::size_t r = 0; r < l.slots; ++r) used.set(r);
        exits.assign(l.count(), Bits().set());
        for (std::size_t k = 0; k < l.count(); ++k) {
            for (std::size_t i = l.write_at[k]; i < l.write_at[k + 1]; ++i) {
                const Write& w = l.writes[i];
                set[k][w.slot] = w.kind != Unset;
                clear[k][w.slot] = w.kind == Unset;
            }
        }
    }

    Bits entry(std::size_t k) const {
        if (k == 0) return ~used;
        Bits acc = Bits().set();
        for (std::size_t i = l.pred_at[k]; i < l.pred_at[k + 1]; ++i) acc &= exits[l.preds[i]];
        return acc;
    }

    // Bits only ever clear, so this always settles.
    void settle() {
        BlockQueue queue(l.count());
        while (!queue.empty()) {
            const std::size_t k = queue.pop();
            const Bits out = (entry(k) & ~clear[k]) | set[k];
            if (out == exits[k]) continue;
            exits[k] = out;
            for (std::size_t i = l.succ_at[k]; i < l.succ_at[k + 1]; ++i) queue.push(l.succs[i]);
        }
    }
};

// ---- checking walks -------------------------------------------------------------------------

// Walks block k from its entry state: reads are checked before the instruction's own write.
// `lookup(slot)` gives the kind a read sees; `write(slot, kind)` applies a write.
template <class Lookup, class Apply>
VerifyResult walk_block(const Program& program, const Layout& l, std::size_t k, Lookup lookup, Apply apply) {
    const auto& code = program.code;
    for (std::size_t p = l.start[k], e = std::min(l.end(k), l.len); p < e;) {
        CodeStep in;
        if (!step_at(code, p, e, in)) break;
        const OpInfo& inf = *in.info;
        for (std::size_t i = 0; i < 3; ++i) {
            const RegRead want = inf.reads[i];
            if (want == RegRead::None) continue;
            const std::uint8_t r = in.reg(i);
            const std::uint8_t got = lookup(l.slot[r]);
            if (got == Untyped) continue;
            if (got == Unset) return unexpected(VerifyError::read_unset_register(r, p));
            if (!accepts(want, got))
                return unexpected(VerifyError::register_type_mismatch(r, p, expected_text(want), kind_name(got)));
        }
        if (inf.write != RegWrite::None) apply(l.slot[in.reg(0)], kind_written(inf.write));
        p += in.length;
    }
    return {};
}

VerifyResult check_kinds(const Program& program, const KindStates& states) {
    const Layout& l = states.l;
    std::vector<std::uint8_t> cur(l.slots);
    for (std::size_t k = 0; k < l.count(); ++k) {
        states.entry(k, cur.data());
        if (std::all_of(cur.begin(), cur.end(), [](std::uint8_t v) { return v == Untyped; })) continue;
        auto r = walk_block(
            program, l, k, [&](std::size_t slot) { return cur[slot]; },
            [&](std::size_t slot, std::uint8_t kind) { cur[slot] = kind; });
        if (!r) return r;
    }
    return {};
}

VerifyResult check_written(const Program& program, const WrittenStates& states) {
    const Layout& l = states.l;
    for (std::size_t k = 0; k < l.count(); ++k) {
        Bits cur = states.entry(k);
        if (cur.all()) continue;
        auto r = walk_block(
            program, l, k, [&](std::size_t slot) { return cur[slot] ? std::uint8_t{Untyped} : std::uint8_t{Unset}; },
            [&](std::size_t slot, std::uint8_t kind) { cur[slot] = kind != Unset; });
        if (!r) return r;
    }
    return {};
}

}  // namespace

RegisterReport analyse_registers(const Program& program, const Cfg& cfg) {
    RegisterReport report;
    if (cfg.nodes.empty()) return report;
    const Layout layout = lay_out(program, cfg);
    {
        KindStates kinds(layout);
        report.kinds_settled = kinds.settle();
        if (report.kinds_settled) {
            report.result = check_kinds(program, kinds);
            if (!report.result) return report;
        }
    }
    WrittenStates written(layout);
    written.settle();
    report.result = check_written(program, written);
    return report;
}

VerifyResult check_registers(const Program& program, const Cfg& cfg) { return analyse_registers(program, cfg).result; }

}  // namespace rida
