// The Python class ririr.vm.Vm: one machine per instance, with an access flag.
#pragma once

#include "ririr/py_support.hpp"

namespace ririr {

// Adds the class Vm to `module` (and to its __all__).
bool add_vm_class(PyObject* module);

}  // namespace ririr
