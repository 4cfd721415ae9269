// The bulk side of KrmxModel and KrmxSample: arrays out and in, energies, value comparison,
// copies, pickling and the sample's buffer. Registered in the classes' tables in vm_model.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "rida/model/model.hpp"
#include "rida/model/row_feed.hpp"
#include "ririr/py_support.hpp"

namespace ririr {

PyObject* model_linear_arrays(PyObject* self, PyObject*);
PyObject* model_quadratic_arrays(PyObject* self, PyObject*);
// ((rows, cols, values), smallest value, largest value, largest column, count of (i, i) terms),
// from one pass; for the hand-over to dimod. Call inside guarded().
PyObject* quadratic_arrays_summarised(PyObject* self, const char* who);
PyObject* model_from_arrays(PyObject* cls, PyObject* args, PyObject* kwargs);
// Reads `samples` for the model `self` as energies() does (same forms, same errors), then calls
// `work` with a snapshot of the model, the number of rows and `run`. Call inside guarded();
// `work` runs with the interpreter lock held and calls run(row_work, fill) for the long part:
// fill runs without the lock over a feed of the rows in pieces (copied from the caller's buffer
// under the lock, signal handlers run between them); run returns false, with the exception set,
// when the rows stopped early (Ctrl-C, a uint64 value beyond int64).
using SampleRun = std::function<bool(std::uint64_t row_work, const std::function<void(const rida::RowFeed&)>& fill)>;
using SamplesWork = std::function<PyObject*(const rida::KrmxModel&, std::size_t count, const SampleRun& run)>;
PyObject* over_samples(PyObject* self, PyObject* samples_obj, const SamplesWork& work);
// A numpy vector for count rows of `width` results of `dtype` ("int64" or "bool"), or MemoryError
// naming the samples and the limit when it cannot be had.
PyObject* new_result_vector(PyObject* numpy, const char* dtype, std::size_t count, std::size_t width, void*& data);
PyObject* model_energies(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* model_energy(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* model_to_bytes(PyObject* self, PyObject*);
PyObject* model_from_bytes(PyObject* cls, PyObject* args, PyObject* kwargs);
PyObject* model_reduce(PyObject* self, PyObject*);
PyObject* model_copy(PyObject* self, PyObject*);
PyObject* model_deepcopy(PyObject* self, PyObject* memo);
PyObject* model_richcompare(PyObject* a, PyObject* b, int op);

PyObject* sample_from_array(PyObject* cls, PyObject* args, PyObject* kwargs);
PyObject* sample_to_bytes(PyObject* self, PyObject*);
PyObject* sample_from_bytes(PyObject* cls, PyObject* args, PyObject* kwargs);
PyObject* sample_reduce(PyObject* self, PyObject*);
PyObject* sample_copy(PyObject* self, PyObject*);
PyObject* sample_deepcopy(PyObject* self, PyObject* memo);
PyObject* sample_richcompare(PyObject* a, PyObject* b, int op);
Py_hash_t sample_hash(PyObject* self);
int sample_getbuffer(PyObject* self, Py_buffer* view, int flags);
void sample_releasebuffer(PyObject* self, Py_buffer* view);

}  // namespace ririr
