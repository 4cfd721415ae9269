// Each submodule source fills its freshly created module object with its members, in order.
#pragma once

#include "ririr/py_support.hpp"

namespace ririr {

bool populate_asm(PyObject* module);       // ririr.asm
bool populate_vm(PyObject* module);        // ririr.vm
bool populate_verifier(PyObject* module);  // ririr.verifier
bool add_strict_verifier(PyObject* module);  // verify_strict and verify_source_strict, outside __all__

}  // namespace ririr
