// The exception classes that carry an error's fields. Each keeps the base class and message text
// the module has always raised (RuntimeError or ValueError), and adds `kind` (the variant name)
// and one attribute per field of the core error value, None when the variant has no such field.
// The classes are created once per process, on the first module execution, and shared by later
// ones.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "krasm/assembler.hpp"
#include "rida/bytecode/instruction.hpp"
#include "rida/bytecode/container.hpp"
#include "rida/verifier/verify_error.hpp"
#include "rida/vm/vm_error.hpp"
#include "ririr/py_support.hpp"

namespace ririr {

enum class ErrorClass : std::uint8_t {
    VmError,        // ririr.vm.VmError(RuntimeError): machine errors of Vm.run
    VmDecodeError,  // ririr.vm.DecodeError(RuntimeError): Vm.run given bytes that are no KRBC file
    DecodeError,    // ririr.asm.DecodeError(ValueError): the same for the asm and verifier functions
    VerifyError,    // ririr.verifier.VerifyError(ValueError)
    AsmError,       // ririr.asm.AsmError(ValueError)
};

// Creates the classes on first use; false with a Python error set when that fails.
bool init_error_classes();

// The class (a borrowed reference), or nullptr before init_error_classes succeeded.
PyObject* error_class(ErrorClass c);

// Each raises its error with the module's usual text and returns nullptr.
// `notes` are added as PEP 678 notes, in order (rida/report/hints.hpp, run_notes.hpp).
PyObject* raise_vm_error(const rida::vm::VmError& e, std::uint64_t pc, const std::vector<std::string>& notes);
PyObject* raise_container_error(ErrorClass c, const rida::ContainerError& e, const std::string& message);
PyObject* raise_decode_error_at(std::size_t pc, const rida::DecodeError& e);
// Where a finding is: the instruction it is about (`instruction_pc`), its note, and for
// findings in assembled source the line and column of that instruction.
struct FindingPlace {
    std::size_t instruction_pc = 0;
    std::optional<std::string> note;
    std::optional<krasm::SourcePosition> at;
    // An AssembledProgram's "FILE:LINE:COLUMN: text", the first note; it replaces "at line ...".
    std::optional<std::string> lead;
};
PyObject* raise_verify_error(const rida::VerifyError& e, const FindingPlace& place);
// `source` gives line and column of the error's offset.
PyObject* raise_asm_error(const krasm::AsmError& e, std::string_view source);

// Adds a PEP 678 note to the exception currently set (add_note from 3.11, the __notes__ list
// before). A failure to add it leaves the original exception standing.
void add_note(const std::string& note);

}  // namespace ririr
