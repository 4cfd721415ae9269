// KrmxModel's offset and constraint records, and the readings of samples against them.
#include "ririr/model_constraints.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "rida/model/constraint_eval.hpp"
#include "ririr/int_arrays.hpp"
#include "ririr/model_energies.hpp"
#include "ririr/row_threads.hpp"
#include "ririr/sample_sets.hpp"

namespace ririr {
namespace {

// The record class: a read-only named tuple, made once per process.
std::atomic<PyObject*> g_record_type{nullptr};

// The order here must match the array in record_object, which fills the fields by position. New
// fields belong at the end, after the nine that unpack, and the null row closes the list.
PyStructSequence_Field kRecordFields[] = {
    {"kind", "\"onehot\", \"exclude\", \"implies\", \"equality\", \"atleast\", \"atleastw\" or \"product\""},
    {"pos", "byte offset of the instruction that made the record"},
    {"weight", "the penalty weight P"},
    {"variables", "tuple of variable indices, in the instruction's order"},
    {"coefficients", "tuple of coefficients, one per variable (empty for a product)"},
    {"sense", "\"==\", \"<=\" or \">=\""},
    {"rhs", "right-hand side of the constraint"},
    {"slack", "tuple of the slack variables the instruction added, ascending"},
    {"offset", "the constant the instruction's penalty dropped (added to the model's offset)"},
    // Attribute-only, after the nine: the record still unpacks as nine values.
    {"label", "the label with_labels() gave the record, or None"},
    {"group", "\"constraint\", or \"encoding\" for an integer encoding's consistency record"},
    {nullptr, nullptr},
};

// The final 9 is the length of the record as a tuple, so len() and unpacking see nine values while
// label and group are reachable only as attributes. Raising it would break code that unpacks a
// record.
PyStructSequence_Desc kRecordDesc = {
    "ririr.vm.ConstraintRecord",
    "A constraint as a penalty instruction or REDUCE recorded it: variables and coefficients\n"
    "with sense and rhs state the constraint itself (a product: variables (i, j, y) with\n"
    "y == x[i] * x[j]).",
    kRecordFields, 9};

// Returns a reference the caller owns: model_get_constraints puts it in a Ref, which drops it at
// the end.
PyObject* record_type() {
    return shared_once(g_record_type, []() -> PyObject* {
        return reinterpret_cast<PyObject*>(PyStructSequence_NewType(&kRecordDesc));
    });
}

// Builds every field first and moves them into the record afterwards. label may be null, which
// gives None for the label and the "constraint" group.
PyObject* record_object(PyTypeObject* type, const rida::ConstraintRecord& r, const rida::RecordLabel* label) {
    Ref rec(PyStructSequence_New(type));
    if (!rec) return nullptr;
    // None is counted up in advance, so the array can own this entry like the others, which are
    // new references.
    PyObject* no_label = Py_None;
    Py_INCREF(no_label);
    // Slack variables are stored as a first index and a count and are spelled out here:
    // slack_first 7 with slack_count 3 becomes (7, 8, 9).
    PyObject* fields[11] = {
        new_str(rida::kind_name(r.kind)),
        PyLong_FromUnsignedLongLong(r.pos),
        PyLong_FromLongLong(r.weight),
        tuple_of(r.variables.size(), [&](std::size_t k) { return PyLong_FromUnsignedLongLong(r.variables[k]); }),
        tuple_of(r.coefficients.size(), [&](std::size_t k) { return PyLong_FromLongLong(r.coefficients[k]); }),
        new_str(rida::sense_name(r.sense)),
        PyLong_FromLongLong(r.rhs),
        tuple_of(static_cast<std::size_t>(r.slack_count),
                                [&](std::size_t k) { return PyLong_FromUnsignedLongLong(r.slack_first + k); }),
        PyLong_FromLongLong(r.offset),
        label != nullptr && label->has_label ? new_str(label->label) : no_label,
        new_str(rida::group_name(label != nullptr ? label->group : rida::RecordGroup::Constraint)),
    };
    // When the record has a label the spare reference to None was not placed in the array, so it
    // is dropped here. This also covers a label string that could not be made, as its entry is
    // null and not None.
    if (fields[9] != no_label) Py_DECREF(no_label);
    bool ok = true;
    // The loop does not stop at a failed field. PyStructSequence_SetItem takes over each
    // reference, so running through all eleven hands every created object to the record, which
    // frees them together if the record is then discarded.
    for (int k = 0; k < 11; ++k) {
        if (fields[k] == nullptr) ok = false;
        if (fields[k] == nullptr) {
            Py_INCREF(Py_None);
            // Fills the gap so that the record has no empty slot. The exception from the failed
            // creation stays set, and ok makes the function return null.
            fields[k] = Py_None;
        }
        PyStructSequence_SetItem(rec.get(), k, fields[k]);
    }
    return ok ? rec.release() : nullptr;
}

// The common frame of the three readings: arguments, numpy, samples, the record check, an output
// of `per_row` elements of `dtype` a sample, and `fill` run with the interpreter lock released.
template <class Out, class Fill>
PyObject* reading(PyObject* self, PyObject* args, PyObject* kwargs, const char* format, const char* who,
                  const char* dtype, bool per_record, Fill fill) {
    static const char* const names[] = {"samples", "threads", nullptr};
    PyObject* samples_obj = nullptr;
    PyObject* threads_obj = nullptr;
    if (!parse_args(args, kwargs, format, names, &samples_obj, &threads_obj)) return nullptr;
    // The value used unless threads_arg stores another one.
    unsigned threads = 1;
    if (!threads_arg(threads_obj, threads)) return nullptr;
    // Imported before the samples are touched, so a missing numpy is reported before any
    // conversion work is done.
    Ref numpy(import_for("numpy", who));
    if (!numpy) return nullptr;
    Ref samples(samples_or_rows(self, samples_obj));
    if (!samples) return nullptr;
    return over_samples(self, samples.get(), threads,
                        [&](const rida::KrmxModel& model, std::size_t count, const SampleRun& run) -> PyObject* {
                            // Checked before the result is allocated and before fill runs, since
                            // the evaluation is handed the records as they are.
                            if (!records_in_range(model, who)) return nullptr;
                            // Violations need one element per record for each sample, the other
                            // two readings a single one. With 100 samples and 3 records that is
                            // 300 elements against 100.
                            const std::size_t width = per_record ? model.constraints.size() : 1;
                            void* out = nullptr;
                            // dtype and Out have to describe the same element, because the raw
                            // pointer is cast to Out* below: "int64" goes with std::int64_t and
                            // "bool" with the one-byte std::uint8_t.
                            Ref result(new_result_vector(numpy.get(), dtype, count, width, out));
                            if (!result) return nullptr;
                            // No results to write (no records): nothing to read either, however
                            // many rows a stride-0 view claims.
                            if (width != 0 && count != 0) {
                                const rida::ConstraintRecords& recs = model.constraints;
                                // An estimate of the cost of one sample, handed to run along with
                                // the work: 3 records with 12 entries between them count as 15
                                // units a row.
                                const std::uint64_t row_work = recs.size() + recs.entries();
                                // A false return means an exception is already set, for example by
                                // a signal handler or a value that does not fit. The partly
                                // written array is then freed by result and never reaches Python.
                                if (!run(row_work, [&](const rida::RowFeed& feed) {
                                        fill(model, feed, static_cast<Out*>(out));
                                    }))
                                    return nullptr;
                            }
                            if (!per_record) return result.release();
                            // The elements were written as one flat vector, sample after sample,
                            // and get their two dimensions only here. A model without records
                            // gives shape (m, 0). The "nn" format reads two Py_ssize_t, so the
                            // casts are required.
                            return PyObject_CallMethod(result.get(), "reshape", "nn", static_cast<Py_ssize_t>(count),
                                                       static_cast<Py_ssize_t>(width));
                        });
}

}  // namespace

PyObject* model_get_offset(PyObject* self, void*) {
    return guarded([&]() -> PyObject* {
        std::int64_t offset = 0;
        {
            // The access covers just the copy of the number; the Python integer is made after it
            // has been given back.
            SharedAccess guard(*py_model_access(self), kModelName);
            if (!guard.ok()) return nullptr;
            offset = py_model_value(self)->offset;
        }
        return PyLong_FromLongLong(offset);
    });
}

int model_set_offset(PyObject* self, PyObject* value, void*) {
    // Python calls the setter with a null value for "del model.offset", so this must come before
    // the conversion.
    if (value == nullptr) {
        PyErr_SetString(PyExc_TypeError, "KrmxModel.offset cannot be deleted");
        return -1;
    }
    std::int64_t offset = 0;
    // Converted before the access is taken, so a value that is refused leaves the model as it was
    // and the exclusive access is held for nothing but the store.
    if (!to_i64(value, offset)) return -1;
    ExclusiveAccess guard(*py_model_access(self), kModelName);
    if (!guard.ok()) return -1;
    // A cast: the model is the instance's own, reached through the access flag held above.
    const_cast<rida::KrmxModel*>(py_model_value(self))->offset = offset;
    return 0;
}

PyObject* model_get_constraints(PyObject* self, void*) {
    return guarded([&]() -> PyObject* {
        // Fetched once for the whole tuple; the Ref keeps the type alive while the records are
        // built.
        Ref type(record_type());
        if (!type) return nullptr;
        auto model = model_snapshot(self);  // shares the records: built after the flag is released
        if (!model) return nullptr;
        const rida::ConstraintRecords& recs = model->constraints;
        // Labels are matched to records by position, so record n takes the label stored for index
        // n. One failed record makes its element null for tuple_of.
        return tuple_of(recs.size(), [&](std::size_t n) {
            return record_object(reinterpret_cast<PyTypeObject*>(type.get()), recs[n], model->tables.label_of(n));
        });
    });
}

PyObject* model_violations(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        // The true asks for one column per record, so the array has shape (samples, records).
        return reading<std::int64_t>(self, args, kwargs, "O|$O:violations", "KrmxModel.violations()", "int64", true,
                                     [](const rida::KrmxModel& m, const rida::RowFeed& f, std::int64_t* o) {
                                         rida::constraint_violations(m, f, o);
                                     });
    });
}

