// KrmxModel's offset and constraint records, and the readings of samples against them.
#include "ririr/vm_model_constraints.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "rida/model/constraint_eval.hpp"
#include "ririr/int_arrays.hpp"
#include "ririr/vm_model.hpp"
#include "ririr/vm_model_interop.hpp"

namespace ririr {
namespace {

const char kModelName[] = "KrmxModel";

// The record class: a read-only named tuple, made once per process.
std::atomic<PyObject*> g_record_type{nullptr};

// The order here is the index order in which record_object fills a record, so a field added or
// moved must change in both places. The null pair ends the list.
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
    {nullptr, nullptr},
};

// The final 9 is how many fields show up in len() and unpacking. It equals the number of entries
// before the null pair; a smaller number would make the last ones reachable by attribute alone.
PyStructSequence_Desc kRecordDesc = {
    "ririr.vm.ConstraintRecord",
    "A constraint as a penalty instruction or REDUCE recorded it: variables and coefficients\n"
    "with sense and rhs state the constraint itself (a product: variables (i, j, y) with\n"
    "y == x[i] * x[j]).",
    kRecordFields, 9};

PyObject* record_type() {
    return shared_once(g_record_type, []() -> PyObject* {
        return reinterpret_cast<PyObject*>(PyStructSequence_NewType(&kRecordDesc));
    });
}

// Builds a tuple from item(0) to item(n - 1), each of which must return a new reference. An n of 0
// gives the empty tuple.
template <class T, class F>
PyObject* tuple_of(std::size_t n, F&& item) {
    Ref t(PyTuple_New(static_cast<Py_ssize_t>(n)));
    if (!t) return nullptr;
    for (std::size_t k = 0; k < n; ++k) {
        PyObject* v = item(k);
        // The tuple made so far is dropped along with the items already in it, and the error set
        // by `item` is passed on.
        if (v == nullptr) return nullptr;
        PyTuple_SET_ITEM(t.get(), static_cast<Py_ssize_t>(k), v);
    }
    return t.release();
}

PyObject* record_object(PyTypeObject* type, const rida::ConstraintRecord& r) {
    Ref rec(PyStructSequence_New(type));
    if (!rec) return nullptr;
    // The values are created in the order of kRecordFields and checked afterwards. The slack tuple
    // is derived from a start and a count: slack_first 5 with slack_count 3 gives (5, 6, 7).
    PyObject* fields[9] = {
        new_str(rida::kind_name(r.kind)),
        PyLong_FromUnsignedLongLong(r.pos),
        PyLong_FromLongLong(r.weight),
        tuple_of<std::uint64_t>(r.variables.size(), [&](std::size_t k) { return PyLong_FromUnsignedLongLong(r.variables[k]); }),
        tuple_of<std::int64_t>(r.coefficients.size(), [&](std::size_t k) { return PyLong_FromLongLong(r.coefficients[k]); }),
        new_str(rida::sense_name(r.sense)),
        PyLong_FromLongLong(r.rhs),
        tuple_of<std::uint64_t>(static_cast<std::size_t>(r.slack_count),
                                [&](std::size_t k) { return PyLong_FromUnsignedLongLong(r.slack_first + k); }),
        PyLong_FromLongLong(r.offset),
    };
    bool ok = true;
    for (int k = 0; k < 9; ++k) {
        // A failure does not end the loop, because the remaining objects would then have no owner.
        // The empty place gets None and the whole record is dropped at the end.
        if (fields[k] == nullptr) ok = false;
        if (fields[k] == nullptr) {
            Py_INCREF(Py_None);
            fields[k] = Py_None;
        }
        // The record takes over the reference, so nothing in `fields` is released separately.
        PyStructSequence_SetItem(rec.get(), k, fields[k]);
    }
    return ok ? rec.release() : nullptr;
}

std::optional<rida::KrmxModel> snapshot(PyObject* self) {
    // The claim covers the copy and ends on return, so slow work on the copy does not keep writers
    // out. Later changes to the model do not show in it.
    SharedAccess guard(*py_model_access(self), kModelName);
    if (!guard.ok()) return std::nullopt;
    return std::optional<rida::KrmxModel>(*py_model_value(self));
}

// ValueError naming the record and the variable that lies beyond the size.
bool records_in_range(const rida::KrmxModel& model, const char* who) {
    auto checked = rida::check_records(model);
    if (checked) return true;
    const auto& e = checked.error();
    const rida::ConstraintRecord r = model.constraints[e.record];
    // The temporary std::string gives %s a terminated text that lives until the call has finished.
    PyErr_Format(PyExc_ValueError, "%s: constraint record %zu (%s at pos %llu) names variable %llu, but the model's size is %llu",
                 who, e.record, std::string(rida::kind_name(r.kind)).c_str(), static_cast<unsigned long long>(r.pos),
                 static_cast<unsigned long long>(e.variable), static_cast<unsigned long long>(e.size));
    return false;
}

// The common frame of the three readings: arguments, numpy, samples, the record check, an output
// of `per_row` elements of `dtype` a sample, and `fill` run with the interpreter lock released.
template <class Out, class Fill>
PyObject* reading(PyObject* self, PyObject* args, PyObject* kwargs, const char* format, const char* who,
                  const char* dtype, bool per_record, Fill fill) {
    static const char* const names[] = {"samples", nullptr};
    PyObject* samples_obj = nullptr;
    if (!parse_args(args, kwargs, format, names, &samples_obj)) return nullptr;
    // numpy is fetched before the samples are looked at, so a missing numpy is reported ahead of
    // bad samples.
    Ref numpy(import_for("numpy", who));
    if (!numpy) return nullptr;
    return over_samples(self, samples_obj,
                        [&](const rida::KrmxModel& model, const std::int64_t* x, std::size_t count,
                            std::size_t stride) -> PyObject* {
                            // This has to come before `fill`: a record that names a variable
                            // beyond the size has no matching value in a sample's row.
                            if (!records_in_range(model, who)) return nullptr;
                            // One element per record for violations, one per sample for the other
                            // two readings. A model without records gives width 0 and, for
                            // violations, an array of shape (count, 0).
                            const std::size_t width = per_record ? model.constraints.size() : 1;
                            // A stride-0 view can claim 2**40 samples: the product must not wrap.
                            if (width != 0 && count > std::numeric_limits<Py_ssize_t>::max() / 8 / width) {
                                // The 8 is the bytes of an int64. With 64-bit sizes at most 2**60
                                // - 1 elements fit, so 2**40 samples by 2**22 records are refused
                                // before the product is formed.
                                PyErr_Format(PyExc_MemoryError, "%s: %zu samples by %zu constraints do not fit in memory",
                                             who, count, width);
                                return nullptr;
                            }
                            void* out = nullptr;
                            Ref result(new_numpy_vector(numpy.get(), dtype, count * width, out));
                            if (!result) return nullptr;
                            {
                                AllowThreads unlocked;
                                // No Python call may happen in this block. `fill` works on C++
                                // data and on memory that `result` keeps alive and that no other
                                // code has seen yet.
                                fill(model, x, count, stride, static_cast<Out*>(out));
                            }
                            if (!per_record) return result.release();
                            // The flat vector is reshaped row by row, so `fill` must write all
                            // records of one sample before the next. With 2 samples and 3 records,
                            // the second sample starts at element 3.
                            return PyObject_CallMethod(result.get(), "reshape", "nn", static_cast<Py_ssize_t>(count),
                                                       static_cast<Py_ssize_t>(width));
                        });
}

}  // namespace

