// KrmxModel.energies() and energy(), and the reading of samples the other per-sample methods share.
#include "ririr/model_energies.hpp"

#include <cstdint>
#include <cstring>
#include <functional>
#include <utility>
#include <vector>

#include "rida/model/energies.hpp"
#include "ririr/int_arrays.hpp"
#include "ririr/row_threads.hpp"
#include "ririr/sample_sets.hpp"

namespace ririr {
namespace {

// Sets ValueError and returns nullptr, so a caller can return this call directly. It touches
// Python's error state, so call it only with the interpreter lock held.
PyObject* size_mismatch_error(const rida::SizeMismatch& e) {
    // energy() reports the length it would need as sample_len and the values it has as model_size.
    PyErr_Format(PyExc_ValueError, "a term of the model needs %llu values, but the model's size is %llu",
                 static_cast<unsigned long long>(e.sample_len), static_cast<unsigned long long>(e.model_size));
    return nullptr;
}

// The model's offset added to n energies, wrapping like them.
void add_offset(const rida::KrmxModel& model, std::int64_t* e, std::size_t n) {
    // The sum is made in uint64 because signed overflow is undefined. An energy of 2^63-1 plus an
    // offset of 1 becomes -2^63.
    const auto offset = static_cast<std::uint64_t>(model.offset);
    for (std::size_t k = 0; k < n; ++k) e[k] = static_cast<std::int64_t>(static_cast<std::uint64_t>(e[k]) + offset);
}

}  // namespace

PyObject* over_samples(PyObject* self, PyObject* samples_obj, unsigned threads, const SamplesWork& work) {
    std::uint64_t size = 0;
    {
        // The flag is held only to read the size. Loading the samples can run Python code that
        // calls back into this model, so the flag must be free by then.
        SharedAccess guard(*py_model_access(self), kModelName);
        if (!guard.ok()) return nullptr;
        size = py_model_value(self)->size;
    }
    SampleRows rows;
    if (!rows.load(samples_obj, size)) return nullptr;
    // Taken after the loading, so the energies come from the model as it stands once the caller's
    // Python code has run.
    auto model = model_snapshot(self);
    if (!model) return nullptr;
    // The rows were read against `size`. If that reading took the model from 4 to 5 variables, the
    // rows no longer match it.
    if (model->size != size) return raise(PyExc_RuntimeError, "KrmxModel changed size while its samples were read");
    // Captures the local rows by reference, so `work` must call run before it returns and must not
    // keep it.
    const SampleRun run = [&](std::uint64_t row_work, const std::function<void(const rida::RowFeed&)>& fill) {
        return rows.run(row_work, threads, fill);
    };
    return work(*model, rows.count(), run);
}

PyObject* new_result_vector(PyObject* numpy, const char* dtype, std::size_t count, std::size_t width, void*& data) {
    // Any dtype other than "bool" is counted as 8 bytes an item.
    const std::size_t item = std::strcmp(dtype, "bool") == 0 ? 1 : 8;
    const std::size_t limit = static_cast<std::size_t>(PY_SSIZE_T_MAX) / item;
    // Dividing avoids the overflow that count * width could have, and the width test avoids
    // dividing by zero. With 64-bit sizes and int64 the limit is 2^60-1, so at width 2 a count of
    // 2^59 is refused.
    if (width != 0 && count > limit / width) {
        PyErr_Format(PyExc_MemoryError, "samples: %zu rows of %zu results of %zu bytes do not fit in memory (at most "
                     "%zu results)", count, width, item, limit);
        return nullptr;
    }
    PyObject* out = new_numpy_vector(numpy, dtype, count * width, data);
    // Only a MemoryError is reworded; another exception passes through unchanged. The byte count
    // cannot overflow, since the limit above keeps it within PY_SSIZE_T_MAX.
    if (out == nullptr && PyErr_ExceptionMatches(PyExc_MemoryError)) {
        PyErr_Clear();
        PyErr_Format(PyExc_MemoryError, "samples: %zu rows of %zu results of %zu bytes do not fit in memory (%zu "
                     "bytes could not be allocated)", count, width, item, count * width * item);
    }
    return out;
}

PyObject* model_energies(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const char* const names[] = {"samples", "with_offset", "threads", nullptr};
        PyObject* samples_obj = nullptr;
        int with_offset = 0;
        PyObject* threads_obj = nullptr;
        if (!parse_args(args, kwargs, "O|p$O:energies", names, &samples_obj, &with_offset, &threads_obj))
            return nullptr;
        unsigned threads = 1;
        if (!threads_arg(threads_obj, threads)) return nullptr;
        Ref numpy(import_for("numpy", "KrmxModel.energies()"));
        if (!numpy) return nullptr;
        // Held until over_samples returns, because the rows may be read in place from this object.
        Ref samples(samples_or_rows(self, samples_obj));
        if (!samples) return nullptr;
        return over_samples(self, samples.get(), threads,
                            [&](const rida::KrmxModel& model, std::size_t count, const SampleRun& run) -> PyObject* {
                                void* out = nullptr;
                                // Owns the array that `out` points into, so each early return
                                // frees it; release() hands it to the caller.
                                Ref result(new_result_vector(numpy.get(), "int64", count, 1, out));
                                if (!result) return nullptr;
                                // Carries the core's error out of the fill, which runs without the
                                // interpreter lock and so cannot raise.
                                rida::Expected<void, rida::SizeMismatch> done;
                                auto* e = static_cast<std::int64_t*>(out);
                                // Work for one row: 100 variables and 300 terms give 400.
                                const std::uint64_t row_work = model.size + model.term_count();
                                // A false return already has its exception set, so it is handled
                                // before `done` is looked at.
                                if (!run(row_work, [&](const rida::RowFeed& feed) {
                                        done = rida::energies(model, feed, e);
                                        if (done && with_offset) add_offset(model, e, count);
                                    }))
                                    return nullptr;
                                if (!done) return size_mismatch_error(done.error());
                                return result.release();
                            });
    });
}