PyObject* model_feasible(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        // One answer per sample over all the records, so the result stays one-dimensional. A model
        // without records still runs the evaluation, because the width is then 1 and not 0.
        return reading<std::uint8_t>(self, args, kwargs, "O|$O:feasible", "KrmxModel.feasible()", "bool", false,
                                     [](const rida::KrmxModel& m, const rida::RowFeed& f, std::uint8_t* o) {
                                         rida::constraint_feasible(m, f, o);
                                     });
    });
}

PyObject* model_penalty_energies(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        // Also one number per sample, as the penalties of all records are added into a single
        // energy.
        return reading<std::int64_t>(self, args, kwargs, "O|$O:penalty_energies", "KrmxModel.penalty_energies()", "int64",
                                     false, [](const rida::KrmxModel& m, const rida::RowFeed& f, std::int64_t* o) {
                                         rida::penalty_energies(m, f, o);
                                     });
    });
}

// Gives a new model with the terms of the recorded penalties taken off; the model behind self is
// not changed. The checks run in order of cost: the range of the records, then an estimate of the
// updates from the record heads alone, and only then the removal itself.
PyObject* objective_model(PyObject* self, const char* who) {
    auto model = model_snapshot(self);
    if (!model) return nullptr;
    if (!records_in_range(*model, who)) return nullptr;
    // Taking a record's terms off costs what adding them did, and leaves as many terms for dimod
    // to hold when the model lacks them: records that claim far more than the model's terms (a
    // crafted binary form of a few KB can claim an equality over 10^4 variables) are refused,
    // naming the record that passes the limit, rather than worked through.
    const std::uint64_t limit = std::max<std::uint64_t>(std::uint64_t{1} << 20, 64 * (model->term_count() + 1));
    // Never above limit when an iteration starts, since passing it returns at once. That keeps
    // limit - updates below from wrapping around.
    std::uint64_t updates = 0;
    const auto heads = model->constraints.heads();
    for (std::size_t n = 0; n < heads.size(); ++n) {
        const std::uint64_t more = rida::record_updates(heads[n]);
        // Compares with the room left instead of adding first, so a huge count cannot overflow the
        // sum. For a model of 100 terms the limit is 1048576; with 1000000 updates so far and
        // 60000 more, only 48576 fit, so updates becomes 1048577 and the record is refused.
        // Reaching the limit exactly is still allowed.
        updates = more > limit - updates ? limit + 1 : updates + more;
        if (updates <= limit) continue;
        // The temporary std::string supplies the null-terminated text that %s needs and lives
        // until the call is over.
        PyErr_Format(PyExc_ValueError, "%s: constraint record %zu (%s at pos %llu, %llu variables) takes the term updates "
                     "that remove the records past %llu, more than the model's %zu terms justify (the limit is "
                     "max(2**20, 64 * (terms + 1)))", who, n, std::string(rida::kind_name(heads[n].kind)).c_str(),
                     static_cast<unsigned long long>(heads[n].pos),
                     static_cast<unsigned long long>(heads[n].count + heads[n].slack_count),
                     static_cast<unsigned long long>(limit), model->term_count());
        return nullptr;
    }
    rida::KrmxModel objective;
    {
        // The removal works on the snapshot without the interpreter lock. The scope closes before
        // new_py_model, which creates a Python object and needs the lock again.
        AllowThreads unlocked;
        objective = rida::without_penalties(*model);
    }
    return new_py_model(std::move(objective));
}

