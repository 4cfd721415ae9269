// ririr.verifier: static checks of programs.
#include <optional>
#include <utility>

#include "krasm/assembler.hpp"
#include "krasm/source_map.hpp"
#include "rida/bytecode/container.hpp"
#include "rida/report/hints.hpp"
#include "rida/report/messages.hpp"
#include "rida/verifier/locate.hpp"
#include "rida/verifier/verifier.hpp"
#include "ririr/assembled_program.hpp"
#include "ririr/errors.hpp"
#include "ririr/submodules.hpp"

namespace ririr {
namespace {

const char kVerifyDoc[] =
    "verify(bytecode)\n--\n\n"
    "Run the default bytecode verifier over pre-assembled bytecode bytes.\n\n"
    "Decodes *bytecode* into a [`Program`] and runs all verification phases\n"
    "(structural, jump-target, loop-nesting, register type-state, stack depth).\n\n"
    "# Errors\n\n"
    "Raises ``ValueError`` if the bytecode cannot be decoded, or on the first\n"
    "violation found.  The message starts with the variant name for\n"
    "programmatic dispatch: ``\"<Variant>: <description>\"``.";

const char kVerifySourceDoc[] =
    "verify_source(source)\n--\n\n"
    "Assemble `.krasm` source and run the default bytecode verifier.\n\n"
    "Equivalent to assembling with ``ririr.asm.assemble_source`` and then\n"
    "calling :func:`verify`, but in a single round-trip.\n\n"
    "# Errors\n\n"
    "Raises ``ValueError`` on assembly failure or any verification violation.";

struct Violation {
    rida::VerifyError error;
    FindingPlace place;
};

// The first violation, with the instruction it is about; `source` places it in the source text
// the program was assembled from, when there is one.
std::optional<Violation> first_violation(const rida::Program& program, std::optional<std::string_view> source = {}) {
    rida::VerifyResult r = rida::verify(program);
    if (r) return std::nullopt;
    Violation v{std::move(r.error()), {}};
    const rida::FindingSpot spot = rida::locate_finding(program, v.error);
    v.place.instruction_pc = spot.pc;
    v.place.note = rida::hints::verify_note(program, v.error, spot);
    if (source) {
        if (const auto offset = krasm::source_offset_of(*source, program, spot.pc))
            v.place.at = krasm::position_of(*source, *offset);
    }
    return v;
}

// None, or VerifyError (a ValueError) "<Variant>: <text>".
PyObject* verdict(const std::optional<Violation>& violation) {
    if (!violation) Py_RETURN_NONE;
    return raise_verify_error(violation->error, violation->place);
}

PyObject* verify(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        std::span<const std::uint8_t> bytes;
        Ref keep;  // read in place, also while the lock is released
        const ProgramPositions* positions = nullptr;  // an AssembledProgram's
        if (!program_arg(args, kwargs, "O!:verify", "bytecode", bytes, keep, positions)) return nullptr;
        std::optional<Violation> violation;
        auto program = core_call(bytes.size(), [&] {
            auto read = rida::read_container(bytes);
            if (read) violation = first_violation(*read);
            return read;
        });
        if (violation && positions != nullptr) place_in(*positions, violation->place);
        if (!program)
            return raise_container_error(ErrorClass::DecodeError, program.error(),
                                         rida::messages::container_error(program.error()));
        return verdict(violation);
    });
}

PyObject* verify_source(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        std::string_view source;
        Ref keep;  // the str's UTF-8 buffer is read in place, also while the lock is released
        if (!str_arg(args, kwargs, "O!:verify_source", "source", source, keep)) return nullptr;
        std::optional<Violation> violation;
        auto program = core_call(source.size(), [&] {
            auto assembled = krasm::assemble(source);
            if (assembled) violation = first_violation(*assembled, source);
            return assembled;
        });
        if (!program) return raise_asm_error(program.error(), source);
        return verdict(violation);
    });
}

PyMethodDef kVerify = {"verify", as_cfunction(verify), METH_VARARGS | METH_KEYWORDS, kVerifyDoc};
PyMethodDef kVerifySource = {"verify_source", as_cfunction(verify_source), METH_VARARGS | METH_KEYWORDS,
                             kVerifySourceDoc};

}  // namespace

bool populate_verifier(PyObject* module) {
    // Order of the members: verify, verify_source. The error classes are attributes outside
    // __all__; DecodeError and AsmError are the classes ririr.asm raises for the same failures.
    return add_function(module, &kVerify) && add_function(module, &kVerifySource) && add_strict_verifier(module) &&
           add_attribute(module, "VerifyError", error_class(ErrorClass::VerifyError)) &&
           add_attribute(module, "DecodeError", error_class(ErrorClass::DecodeError)) &&
           add_attribute(module, "AsmError", error_class(ErrorClass::AsmError));
}

}  // namespace ririr
