#include "rida/verifier/register_states.hpp"

#include <algorithm>
#include <array>
#include <bitset>
#include <cstring>
#include <string_view>

#include "rida/bytecode/value_kind.hpp"
#include "rida/support/huge_page_array.hpp"
#include "rida/verifier/budget.hpp"
#include "rida/verifier/read_texts.hpp"
#include "rida/verifier/stop.hpp"
#include "rida/bytecode/code_step.hpp"

namespace rida {

namespace {

// Register kinds of phase A; Untyped is both "any kind" and "no information".
// The value kinds keep their ValueKind numbers, so a kind state is a ValueKind or Untyped.
enum Kind : std::uint8_t {
    Unset = static_cast<std::uint8_t>(ValueKind::Unset),
    Int = static_cast<std::uint8_t>(ValueKind::Int),
    VecInt = static_cast<std::uint8_t>(ValueKind::VecInt),
    VecKrmx = static_cast<std::uint8_t>(ValueKind::VecKrmx),
    Model = static_cast<std::uint8_t>(ValueKind::Model),
    Sample = static_cast<std::uint8_t>(ValueKind::Sample),
    Untyped = static_cast<std::uint8_t>(kValueKindCount),
};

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

// The kind's type name; empty for Unset and Untyped, which the messages name otherwise. A table
// indexed by kind: one load, no branch.
constexpr std::string_view kind_name(std::uint8_t k) {
    constexpr std::string_view names[] = {"", kValueKindNames[Int], kValueKindNames[VecInt], kValueKindNames[VecKrmx],
                                          kValueKindNames[Model], kValueKindNames[Sample], ""};
    return names[k];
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
    std::size_t size() const { return size_; }
    // The block d places behind the front (d < size()).
    std::size_t ahead(std::size_t d) const {
        const std::size_t at = head_ + d;
        return ring_[at < ring_.size() ? at : at - ring_.size()];
    }
    std::size_t pop() {
        const std::size_t k = ring_[head_];
        if (++head_ == ring_.size()) head_ = 0;
        --size_;
        queued_[k] = 0;
        return k;
    }
    void push(std::size_t k) {
        if (queued_[k]) return;
        queued_[k] = 1;
        const std::size_t at = head_ + size_;
        ring_[at < ring_.size() ? at : at - ring_.size()] = k;
        ++size_;
    }

private:
    std::vector<std::size_t> ring_;
    std::vector<std::uint8_t> queued_;
    std::size_t head_ = 0;
    std::size_t size_ = 0;
};

// ---- phase A: kinds --------------------------------------------------------------------------

// A block's kinds, bit-sliced: the kind of slot r is bit r of three planes (Untyped, 6, is
// 0b110). A state takes 3 × 64-slot words per 64 slots, not a byte per slot, and a merge is a
// few word operations per 64 slots. The iteration visits each block many times, each visit
// reading its predecessors' states from anywhere in the graph, so small states decide how
// well large programs stay in cache.
using Word = std::uint64_t;

// Phase A merge of 64 slots at once: merge_kind per bit position.
inline void merge_words(Word& a0, Word& a1, Word& a2, Word p0, Word p1, Word p2) {
    const Word au = ~a0 & a1 & a2;
    const Word pu = ~p0 & p1 & p2;
    const Word diff = (a0 ^ p0) | (a1 ^ p1) | (a2 ^ p2);
    const Word keep = ~au & (pu | ~diff);
    const Word clash = ~au & ~pu & diff;
    a0 = (au & p0) | (keep & a0);
    a1 = (au & p1) | (keep & a1) | clash;
    a2 = (au & p2) | (keep & a2) | clash;
}

struct KindStates {
    const Layout& l;
    std::size_t words;  // per plane
    // One record per block, 64-byte aligned: its exit state (3 planes of `words`; all
    // Untyped = nothing stored), then the slots its writes decide (`words`) and the kinds they
    // leave there (3 planes). A visit reads its own record and its predecessors' states and
    // nothing else per block but its row, so few cache lines whatever the graph's size.
    std::size_t stride;
    HugePageArray<Word> records;  // tens of MB for large programs, read in the visits' scattered order
    struct Row {
        std::size_t at;  // in `adj`: the predecessors, then the successors
        std::uint32_t preds, succs;
    };
    std::vector<Row> rows;
    std::vector<std::size_t> adj;
    std::vector<Word> used;  // per word: the slots in use

