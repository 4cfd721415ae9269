// The bottom of the binding's model side: the objects of ririr.vm.KrmxModel and KrmxSample, each
// owning one value and an access flag (many readers or one writer, never waiting), and what
// every file that works on them needs. Each feature file (model_*.cpp, dimod_bridge.cpp) owns
// its methods, their docstrings and their rows of the method tables; the classes themselves
// (vm_model.cpp) only gather the rows.
//
// Copying a value out of an instance holds the instance's shared access for the copy:
//
//     SharedAccess guard(*py_model_access(obj), kModelName);
//     if (!guard.ok()) return nullptr;
//     rida::KrmxModel copy = *py_model_value(obj);
//
// Every method converts its arguments before it claims the flag: argument conversion can run
// Python code (__index__, a sequence's iterator) that may call back into the same instance.
// Under the flag only core code runs; results become Python objects after it is released.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "rida/model/model.hpp"
#include "ririr/py_support.hpp"

namespace ririr {

inline constexpr char kModelName[] = "KrmxModel";
inline constexpr char kSampleName[] = "KrmxSample";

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

// The classes, once created (vm_model.cpp), for the life of the process: every import of the
// module shares them, so that the outputs of any machine are instances of every import's class.
std::atomic<PyObject*>& model_type_cell();
std::atomic<PyObject*>& sample_type_cell();

// New instances owning `value`; nullptr with an error set on failure.
PyObject* new_py_model(rida::KrmxModel value);
PyObject* new_py_sample(rida::KrmxSample value);
// The same into a class of the caller's (tp_new).
PyObject* new_model_of_type(PyTypeObject* type, rida::KrmxModel value);
PyObject* new_sample_of_type(PyTypeObject* type, rida::KrmxSample value);
// The classes' tp_dealloc, theirs alone: is_py_model and is_py_sample recognise instances by it.
void model_dealloc(PyObject* self);
void sample_dealloc(PyObject* self);

bool is_py_model(PyObject* obj);
bool is_py_sample(PyObject* obj);

// Only for objects that passed is_py_model / is_py_sample. Read the value under the access flag.
inline PyKrmxModel* model_of(PyObject* self) { return reinterpret_cast<PyKrmxModel*>(self); }
inline PyKrmxSample* sample_of(PyObject* self) { return reinterpret_cast<PyKrmxSample*>(self); }
inline const rida::KrmxModel* py_model_value(PyObject* obj) { return &model_of(obj)->value; }
inline const rida::KrmxSample* py_sample_value(PyObject* obj) { return &sample_of(obj)->value; }
inline AccessFlag* py_model_access(PyObject* obj) { return &model_of(obj)->access; }
inline AccessFlag* py_sample_access(PyObject* obj) { return &sample_of(obj)->access; }

// A copy of the value taken under its shared access (a model's copy shares the term trees, which
// are copy-on-write); nullopt with RuntimeError set when the flag is held by a writer.
std::optional<rida::KrmxModel> model_snapshot(PyObject* self);

// "record N (kind at pos P)": a constraint record as messages name it.
std::string record_name(const rida::KrmxModel& model, std::size_t n);
// False with ValueError ("<who>: constraint record N (...) names variable V, but the model's size
// is S") when a record names a variable beyond the model's size (only crafted bytes do).
bool records_in_range(const rida::KrmxModel& model, const char* who);
std::optional<rida::KrmxSample> sample_snapshot(PyObject* self);

// The domain, size (when `size` is not null), grid and k arguments shared by the constructors,
// converted and checked in the order and with the errors and messages of KrmxModel(...) and
// KrmxSample(...); false with an error set.
bool convert_header_args(PyObject* domain, PyObject* size, PyObject* rows, PyObject* cols, PyObject* k,
                         rida::Domain& d, std::uint64_t& n, std::uint64_t& r, std::uint64_t& c);
// The pieces of those conversions, for a constructor with more arguments between them.
bool domain_text(PyObject* obj, std::string& out);
bool opt_u64(PyObject* obj, std::uint64_t& out);
bool opt_k(PyObject* obj, std::optional<std::int64_t>& out);
PyObject* domain_error(const std::string& text);
// The domain's name and k as Python objects (new references).
PyObject* py_domain_name(const rida::Domain& d);
PyObject* py_domain_k(const rida::Domain& d);

// A feature's rows of a class's method or attribute table, without the closing sentinel.
using MethodRows = std::span<const PyMethodDef>;
using GetSetRows = std::span<const PyGetSetDef>;

}  // namespace ririr
