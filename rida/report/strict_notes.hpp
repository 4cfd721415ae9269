// Notes for the strict verifier's own findings: the instruction, the depth or kinds it found
// there, and the fix. The default verifier's findings keep their notes (hints.hpp).
#pragma once

#include <optional>
#include <string>

#include "rida/bytecode/program.hpp"
#include "rida/verifier/strict.hpp"

namespace rida::hints {

std::optional<std::string> strict_note(const Program& program, const StrictFinding& f);

}  // namespace rida::hints
