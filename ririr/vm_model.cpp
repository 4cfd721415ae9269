// ririr.vm.KrmxModel and ririr.vm.KrmxSample.
//
// Every method converts its arguments before it claims the instance's access flag: argument
// conversion can run Python code (__index__, a sequence's iterator) that may call back into the
// same instance. Under the flag only core code runs; results are turned into Python objects
// after the flag is released.
#include "ririr/vm_model.hpp"

#include "ririr/dimod_bridge.hpp"
#include "ririr/vm_model_constraints.hpp"
#include "ririr/vm_model_interop.hpp"
#include "ririr/vm_model_picture.hpp"
#include "ririr/vm_model_weights.hpp"

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ririr {
namespace {

// The classes, created by the first import and shared by every later one; kept alive for the
// life of the process.
std::atomic<PyObject*> g_model_type{nullptr};
std::atomic<PyObject*> g_sample_type{nullptr};

const char kModelName[] = "KrmxModel";
const char kSampleName[] = "KrmxSample";

// ---- argument conversion --------------------------------------------------------------------

// The domain name as UTF-8. Lone surrogates are kept (encoded as such) so that an unknown name
// reaches the domain parser and its message instead of failing in the encoder.
bool domain_text(PyObject* obj, std::string& out) {
    if (!PyUnicode_Check(obj)) {
        PyErr_Format(PyExc_TypeError, "argument 'domain' must be str, not %.100s", Py_TYPE(obj)->tp_name);
        return false;
    }
    Py_ssize_t n = 0;
    if (const char* s = PyUnicode_AsUTF8AndSize(obj, &n)) {
        out.assign(s, static_cast<std::size_t>(n));
        return true;
    }
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return false;
    PyErr_Clear();
    Ref bytes(PyUnicode_AsEncodedString(obj, "utf-8", "surrogatepass"));
    if (!bytes) return false;
    out.assign(PyBytes_AS_STRING(bytes.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get())));
    return true;
}

bool opt_u64(PyObject* obj, std::uint64_t& out) { return obj == nullptr || to_u64(obj, out); }

bool opt_k(PyObject* obj, std::optional<std::int64_t>& out) {
    if (obj == nullptr || obj == Py_None) return true;
    std::int64_t k = 0;
    if (!to_i64(obj, k)) return false;
    out = k;
    return true;
}

bool sample_values(PyObject* obj, std::vector<std::int64_t>& out) {
    if (PyUnicode_Check(obj) || !PySequence_Check(obj)) {
        PyErr_Format(PyExc_TypeError, "argument 'values' must be a sequence of int, not %.100s", Py_TYPE(obj)->tp_name);
        return false;
    }
    Ref iter(PyObject_GetIter(obj));
    if (!iter) return false;
    const Py_ssize_t hint = PyObject_LengthHint(obj, 0);
    if (hint < 0) return false;
    // A length is only a claim; the vector grows past the capped reservation as needed.
    out.reserve(std::min<std::size_t>(static_cast<std::size_t>(hint), std::size_t{1} << 16));
    while (true) {
        Ref item(PyIter_Next(iter.get()));
        if (!item) return !PyErr_Occurred();
        std::int64_t v = 0;
        if (!to_i64(item.get(), v)) return false;
        out.push_back(v);
    }
}

PyObject* domain_error(const std::string& text) { return raise(PyExc_ValueError, text); }

PyObject* py_domain_name(const rida::Domain& d) {
    const std::string_view name = d.name();
    return new_str(name);
}

PyObject* py_domain_k(const rida::Domain& d) {
    if (auto k = d.k()) return PyLong_FromLongLong(*k);
    Py_RETURN_NONE;
}

// Allocates an instance of `type` and moves `value` into it. Moving cannot throw, so the
// object is either fully built or not created.
template <class Obj, class Value>
PyObject* make_instance(PyTypeObject* type, Value&& value) {
    if (type == nullptr) return raise(PyExc_RuntimeError, "ririr.vm classes are not initialised");
    static_assert(std::is_nothrow_move_constructible_v<std::decay_t<Value>>);
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) return nullptr;
    Obj* obj = reinterpret_cast<Obj*>(self);
    new (&obj->access) AccessFlag();
    new (&obj->value) std::decay_t<Value>(std::move(value));
    return self;
}

template <class Obj, class Value>
void dealloc_instance(PyObject* self) {
    Obj* obj = reinterpret_cast<Obj*>(self);
    PyTypeObject* type = Py_TYPE(self);
    obj->value.~Value();
    obj->access.~AccessFlag();
    type->tp_free(self);
    Py_DECREF(type);  // instances of heap types own a reference to their class
}