    explicit KindStates(const Layout& layout)
        : l(layout), words((layout.slots + 63) / 64), stride((7 * words + 7) / 8 * 8), used(words) {
        const std::size_t n = l.count();
        records = huge_page_array<Word>(n * stride);
        for (std::size_t r = 0; r < l.slots; ++r) used[r >> 6] |= Word{1} << (r & 63);
        rows.reserve(n);
        adj.reserve(l.preds.size() + l.succs.size());
        for (std::size_t k = 0; k < n; ++k) {
            Word* rec = record(k);
            std::fill_n(rec, stride, Word{0});
            fill_untyped(rec);
            for (std::size_t i = l.write_at[k]; i < l.write_at[k + 1]; ++i) {
                const Write& w = l.writes[i];
                put(rec + 4 * words, words, w.slot, w.kind);
                rec[3 * words + (w.slot >> 6)] |= Word{1} << (w.slot & 63);
            }
            rows.push_back(Row{adj.size(), static_cast<std::uint32_t>(l.pred_at[k + 1] - l.pred_at[k]),
                               static_cast<std::uint32_t>(l.succ_at[k + 1] - l.succ_at[k])});
            adj.insert(adj.end(), l.preds.begin() + static_cast<std::ptrdiff_t>(l.pred_at[k]),
                       l.preds.begin() + static_cast<std::ptrdiff_t>(l.pred_at[k + 1]));
            adj.insert(adj.end(), l.succs.begin() + static_cast<std::ptrdiff_t>(l.succ_at[k]),
                       l.succs.begin() + static_cast<std::ptrdiff_t>(l.succ_at[k + 1]));
        }
    }

    std::size_t size() const { return 3 * words; }
    Word* record(std::size_t k) const { return records.get() + k * stride; }
    const Word* exit(std::size_t k) const { return record(k); }

    void fill_untyped(Word* s) const {
        std::fill_n(s, words, Word{0});
        std::fill_n(s + words, 2 * words, ~Word{0});
    }

    static std::uint8_t get(const Word* s, std::size_t words, std::size_t r) {
        const std::size_t i = r >> 6, b = r & 63;
        return static_cast<std::uint8_t>(((s[i] >> b) & 1) | ((s[words + i] >> b) & 1) << 1 |
                                         ((s[2 * words + i] >> b) & 1) << 2);
    }
    static void put(Word* s, std::size_t words, std::size_t r, std::uint8_t kind) {
        const std::size_t i = r >> 6;
        const Word bit = Word{1} << (r & 63);
        for (std::size_t p = 0; p < 3; ++p) {
            Word& w = s[p * words + i];
            w = (kind >> p) & 1 ? w | bit : w & ~bit;
        }
    }

    void entry(std::size_t k, Word* out) const {
        const std::size_t w = words;
        if (k == 0) {
            // Unset (all planes clear) in every slot in use; the bits past them stay Untyped.
            for (std::size_t j = 0; j < w; ++j) {
                out[j] = 0;
                out[w + j] = out[2 * w + j] = ~used[j];
            }
            return;
        }
        const Row& row = rows[k];
        if (row.preds == 0) {
            fill_untyped(out);
            return;
        }
        const std::size_t* preds = adj.data() + row.at;
        // Merging into all Untyped gives the first predecessor's state.
        const Word* first = exit(preds[0]);
        for (std::size_t j = 0; j < 3 * w; ++j) out[j] = first[j];
        for (std::size_t i = 1; i < row.preds; ++i) {
            const Word* e = exit(preds[i]);
            for (std::size_t j = 0; j < w; ++j) merge_words(out[j], out[w + j], out[2 * w + j], e[j], e[w + j], e[2 * w + j]);
        }
    }

    void apply_writes(std::size_t k, Word* s) const {
        const Word* rec = record(k);
        const Word* mask = rec + 3 * words;
        const Word* v = rec + 4 * words;
        for (std::size_t p = 0; p < 3; ++p)
            for (std::size_t j = 0; j < words; ++j) s[p * words + j] = (s[p * words + j] & ~mask[j]) | v[p * words + j];
    }

    bool all_untyped(const Word* s) const {
        for (std::size_t j = 0; j < words; ++j)
            if ((~s[j] & s[words + j] & s[2 * words + j] & used[j]) != used[j]) return false;
        return true;
    }

