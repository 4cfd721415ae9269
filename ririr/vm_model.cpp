// ririr.vm.KrmxModel and ririr.vm.KrmxSample: the classes' life cycles (construction, repr,
// the value's header), their tables gathered from the rows each feature file owns, and their
// creation. The objects themselves are in model_object.hpp.
#include "ririr/vm_model.hpp"

#include <algorithm>
#include <atomic>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ririr/cqm_import.hpp"
#include "ririr/dimod_bridge.hpp"
#include "ririr/model_restate.hpp"
#include "ririr/model_arrays.hpp"
#include "ririr/model_bytes.hpp"
#include "ririr/model_constraints.hpp"
#include "ririr/model_energies.hpp"
#include "ririr/model_object.hpp"
#include "ririr/model_picture.hpp"
#include "ririr/model_tables.hpp"
#include "ririr/model_terms.hpp"
#include "ririr/model_weights.hpp"

namespace ririr {
namespace {

// ---- argument conversion --------------------------------------------------------------------

bool sample_values(PyObject* obj, std::vector<std::int64_t>& out) {
    // A str passes the sequence check, so it is refused explicitly; otherwise "12" would be walked
    // as the strings "1" and "2". Sets and generators fail the sequence check and get the same
    // message.
    if (PyUnicode_Check(obj) || !PySequence_Check(obj)) {
        PyErr_Format(PyExc_TypeError, "argument 'values' must be a sequence of int, not %.100s", Py_TYPE(obj)->tp_name);
        return false;
    }
    Ref iter(PyObject_GetIter(obj));
    if (!iter) return false;
    // An object that gives no length yields the default 0, which only means a smaller reservation.
    // A negative result means that asking for the length raised, and that exception is passed on.
    const Py_ssize_t hint = PyObject_LengthHint(obj, 0);
    if (hint < 0) return false;
    // A length is only a claim; the vector grows past the capped reservation as needed.
    out.reserve(std::min<std::size_t>(static_cast<std::size_t>(hint), std::size_t{1} << 16));
    while (true) {
        Ref item(PyIter_Next(iter.get()));
        // PyIter_Next returns null both at the end and on an exception, and only the error
        // indicator tells them apart. An empty sequence ends here at once, with success.
        if (!item) return !PyErr_Occurred();
        std::int64_t v = 0;
        // The values read so far stay in `out` after a failure; sample_new, the caller, then
        // discards the sample that holds them.
        if (!to_i64(item.get(), v)) return false;
        out.push_back(v);
    }
}

// The rows of a class's table, in order, then the sentinel; kept for the life of the process.
template <class Row>
std::vector<Row> gather(std::initializer_list<std::span<const Row>> parts, std::initializer_list<Row> own = {}) {
    // `own` comes first, then the parts in the order given. The value-initialised row at the end
    // has a null name, which is where CPython stops reading a table, so the parts themselves must
    // not contain such a row.
    std::vector<Row> rows(own);
    for (auto part : parts) rows.insert(rows.end(), part.begin(), part.end());
    rows.push_back(Row{});
    return rows;
}

// Reads a field of the value under shared access, then converts it.
template <class F>
PyObject* read_model(PyObject* self, F&& f) {
    return guarded([&]() -> PyObject* {
        auto& obj = *model_of(self);
        SharedAccess guard(obj.access, kModelName);
        if (!guard.ok()) return nullptr;
        // `f` runs while the guard is held and gets a reference to the stored value. It has to
        // return a new object, or nullptr with an exception set, and must not keep the reference.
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
        // The first two arguments are required. Those left out stay null, and the conversion below
        // has to cope with that.
        if (!parse_args(args, kwargs, "OO|OOO:KrmxModel", names, &domain_obj, &size_obj, &rows_obj, &cols_obj, &k_obj))
            return nullptr;
        rida::Domain domain;
        std::uint64_t size = 0, rows = 0, cols = 0;
        // The model is built only when the whole header has been converted, so a bad argument
        // leaves no object behind.
        if (!convert_header_args(domain_obj, size_obj, rows_obj, cols_obj, k_obj, domain, size, rows, cols))
            return nullptr;
        return new_model_of_type(type, rida::KrmxModel(domain, size, rows, cols));
    });
}

// Shows the domain's name and the size only. `rows`, `cols` and `k` are left out, so two models
// that differ just in those print alike.
PyObject* model_repr(PyObject* self) {
    return read_model(self, [](const rida::KrmxModel& m) {
        const std::string text = "KrmxModel(domain=" + std::string(m.domain.name()) + ", size=" + std::to_string(m.size) + ")";
        return new_str(text);
    });
}

// `domain` and `k` are two views of the one stored `m.domain`: this getter gives its name and the
// next its parameter.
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

// ---- KrmxSample -----------------------------------------------------------------------------

// Fills a new list from `items`; `make` turns one item into a new tuple (or nullptr).
template <class Items, class F>
PyObject* build_list(const Items& items, F&& make) {
    // The new list's entries are null until they are set, so it must not reach Python code before
    // the loop has finished.
    Ref list(PyList_New(static_cast<Py_ssize_t>(items.size())));
    if (!list) return nullptr;
    for (std::size_t n = 0; n < items.size(); ++n) {
        PyObject* item = make(items[n]);
        // Dropping the partly filled list also releases the items it already holds.
        if (item == nullptr) return nullptr;
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(n), item);
    }
    return list.release();
}

const char kSampleDoc[] =
    "KrmxSample(domain, values, rows=0, cols=0, k=None)\n--\n\n"
    "Python wrapper around [`rida::KrmxSample`].";

// The arguments are collected in a local sample, and the Python object is made only at the end, so
// no failure on the way leaves a half-built instance.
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
        // The conversions run from left to right and stop at the first failure, which has set the
        // exception. With several bad arguments the order domain, values, rows, cols, `k` decides
        // which one is reported.
        if (!domain_text(domain_obj, name) || !sample_values(values_obj, sample.values) ||
            !opt_u64(rows_obj, sample.rows) || !opt_u64(cols_obj, sample.cols) || !opt_k(k_obj, k))
            return nullptr;
        // The name and `k` are judged together, after all the conversions. A name that only
        // `parse_domain` refuses is thus reported after the values were read, and a bad entry in
        // `values` is reported before it.
        auto domain = rida::parse_domain(name, k);
        if (!domain) return domain_error(domain.error());
        sample.domain = *domain;
        return new_sample_of_type(type, std::move(sample));
    });
}