PyObject* model_get_offset(PyObject* self, void*) {
    return guarded([&]() -> PyObject* {
        std::int64_t offset = 0;
        {
            SharedAccess guard(*py_model_access(self), kModelName);
            if (!guard.ok()) return nullptr;
            // The number is copied out under the claim, and the Python int is made after its
            // release.
            offset = py_model_value(self)->offset;
        }
        return PyLong_FromLongLong(offset);
    });
}

int model_set_offset(PyObject* self, PyObject* value, void*) {
    // Python calls the setter with a null value for `del model.offset`.
    if (value == nullptr) {
        PyErr_SetString(PyExc_TypeError, "KrmxModel.offset cannot be deleted");
        return -1;
    }
    std::int64_t offset = 0;
    // The value is converted before the claim, since a conversion may run Python code that uses
    // this same model and would find it locked.
    if (!to_i64(value, offset)) return -1;
    // An exclusive claim is refused while the model is being read. Snapshots taken earlier keep
    // the old offset.
    ExclusiveAccess guard(*py_model_access(self), kModelName);
    if (!guard.ok()) return -1;
    // A cast: the model is the instance's own, reached through the access flag held above.
    const_cast<rida::KrmxModel*>(py_model_value(self))->offset = offset;
    return 0;
}

PyObject* model_get_constraints(PyObject* self, void*) {
    return guarded([&]() -> PyObject* {
        // Held in a Ref so that the record class stays alive while the tuple is built from it.
        Ref type(record_type());
        if (!type) return nullptr;
        auto model = snapshot(self);  // shares the records: built after the flag is released
        if (!model) return nullptr;
        const rida::ConstraintRecords& recs = model->constraints;
        return tuple_of<int>(recs.size(), [&](std::size_t n) {
            return record_object(reinterpret_cast<PyTypeObject*>(type.get()), recs[n]);
        });
    });
}

