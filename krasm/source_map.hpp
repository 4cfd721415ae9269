// From a byte offset of assembled code back to the source line that wrote it. Each label
// definition and each instruction line emits exactly one instruction (a TARGET, a jump of the
// width the builder chose, a PUSHn, or the instruction itself), so the k-th instruction of the
// code is the k-th parsed item. Used on error paths only: it parses the source again.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "rida/bytecode/program.hpp"

namespace krasm {

// The source byte offset of the item that emitted the instruction at `pc`, for a program
// assembled from `source`; none when `pc` starts no instruction or the two do not match.
std::optional<std::size_t> source_offset_of(std::string_view source, const rida::Program& program, std::size_t pc);

}  // namespace krasm
