// The cold side of the loop instructions, kept out of the execution loop (as Lua keeps forprep
// apart from OP_FORLOOP): opening an ITER frame, the skip of an unmatched RANGE, and the paths
// of NEXT and LVAL on frames iterating over models. The loop keeps the paths of counted loops and
// of iterations over integers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

#include "rida/vm/chain.hpp"
#include "rida/vm/machine.hpp"

namespace rida::vm::loops {

// ITER over register r from start to end: checks the operands and the memory budget, then pushes
// the frame, whose body is entry `body_index` (at byte `body_pos`) of the chain tagged `tag`.
Status open_iter(Machine& m, std::size_t pos, std::uint8_t r, std::int64_t start, std::int64_t end,
                 std::size_t body_pos, std::uint64_t tag, std::size_t body_index);

using vm::iter_position;

// Error of a RANGE without a matching NEXT skipping its body: the chain's final entry says why
// the code ends there.
VmError unmatched_skip(const Chain& chain, std::size_t pos, std::size_t resume);

// NEXT on a frame iterating over models: advances it; true while elements remain.
bool advance_models(ModelIterFrame& f);
// LVAL on a frame iterating over models, or past the end of an integer iteration: register r gets
// the current element.
Status load_iter_value(Machine& m, std::size_t pos, std::uint8_t r, const LoopFrame& f);

}  // namespace rida::vm::loops