PyKrmxModel* model_of(PyObject* self) { return reinterpret_cast<PyKrmxModel*>(self); }
PyKrmxSample* sample_of(PyObject* self) { return reinterpret_cast<PyKrmxSample*>(self); }

// Reads a field of the value under shared access, then converts it.
template <class F>
PyObject* read_model(PyObject* self, F&& f) {
    return guarded([&]() -> PyObject* {
        auto& obj = *model_of(self);
        SharedAccess guard(obj.access, kModelName);
        if (!guard.ok()) return nullptr;
        return f(obj.value);
    });
}

// ---- KrmxModel ------------------------------------------------------------------------------

const char kModelDoc[] =
    "KrmxModel(domain, size, rows=0, cols=0, k=None)\n--\n\n"
    "Python wrapper around [`rida::KrmxModel`].";

PyObject* model_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const char* const names[] = {"domain", "size", "rows", "cols", "k", nullptr};
        PyObject *domain_obj = nullptr, *size_obj = nullptr, *rows_obj = nullptr, *cols_obj = nullptr,
                 *k_obj = nullptr;
        if (!parse_args(args, kwargs, "OO|OOO:KrmxModel", names, &domain_obj, &size_obj, &rows_obj, &cols_obj, &k_obj))
            return nullptr;
        std::string name;
        std::uint64_t size = 0, rows = 0, cols = 0;
        std::optional<std::int64_t> k;
        if (!domain_text(domain_obj, name) || !to_u64(size_obj, size) || !opt_u64(rows_obj, rows) ||
            !opt_u64(cols_obj, cols) || !opt_k(k_obj, k))
            return nullptr;
        auto domain = rida::parse_domain(name, k);
        if (!domain) return domain_error(domain.error());
        return make_instance<PyKrmxModel>(type, rida::KrmxModel(*domain, size, rows, cols));
    });
}

void model_dealloc(PyObject* self) { dealloc_instance<PyKrmxModel, rida::KrmxModel>(self); }

PyObject* model_repr(PyObject* self) {
    return read_model(self, [](const rida::KrmxModel& m) {
        const std::string text = "KrmxModel(domain=" + std::string(m.domain.name()) + ", size=" + std::to_string(m.size) + ")";
        return new_str(text);
    });
}

PyObject* model_get_domain(PyObject* self, void*) {
    return read_model(self, [](const rida::KrmxModel& m) { return py_domain_name(m.domain); });
}
PyObject* model_get_k(PyObject* self, void*) {
    return read_model(self, [](const rida::KrmxModel& m) { return py_domain_k(m.domain); });
}
PyObject* model_get_size(PyObject* self, void*) {
    return read_model(self, [](const rida::KrmxModel& m) { return PyLong_FromUnsignedLongLong(m.size); });
}
PyObject* model_get_rows(PyObject* self, void*) {
    return read_model(self, [](const rida::KrmxModel& m) { return PyLong_FromUnsignedLongLong(m.rows); });
}
PyObject* model_get_cols(PyObject* self, void*) {
    return read_model(self, [](const rida::KrmxModel& m) { return PyLong_FromUnsignedLongLong(m.cols); });
}

const char kSetLinearDoc[] = "set_linear($self, i, value)\n--\n\n";
const char kGetLinearDoc[] = "get_linear($self, i)\n--\n\n";
const char kSetQuadDoc[] = "set_quad($self, i, j, value)\n--\n\n";
const char kGetQuadDoc[] = "get_quad($self, i, j)\n--\n\n";
const char kLinearItemsDoc[] =
    "linear_items($self)\n--\n\n"
    "Return the sparse linear terms as `list[(index, coefficient)]`.";
const char kQuadraticItemsDoc[] =
    "quadratic_items($self)\n--\n\n"
    "Return the sparse quadratic terms as `list[((i, j), coefficient)]`\nwith `i <= j`.";

PyObject* model_set_linear(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const char* const names[] = {"i", "value", nullptr};
        PyObject *i_obj = nullptr, *v_obj = nullptr;
        if (!parse_args(args, kwargs, "OO:set_linear", names, &i_obj, &v_obj)) return nullptr;
        std::uint64_t i = 0;
        std::int64_t v = 0;
        if (!to_u64(i_obj, i) || !to_i64(v_obj, v)) return nullptr;
        auto& obj = *model_of(self);
        ExclusiveAccess guard(obj.access, kModelName);
        if (!guard.ok()) return nullptr;
        obj.value.set_linear(i, v);
        Py_RETURN_NONE;
    });
}

