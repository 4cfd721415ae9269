// ririr.vm.RunWarning (a RuntimeWarning) and the warnings of a run: one per instruction
// position that did something defined but almost always wrong (rida/vm/run_notices.hpp).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "rida/bytecode/program.hpp"
#include "rida/vm/run_notices.hpp"
#include "ririr/assembled_program.hpp"
#include "ririr/py_support.hpp"

namespace ririr {

// Adds RunWarning to ririr.vm, outside __all__.
bool add_run_warning(PyObject* module);

// One warning, made without the interpreter lock: its text (the same for the same position and
// kind in every run, "FILE:LINE:COLUMN: source: " ahead when positions place it), the notice
// with the run's figures, and the source place the warning is attributed to.
struct PendingWarning {
    std::string text;
    rida::vm::RunNotice notice;
    std::optional<std::string> filename;
    std::size_t line = 0;
};

// Called only when there are notices.
std::vector<PendingWarning> run_warnings(const rida::vm::RunNotices& notices, const rida::Program& program,
                                         const ProgramPositions* positions);

// Issues each as a RunWarning with its figures as attributes, at its source place when it has
// one (so the default filter shows each place once) and else at the caller's line; false with
// the Python error set when a filter turned one into an exception.
bool warn_run(const std::vector<PendingWarning>& warnings);

}  // namespace ririr