PyObject* model_energy(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const char* const names[] = {"sample", "with_offset", nullptr};
        PyObject* sample_obj = nullptr;
        int with_offset = 0;
        if (!parse_args(args, kwargs, "O|p:energy", names, &sample_obj, &with_offset)) return nullptr;
        std::vector<std::int64_t> values;
        if (is_py_sample(sample_obj)) {
            auto s = sample_snapshot(sample_obj);
            if (!s) return nullptr;
            // The snapshot is a private copy, so its values can be moved out without touching the
            // caller's sample.
            values = std::move(s->values);
        } else {
            IntArg arg;
            if (!arg.load(sample_obj, "sample", IntRole::Value)) return nullptr;
            const rida::IntColumn& c = arg.column();
            if (!resize_for(values, c.len, "sample")) return nullptr;
            for (std::size_t k = 0; k < c.len; ++k) {
                values[k] = static_cast<std::int64_t>(c.bits(k));
                // An unsigned value of 2^63 or more turns negative in the cast: 2^63 reads as
                // -2^63 and is refused. In a signed column a negative value is legitimate. The
                // message casts back to show the number as given.
                if (c.kind == rida::IntColumn::Kind::U64 && values[k] < 0) {
                    PyErr_Format(PyExc_ValueError, "sample[%zu] = %llu does not fit int64", k,
                                 static_cast<unsigned long long>(values[k]));
                    return nullptr;
                }
            }
        }
        auto model = model_snapshot(self);
        if (!model) return nullptr;
        // The length must match exactly, so an empty sample passes only for a model of size 0.
        if (values.size() != model->size) {
            PyErr_Format(PyExc_ValueError, "sample has %zu values, expected %llu (the model's size)", values.size(),
                         static_cast<unsigned long long>(model->size));
            return nullptr;
        }
        rida::Expected<std::int64_t, rida::SizeMismatch> e;
        {
            // Only local copies are used while the lock is released. The block ends before the
            // error or the result becomes a Python object.
            AllowThreads unlocked;
            e = rida::energy(*model, values);
        }
        if (!e) return size_mismatch_error(e.error());
        std::int64_t energy = *e;
        if (with_offset) add_offset(*model, &energy, 1);
        return PyLong_FromLongLong(energy);
    });
}

// CPython takes the text before the "--" line as the signature shown by help() and inspect, so
// that layout must stay.
const char kEnergiesDoc[] =
    "energies($self, samples, with_offset=False, *, threads=None)\n--\n\n"
    "Return the energies of `samples` (a 2-D integer array of shape (m, size), a sequence\n"
    "of KrmxSample or of integer sequences, or a dimod SampleSet, its labels mapped to\n"
    "indices) as an int64 numpy array, each as ENERGY computes it; with_offset=True adds\n"
    "the model's offset. The rows are split over `threads` threads (None: every core\n"
    "the process may run on; 1: the calling thread only), with the same results. Needs numpy.";
const char kEnergyDoc[] =
    "energy($self, sample, with_offset=False)\n--\n\n"
    "Return the energy of one sample (a KrmxSample or an integer array-like of `size`\n"
    "values), as ENERGY computes it; with_offset=True adds the model's offset.";

namespace {

// as_cfunction is needed because a keyword method takes three arguments while the table's slot is
// typed for two.
const PyMethodDef kRows[] = {
    {"energies", as_cfunction(model_energies), METH_VARARGS | METH_KEYWORDS, kEnergiesDoc},
    {"energy", as_cfunction(model_energy), METH_VARARGS | METH_KEYWORDS, kEnergyDoc},
};

}  // namespace

// The span views a static array, so it stays valid after the return, and its length replaces a
// closing sentinel.
MethodRows model_energy_methods() { return kRows; }

}  // namespace ririr