PyObject* model_get_linear(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const char* const names[] = {"i", nullptr};
        PyObject* i_obj = nullptr;
        if (!parse_args(args, kwargs, "O:get_linear", names, &i_obj)) return nullptr;
        std::uint64_t i = 0;
        if (!to_u64(i_obj, i)) return nullptr;
        std::int64_t v = 0;
        {
            auto& obj = *model_of(self);
            SharedAccess guard(obj.access, kModelName);
            if (!guard.ok()) return nullptr;
            v = obj.value.get_linear(i);
        }
        return PyLong_FromLongLong(v);
    });
}

PyObject* model_set_quad(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const char* const names[] = {"i", "j", "value", nullptr};
        PyObject *i_obj = nullptr, *j_obj = nullptr, *v_obj = nullptr;
        if (!parse_args(args, kwargs, "OOO:set_quad", names, &i_obj, &j_obj, &v_obj)) return nullptr;
        std::uint64_t i = 0, j = 0;
        std::int64_t v = 0;
        if (!to_u64(i_obj, i) || !to_u64(j_obj, j) || !to_i64(v_obj, v)) return nullptr;
        auto& obj = *model_of(self);
        ExclusiveAccess guard(obj.access, kModelName);
        if (!guard.ok()) return nullptr;
        obj.value.set_quad(i, j, v);
        Py_RETURN_NONE;
    });
}

PyObject* model_get_quad(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const char* const names[] = {"i", "j", nullptr};
        PyObject *i_obj = nullptr, *j_obj = nullptr;
        if (!parse_args(args, kwargs, "OO:get_quad", names, &i_obj, &j_obj)) return nullptr;
        std::uint64_t i = 0, j = 0;
        if (!to_u64(i_obj, i) || !to_u64(j_obj, j)) return nullptr;
        std::int64_t v = 0;
        {
            auto& obj = *model_of(self);
            SharedAccess guard(obj.access, kModelName);
            if (!guard.ok()) return nullptr;
            v = obj.value.get_quad(i, j);
        }
        return PyLong_FromLongLong(v);
    });
}

// Fills a new list from `items`; `make` turns one item into a new tuple (or nullptr).
template <class Items, class F>
PyObject* build_list(const Items& items, F&& make) {
    Ref list(PyList_New(static_cast<Py_ssize_t>(items.size())));
    if (!list) return nullptr;
    for (std::size_t n = 0; n < items.size(); ++n) {
        PyObject* item = make(items[n]);
        if (item == nullptr) return nullptr;
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(n), item);
    }
    return list.release();
}

// A copy of the model taken under its shared access: the copy shares the term trees (copy on
// write), so the lists below are built from it after the flag is released, with no
// intermediate vector of items.
//
// The item lists are filled out of the cyclic collector's sight: the list is untracked until
// full (a young list is traversed whole by every collection its own allocations trigger), and
// each tuple, holding only ints, is untracked at once as the collector would do at its first
// pass. Without this the collections cost several times the building.
std::optional<rida::KrmxModel> snapshot(PyObject* self) {
    auto& obj = *model_of(self);
    SharedAccess guard(obj.access, kModelName);
    if (!guard.ok()) return std::nullopt;
    return std::optional<rida::KrmxModel>(obj.value);
}

// Holds off the cyclic collector while a list of fresh, untracked tuples is filled: the
// collections their allocations would trigger find nothing of theirs to collect but still walk
// every tracked object of the process, several times over for a large list. The lock is held
// throughout, so no other thread sees the collector off.
// (CPython 3.9 has no C call for it; there the lists are only slower.)
class NoCollections {
public:
#if PY_VERSION_HEX >= 0x030A0000
    NoCollections() : was_enabled_(PyGC_Disable() == 1) {}
    ~NoCollections() {
        if (was_enabled_) PyGC_Enable();
    }
#else
    NoCollections() : was_enabled_(false) {}
#endif
    NoCollections(const NoCollections&) = delete;
    NoCollections& operator=(const NoCollections&) = delete;

private:
    bool was_enabled_;
};

// Python ints for the indices below `bound`, made once each: quadratic indices recur across
// terms, and a shared object is cheaper than a new one per use.
class IndexInts {
public:
    explicit IndexInts(std::uint64_t bound) : cache_(static_cast<std::size_t>(bound), nullptr) {}
    ~IndexInts() {
        for (PyObject* p : cache_) Py_XDECREF(p);
    }
    IndexInts(const IndexInts&) = delete;
    IndexInts& operator=(const IndexInts&) = delete;

