/*
 * Measures the heap bytes that machine values hold and the work of copying them. A register value
 * is dispatched on its alternative to the overload for that type, and containers add up their
 * parts. Bytes go by vector capacity, since spare room is allocated too; copy units go by size,
 * since only live elements are copied.
 */
#include "rida/vm/footprint.hpp"

namespace rida::vm {

// Heap parts only: the value itself lives inside a RegVal, a frame or a vector whose own size is
// counted by its holder.
std::uint64_t footprint(const KrmxModel& m) { return m.memory_bytes() - sizeof(KrmxModel); }

std::uint64_t footprint(const KrmxSample& s) { return s.values.capacity() * sizeof(std::int64_t); }

std::uint64_t footprint(const VecInt& v) { return v.capacity() * sizeof(std::int64_t); }

std::uint64_t footprint(const VecKrmx& v) {
    std::uint64_t n = v.capacity() * sizeof(KrmxModel);
    // The buffer counted above already includes each model's struct, so only the heap parts are
    // added.
    for (const KrmxModel& m : v) n += footprint(m);
    return n;
}

std::uint64_t footprint(const RegVal& v) {
    switch (v.index()) {
        case kVecInt: return footprint(*std::get_if<kVecInt>(&v));
        case kVecKrmx: return footprint(*std::get_if<kVecKrmx>(&v));
        case kModel: return footprint(*std::get_if<kModel>(&v));
        case kSample: return footprint(*std::get_if<kSample>(&v));
        default: return 0;
    }
}

std::uint64_t footprint(const Slot& s) {
    const RegVal* b = s.boxed();
    return b != nullptr ? sizeof(RegVal) + footprint(*b) : 0;
}

std::uint64_t copy_units(const RegVal& v) {
    switch (v.index()) {
        case kVecInt: return std::get_if<kVecInt>(&v)->size();
        case kVecKrmx: {
            const VecKrmx& models = *std::get_if<kVecKrmx>(&v);
            // One unit per model plus its waiting additions: 3 models with 2, 0 and 5 waiting cost
            // 3 + 7 = 10.
            std::uint64_t n = models.size();
            for (const KrmxModel& m : models) n += m.pending_count();
            return n;
        }
        case kModel: return std::get_if<kModel>(&v)->pending_count();
        case kSample: return std::get_if<kSample>(&v)->values.size();
        default: return 0;
    }
}

std::uint64_t footprint(const LoopFrame& f) {
    // The struct is counted here because recount_memory adds nothing else for a frame.
    std::uint64_t n = sizeof(LoopFrame);
    if (const auto* it = std::get_if<IntIterFrame>(&f.loop)) n += footprint(it->items);
    if (const auto* mt = std::get_if<ModelIterFrame>(&f.loop)) n += footprint(mt->items);
    return n;
}

}  // namespace rida::vm
