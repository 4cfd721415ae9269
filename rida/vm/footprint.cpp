#include "rida/vm/footprint.hpp"

namespace rida::vm {

namespace {
template <class... F>
struct Overload : F... {
    using F::operator()...;
};
}  // namespace

// Heap parts only: the value itself lives inside a RegVal, a frame or a vector whose own size is
// counted by its holder.
std::uint64_t footprint(const KrmxModel& m) { return m.memory_bytes() - sizeof(KrmxModel); }

std::uint64_t footprint(const KrmxSample& s) { return s.values.capacity() * sizeof(std::int64_t); }

std::uint64_t footprint(const VecInt& v) { return v.capacity() * sizeof(std::int64_t); }

std::uint64_t footprint(const VecKrmx& v) {
    std::uint64_t n = v.capacity() * sizeof(KrmxModel);
    for (const KrmxModel& m : v) n += footprint(m);
    return n;
}

std::uint64_t footprint(const RegVal& v) {
    return std::visit(Overload{[](const Unset&) -> std::uint64_t { return 0; },
                               [](std::int64_t) -> std::uint64_t { return 0; },
                               [](const auto& x) -> std::uint64_t { return footprint(x); }},
                      v);
}

std::uint64_t footprint(const LoopFrame& f) {
    return sizeof(LoopFrame) +
           std::visit(Overload{[](const RangeFrame&) -> std::uint64_t { return 0; },
                               [](const auto& it) -> std::uint64_t { return footprint(it.items); }},
                      f.loop);
}

}  // namespace rida::vm