// The counterpart of read_model for samples. The result is built while the flag is held, which
// suits the short header fields; sample_get_values copies first instead.
template <class F>
PyObject* read_sample(PyObject* self, F&& f) {
    return guarded([&]() -> PyObject* {
        auto& obj = *sample_of(self);
        SharedAccess guard(obj.access, kSampleName);
        if (!guard.ok()) return nullptr;
        return f(obj.value);
    });
}

// Gives the number of values, not the values themselves, so the text stays short for a long
// sample.
PyObject* sample_repr(PyObject* self) {
    return read_sample(self, [](const rida::KrmxSample& s) {
        const std::string text =
            "KrmxSample(domain=" + std::string(s.domain.name()) + ", len=" + std::to_string(s.len()) + ")";
        return new_str(text);
    });
}

// This slot returns a number, so it reports failure as -1 with an exception set. Python also uses
// it for truth tests: a sample with no values is false.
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
        // The values are copied under the guard and the Python list is built after it ends, so the
        // flag is not held while the many int objects are created. Each read gives a new list, and
        // changing that list does not change the sample.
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

// ---- class creation -------------------------------------------------------------------------

const PyGetSetDef kModelHeader[] = {
    {"domain", model_get_domain, nullptr, nullptr, nullptr},
    {"k", model_get_k, nullptr, nullptr, nullptr},
    {"size", model_get_size, nullptr, nullptr, nullptr},
    {"rows", model_get_rows, nullptr, nullptr, nullptr},
    {"cols", model_get_cols, nullptr, nullptr, nullptr},
};

// The null setters make these attributes read-only. The table has no closing null row, because
// `gather` adds one.
const PyGetSetDef kSampleHeader[] = {
    {"domain", sample_get_domain, nullptr, nullptr, nullptr},
    {"k", sample_get_k, nullptr, nullptr, nullptr},
    {"values", sample_get_values, nullptr, nullptr, nullptr},
    {"rows", sample_get_rows, nullptr, nullptr, nullptr},
    {"cols", sample_get_cols, nullptr, nullptr, nullptr},
};

