// KrmxModel's penalty weights: re-weighting, the two bounds, statistics of samples per record,
// and the tuning loop's entry (the loop is Python, in ririr._weights).
#include "ririr/model_weights.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "rida/model/constraint_eval.hpp"
#include "rida/model/constraint_stats.hpp"
#include "rida/model/penalty_weights.hpp"
#include "ririr/int_arrays.hpp"
#include "ririr/model_energies.hpp"
#include "ririr/row_threads.hpp"
#include "ririr/row_threads.hpp"
#include "ririr/python_side.hpp"
#include "ririr/sample_sets.hpp"

namespace ririr {
namespace {

// Re-expands penalties at new weights, computes two weight bounds per record, measures how samples
// break the records and starts the Python tuning loop. The three computing methods check the
// records first, leave the arithmetic to rida functions and wrap the results as a new model or as
// numpy arrays. Re-weighting and the bounds work on a snapshot and also limit the work that the
// records may ask for, while the statistics read rows through over_samples(). The tuning entry
// computes nothing itself: it puts the model in front of its arguments and forwards them.
const char kWithWeightsDoc[] =
    "with_weights($self, weights)\n--\n\n"
    "Return a new model whose every penalty is re-expanded at a new weight, exactly as if\n"
    "the program had used it: terms (slack variables' included), offset and the records'\n"
    "weights change, the objective does not. weights: an int for every record, a dict from\n"
    "kind ('onehot', ...) to int (other kinds keep theirs), or an integer array with one\n"
    "weight per record. Weights must be positive (ValueError); OverflowError names a record\n"
    "whose penalty at its weight has a coefficient beyond int64.";
const char kWeightBoundsDoc[] =
    "weight_bounds($self)\n--\n\n"
    "Return (safe, local), two int64 numpy arrays with one weight per record. safe: with\n"
    "every record at or above it, every least-energy assignment of 0/1 values meets every\n"
    "record whenever some assignment makes every penalty vanish. local: the largest change\n"
    "of the objective that flipping one of the record's variables can make (no guarantee).";
// For example, two samples with num_occurrences 3 and 1, of which only the first breaks a record,
// give that record a broken share of 3/4 = 0.75.
const char kConstraintStatsDoc[] =
    "constraint_stats($self, samples, num_occurrences=None, *, threads=None)\n--\n\n"
    "Return ConstraintStats(broken, mean_violation, max_violation), numpy arrays in record\n"
    "order: the share of samples (weighted by num_occurrences) that break each record, the\n"
    "mean violation and the largest. samples as for violations(), or a dimod SampleSet (its\n"
    "labels mapped to indices, its num_occurrences used unless given). threads as for\n"
    "energies(): the figures are the same whatever their number.";
// This signature serves help() and inspection only. model_tune_weights() does not parse its
// arguments, so the defaults that take effect are those of the Python function, and the two need
// to be kept in step.
const char kTuneWeightsDoc[] =
    "tune_weights($self, sampler, *, rounds=8, by=None, target=0.3, **sample_kwargs)\n--\n\n"
    "Choose the penalty weights by sampling: weights move by group (by: None for the records\n"
    "of one instruction, 'kind', 'label', 'record', or one group id per record), start\n"
    "strictly above ties and follow a bracketing search, lowered while a round's share of\n"
    "feasible reads is at least target, raised where reads break them, at most rounds sampler\n"
    "calls. sampler: a dimod sampler (sample(bqm)) or a callable taking the KrmxModel. Return\n"
    "(model at the weights of the best feasible read, WeightReport). Needs numpy.";


// Gives an owned reference where the receiver will release or steal one, such as a Ref or
// PyTuple_SET_ITEM(). `obj` must not be null.
PyObject* new_ref(PyObject* obj) {
    Py_INCREF(obj);
    return obj;
}

// The records' terms must lie within the size, and working through them must cost what the
// model's terms justify (only crafted binary data claims more): as for to_dimod(form='cqm').
bool records_workable(const rida::KrmxModel& model, const char* who) {
    // The range is settled first, so penalty_updates() is not asked about records that point
    // beyond the model.
    if (!records_in_range(model, who)) return false;
    const std::uint64_t updates = rida::penalty_updates(model);
    // The floor is 2^26 = 67108864 updates, which small models get whatever their term count. The
    // second figure takes over above 1048575 terms: 2000000 terms allow 64 * 2000001 = 128000064.
    const std::uint64_t limit = std::max<std::uint64_t>(std::uint64_t{1} << 26, 64 * (model.term_count() + 1));
    if (updates > limit) {
        PyErr_Format(PyExc_ValueError, "%s: the constraint records would take %llu term updates, more than the "
                     "model's %zu terms justify (limit %llu)", who, static_cast<unsigned long long>(updates),
                     model.term_count(), static_cast<unsigned long long>(limit));
        return false;
    }
    return true;
}

// One weight given as an integer: OverflowError naming the value as given when it does not fit
// int64 (np.uint64(2**64 - 1) is 18446744073709551615, not -1).
bool weight_value(PyObject* obj, const std::string& what, std::int64_t& out) {
    // to_i64() leaves its own error behind. Only an OverflowError is reworded below; others, such
    // as the TypeError for a value that is no integer, go to the caller unchanged.
    if (to_i64(obj, out)) return true;
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return false;
    // The pending error has to be cleared before PyNumber_Index(), which may run Python code. The
    // int it returns is what %S prints in full, however large it is.
    PyErr_Clear();
    Ref value(PyNumber_Index(obj));
    if (!value) return false;
    PyErr_Format(PyExc_OverflowError, "%s = %S does not fit int64", what.c_str(), value.get());
    return false;
}

// The least weight accepted is 1. `what` names the value as the caller wrote it, giving messages
// such as "weights['onehot'] = 0 is not positive".
bool positive(std::int64_t w, const std::string& what) {
    if (w >= 1) return true;
    PyErr_Format(PyExc_ValueError, "%s = %lld is not positive", what.c_str(), static_cast<long long>(w));
    return false;
}

// One weight per record from an int, a dict by kind or an integer array-like.
bool weights_of(PyObject* obj, const rida::KrmxModel& model, std::vector<std::int64_t>& out) {
    const rida::ConstraintRecords& recs = model.constraints;
    out.resize(recs.size());
    // Starting from the present weights is what lets a dict leave other kinds alone. With two
    // onehot records at 5 and a record of another kind at 7, {'onehot': 9} gives 9, 9, 7. If a
    // later step fails, `out` may be partly changed and must be discarded.
    for (std::size_t n = 0; n < recs.size(); ++n) out[n] = recs[n].weight;
    // A numpy integer scalar is no Python int but has an index value, so it counts as one weight.
    // A numpy array can offer the index slot too; being a sequence sends it on to the array
    // branch.
    if (PyLong_Check(obj) || (PyIndex_Check(obj) && !PySequence_Check(obj))) {
        std::int64_t w = 0;
        if (!weight_value(obj, "weight", w) || !positive(w, "weight")) return false;
        std::fill(out.begin(), out.end(), w);
        return true;
    }
    if (PyDict_Check(obj)) {
        Ref items(PyDict_Items(obj));  // a list of its own: converting may run code
        if (!items) return false;
        for (Py_ssize_t k = 0; k < PyList_GET_SIZE(items.get()); ++k) {
            PyObject* pair = PyList_GET_ITEM(items.get(), k);
            PyObject* key = PyTuple_GET_ITEM(pair, 0);
            std::string_view name;
            if (!PyUnicode_Check(key) || !to_utf8(key, "weights key", name)) {
                // No pending error means that the key was not a str at all. If the key was a str
                // that could not be converted, the error from to_utf8() is kept.
                if (!PyErr_Occurred())
                    PyErr_Format(PyExc_TypeError, "weights keys must be constraint kinds (str), not %.100s",
                                 Py_TYPE(key)->tp_name);
                return false;
            }
            const std::optional<rida::ConstraintKind> named = rida::kind_named(name);
            if (!named) {
                // The copy into std::string is needed because %s wants a terminating null, which a
                // string_view does not promise.
                PyErr_Format(PyExc_ValueError, "weights: unknown constraint kind '%.100s' (kinds: %s)",
                             std::string(name).c_str(), rida::kind_names(", ").c_str());
                return false;
            }
            const int kind = static_cast<int>(*named);
            std::int64_t w = 0;
            const std::string what = "weights['" + std::string(name) + "']";
            if (!weight_value(PyTuple_GET_ITEM(pair, 1), what, w) || !positive(w, what)) return false;
            // A kind that no record has is accepted and changes nothing, but its weight has still
            // been checked by then.
            for (std::size_t n = 0; n < recs.size(); ++n)
                if (static_cast<int>(recs[n].kind) == kind) out[n] = w;
        }
        return true;
    }
    IntArg arg;
    if (!arg.load(obj, "weights", IntRole::Value)) return false;
    const rida::IntColumn& c = arg.column();
    // The length must match exactly and nothing is broadcast: [3] is refused for a model with two
    // records, where the plain int 3 would do.
    if (c.len != recs.size()) {
        PyErr_Format(PyExc_ValueError, "weights has length %zu, expected %zu (one per constraint record)", c.len,
                     recs.size());
        return false;
    }
    // value_at() has to succeed before positive() reads out[n], so the order of the two tests
    // matters.
    for (std::size_t n = 0; n < c.len; ++n)
        if (!value_at(c, n, "weights", out[n]) || !positive(out[n], "weights[" + std::to_string(n) + "]")) return false;
    return true;
}

// Copies the values into a new numpy array that owns its memory, so the vector may go away
// afterwards. An empty vector gives an array of length 0.
PyObject* int64_array(PyObject* numpy, const std::vector<std::int64_t>& values) {
    void* data = nullptr;
    Ref array(new_numpy_vector(numpy, "int64", values.size(), data));
    if (!array) return nullptr;
    std::copy(values.begin(), values.end(), static_cast<std::int64_t*>(data));
    return array.release();
}

// Reads the weights, checks the records, re-expands the penalties without the lock and wraps the
// result. `self` is not changed.
PyObject* model_with_weights(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const char* const names[] = {"weights", nullptr};
        PyObject* weights_obj = nullptr;
        if (!parse_args(args, kwargs, "O:with_weights", names, &weights_obj)) return nullptr;
        auto model = model_snapshot(self);
        if (!model) return nullptr;
        std::vector<std::int64_t> weights;
        // The weights are read against the snapshot that is later expanded. Converting them may
        // run Python code that alters `self`, yet the record count they were matched to stays the
        // same.
        if (!weights_of(weights_obj, *model, weights)) return nullptr;
        if (!records_workable(*model, "KrmxModel.with_weights()")) return nullptr;
        // A placeholder error, since the variable must exist before the unlocked block assigns the
        // real result.
        rida::Expected<rida::KrmxModel, rida::WeightOverflow> out = rida::unexpected(rida::WeightOverflow{});
        {
            // Only the local snapshot and the local weights are used in here, so other threads may
            // run Python code and even change `self` meanwhile.
            AllowThreads unlocked;
            out = rida::with_weights(*model, weights);
        }
        if (!out) {
            const auto& e = out.error();
            // The error carries just a weight and a record index. The record's name is looked up
            // in the snapshot, and that needs the lock, which is held again by now.
            PyErr_Format(PyExc_OverflowError,
                         "KrmxModel.with_weights(): at weight %lld, %s has a penalty coefficient beyond int64",
                         static_cast<long long>(e.weight), record_name(*model, e.record).c_str());
            return nullptr;
        }
        return new_py_model(std::move(*out));
    });
}

