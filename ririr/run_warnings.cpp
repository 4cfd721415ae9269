/*
 * Turns the notices of a finished run into Python warnings, in two steps. run_warnings builds
 * texts and source places as plain C++ values, so it can work without the interpreter lock.
 * warn_run needs the lock: it makes one warning object per entry and passes it to Python's
 * warnings machinery, under the instruction's own file and line when known and else at the
 * caller's. The warning class and the registry of placed warnings are created on first use and
 * shared by later calls.
 */
#include "ririr/run_warnings.hpp"

#include <atomic>
#include <climits>

#include "rida/report/run_notes.hpp"

namespace ririr {
namespace {

const char kRunWarningDoc[] =
    "A run did something defined but almost always a mistake: a one-hot over a model without a\n"
    "grid (adds nothing) or over a row or column beyond it, a term at or beyond the model's size,\n"
    "a read beyond the size or the grid, a penalty whose coefficients wrap around. Issued by\n"
    "Vm.run after the run, once per instruction, with the instruction's position and, for an\n"
    "AssembledProgram, its source line. The text is the same for the same instruction in every\n"
    "run; `kind` names the case, `pc` is the instruction's byte offset, and the run's figures are\n"
    "`index` and `bound` (the line or variable and the grid's lines or the model's size) or\n"
    "`weight` (the penalty's P), None where the kind has none. The run's results are those the\n"
    "instructions define.";

// Every attribute reads on every instance (None unless the warning came from a run).
constexpr const char* kAttributes[] = {"kind", "pc", "index", "bound", "weight"};

// Null until first asked for. A reader that finds a pointer here uses it without taking a
// reference of its own.
std::atomic<PyObject*> g_class{nullptr};
std::atomic<PyObject*> g_registry{nullptr};

// Returns a borrowed pointer, which callers must not release, or null with the Python error set.
PyObject* run_warning_class() {
    PyObject* have = g_class.load(std::memory_order_acquire);
    if (have != nullptr) return have;
    Ref made(shared_once(g_class, []() -> PyObject* {
        Ref dict(PyDict_New());
        if (!dict) return nullptr;
        for (const char* name : kAttributes)
            if (PyDict_SetItemString(dict.get(), name, Py_None) < 0) return nullptr;
        // The dict becomes the class's namespace, so the None values are class attributes.
        // make_warning sets instance attributes of the same names, which hide them.
        return PyErr_NewExceptionWithDoc("ririr.vm.RunWarning", kRunWarningDoc, PyExc_RuntimeWarning, dict.get());
    }));
    return made.get();  // the slot keeps its reference for the process's lifetime
}

// The registry of the warnings placed in source files: what the default filter has shown.
// Python clears it whenever the filters change. One entry per text and line, and the text is
// the same every run, so it stays as small as the programs' positions.
PyObject* placed_registry() {
    PyObject* have = g_registry.load(std::memory_order_acquire);
    if (have != nullptr) return have;
    Ref made(shared_once(g_registry, [] { return PyDict_New(); }));
    return made.get();
}

// Takes over the reference to `value` and releases it whether or not the assignment works, since
// PyObject_SetAttrString takes its own. A null `value` means that making it failed with the error
// already set, so callers can nest the constructor in the call.
bool set_attr(PyObject* obj, const char* name, PyObject* value) {
    if (value == nullptr) return false;
    const int rc = PyObject_SetAttrString(obj, name, value);
    Py_DECREF(value);
    return rc == 0;
}

PyObject* py_int(std::int64_t v) { return PyLong_FromLongLong(v); }
PyObject* py_uint(std::uint64_t v) { return PyLong_FromUnsignedLongLong(v); }
// A new reference, because set_attr releases the one it is given.
PyObject* none() {
    Py_INCREF(Py_None);
    return Py_None;
}

// The warning object: the text, `kind`, `pc` and the kind's figures.
Ref make_warning(PyObject* cls, const PendingWarning& w) {
    Ref text(new_str(w.text));
    if (!text) return {};
    Ref obj(PyObject_CallOneArg(cls, text.get()));
    if (!obj) return {};
    const rida::vm::RunNotice& n = w.notice;
    using K = rida::vm::NoticeKind;
    // A PenaltyWraps notice carries its weight in n.index, so the same field feeds `weight` for
    // that kind and `index` for the others. With n.index = 7, a wrapped penalty gives index None,
    // bound None, weight 7; a one-hot without a grid gives index 7 and the other two None.
    const bool line_or_var = n.kind != K::PenaltyWraps;
    const bool has_bound = n.kind != K::PenaltyWraps && n.kind != K::OneHotWithoutGrid;
    // The chain stops at the first failure, so later values are not even created and that step's
    // Python error stays set for the caller.
    if (!set_attr(obj.get(), "kind", new_str(rida::hints::notice_kind_name(n.kind))) ||
        !set_attr(obj.get(), "pc", py_uint(n.pos)) ||
        !set_attr(obj.get(), "index", line_or_var ? py_int(n.index) : none()) ||
        !set_attr(obj.get(), "bound", has_bound ? py_uint(n.bound) : none()) ||
        !set_attr(obj.get(), "weight", n.kind == K::PenaltyWraps ? py_int(n.index) : none()))
        return {};
    return obj;
}

}  // namespace

// Publishes the very class that warn_run issues, so filters and except clauses naming it match.
bool add_run_warning(PyObject* module) {
    PyObject* c = run_warning_class();
    return c != nullptr && add_attribute(module, "RunWarning", c);
}

std::vector<PendingWarning> run_warnings(const rida::vm::RunNotices& notices, const rida::Program& program,
                                         const ProgramPositions* positions) {
    std::vector<PendingWarning> out;
    for (const rida::vm::RunNotice& n : notices.list()) {
        PendingWarning w;
        w.notice = n;
        w.text = rida::hints::notice_text(n, program);
        const std::size_t pc = static_cast<std::size_t>(n.pos);
        if (positions != nullptr) {
            // Note and place are looked up separately. A note "N" turns the text "T" into "N: T";
            // without a place, `filename` stays empty and warn_run falls back to the caller's
            // line.
            if (auto note = positions->note(pc)) w.text = *note + ": " + w.text;
            if (auto place = place_of(*positions, pc)) {
                w.filename = std::string(place->file);  // the instruction's own file
                w.line = place->line;
            }
        }
        out.push_back(std::move(w));
    }
    return out;
}

// Stops at the first warning that a filter turns into an exception; the entries after it are not
// issued.
bool warn_run(const std::vector<PendingWarning>& warnings) {
    PyObject* c = run_warning_class();
    if (c == nullptr) return false;
    for (const PendingWarning& w : warnings) {
        Ref obj = make_warning(c, w);
        if (!obj) return false;
        if (w.filename) {
            PyObject* registry = placed_registry();
            if (registry == nullptr) return false;
            Ref filename(new_str(*w.filename));
            if (!filename) return false;
            // The C API takes the line as an int. A line of 3000000000 is reported as 2147483647
            // instead of turning negative.
            const int line = w.line > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(w.line);
            // With a null module, Python derives the module name from the filename. The registry
            // is what lets the default filter remember a warning from one run to the next.
            if (PyErr_WarnExplicitObject(c, obj.get(), filename.get(), line, nullptr, registry) < 0) return false;
        } else {
            // At the caller's line, in the caller's module registry, as warnings.warn places it.
            Ref module(PyImport_ImportModule("warnings"));
            if (!module) return false;
            // Stack level 1 is the innermost Python frame. C++ code has no such frame, so this is
            // the Python line that called into the extension.
            Ref done(PyObject_CallMethod(module.get(), "warn", "OOi", obj.get(), c, 1));
            if (!done) return false;
        }
    }
    return true;
}

}  // namespace ririr