// Each class's tables, gathered once: each feature file owns its rows.
PyMethodDef* model_methods() {
    // Built on the first call and not changed afterwards. CPython keeps pointers to these rows
    // instead of copying them, so the vector must live as long as the class and must not grow
    // again, which could move its storage.
    static std::vector<PyMethodDef> rows =
        gather<PyMethodDef>({model_terms_methods(), model_array_methods(), model_energy_methods(),
                             model_constraint_methods(), model_table_methods(), model_weight_methods(), model_bytes_methods(), model_dimod_methods(),
                             model_cqm_methods(), model_picture_methods(), model_copy_methods(),
                             model_restate_methods()});
    return rows.data();
}
PyGetSetDef* model_getset() {
    // The same lifetime rule holds as for the methods. The header fields come first, followed by
    // the rows of the constraint and table files.
    static std::vector<PyGetSetDef> rows = gather<PyGetSetDef>({GetSetRows(kModelHeader), model_constraint_getset(), model_table_getset()});
    return rows.data();
}
PyMethodDef* sample_methods() {
    static std::vector<PyMethodDef> rows = gather<PyMethodDef>(
        {sample_array_methods(), sample_bytes_methods(), sample_picture_methods(), sample_copy_methods()});
    return rows.data();
}
PyGetSetDef* sample_getset() {
    // Samples have only the header fields here, but the rows still go through `gather` to get
    // their closing row.
    static std::vector<PyGetSetDef> rows = gather<PyGetSetDef>({GetSetRows(kSampleHeader)});
    return rows.data();
}

PyObject* create_type(PyObject* module, const char* name, int basic_size, std::vector<PyType_Slot> slots,
                      const char* full_doc, std::atomic<PyObject*>& keep) {
    // Kept for new_py_model / new_py_sample. A second import of the module exposes the same
    // class, so that the outputs of any machine are instances of every import's class.
    return shared_once(keep, [&]() -> PyObject* {
        // The slots are taken by value so that the closing entry can be added here; callers pass
        // their lists without one.
        slots.push_back({0, nullptr});
        PyType_Spec spec = {name, basic_size, 0, static_cast<unsigned int>(kTypeFlags), slots.data()};
        // The slot array is needed only during this call, while the method and getset tables it
        // points to have to outlive the class.
        Ref type(PyType_FromModuleAndSpec(module, &spec, nullptr));
        if (!type) return nullptr;
        if (!restore_signature_doc(reinterpret_cast<PyTypeObject*>(type.get()), full_doc)) return nullptr;
        return type.release();
    });
}

}  // namespace

// There is a comparison slot but no hash slot, so Python treats models as unhashable: they cannot
// be dict keys or members of a set.
PyObject* create_model_type(PyObject* module) {
    return create_type(module, "ririr.vm.KrmxModel", static_cast<int>(sizeof(PyKrmxModel)),
                       {
                           {Py_tp_new, reinterpret_cast<void*>(model_new)},
                           {Py_tp_dealloc, reinterpret_cast<void*>(model_dealloc)},
                           {Py_tp_repr, reinterpret_cast<void*>(model_repr)},
                           {Py_tp_doc, const_cast<char*>(kModelDoc)},
                           {Py_tp_methods, model_methods()},
                           {Py_tp_getset, model_getset()},
                           {Py_tp_richcompare, reinterpret_cast<void*>(model_richcompare)},
                       },
                       kModelDoc, model_type_cell());
}

// Unlike the model, a sample has a hash beside its comparison, and the two have to agree: samples
// that compare equal must hash equal. The two buffer slots belong together as well, the second
// undoing what the first took for an exported view.
PyObject* create_sample_type(PyObject* module) {
    return create_type(module, "ririr.vm.KrmxSample", static_cast<int>(sizeof(PyKrmxSample)),
                       {
                           {Py_tp_new, reinterpret_cast<void*>(sample_new)},
                           {Py_tp_dealloc, reinterpret_cast<void*>(sample_dealloc)},
                           {Py_tp_repr, reinterpret_cast<void*>(sample_repr)},
                           {Py_sq_length, reinterpret_cast<void*>(sample_len)},
                           {Py_tp_doc, const_cast<char*>(kSampleDoc)},
                           {Py_tp_getset, sample_getset()},
                           {Py_tp_methods, sample_methods()},
                           {Py_tp_richcompare, reinterpret_cast<void*>(sample_richcompare)},
                           {Py_tp_hash, reinterpret_cast<void*>(sample_hash)},
                           {Py_bf_getbuffer, reinterpret_cast<void*>(sample_getbuffer)},
                           {Py_bf_releasebuffer, reinterpret_cast<void*>(sample_releasebuffer)},
                       },
                       kSampleDoc, sample_type_cell());
}

bool add_model_classes(PyObject* module) {
    // The model class is added before the sample class, which fixes their order in the module. If
    // the first fails, the second is not created.
    return add_member(module, kModelName, create_model_type(module)) &&
           add_member(module, kSampleName, create_sample_type(module));
}

}  // namespace ririr