PyObject* model_violations(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        // The element type must match the dtype string, because the array's memory is passed as an
        // untyped pointer. The `true` asks for one column per record.
        return reading<std::int64_t>(self, args, kwargs, "O:violations", "KrmxModel.violations()", "int64", true,
                                     rida::constraint_violations);
    });
}

PyObject* model_feasible(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        // A numpy bool takes one byte, hence uint8_t for the element type.
        return reading<std::uint8_t>(self, args, kwargs, "O:feasible", "KrmxModel.feasible()", "bool", false,
                                     rida::constraint_feasible);
    });
}

PyObject* model_penalty_energies(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        // One int64 per sample, so the result stays one-dimensional.
        return reading<std::int64_t>(self, args, kwargs, "O:penalty_energies", "KrmxModel.penalty_energies()", "int64",
                                     false, rida::penalty_energies);
    });
}

// This is not wrapped in guarded, so a C++ exception such as bad_alloc goes to the caller, which
// must be prepared for it.
PyObject* objective_model(PyObject* self, const char* who) {
    auto model = snapshot(self);
    if (!model) return nullptr;
    if (!records_in_range(*model, who)) return nullptr;
    // Taking a record's terms off costs what adding them did; records that claim far more
    // than the model's terms (a crafted binary form) are refused rather than worked through.
    const std::uint64_t updates = rida::penalty_updates(*model);
    // The floor is 2**26 = 67,108,864 updates, and the second figure overtakes it from 1,048,576
    // terms on. A model of 2,000,000 terms may use 64 * 2,000,001 = 128,000,064.
    const std::uint64_t limit = std::max<std::uint64_t>(std::uint64_t{1} << 26, 64 * (model->term_count() + 1));
    if (updates > limit) {
        PyErr_Format(PyExc_ValueError, "%s: the constraint records would take %llu term updates to remove, more than "
                     "the model's %zu terms justify (limit %llu)", who, static_cast<unsigned long long>(updates),
                     model->term_count(), static_cast<unsigned long long>(limit));
        return nullptr;
    }
    // Declared outside the unlocked block, as the Python object must be made from it after the
    // interpreter lock is held again.
    rida::KrmxModel objective;
    {
        AllowThreads unlocked;
        objective = rida::without_penalties(*model);
    }
    return new_py_model(std::move(objective));
}

}  // namespace ririr
