/*
 * Turns the notices a run collected into Python warnings in two steps: run_warning_texts builds
 * plain strings, and warn_run issues them under the RunWarning class. Both warn_run and
 * add_run_warning get that class from one process-wide slot, so the class a module exposes is the
 * one that is raised.
 */
#include "ririr/run_warnings.hpp"

#include <atomic>

#include "rida/report/run_notes.hpp"

namespace ririr {
namespace {

const char kRunWarningDoc[] =
    "A run did something defined but almost always a mistake: a one-hot over a model without a\n"
    "grid (adds nothing) or over a row or column beyond it, a term at or beyond the model's size,\n"
    "a read beyond the size or the grid. Issued by Vm.run after the run, once per instruction,\n"
    "with the instruction's position and, for an AssembledProgram, its source line. The run's\n"
    "results are those the instructions define.";

std::atomic<PyObject*> g_class{nullptr};

PyObject* run_warning_class() {
    PyObject* have = g_class.load(std::memory_order_acquire);
    if (have != nullptr) return have;
    Ref made(shared_once(g_class, [] {
        return PyErr_NewExceptionWithDoc("ririr.vm.RunWarning", kRunWarningDoc, PyExc_RuntimeWarning, nullptr);
    }));
    return made.get();  // the slot keeps its reference for the process's lifetime
}

}  // namespace

bool add_run_warning(PyObject* module) {
    PyObject* c = run_warning_class();
    return c != nullptr && add_attribute(module, "RunWarning", c);
}

std::vector<std::string> run_warning_texts(const rida::vm::RunNotices& notices, const rida::Program& program,
                                           const ProgramPositions* positions) {
    std::vector<std::string> out;
    for (const rida::vm::RunNotice& n : notices.list()) {
        std::string text = rida::hints::notice_text(n, program);
        // Without positions, or when they have no place for this instruction, the text goes out
        // with no prefix.
        if (positions != nullptr)
            if (auto place = positions->note(static_cast<std::size_t>(n.pos))) text = *place + ": " + text;
        out.push_back(std::move(text));
    }
    return out;
}

bool warn_run(const std::vector<std::string>& texts) {
    PyObject* c = run_warning_class();
    if (c == nullptr) return false;
    for (const std::string& t : texts)
        if (PyErr_WarnEx(c, t.c_str(), 1) < 0) return false;
    return true;
}

}  // namespace ririr
