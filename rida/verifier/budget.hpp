// How much work a fixpoint iteration of the verifier may do before it stops.
//
// Some iterations are not guaranteed to settle quickly (the register kind merge depends on
// predecessor order and can oscillate; depth iterations can creep down one step per round
// around a loop). Every program we expect settles within a handful of rounds, so the bound is
// generous, and it keeps verification linear in the size of the graph on any input.
#pragma once

#include <cstddef>

namespace rida {

// Work units: one per block visit plus one per edge looked at during it.
inline std::size_t fixpoint_budget(std::size_t nodes, std::size_t edges) { return 64 * (nodes + edges) + 1000; }

}  // namespace rida
