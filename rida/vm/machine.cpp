#include "rida/vm/machine.hpp"

#include <algorithm>
#include <new>

namespace rida::vm {

std::uint64_t Machine::recount_memory() const {
    std::uint64_t n = outputs.size() * sizeof(RegVal);
    for (const RegVal& r : regs) n += footprint(r);
    for (const LoopFrame& f : loops) n += footprint(f);
    for (const RegVal& o : outputs) n += footprint(o);
    return n;
}

void Machine::replace_with_int(std::uint8_t r, std::int64_t v) {
    memory_used -= footprint(regs[r]);
    regs[r].emplace<kInt>(v);
}

void Machine::reset() {
    sp = 0;
    for (RegVal& r : regs) r = Unset{};
    loops.clear();
    loops.shrink_to_fit();
    steps = 0;
    memory_used = recount_memory();
}

Status Machine::set_output_slots(std::uint64_t n) {
    std::uint64_t old_bytes = outputs.size() * sizeof(RegVal);
    for (const RegVal& o : outputs) old_bytes += footprint(o);
    const std::uint64_t rest = memory_used - old_bytes;
    const std::uint64_t max_slots = (memory_limit - std::min(rest, memory_limit)) / sizeof(RegVal);
    if (n > max_slots) {
        const std::uint64_t want = n > kNoStepLimit / sizeof(RegVal) ? kNoStepLimit : n * sizeof(RegVal);
        return unexpected(VmError::memory_limit_exceeded(0, sat_add(rest, want), memory_limit));
    }
    std::vector<RegVal> fresh;
    try {
        fresh.resize(static_cast<std::size_t>(n));
    } catch (const std::bad_alloc&) {
        return unexpected(VmError::out_of_memory(0));
    }
    outputs.swap(fresh);
    memory_used = rest + n * sizeof(RegVal);
    return {};
}

}  // namespace rida::vm
