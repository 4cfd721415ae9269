// The way from the extension to the package's modules written in Python (python/ririr/*.py):
// methods whose work is orchestration of other libraries (numpy, dimod) live there as real,
// typed Python, and the C++ method only forwards to them.
#pragma once

#include "ririr/py_support.hpp"

namespace ririr {

// Calls `function` of the module `ririr.<module>` (imported on first use, then found in
// sys.modules) with `args` (a tuple, consumed; nullptr means an error is already set) and
// `kwargs` (borrowed, may be nullptr). A new reference, or nullptr with an error set.
PyObject* call_python_side(const char* module, const char* function, PyObject* args, PyObject* kwargs = nullptr);

}  // namespace ririr