    // A new reference.
    PyObject* get(std::uint64_t i) {
        if (i >= cache_.size()) return PyLong_FromUnsignedLongLong(i);
        PyObject*& slot = cache_[static_cast<std::size_t>(i)];
        if (slot == nullptr && (slot = PyLong_FromUnsignedLongLong(i)) == nullptr) return nullptr;
        Py_INCREF(slot);
        return slot;
    }

private:
    std::vector<PyObject*> cache_;
};

PyObject* model_linear_items(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        auto model = snapshot(self);
        if (!model) return nullptr;
        NoCollections quiet;
        Ref list(PyList_New(static_cast<Py_ssize_t>(model->linear_size())));
        if (!list) return nullptr;
        PyObject_GC_UnTrack(list.get());
        Py_ssize_t at = 0;
        bool failed = false;
        model->linear.for_each_run([&](const std::uint64_t* keys, const std::int64_t* vals, int count) {
            for (int k = 0; k < count && !failed; ++k) {
                PyObject* t = PyTuple_New(2);
                PyObject* i = PyLong_FromUnsignedLongLong(keys[k]);
                PyObject* v = PyLong_FromLongLong(vals[k]);
                if (t == nullptr || i == nullptr || v == nullptr) {
                    Py_XDECREF(t);
                    Py_XDECREF(i);
                    Py_XDECREF(v);
                    failed = true;
                    return;
                }
                PyTuple_SET_ITEM(t, 0, i);
                PyTuple_SET_ITEM(t, 1, v);
                PyObject_GC_UnTrack(t);
                PyList_SET_ITEM(list.get(), at++, t);
            }
        });
        PyObject_GC_Track(list.get());
        return failed ? nullptr : list.release();
    });
}

PyObject* model_quadratic_items(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        auto model = snapshot(self);
        if (!model) return nullptr;
        const std::size_t n = model->quadratic_size();
        NoCollections quiet;
        Ref list(PyList_New(static_cast<Py_ssize_t>(n)));
        if (!list) return nullptr;
        PyObject_GC_UnTrack(list.get());
        // Cache the indices up to a bound the terms themselves justify.
        IndexInts ints(std::min<std::uint64_t>(model->size, 2 * static_cast<std::uint64_t>(n) + 1024));
        Py_ssize_t at = 0;
        bool failed = false;
        std::int64_t last_v = 0;
        PyObject* last_obj = nullptr;
        model->quadratic.for_each([&](std::uint64_t i, std::uint64_t j, std::int64_t v) {
            if (failed) return;
            PyObject* pair = PyTuple_New(2);
            PyObject* t = PyTuple_New(2);
            PyObject* pi = ints.get(i);
            PyObject* pj = ints.get(j);
            // Neighbouring terms often share a coefficient (a penalty's weight): share its int.
            if (last_obj == nullptr || v != last_v) {
                Py_XDECREF(last_obj);
                last_obj = PyLong_FromLongLong(v);
                last_v = v;
            }
            PyObject* pv = last_obj;
            Py_XINCREF(pv);
            if (pair == nullptr || t == nullptr || pi == nullptr || pj == nullptr || pv == nullptr) {
                for (PyObject* p : {pair, t, pi, pj, pv}) Py_XDECREF(p);
                failed = true;
                return;
            }
            PyTuple_SET_ITEM(pair, 0, pi);
            PyTuple_SET_ITEM(pair, 1, pj);
            PyTuple_SET_ITEM(t, 0, pair);
            PyTuple_SET_ITEM(t, 1, pv);
            PyObject_GC_UnTrack(pair);
            PyObject_GC_UnTrack(t);
            PyList_SET_ITEM(list.get(), at++, t);
        });
        Py_XDECREF(last_obj);
        PyObject_GC_Track(list.get());
        return failed ? nullptr : list.release();
    });
}

const char kLinearArraysDoc[] =
    "linear_arrays($self)\n--\n\n"
    "Return the linear terms as numpy arrays `(indices: uint64, values: int64)`,\n"
    "in `linear_items()` order. Needs numpy.";
const char kQuadraticArraysDoc[] =
    "quadratic_arrays($self)\n--\n\n"
    "Return the quadratic terms as numpy arrays `(rows: uint64, cols: uint64, values: int64)`\n"
    "with `rows <= cols`, in `quadratic_items()` order. Needs numpy.";
