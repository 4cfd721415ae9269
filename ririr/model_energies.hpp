// KrmxModel.energies() and energy(), and the reading of samples the per-sample methods share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "rida/model/row_feed.hpp"
#include "ririr/model_object.hpp"

namespace ririr {

MethodRows model_energy_methods();  // energies, energy

// Reads `samples` for the model `self` as energies() does (same forms, same errors; a dimod
// SampleSet is turned into rows by samples_or_rows before it comes here), then calls
// `work` with a snapshot of the model, the number of rows and `run`. Call inside guarded();
// `work` runs with the interpreter lock held and calls run(row_work, fill) for the long part:
// fill runs without the lock over a feed of the rows in pieces (read in place, or copied from the
// caller's buffer under the lock; signal handlers run between them), a feed that may spread the
// reading's loop over up to `threads` threads (threads_arg); run returns false, with the
// exception set, when the rows stopped early (Ctrl-C, a uint64 value beyond int64).
using SampleRun = std::function<bool(std::uint64_t row_work, const std::function<void(const rida::RowFeed&)>& fill)>;
using SamplesWork = std::function<PyObject*(const rida::KrmxModel&, std::size_t count, const SampleRun& run)>;
PyObject* over_samples(PyObject* self, PyObject* samples_obj, unsigned threads, const SamplesWork& work);
// A numpy vector for count rows of `width` results of `dtype` ("int64" or "bool"), or MemoryError
// naming the samples and the limit when it cannot be had.
PyObject* new_result_vector(PyObject* numpy, const char* dtype, std::size_t count, std::size_t width, void*& data);

}  // namespace ririr
