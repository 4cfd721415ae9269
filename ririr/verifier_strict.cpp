// ririr.verifier.verify_strict and verify_source_strict: the strict verifier (rida/verifier/
// strict.hpp), with the default verifier's errors, classes and messages.
#include <optional>

#include "rida/report/strict_notes.hpp"
#include "rida/verifier/strict.hpp"
#include "ririr/submodules.hpp"
#include "ririr/verifier_calls.hpp"

namespace ririr {
namespace {

// CPython splits such a docstring at "--": the first line becomes the function's text signature,
// and only the rest shows as its `__doc__`. The signature line must therefore keep this exact
// shape.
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

// The first violation the strict verifier finds: the default verifier's are placed as it
// places them, the strict analysis' own at the instruction it names. Signal handlers run
// during it (Ctrl-C ends it).
std::optional<Violation> first_violation(const rida::Program& program, std::optional<std::string_view> source,
                                         SignalWatch& watch) {
    // `watch.stop()` hands out a raw pointer to the watch, so the watch has to live until this
    // call returns; it does, since the caller owns it.
    rida::StrictResult r = rida::verify_strict(program, watch.stop());
    if (r) return std::nullopt;
    const rida::StrictFinding& f = r.error();
    // A stopped analysis has reached no verdict, so its other fields are not read. The caller sees
    // the same empty result as for an accepted program and must look at `watch.raised` to tell the
    // two apart.
    if (f.stopped) return std::nullopt;
    // The default verifier's finding is located afresh from the program, while a strict finding
    // brings its own `instruction_pc` and takes its note from the whole finding.
    if (f.from_default) return default_violation(program, f.error, source);
    return placed_violation(program, f.error, f.instruction_pc, rida::hints::strict_note(program, f), source);
}

PyObject* verify_strict(PyObject*, PyObject* args, PyObject* kwargs) {
    // The text after the colon is the function name that argument errors show.
    return verify_program_call(args, kwargs, "O!:verify_strict", first_violation);
}

PyObject* verify_source_strict(PyObject*, PyObject* args, PyObject* kwargs) {
    return verify_source_call(args, kwargs, "O!:verify_source_strict", first_violation);
}

// The function takes keywords and so has three parameters, which is why it needs both the cast and
// METH_KEYWORDS. CPython keeps a pointer to this record, so it has to stay in static storage.
PyMethodDef kVerifyStrict = {"verify_strict", as_cfunction(verify_strict), METH_VARARGS | METH_KEYWORDS,
                             kVerifyStrictDoc};
PyMethodDef kVerifySourceStrict = {"verify_source_strict", as_cfunction(verify_source_strict),
                                   METH_VARARGS | METH_KEYWORDS, kVerifySourceStrictDoc};

}  // namespace

bool add_strict_verifier(PyObject* module) {
    // The second function is added only when the first was; a false result means the import cannot
    // go on as planned.
    return add_unlisted_function(module, &kVerifyStrict) && add_unlisted_function(module, &kVerifySourceStrict);
}

}  // namespace ririr
