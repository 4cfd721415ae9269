// Help beside the fixed error texts: which instruction an error is about and the plain fix.
// The Python module adds these as notes and krelt prints them as `note:` lines, so both say
// the same; only the names of the settings a fix mentions differ (Caller).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "rida/bytecode/container.hpp"
#include "rida/bytecode/program.hpp"
#include "rida/verifier/locate.hpp"
#include "rida/verifier/verify_error.hpp"
#include "rida/vm/vm_error.hpp"

namespace rida::hints {

// Who runs the machine, for the wording of fixes: `Vm.set_output_slots(n)` or `--outputs N`.
enum class Caller : std::uint8_t { Python, Krelt };

// The instruction at `pc` as it is written in source ("OUTPUT r0", "JUMP1 .3", "PUSH2 300"),
// or "" when no instruction decodes there.
std::string instruction_text(const Program& program, std::size_t pc);

// For the stack-depth findings: the instruction inside the reported block where the depth goes
// wrong, and why. None for findings whose pc already is the instruction.
std::optional<std::string> verify_note(const Program& program, const VerifyError& e, const FindingSpot& spot);

// For machine errors whose text carries no position (and BadJumpTarget, whose pos is 0): the
// instruction the run stopped at, `stop_pos` (Machine::stop_pos), with the fix when it is
// plain. The limits' hints (step, work, memory) for every caller. None when there is nothing
// to add.
std::optional<std::string> vm_note(const vm::VmError& e, const Program& program, std::uint64_t stop_pos, Caller caller);

// What a container error means in practice: bytes that are not a KRBC file, or one cut short,
// changed or of another version.
std::string container_note(const ContainerError& e, Caller caller);

// Which calldata entry was refused and, inside a sequence, which item.
struct CalldataRefusal {
    bool out_of_range = false;        // an integer (the entry or the item) beyond signed 64 bits
    std::optional<std::size_t> item;  // the first item of a sequence that is no such integer
    std::string item_type;            // that item's type, by its Python name
};
std::string calldata_note(std::size_t index, const CalldataRefusal& why);

}  // namespace rida::hints
