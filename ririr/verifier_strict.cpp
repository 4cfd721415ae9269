// ririr.verifier.verify_strict and verify_source_strict: the strict verifier (rida/verifier/
// strict.hpp), with the default verifier's errors, classes and messages.
#include <optional>

#include "krasm/assembler.hpp"
#include "krasm/source_map.hpp"
#include "rida/bytecode/container.hpp"
#include "rida/report/hints.hpp"
#include "rida/report/messages.hpp"
#include "rida/report/strict_notes.hpp"
#include "rida/verifier/locate.hpp"
#include "rida/verifier/strict.hpp"
#include "ririr/assembled_program.hpp"
#include "ririr/errors.hpp"
#include "ririr/submodules.hpp"

namespace ririr {
namespace {

// CPython splits a function's doc at the "--" line and serves the part before it as
// __text_signature__, so the first line must stay a plain signature.
const char kVerifyStrictDoc[] =
    "verify_strict(bytecode)\n--\n\n"
    "Run the strict verifier over KRBC bytes (or an `AssembledProgram`).\n\n"
    "The default verifier's checks first, with its verdicts, then exact stack depths at every\n"
    "instruction on every path, the register kinds at every read where the program's own writes\n"
    "decide them, loop balance, and jumps that stay inside their loop. A program it accepts, run\n"
    "on a fresh or reset `Vm`, cannot fail with `StackUnderflow` or `StackOverflow`, nor with\n"
    "`RegisterType` or `UnsetRegister` on a register whose kind its own writes decide.\n\n"
    "# Errors\n\n"
    "Raises ``ValueError`` (``VerifyError``) as :func:`verify` does: ``\"<Variant>: <description>\"``.";

const char kVerifySourceStrictDoc[] =
    "verify_source_strict(source)\n--\n\n"
    "Assemble `.krasm` source and run the strict verifier (see :func:`verify_strict`).\n\n"
    "# Errors\n\n"
    "Raises ``ValueError`` on assembly failure or any verification violation.";

// Carries a finding out of the core_call lambda, which may run without the interpreter lock, to
// verdict, which raises it once the lock is held again.
struct Violation {
    rida::VerifyError error;
    FindingPlace place;
};

// Empty when the strict verifier accepts the program. `source` must be the very text `program` was
// assembled from, since instruction offsets are mapped back into it.
std::optional<Violation> first_violation(const rida::Program& program, std::optional<std::string_view> source = {}) {
    rida::StrictResult r = rida::verify_strict(program);
    if (r) return std::nullopt;
    const rida::StrictFinding& f = r.error();
    Violation v{f.error, {}};
    // A finding of the default checks comes without a usable position here, so the instruction is
    // located from the program and the error. A finding of the strict checks brings its own
    // instruction_pc and gets its note from strict_note.
    if (f.from_default) {
        const rida::FindingSpot spot = rida::locate_finding(program, f.error);
        v.place.instruction_pc = spot.pc;
        v.place.note = rida::hints::verify_note(program, f.error, spot);
    } else {
        v.place.instruction_pc = f.instruction_pc;
        v.place.note = rida::hints::strict_note(program, f);
    }
    if (source) {
        // No offset for this instruction leaves place.at unset; the violation is still reported
        // with its instruction_pc.
        if (const auto offset = krasm::source_offset_of(*source, program, v.place.instruction_pc))
            v.place.at = krasm::position_of(*source, *offset);
    }
    return v;
}

PyObject* verdict(const std::optional<Violation>& violation) {
    if (!violation) Py_RETURN_NONE;
    return raise_verify_error(violation->error, violation->place);
}

PyObject* verify_strict(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        std::span<const std::uint8_t> bytes;
        // Owns what `bytes` points into, so it has to outlive core_call, where the buffer is read
        // in place.
        Ref keep;
        const ProgramPositions* positions = nullptr;
        if (!program_arg(args, kwargs, "O!:verify_strict", "bytecode", bytes, keep, positions)) return nullptr;
        std::optional<Violation> violation;
        auto program = core_call(bytes.size(), [&] {
            auto read = rida::read_container(bytes);
            // Only a decoded program is verified, so a decode error and a violation cannot both be
            // present below.
            if (read) violation = first_violation(*read);
            return read;
        });
        if (!program)
            return raise_container_error(ErrorClass::DecodeError, program.error(),
                                         rida::messages::container_error(program.error()));
        // `positions` is null for plain bytes; for an AssembledProgram it adds the source place to
        // a violation that so far has only its instruction_pc.
        if (violation && positions != nullptr) place_in(*positions, violation->place);
        return verdict(violation);
    });
}

PyObject* verify_source_strict(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        std::string_view source;
        Ref keep;
        if (!str_arg(args, kwargs, "O!:verify_source_strict", "source", source, keep)) return nullptr;
        std::optional<Violation> violation;
        auto program = core_call(source.size(), [&] {
            auto assembled = krasm::assemble(source);
            // Passing `source` lets the violation be placed in the text directly, so no
            // ProgramPositions are needed as in verify_strict.
            if (assembled) violation = first_violation(*assembled, source);
            return assembled;
        });
        if (!program) return raise_asm_error(program.error(), source);
        return verdict(violation);
    });
}

// CPython function objects keep a pointer to their PyMethodDef instead of copying it, so these two
// need static storage.
PyMethodDef kVerifyStrict = {"verify_strict", as_cfunction(verify_strict), METH_VARARGS | METH_KEYWORDS,
                             kVerifyStrictDoc};
PyMethodDef kVerifySourceStrict = {"verify_source_strict", as_cfunction(verify_source_strict),
                                   METH_VARARGS | METH_KEYWORDS, kVerifySourceStrictDoc};

}  // namespace

// Stops at the first failure and returns false, which also ends the && chain in populate_verifier.
bool add_strict_verifier(PyObject* module) {
    return add_unlisted_function(module, &kVerifyStrict) && add_unlisted_function(module, &kVerifySourceStrict);
}

}  // namespace ririr
