// What a run leaves that a caller can see, compared between two machines: for tests that run
// the same program two ways (the loop's modes, loop kernels on and off).
#pragma once

#include <string>
#include <variant>

#include "rida/vm/machine.hpp"

namespace vmtest {

using namespace rida;
using namespace rida::vm;

inline bool same_frame(const LoopFrame& a, const LoopFrame& b) {
    if (a.body_pos != b.body_pos || a.chain_tag != b.chain_tag || a.body_index != b.body_index) return false;
    if (a.loop.index() != b.loop.index()) return false;
    if (const auto* r = std::get_if<RangeFrame>(&a.loop)) {
        const auto& s = std::get<RangeFrame>(b.loop);
        return r->current == s.current && r->end == s.end;
    }
    if (const auto* r = std::get_if<IntIterFrame>(&a.loop)) {
        const auto& s = std::get<IntIterFrame>(b.loop);
        return r->items == s.items && r->start == s.start && r->index == s.index;
    }
    const auto& r = std::get<ModelIterFrame>(a.loop);
    const auto& s = std::get<ModelIterFrame>(b.loop);
    return r.items == s.items && r.start == s.start && r.index == s.index;
}

// Everything a run leaves that a caller can see, compared field by field ("" when the same).
inline std::string difference(const Machine& a, const Machine& b) {
    if (a.steps != b.steps) return "steps " + std::to_string(a.steps) + " vs " + std::to_string(b.steps);
    if (a.stack_size() != b.stack_size()) return "stack depth";
    for (std::size_t i = 0; i < a.stack_size(); ++i)
        if (a.stack_view()[i] != b.stack_view()[i]) return "stack slot " + std::to_string(i);
    for (std::size_t r = 0; r < kRegisterCount; ++r)
        if (!(a.regs[r] == b.regs[r])) return "register " + std::to_string(r);
    if (a.loops.size() != b.loops.size()) return "loop frame count";
    for (std::size_t i = 0; i < a.loops.size(); ++i)
        if (!same_frame(a.loops[i], b.loops[i])) return "loop frame " + std::to_string(i);
    if (a.outputs != b.outputs) return "outputs";
    if (a.memory_used != b.memory_used) return "memory";
    if (a.work_used != b.work_used) return "work";
    if (a.notices.list().size() != b.notices.list().size()) return "notice count";
    for (std::size_t i = 0; i < a.notices.list().size(); ++i) {
        const auto &x = a.notices.list()[i], &y = b.notices.list()[i];
        if (x.pos != y.pos || x.kind != y.kind || x.index != y.index || x.bound != y.bound) return "notice " + std::to_string(i);
    }
    if (a.stop_pos != b.stop_pos) return "stop position " + std::to_string(a.stop_pos) + " vs " + std::to_string(b.stop_pos);
    return "";
}

inline std::string outcome(const rida::vm::Status& s) { return s ? std::string("ok") : s.error().debug(); }

}  // namespace vmtest