    // The iteration visits blocks in an order the graph scatters over memory. Asking for what
    // a visit reads some visits ahead keeps large programs from waiting on memory: first the
    // block's row and record, later, the row having arrived, its list of neighbours, then its
    // predecessors' states.
    static constexpr std::size_t kAhead = 2;
    void prefetch_row(std::size_t k) const {
        __builtin_prefetch(&rows[k]);
        const Word* rec = record(k);
        for (std::size_t off = 0; off < stride; off += 8) __builtin_prefetch(rec + off);
    }
    void prefetch_adjacency(std::size_t k) const { __builtin_prefetch(adj.data() + rows[k].at); }
    void prefetch_states(std::size_t k) const {
        const Row& row = rows[k];
        const std::size_t* preds = adj.data() + row.at;
        for (std::size_t i = 0, count = std::min<std::size_t>(row.preds, 4); i < count; ++i)
            for (std::size_t off = 0; off < size(); off += 8) __builtin_prefetch(exit(preds[i]) + off);
    }

    // Runs the fixpoint; false when the budget ran out first. Merges depend on the order of
    // visits, so the order (first in, first out, from all blocks in position order) is part of
    // the result and stays as it is.
    bool settle() {
        const std::size_t s = size();
        std::vector<Word> cur(s);
        BlockQueue queue(l.count());
        const std::size_t budget = fixpoint_budget(l.count(), l.preds.size());
        std::size_t work = 0;
        while (!queue.empty()) {
            const std::size_t k = queue.pop();
            const std::size_t waiting = queue.size();
            if (waiting > 3 * kAhead) prefetch_row(queue.ahead(3 * kAhead));
            if (waiting > 2 * kAhead) prefetch_adjacency(queue.ahead(2 * kAhead));
            if (waiting > kAhead) prefetch_states(queue.ahead(kAhead));
            const Row& row = rows[k];
            work += 1 + std::size_t{row.preds} + row.succs;
            if (work > budget) return false;
            if (stop_requested(1 + std::size_t{row.preds} + row.succs)) return false;  // the verdict is not used
            entry(k, cur.data());
            apply_writes(k, cur.data());
            Word* stored = record(k);
            Word differ = 0;
            for (std::size_t j = 0; j < s; ++j) differ |= cur[j] ^ stored[j];
            if (differ == 0) continue;
            for (std::size_t j = 0; j < s; ++j) stored[j] = cur[j];
            const std::size_t* succs = adj.data() + row.at + row.preds;
            for (std::size_t i = 0; i < row.succs; ++i) queue.push(succs[i]);
        }
        return true;
    }
};

// ---- phase B: certainly written -------------------------------------------------------------

struct WrittenStates {
    const Layout& l;
    Bits used;                     // the slots in use; bits beyond stay set
    std::vector<Bits> set, clear;  // per block: bits its writes set and clear
    std::vector<Bits> exits;       // all set = nothing stored
    // Per block: the bits some predecessor's exit has lost. Exits only lose bits, so the meet
    // of the predecessors' exits is always the complement of this, kept up to date as exits
    // change instead of recomputed over every predecessor at every visit.
    std::vector<Bits> lost;

    explicit WrittenStates(const Layout& layout)
        : l(layout), set(layout.count()), clear(layout.count()), lost(layout.count()) {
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

    Bits entry(std::size_t k) const { return k == 0 ? ~used : ~lost[k]; }

    // Bits only ever clear, so this always settles: a block's exit changes at most once per
    // slot, and each change is passed to its successors once.
    void settle() {
        BlockQueue queue(l.count());
        while (!queue.empty()) {
            if (stop_requested()) return;  // the verdict is not used
            const std::size_t k = queue.pop();
            const Bits out = (entry(k) & ~clear[k]) | set[k];
            if (out == exits[k]) continue;
            const Bits gone = exits[k] & ~out;
            exits[k] = out;
            for (std::size_t i = l.succ_at[k]; i < l.succ_at[k + 1]; ++i) {
                lost[l.succs[i]] |= gone;
                queue.push(l.succs[i]);
            }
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
    const std::size_t w = states.words;
    std::vector<Word> cur(states.size());
    for (std::size_t k = 0; k < l.count(); ++k) {
        states.entry(k, cur.data());
        if (states.all_untyped(cur.data())) continue;
        auto r = walk_block(
            program, l, k, [&](std::size_t slot) { return KindStates::get(cur.data(), w, slot); },
            [&](std::size_t slot, std::uint8_t kind) { KindStates::put(cur.data(), w, slot, kind); });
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
