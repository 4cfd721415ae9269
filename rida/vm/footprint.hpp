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
// A slot's box and what the value holds (the slot itself is counted by its holder).
std::uint64_t footprint(const Slot& s);

// Work units of copying a value (one per element copied): a vector's or sample's elements; a
// model's terms are shared until written (charged then), only its waiting additions are copied.
std::uint64_t copy_units(const RegVal& v);

}  // namespace rida::vm
