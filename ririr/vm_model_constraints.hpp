// KrmxModel.offset, KrmxModel.constraints and the readings of samples against the records:
// violations(), feasible(), penalty_energies() (registered in vm_model.cpp).
#pragma once

#include "ririr/py_support.hpp"

namespace ririr {

PyObject* model_get_offset(PyObject* self, void*);
int model_set_offset(PyObject* self, PyObject* value, void*);
PyObject* model_get_constraints(PyObject* self, void*);
PyObject* model_violations(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* model_feasible(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* model_penalty_energies(PyObject* self, PyObject* args, PyObject* kwargs);
// A new KrmxModel: `self` without what its records' instructions added (the constrained
// hand-off's objective); ValueError naming `who` when a record lies beyond the size.
PyObject* objective_model(PyObject* self, const char* who);

}  // namespace ririr
