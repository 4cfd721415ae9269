// KrmxModel.to_dimod() and KrmxModel.from_dimod() (registered in vm_model.cpp).
#pragma once

#include "ririr/py_support.hpp"

namespace ririr {

PyObject* model_to_dimod(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* model_from_dimod(PyObject* cls, PyObject* args, PyObject* kwargs);

}  // namespace ririr
