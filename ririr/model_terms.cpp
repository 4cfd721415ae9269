// KrmxModel's terms one at a time: set_linear, get_linear, set_quad, get_quad, and the item lists.
#include "ririr/model_terms.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "ririr/model_object.hpp"

namespace ririr {
namespace {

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

// The lists are built from a copy of the model taken under its shared access (the copy shares
// the term trees, copy on write), after the flag is released, with no intermediate vector of
// items.
//
// The item lists are filled out of the cyclic collector's sight: the list is untracked until
// full (a young list is traversed whole by every collection its own allocations trigger), and
// each tuple, holding only ints, is untracked at once as the collector would do at its first
// pass. Without this the collections cost several times the building.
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
        auto model = model_snapshot(self);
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
        auto model = model_snapshot(self);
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

const PyMethodDef kRows[] = {
    {"set_linear", as_cfunction(model_set_linear), METH_VARARGS | METH_KEYWORDS, kSetLinearDoc},
    {"get_linear", as_cfunction(model_get_linear), METH_VARARGS | METH_KEYWORDS, kGetLinearDoc},
    {"set_quad", as_cfunction(model_set_quad), METH_VARARGS | METH_KEYWORDS, kSetQuadDoc},
    {"get_quad", as_cfunction(model_get_quad), METH_VARARGS | METH_KEYWORDS, kGetQuadDoc},
    {"linear_items", model_linear_items, METH_NOARGS, kLinearItemsDoc},
    {"quadratic_items", model_quadratic_items, METH_NOARGS, kQuadraticItemsDoc},
};

}  // namespace

MethodRows model_terms_methods() { return kRows; }

}  // namespace ririr
