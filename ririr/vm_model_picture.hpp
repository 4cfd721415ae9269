// Pictures of models and samples from Python: to_svg() and the notebooks' _repr_svg_().
// Registered in the classes' tables in vm_model.cpp.
#pragma once

#include "ririr/py_support.hpp"

namespace ririr {

extern const char kModelToSvgDoc[];
extern const char kSampleToSvgDoc[];
extern const char kReprSvgDoc[];

PyObject* model_to_svg(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* model_repr_svg(PyObject* self, PyObject*);
PyObject* sample_to_svg(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* sample_repr_svg(PyObject* self, PyObject*);

}  // namespace ririr