namespace {

// The sign convention matters to callers: results are distances, so for x + y <= 1 a sample with
// both at 1 gives 1, and one with both at 0 gives 0, not -1.
const char kViolationsDoc[] =
    "violations($self, samples, *, threads=None)\n--\n\n"
    "Return an int64 numpy array of shape (m, len(constraints)): how far each sample is\n"
    "from meeting each constraint record, 0 exactly when it holds (|lhs - rhs| for ==, the\n"
    "excess for <=, the shortfall for >=), on the raw values. Samples and threads as for\n"
    "energies().";
const char kFeasibleDoc[] =
    "feasible($self, samples, *, threads=None)\n--\n\n"
    "Return a bool numpy array: whether each sample meets every constraint record.\n"
    "Samples and threads as for energies().";
const char kPenaltyEnergiesDoc[] =
    "penalty_energies($self, samples, *, threads=None)\n--\n\n"
    "Return, as an int64 numpy array, the part of each sample's energy that the penalty\n"
    "instructions' terms make: energies(samples) - penalty_energies(samples) is the objective.\n"
    "Samples and threads as for energies().";

// The three share one calling form, samples plus a keyword-only threads, which reading parses for
// them. The name after the colon in each format string is the one used in argument errors.
const PyMethodDef kRows[] = {
    {"violations", as_cfunction(model_violations), METH_VARARGS | METH_KEYWORDS, kViolationsDoc},
    {"feasible", as_cfunction(model_feasible), METH_VARARGS | METH_KEYWORDS, kFeasibleDoc},
    {"penalty_energies", as_cfunction(model_penalty_energies), METH_VARARGS | METH_KEYWORDS, kPenaltyEnergiesDoc},
};

// constraints has no setter, so assigning to it raises AttributeError. The setter of offset also
// receives deletions and refuses them itself.
const PyGetSetDef kGetSetRows[] = {
    {"offset", model_get_offset, model_set_offset,
     "The constant the penalty instructions dropped from the terms (or what was set): int64,\n"
     "left out of energies unless with_offset=True.",
     nullptr},
    {"constraints", model_get_constraints, nullptr,
     "The constraint records, one per penalty instruction or REDUCE, in the order they ran\n"
     "(a tuple of ConstraintRecord).",
     nullptr},
};

}  // namespace

MethodRows model_constraint_methods() { return kRows; }
GetSetRows model_constraint_getset() { return kGetSetRows; }

}  // namespace ririr
