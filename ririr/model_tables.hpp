// KrmxModel's attached tables: integer_variables, with_integers(), with_labels() and decode().
#pragma once

#include "ririr/model_object.hpp"

namespace ririr {

MethodRows model_table_methods();  // with_integers, with_labels
// decode() of a model with integer variables (cqm_import.cpp's decode() answers for the others):
// {name: int64 array} read as energies() reads samples.
bool model_has_integers(PyObject* self);
PyObject* decode_integer_values(PyObject* self, PyObject* samples);
GetSetRows model_table_getset();   // integer_variables

}  // namespace ririr
