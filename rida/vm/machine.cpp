/*
 * Implements the machine's operations that replace registers, calldata and output slots while
 * keeping `memory_used` equal to what recount_memory would return. Copies are budgeted first, then
 * built, then put in place, and the figure is adjusted by the difference in footprint.
 */
#include "rida/vm/machine.hpp"

#include <algorithm>
#include <new>

namespace rida::vm {

std::uint64_t Machine::recount_memory() const {
    std::uint64_t n = outputs.size() * sizeof(Slot);
    for (const RegVal& r : regs) n += footprint(r);
    for (const LoopFrame& f : loops) n += footprint(f);
    for (const Slot& o : outputs) n += footprint(o);
    return n;
}

void Machine::replace_with_int(std::uint8_t r, std::int64_t v) {
    // Must come before emplace, which destroys the old value. Nothing is added back because an
    // integer has no heap part.
    memory_used -= footprint(regs[r]);
    regs[r].emplace<kInt>(v);
}

void Machine::set_calldata(std::vector<RegVal>&& data) {
    std::vector<Slot> slots;
    slots.reserve(data.size());
    for (RegVal& v : data) slots.emplace_back(std::move(v));
    calldata.swap(slots);
}

Status Machine::input(std::uint64_t pos, std::uint8_t r, std::size_t slot) {
    const Slot& src = calldata[slot];
    const RegVal* boxed = src.boxed();
    // An unboxed value owns no heap, so it needs no budget check.
    if (boxed == nullptr) {
        store(r, src.value());
        return {};
    }
    if (Status s = reserve_copy(pos, *boxed); !s) return s;
    store(r, RegVal(*boxed));
    return {};
}

Status Machine::output(std::uint64_t pos, std::uint8_t r, std::size_t slot) {
    const RegVal& v = regs[r];
    // Mirrors footprint(Slot): values other than unset and integers also cost a box once in a
    // slot.
    const std::uint64_t box = v.index() == kUnset || v.index() == kInt ? 0 : sizeof(RegVal);
    if (Status s = check_memory(pos, sat_add(footprint(v), box)); !s) return s;
    if (Status s = charge_work(pos, copy_units(v)); !s) return s;
    // Built before the slot is touched, so a failed allocation leaves the old output and the
    // figure intact.
    Slot copy(RegVal{v});
    Slot& out = outputs[slot];
    const std::uint64_t before = footprint(out);
    out = std::move(copy);
    adjust(before, footprint(out));
    return {};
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
    std::uint64_t old_bytes = outputs.size() * sizeof(Slot);
    for (const Slot& o : outputs) old_bytes += footprint(o);
    const std::uint64_t rest = memory_used - old_bytes;
    // The min keeps the subtraction from wrapping when `rest` exceeds the limit. With 16-byte
    // slots, a limit of 1000 and a rest of 200 allow 800 / 16 = 50 slots.
    const std::uint64_t max_slots = (memory_limit - std::min(rest, memory_limit)) / sizeof(Slot);
    if (n > max_slots) {
        // Saturates the size for the error message, as the product could wrap for a huge `n`.
        const std::uint64_t want = n > kNoStepLimit / sizeof(Slot) ? kNoStepLimit : n * sizeof(Slot);
        return unexpected(VmError::memory_limit_exceeded(0, sat_add(rest, want), memory_limit));
    }
    std::vector<Slot> fresh;
    try {
        fresh.resize(static_cast<std::size_t>(n));
    } catch (const std::bad_alloc&) {
        return unexpected(VmError::out_of_memory(0));
    }
    // The old slots are released with `fresh` on return; the new ones hold no boxes, so only the
    // slots themselves are counted.
    outputs.swap(fresh);
    memory_used = rest + n * sizeof(Slot);
    return {};
}

}  // namespace rida::vm
