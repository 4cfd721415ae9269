// The Python classes ririr.vm.KrmxModel and ririr.vm.KrmxSample: each instance owns one value
// and an access flag (many readers or one writer, never waiting).
//
// The helpers below let other parts of the binding (the machine's calldata and outputs) copy
// values in and out. Copying a value out of an instance must hold the instance's shared access
// for the duration of the copy:
//
//     SharedAccess guard(*py_model_access(obj), "KrmxModel");
//     if (!guard.ok()) return nullptr;
//     rida::KrmxModel copy = *py_model_value(obj);
#pragma once

#include "ririr/py_support.hpp"
#include "rida/model/model.hpp"

namespace ririr {

struct PyKrmxModel {
    PyObject_HEAD
    AccessFlag access;
    rida::KrmxModel value;
};

struct PyKrmxSample {
    PyObject_HEAD
    AccessFlag access;
    rida::KrmxSample value;
};

// The classes for `module` (ririr.vm): created by the first import, the same objects for every
// later one; new references, nullptr with an error set on failure.
PyObject* create_model_type(PyObject* module);
PyObject* create_sample_type(PyObject* module);

// Adds KrmxModel then KrmxSample to `module` (and to its __all__).
bool add_model_classes(PyObject* module);

// New instances owning `value`; nullptr with an error set on failure.
PyObject* new_py_model(rida::KrmxModel value);
PyObject* new_py_sample(rida::KrmxSample value);

bool is_py_model(PyObject* obj);
bool is_py_sample(PyObject* obj);

// Only for objects that passed is_py_model / is_py_sample. Read the value under the access flag.
const rida::KrmxModel* py_model_value(PyObject* obj);
const rida::KrmxSample* py_sample_value(PyObject* obj);
AccessFlag* py_model_access(PyObject* obj);
AccessFlag* py_sample_access(PyObject* obj);

// The domain, size (when `size` is not null), grid and k arguments shared by the constructors,
// converted and checked in the order and with the errors and messages of KrmxModel(...) and
// KrmxSample(...); false with an error set.
bool convert_header_args(PyObject* domain, PyObject* size, PyObject* rows, PyObject* cols, PyObject* k,
                         rida::Domain& d, std::uint64_t& n, std::uint64_t& r, std::uint64_t& c);

}  // namespace ririr
