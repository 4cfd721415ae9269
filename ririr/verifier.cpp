// ririr.verifier: static checks of programs.
#include "krasm/assembler.hpp"
#include "rida/bytecode/container.hpp"
#include "rida/verifier/verifier.hpp"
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

// None, or ValueError "<Variant>: <text>".
PyObject* verdict(const rida::Program& program) {
    const rida::VerifyResult r = rida::verify(program);
    if (r) Py_RETURN_NONE;
    return raise(PyExc_ValueError, std::string(r.error().name()) + ": " + r.error().display());
}

PyObject* verify(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const char* const names[] = {"bytecode", nullptr};
        PyObject* arg = nullptr;
        if (!parse_args(args, kwargs, "O!:verify", names, &PyBytes_Type, &arg)) return nullptr;
        std::span<const std::uint8_t> bytes;
        if (!to_bytes(arg, "bytecode", bytes)) return nullptr;
        auto program = rida::read_container(bytes);
        if (!program) return raise(PyExc_ValueError, "decode error: " + program.error().debug());
        return verdict(*program);
    });
}

PyObject* verify_source(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const char* const names[] = {"source", nullptr};
        PyObject* arg = nullptr;
        if (!parse_args(args, kwargs, "O!:verify_source", names, &PyUnicode_Type, &arg)) return nullptr;
        std::string_view source;
        if (!to_utf8(arg, "source", source)) return nullptr;
        auto program = krasm::assemble(source);
        if (!program) return raise(PyExc_ValueError, program.error().display());
        return verdict(*program);
    });
}

PyMethodDef kVerify = {"verify", as_cfunction(verify), METH_VARARGS | METH_KEYWORDS, kVerifyDoc};
PyMethodDef kVerifySource = {"verify_source", as_cfunction(verify_source), METH_VARARGS | METH_KEYWORDS,
                             kVerifySourceDoc};

}  // namespace

bool populate_verifier(PyObject* module) {
    // Order of the members: verify, verify_source.
    return add_function(module, &kVerify) && add_function(module, &kVerifySource);
}

}  // namespace ririr