// numpy is imported first, so that its absence is reported before any bounds are computed.
PyObject* model_weight_bounds(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        Ref numpy(import_for("numpy", "KrmxModel.weight_bounds()"));
        if (!numpy) return nullptr;
        auto model = model_snapshot(self);
        if (!model) return nullptr;
        if (!records_workable(*model, "KrmxModel.weight_bounds()")) return nullptr;
        rida::WeightBounds bounds;
        {
            // The bounds come back in C++ vectors, and the numpy arrays are made after this block
            // because creating them needs the lock.
            AllowThreads unlocked;
            bounds = rida::weight_bounds(*model);
        }
        Ref safe(int64_array(numpy.get(), bounds.safe));
        if (!safe) return nullptr;
        Ref local(int64_array(numpy.get(), bounds.local));
        if (!local) return nullptr;
        // PyTuple_Pack() takes references of its own, so both Refs still release theirs.
        return PyTuple_Pack(2, safe.get(), local.get());
    });
}

// Samples and counts are converted before over_samples() is entered. The number of samples is
// known only inside its callback, so the counts' length is checked there.
PyObject* model_constraint_stats(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const char* const names[] = {"samples", "num_occurrences", "threads", nullptr};
        const char* const who = "KrmxModel.constraint_stats()";
        PyObject* samples_obj = nullptr;
        PyObject* occurrences_obj = Py_None;
        PyObject* threads_obj = nullptr;
        if (!parse_args(args, kwargs, "O|O$O:constraint_stats", names, &samples_obj, &occurrences_obj, &threads_obj))
            return nullptr;
        unsigned threads = 1;
        if (!threads_arg(threads_obj, threads)) return nullptr;
        Ref numpy(import_for("numpy", who));
        if (!numpy) return nullptr;
        Ref set_counts;  // a SampleSet's own
        Ref samples(samples_or_rows(self, samples_obj, &set_counts));
        if (!samples) return nullptr;
        // Counts given by the caller win over those of a SampleSet. Passing None is the same as
        // leaving the argument out, so it falls back to the set's counts where there are some.
        Ref occurrences(new_ref(occurrences_obj == Py_None && set_counts ? set_counts.get() : occurrences_obj));
        std::vector<std::int64_t> counts;
        const bool weighted = occurrences.get() != Py_None;
        if (weighted) {
            IntArg arg;
            if (!arg.load(occurrences.get(), "num_occurrences", IntRole::Value)) return nullptr;
            const rida::IntColumn& c = arg.column();
            if (!resize_for(counts, c.len, "num_occurrences")) return nullptr;
            // The counts are copied out because the rows are worked through without the lock, when
            // the Python object may not be read. Zero is accepted; a negative count is refused
            // with its position.
            for (std::size_t k = 0; k < c.len; ++k) {
                if (!value_at(c, k, "num_occurrences", counts[k])) return nullptr;
                if (counts[k] < 0) {
                    PyErr_Format(PyExc_ValueError, "num_occurrences[%zu] = %lld is negative", k,
                                 static_cast<long long>(counts[k]));
                    return nullptr;
                }
            }
        }
        return over_samples(self, samples.get(), threads, [&](const rida::KrmxModel& model, std::size_t count,
                                                     const SampleRun& run) -> PyObject* {
            // The range is checked but not the update limit of records_workable(), as no penalty
            // is re-expanded here.
            if (!records_in_range(model, who)) return nullptr;
            if (weighted && counts.size() != count) {
                PyErr_Format(PyExc_ValueError, "num_occurrences has length %zu, expected %zu (one per sample)",
                             counts.size(), count);
                return nullptr;
            }
            const std::size_t m = model.constraints.size();
            // These point into the arrays made below. The Refs own that memory and must outlive
            // the call to run().
            void *broken = nullptr, *mean = nullptr, *largest = nullptr;
            Ref broken_array(new_numpy_vector(numpy.get(), "float64", m, broken));
            if (!broken_array) return nullptr;
            Ref mean_array(new_numpy_vector(numpy.get(), "float64", m, mean));
            if (!mean_array) return nullptr;
            Ref largest_array(new_numpy_vector(numpy.get(), "int64", m, largest));
            if (!largest_array) return nullptr;
            // Rows in pieces, without the lock between them (Ctrl-C is looked at in between). No
            // records: nothing to read, however many rows a stride-0 view claims.
            const rida::ConstraintRecords& recs = model.constraints;
            if (m != 0 && !run(recs.size() + recs.entries(), [&](const rida::RowFeed& feed) {
                    rida::constraint_stats(model, feed, weighted ? counts.data() : nullptr,
                                           static_cast<double*>(broken), static_cast<double*>(mean),
                                           static_cast<std::int64_t*>(largest));
                }))
                return nullptr;
            // The arrays go in the order broken, mean, largest, which is the field order of
            // ConstraintStats.
            return call_python_side("_weights", "ConstraintStats",
                                    PyTuple_Pack(3, broken_array.get(), mean_array.get(), largest_array.get()));
        });
    });
}

