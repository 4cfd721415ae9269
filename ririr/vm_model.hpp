// The Python classes ririr.vm.KrmxModel and ririr.vm.KrmxSample. Their objects, and what other
// parts of the binding need of them, are in model_object.hpp.
#pragma once

#include "ririr/py_support.hpp"

namespace ririr {

// The classes for `module` (ririr.vm): created by the first import, the same objects for every
// later one; new references, nullptr with an error set on failure.
PyObject* create_model_type(PyObject* module);
PyObject* create_sample_type(PyObject* module);

// Adds KrmxModel then KrmxSample to `module` (and to its __all__).
bool add_model_classes(PyObject* module);

}  // namespace ririr
