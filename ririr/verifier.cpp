// ririr.verifier: static checks of programs.
#include <optional>
#include <utility>

#include "rida/verifier/verifier.hpp"
#include "ririr/errors.hpp"
#include "ririr/submodules.hpp"
#include "ririr/verifier_calls.hpp"

namespace ririr {
namespace {

// CPython takes the first line, up to the "--" and the blank line, as the function's text
// signature for help() and inspect, so it must keep the function's name and this exact layout.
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

// The first violation the default verifier finds.
std::optional<Violation> first_violation(const rida::Program& program, std::optional<std::string_view> source,
                                         SignalWatch&) {
    // The result is true when the program passes. Otherwise the error is moved on to
    // default_violation, which works out where it belongs. `source` is empty for verify and holds
    // the text for verify_source. The watch is unnamed because this check does not poll for
    // signals.
    rida::VerifyResult r = rida::verify(program);
    if (r) return std::nullopt;
    return default_violation(program, std::move(r.error()), source);
}

// Only the check and the format differ from other callers of the shared function; the part of the
// format after the colon is the name shown in argument errors.
PyObject* verify(PyObject*, PyObject* args, PyObject* kwargs) {
    return verify_program_call(args, kwargs, "O!:verify", first_violation);
}

PyObject* verify_source(PyObject*, PyObject* args, PyObject* kwargs) {
    return verify_source_call(args, kwargs, "O!:verify_source", first_violation);
}

// Function objects keep a pointer to their PyMethodDef, so these entries need static storage.
PyMethodDef kVerify = {"verify", as_cfunction(verify), METH_VARARGS | METH_KEYWORDS, kVerifyDoc};
PyMethodDef kVerifySource = {"verify_source", as_cfunction(verify_source), METH_VARARGS | METH_KEYWORDS,
                             kVerifySourceDoc};

}  // namespace

// Stops at the first step that fails and returns false; members added before it stay in the
// module.
bool populate_verifier(PyObject* module) {
    // Order of the members: verify, verify_source. The error classes are attributes outside
    // __all__; DecodeError and AsmError are the classes ririr.asm raises for the same failures.
    return add_function(module, &kVerify) && add_function(module, &kVerifySource) && add_strict_verifier(module) &&
           add_attribute(module, "VerifyError", error_class(ErrorClass::VerifyError)) &&
           add_attribute(module, "DecodeError", error_class(ErrorClass::DecodeError)) &&
           add_attribute(module, "AsmError", error_class(ErrorClass::AsmError));
}

}  // namespace ririr
