// ririr.asm.AssembledProgram: KRBC bytes with the source position of each instruction, and
// ririr.asm.assemble, which makes one from .krasm source. Vm.run and the verifier functions take
// one beside bytes and use the positions in their notes; nothing looks at them unless there is
// something to report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "krasm/positions.hpp"
#include "rida/bytecode/program.hpp"
#include "rida/vm/machine.hpp"
#include "rida/vm/vm_error.hpp"
#include "ririr/py_support.hpp"

namespace ririr {

// What an AssembledProgram holds besides its bytes; immutable once made. One program may come
// from several files (a front end's helpers in another module): each row names its file by an
// index into `files`, which holds every name once however many rows name it.
struct ProgramPositions {
    std::vector<std::string> files;                // files[0]: the program's own name
    std::vector<krasm::InstructionPosition> rows;  // ascending pc, one per pc
    std::vector<std::uint32_t> file_of;            // per row, its index in files; empty: all 0

    explicit ProgramPositions(std::string_view filename) : files{std::string(filename)} {}

    const std::string& filename() const { return files[0]; }
    const krasm::InstructionPosition* at(std::size_t pc) const;
    // The file of the instruction at pc; nullptr where no row is.
    const std::string* file_at(std::size_t pc) const;
    // "FILE:LINE:COLUMN: text", or "FILE:LINE: text" when the column is 0 (not known), FILE the
    // instruction's own file.
    std::optional<std::string> note(std::size_t pc) const;
};

// Where the instruction at pc was written, for whatever is placed by it (the notes of errors
// and run warnings, warnings.warn_explicit's filename and lineno); nullopt where the program has
// no position for it. Views into `positions`.
struct SourcePlace {
    std::string_view file;
    std::size_t line = 0;
    std::size_t column = 0;  // 0: not known
    std::string_view text;
};
std::optional<SourcePlace> place_of(const ProgramPositions& positions, std::size_t pc);

// Adds the class and `assemble` to ririr.asm, outside __all__.
bool add_assembled_program(PyObject* module);

// The one program argument of run/verify (`name`): bytes, read in place as bytes_arg does, or an
// AssembledProgram, whose bytes are read and whose positions `positions` then points at (kept
// alive by `keep`). Other objects are refused as bytes_arg refuses them.
bool program_arg(PyObject* args, PyObject* kwargs, const char* format, const char* name,
                 std::span<const std::uint8_t>& out, Ref& keep, const ProgramPositions*& positions);

// A finding's place from an AssembledProgram's positions: line, column and the lead note.
struct FindingPlace;
void place_in(const ProgramPositions& positions, FindingPlace& place);

// The notes of a failed run: the usual note (rida::hints::vm_note) alone for bytes; for an
// AssembledProgram first its FILE:LINE:COLUMN note, then that one, then what the error means and
// what to change (rida::hints::explain_run_error). Read from the machine as the run left it.
std::vector<std::string> run_error_notes(const rida::vm::VmError& e, const rida::Program& program,
                                         const rida::vm::Machine& machine, const ProgramPositions* positions);

}  // namespace ririr