const char kFromArraysDoc[] =
    "from_arrays($type, /, domain, size, linear=None, quadratic=None, rows=0, cols=0, k=None, offset=0)\n--\n\n"
    "Build a model from `linear=(indices, values)` and `quadratic=(rows, cols, values)`,\n"
    "each an integer array (any integer dtype) or a sequence of int. Terms are added as\n"
    "ADDLINE and ADDQUAD add them: repeated keys summed with wrap-around, (j, i) stored as\n"
    "(i, j), zero sums dropped. Linear indices must be below `size`.";
const char kEnergiesDoc[] =
    "energies($self, samples, with_offset=False)\n--\n\n"
    "Return the energies of `samples` (a 2-D integer array of shape (m, size), or a\n"
    "sequence of KrmxSample or of integer sequences) as an int64 numpy array, each as\n"
    "ENERGY computes it; with_offset=True adds the model's offset. Needs numpy.";
const char kEnergyDoc[] =
    "energy($self, sample, with_offset=False)\n--\n\n"
    "Return the energy of one sample (a KrmxSample or an integer array-like of `size`\n"
    "values), as ENERGY computes it; with_offset=True adds the model's offset.";
const char kViolationsDoc[] =
    "violations($self, samples)\n--\n\n"
    "Return an int64 numpy array of shape (m, len(constraints)): how far each sample is\n"
    "from meeting each constraint record, 0 exactly when it holds (|lhs - rhs| for ==, the\n"
    "excess for <=, the shortfall for >=), on the raw values. Samples as for energies().";
const char kFeasibleDoc[] =
    "feasible($self, samples)\n--\n\n"
    "Return a bool numpy array: whether each sample meets every constraint record.";
const char kPenaltyEnergiesDoc[] =
    "penalty_energies($self, samples)\n--\n\n"
    "Return, as an int64 numpy array, the part of each sample's energy that the penalty\n"
    "instructions' terms make: energies(samples) - penalty_energies(samples) is the objective.";
const char kModelToBytesDoc[] =
    "to_bytes($self)\n--\n\n"
    "Return the model in its compact versioned binary form (what pickling stores).";
const char kModelFromBytesDoc[] =
    "from_bytes($type, /, data)\n--\n\n"
    "Decode a model written by `to_bytes()`; ValueError for anything else.";

const char kToDimodDoc[] =
    "to_dimod($self, *, form='bqm', max_size=None)\n--\n\n"
    "Return the model as a dimod model over the variables 0 .. size - 1 with the same\n"
    "energy plus offset for every assignment: a BinaryQuadraticModel (BINARY or SPIN) for\n"
    "binary and spin, a QuadraticModel of INTEGER variables in [0, k - 1] for discrete. Terms\n"
    "(i, i) fold exactly: into the linear term (binary), the offset (spin), a\n"
    "self-interaction (discrete). form='cqm' returns a ConstrainedQuadraticModel instead:\n"
    "the objective is the model without its penalty terms and slack variables, with one\n"
    "constraint per record labelled '{kind}@{pos}#{n}'. ValueError when size exceeds\n"
    "max_size (default max(2**20, 8 * terms)), a term or record lies beyond the size, or a\n"
    "coefficient exceeds 2**53. Needs numpy and dimod.";
const char kFromDimodDoc[] =
    "from_dimod($type, /, m, rows=0, cols=0, *, ignore_offset=False)\n--\n\n"
    "Build a model from a dimod BinaryQuadraticModel or QuadraticModel (all INTEGER\n"
    "variables in [0, k - 1], or all BINARY, or all SPIN) labelled by non-negative integers;\n"
    "size is the largest label plus one; the offset becomes the model's offset (dropped with\n"
    "ignore_offset=True). ValueError for other labels and non-integral biases or offset.\n"
    "Needs numpy and dimod.";

