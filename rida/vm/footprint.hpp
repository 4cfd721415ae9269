// Heap bytes held by machine values, for the machine's memory budget. Approximate per term
// (a map node's real size depends on the allocator) but consistent: the same value always has
// the same footprint, so additions and removals balance.
#pragma once

#include <cstdint>

#include "rida/vm/regval.hpp"

namespace rida::vm {

std::uint64_t footprint(const KrmxModel& m);
std::uint64_t footprint(const KrmxSample& s);
std::uint64_t footprint(const VecInt& v);
std::uint64_t footprint(const VecKrmx& v);
std::uint64_t footprint(const RegVal& v);
std::uint64_t footprint(const LoopFrame& f);

}  // namespace rida::vm
