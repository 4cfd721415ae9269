// ririr.vm.RunWarning (a RuntimeWarning) and the warnings of a run: one per instruction
// position that did something defined but almost always wrong (rida/vm/run_notices.hpp).
#pragma once

#include <string>
#include <vector>

#include "rida/bytecode/program.hpp"
#include "rida/vm/run_notices.hpp"
#include "ririr/assembled_program.hpp"
#include "ririr/py_support.hpp"

namespace ririr {

// Adds RunWarning to ririr.vm, outside __all__.
bool add_run_warning(PyObject* module);

// The texts of the run's notices, with "FILE:LINE:COLUMN: text: " ahead when positions place
// them. Called only when there are notices.
std::vector<std::string> run_warning_texts(const rida::vm::RunNotices& notices, const rida::Program& program,
                                           const ProgramPositions* positions);

// Issues each text as a RunWarning; false with the Python error set when a filter turned one
// into an exception.
bool warn_run(const std::vector<std::string>& texts);

}  // namespace ririr