PyMethodDef kModelMethods[] = {
    {"set_linear", as_cfunction(model_set_linear), METH_VARARGS | METH_KEYWORDS, kSetLinearDoc},
    {"get_linear", as_cfunction(model_get_linear), METH_VARARGS | METH_KEYWORDS, kGetLinearDoc},
    {"set_quad", as_cfunction(model_set_quad), METH_VARARGS | METH_KEYWORDS, kSetQuadDoc},
    {"get_quad", as_cfunction(model_get_quad), METH_VARARGS | METH_KEYWORDS, kGetQuadDoc},
    {"linear_items", model_linear_items, METH_NOARGS, kLinearItemsDoc},
    {"quadratic_items", model_quadratic_items, METH_NOARGS, kQuadraticItemsDoc},
    {"linear_arrays", model_linear_arrays, METH_NOARGS, kLinearArraysDoc},
    {"quadratic_arrays", model_quadratic_arrays, METH_NOARGS, kQuadraticArraysDoc},
    {"from_arrays", as_cfunction(model_from_arrays), METH_VARARGS | METH_KEYWORDS | METH_CLASS, kFromArraysDoc},
    {"energies", as_cfunction(model_energies), METH_VARARGS | METH_KEYWORDS, kEnergiesDoc},
    {"energy", as_cfunction(model_energy), METH_VARARGS | METH_KEYWORDS, kEnergyDoc},
    {"violations", as_cfunction(model_violations), METH_VARARGS | METH_KEYWORDS, kViolationsDoc},
    {"feasible", as_cfunction(model_feasible), METH_VARARGS | METH_KEYWORDS, kFeasibleDoc},
    {"penalty_energies", as_cfunction(model_penalty_energies), METH_VARARGS | METH_KEYWORDS, kPenaltyEnergiesDoc},
    {"constraint_stats", as_cfunction(model_constraint_stats), METH_VARARGS | METH_KEYWORDS, kConstraintStatsDoc},
    {"with_weights", as_cfunction(model_with_weights), METH_VARARGS | METH_KEYWORDS, kWithWeightsDoc},
    {"weight_bounds", model_weight_bounds, METH_NOARGS, kWeightBoundsDoc},
    {"tune_weights", as_cfunction(model_tune_weights), METH_VARARGS | METH_KEYWORDS, kTuneWeightsDoc},
    {"to_bytes", model_to_bytes, METH_NOARGS, kModelToBytesDoc},
    {"from_bytes", as_cfunction(model_from_bytes), METH_VARARGS | METH_KEYWORDS | METH_CLASS, kModelFromBytesDoc},
    {"to_dimod", as_cfunction(model_to_dimod), METH_VARARGS | METH_KEYWORDS, kToDimodDoc},
    {"from_dimod", as_cfunction(model_from_dimod), METH_VARARGS | METH_KEYWORDS | METH_CLASS, kFromDimodDoc},
    {"to_svg", as_cfunction(model_to_svg), METH_VARARGS | METH_KEYWORDS, kModelToSvgDoc},
    {"_repr_svg_", model_repr_svg, METH_NOARGS, kReprSvgDoc},
    {"__reduce__", model_reduce, METH_NOARGS, nullptr},
    {"__copy__", model_copy, METH_NOARGS, nullptr},
    {"__deepcopy__", model_deepcopy, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kModelGetSet[] = {
    {"domain", model_get_domain, nullptr, nullptr, nullptr},
    {"k", model_get_k, nullptr, nullptr, nullptr},
    {"size", model_get_size, nullptr, nullptr, nullptr},
    {"rows", model_get_rows, nullptr, nullptr, nullptr},
    {"cols", model_get_cols, nullptr, nullptr, nullptr},
    {"offset", model_get_offset, model_set_offset,
     "The constant the penalty instructions dropped from the terms (or what was set): int64,\n"
     "left out of energies unless with_offset=True.",
     nullptr},
    {"constraints", model_get_constraints, nullptr,
     "The constraint records, one per penalty instruction or REDUCE, in the order they ran\n"
     "(a tuple of ConstraintRecord).",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- KrmxSample -----------------------------------------------------------------------------

const char kSampleDoc[] =
    "KrmxSample(domain, values, rows=0, cols=0, k=None)\n--\n\n"
    "Python wrapper around [`rida::KrmxSample`].";

PyObject* sample_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const char* const names[] = {"domain", "values", "rows", "cols", "k", nullptr};
        PyObject *domain_obj = nullptr, *values_obj = nullptr, *rows_obj = nullptr, *cols_obj = nullptr,
                 *k_obj = nullptr;
        if (!parse_args(args, kwargs, "OO|OOO:KrmxSample", names, &domain_obj, &values_obj, &rows_obj, &cols_obj,
                        &k_obj))
            return nullptr;
        std::string name;
        rida::KrmxSample sample;
        std::optional<std::int64_t> k;
        if (!domain_text(domain_obj, name) || !sample_values(values_obj, sample.values) ||
            !opt_u64(rows_obj, sample.rows) || !opt_u64(cols_obj, sample.cols) || !opt_k(k_obj, k))
            return nullptr;
        auto domain = rida::parse_domain(name, k);
        if (!domain) return domain_error(domain.error());
        sample.domain = *domain;
        return make_instance<PyKrmxSample>(type, std::move(sample));
    });
}

void sample_dealloc(PyObject* self) { dealloc_instance<PyKrmxSample, rida::KrmxSample>(self); }

template <class F>
PyObject* read_sample(PyObject* self, F&& f) {
    return guarded([&]() -> PyObject* {
        auto& obj = *sample_of(self);
        SharedAccess guard(obj.access, kSampleName);
        if (!guard.ok()) return nullptr;
        return f(obj.value);
    });
}

PyObject* sample_repr(PyObject* self) {
    return read_sample(self, [](const rida::KrmxSample& s) {
        const std::string text =
            "KrmxSample(domain=" + std::string(s.domain.name()) + ", len=" + std::to_string(s.len()) + ")";
        return new_str(text);
    });
}

Py_ssize_t sample_len(PyObject* self) {
    auto& obj = *sample_of(self);
    SharedAccess guard(obj.access, kSampleName);
    if (!guard.ok()) return -1;
    return static_cast<Py_ssize_t>(obj.value.len());
}

PyObject* sample_get_domain(PyObject* self, void*) {
    return read_sample(self, [](const rida::KrmxSample& s) { return py_domain_name(s.domain); });
}
PyObject* sample_get_k(PyObject* self, void*) {
    return read_sample(self, [](const rida::KrmxSample& s) { return py_domain_k(s.domain); });
}
PyObject* sample_get_rows(PyObject* self, void*) {
    return read_sample(self, [](const rida::KrmxSample& s) { return PyLong_FromUnsignedLongLong(s.rows); });
}
PyObject* sample_get_cols(PyObject* self, void*) {
    return read_sample(self, [](const rida::KrmxSample& s) { return PyLong_FromUnsignedLongLong(s.cols); });
}
PyObject* sample_get_values(PyObject* self, void*) {
    return guarded([&]() -> PyObject* {
        std::vector<std::int64_t> values;
        {
            auto& obj = *sample_of(self);
            SharedAccess guard(obj.access, kSampleName);
            if (!guard.ok()) return nullptr;
            values = obj.value.values;
        }
        return build_list(values, [](std::int64_t v) { return PyLong_FromLongLong(v); });
    });
}

const char kFromArrayDoc[] =
    "from_array($type, /, domain, values, rows=0, cols=0, k=None)\n--\n\n"
    "Build a sample from an integer array (any integer dtype) or a sequence of int.";
const char kSampleToBytesDoc[] =
    "to_bytes($self)\n--\n\n"
    "Return the sample in its compact versioned binary form (what pickling stores).";
const char kSampleFromBytesDoc[] =
    "from_bytes($type, /, data)\n--\n\n"
    "Decode a sample written by `to_bytes()`; ValueError for anything else.";

PyMethodDef kSampleMethods[] = {
    {"from_array", as_cfunction(sample_from_array), METH_VARARGS | METH_KEYWORDS | METH_CLASS, kFromArrayDoc},
    {"to_bytes", sample_to_bytes, METH_NOARGS, kSampleToBytesDoc},
    {"from_bytes", as_cfunction(sample_from_bytes), METH_VARARGS | METH_KEYWORDS | METH_CLASS, kSampleFromBytesDoc},
    {"to_svg", as_cfunction(sample_to_svg), METH_VARARGS | METH_KEYWORDS, kSampleToSvgDoc},
    {"_repr_svg_", sample_repr_svg, METH_NOARGS, kReprSvgDoc},
    {"__reduce__", sample_reduce, METH_NOARGS, nullptr},
    {"__copy__", sample_copy, METH_NOARGS, nullptr},
    {"__deepcopy__", sample_deepcopy, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kSampleGetSet[] = {
    {"domain", sample_get_domain, nullptr, nullptr, nullptr},
    {"k", sample_get_k, nullptr, nullptr, nullptr},
    {"values", sample_get_values, nullptr, nullptr, nullptr},
    {"rows", sample_get_rows, nullptr, nullptr, nullptr},
    {"cols", sample_get_cols, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- class creation -------------------------------------------------------------------------

#ifdef Py_TPFLAGS_IMMUTABLETYPE
constexpr unsigned long kTypeFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE;
#else
constexpr unsigned long kTypeFlags = Py_TPFLAGS_DEFAULT;
#endif

PyType_Slot kModelSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(model_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(model_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(model_repr)},
    {Py_tp_doc, const_cast<char*>(kModelDoc)},
    {Py_tp_methods, kModelMethods},
    {Py_tp_getset, kModelGetSet},
    {Py_tp_richcompare, reinterpret_cast<void*>(model_richcompare)},
    {0, nullptr},
};

PyType_Spec kModelSpec = {"ririr.vm.KrmxModel", static_cast<int>(sizeof(PyKrmxModel)), 0,
                          static_cast<unsigned int>(kTypeFlags), kModelSlots};

PyType_Slot kSampleSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(sample_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(sample_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(sample_repr)},
    {Py_sq_length, reinterpret_cast<void*>(sample_len)},
    {Py_tp_doc, const_cast<char*>(kSampleDoc)},
    {Py_tp_getset, kSampleGetSet},
    {Py_tp_methods, kSampleMethods},
    {Py_tp_richcompare, reinterpret_cast<void*>(sample_richcompare)},
    {Py_tp_hash, reinterpret_cast<void*>(sample_hash)},
    {Py_bf_getbuffer, reinterpret_cast<void*>(sample_getbuffer)},
    {Py_bf_releasebuffer, reinterpret_cast<void*>(sample_releasebuffer)},
    {0, nullptr},
};

PyType_Spec kSampleSpec = {"ririr.vm.KrmxSample", static_cast<int>(sizeof(PyKrmxSample)), 0,
                           static_cast<unsigned int>(kTypeFlags), kSampleSlots};

PyObject* create_type(PyObject* module, PyType_Spec* type_spec, const char* full_doc, std::atomic<PyObject*>& keep) {
    // Kept for new_py_model / new_py_sample. A second import of the module exposes the same
    // class, so that the outputs of any machine are instances of every import's class.
    return shared_once(keep, [&]() -> PyObject* {
        Ref type(PyType_FromModuleAndSpec(module, type_spec, nullptr));
        if (!type) return nullptr;
        if (!restore_signature_doc(reinterpret_cast<PyTypeObject*>(type.get()), full_doc)) return nullptr;
        return type.release();
    });
}

PyTypeObject* type_of(const std::atomic<PyObject*>& keep) {
    return reinterpret_cast<PyTypeObject*>(keep.load(std::memory_order_acquire));
}

}  // namespace

PyObject* create_model_type(PyObject* module) { return create_type(module, &kModelSpec, kModelDoc, g_model_type); }
PyObject* create_sample_type(PyObject* module) {
    return create_type(module, &kSampleSpec, kSampleDoc, g_sample_type);
}

bool add_model_classes(PyObject* module) {
    return add_member(module, kModelName, create_model_type(module)) &&
           add_member(module, kSampleName, create_sample_type(module));
}

PyObject* new_py_model(rida::KrmxModel value) {
    return guarded([&]() -> PyObject* { return make_instance<PyKrmxModel>(type_of(g_model_type), std::move(value)); });
}

PyObject* new_py_sample(rida::KrmxSample value) {
    return guarded([&]() -> PyObject* { return make_instance<PyKrmxSample>(type_of(g_sample_type), std::move(value)); });
}

// The classes cannot be subclassed, and their dealloc functions are theirs alone: this also
// recognises instances of classes created by an earlier import of the module.
bool is_py_model(PyObject* obj) { return Py_TYPE(obj)->tp_dealloc == model_dealloc; }
bool is_py_sample(PyObject* obj) { return Py_TYPE(obj)->tp_dealloc == sample_dealloc; }

const rida::KrmxModel* py_model_value(PyObject* obj) { return &model_of(obj)->value; }
const rida::KrmxSample* py_sample_value(PyObject* obj) { return &sample_of(obj)->value; }
AccessFlag* py_model_access(PyObject* obj) { return &model_of(obj)->access; }
AccessFlag* py_sample_access(PyObject* obj) { return &sample_of(obj)->access; }

bool convert_header_args(PyObject* domain, PyObject* size, PyObject* rows, PyObject* cols, PyObject* k,
                         rida::Domain& d, std::uint64_t& n, std::uint64_t& r, std::uint64_t& c) {
    std::string name;
    std::optional<std::int64_t> kk;
    if (!domain_text(domain, name) || !(size == nullptr || to_u64(size, n)) || !opt_u64(rows, r) || !opt_u64(cols, c) ||
        !opt_k(k, kk))
        return false;
    auto parsed = rida::parse_domain(name, kk);
    if (!parsed) {
        domain_error(parsed.error());
        return false;
    }
    d = *parsed;
    return true;
}

}  // namespace ririr