// Builds a new argument tuple with the model in front, so tune_weights(s) on a model calls the
// Python function with (model, s). Keywords are passed on as they came, and unknown or missing
// arguments are left for that function to report.
PyObject* model_tune_weights(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        // The model goes first; the loop takes the rest as its own signature says.
        const Py_ssize_t n = PyTuple_GET_SIZE(args);
        Ref forwarded(PyTuple_New(n + 1));
        if (!forwarded) return nullptr;
        // PyTuple_SET_ITEM() steals a reference, hence new_ref(). Slots not filled yet are null,
        // which the tuple's clean-up allows for, so the early returns below leak nothing.
        PyTuple_SET_ITEM(forwarded.get(), 0, new_ref(self));
        bool labelled = false;
        {
            SharedAccess guard(*py_model_access(self), kModelName);
            if (!guard.ok()) return nullptr;
            // The answer is copied out so that shared access ends with this block, before any
            // Python code is called that may want the model itself.
            labelled = !py_model_value(self)->labels.empty();
        }
        for (Py_ssize_t k = 0; k < n; ++k) {
            PyObject* arg = PyTuple_GET_ITEM(args, k);
            // A model in another library's labels hands the sampler its dimod model in them; the
            // loop reads the samples by index, so the sampler is seen through the indices.
            if (k == 0 && labelled) {
                // On success `arg` changes from a reference borrowed from `args` to a new one
                // owned here.
                arg = call_python_side("_cqm_import", "index_sampler", Py_BuildValue("(OO)", self, arg));
                if (arg == nullptr) return nullptr;
            } else {
                // Matches the other branch, so that in both cases the tuple steals a reference
                // that is ours to give.
                Py_INCREF(arg);
            }
            PyTuple_SET_ITEM(forwarded.get(), k + 1, arg);
        }
        // release() gives the tuple away, so `forwarded` no longer frees it. `kwargs` is still the
        // caller's and may be null when no keywords were given.
        return call_python_side("_weights", "tune_weights", forwarded.release(), kwargs);
    });
}

// weight_bounds takes no arguments and already has the plain two-parameter form, so it alone needs
// no as_cfunction().
const PyMethodDef kRows[] = {
    {"constraint_stats", as_cfunction(model_constraint_stats), METH_VARARGS | METH_KEYWORDS, kConstraintStatsDoc},
    {"with_weights", as_cfunction(model_with_weights), METH_VARARGS | METH_KEYWORDS, kWithWeightsDoc},
    {"weight_bounds", model_weight_bounds, METH_NOARGS, kWeightBoundsDoc},
    {"tune_weights", as_cfunction(model_tune_weights), METH_VARARGS | METH_KEYWORDS, kTuneWeightsDoc},
};

}  // namespace

MethodRows model_weight_methods() { return kRows; }

}  // namespace ririr
