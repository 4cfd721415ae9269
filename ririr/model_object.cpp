#include "ririr/model_object.hpp"

#include <string>
#include <type_traits>
#include <utility>

#include "rida/model/constraint_eval.hpp"

namespace ririr {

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

PyObject* domain_error(const std::string& text) { return raise(PyExc_ValueError, text); }

PyObject* py_domain_name(const rida::Domain& d) {
    const std::string_view name = d.name();
    return new_str(name);
}

PyObject* py_domain_k(const rida::Domain& d) {
    if (auto k = d.k()) return PyLong_FromLongLong(*k);
    Py_RETURN_NONE;
}

namespace {

// The classes, created by the first import and shared by every later one; kept alive for the
// life of the process.
std::atomic<PyObject*> g_model_type{nullptr};
std::atomic<PyObject*> g_sample_type{nullptr};

PyTypeObject* type_of(const std::atomic<PyObject*>& keep) {
    return reinterpret_cast<PyTypeObject*>(keep.load(std::memory_order_acquire));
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

}  // namespace

std::atomic<PyObject*>& model_type_cell() { return g_model_type; }
std::atomic<PyObject*>& sample_type_cell() { return g_sample_type; }

PyObject* new_model_of_type(PyTypeObject* type, rida::KrmxModel value) {
    return make_instance<PyKrmxModel>(type, std::move(value));
}
PyObject* new_sample_of_type(PyTypeObject* type, rida::KrmxSample value) {
    return make_instance<PyKrmxSample>(type, std::move(value));
}

PyObject* new_py_model(rida::KrmxModel value) {
    return guarded([&]() -> PyObject* { return make_instance<PyKrmxModel>(type_of(g_model_type), std::move(value)); });
}

PyObject* new_py_sample(rida::KrmxSample value) {
    return guarded([&]() -> PyObject* { return make_instance<PyKrmxSample>(type_of(g_sample_type), std::move(value)); });
}

void model_dealloc(PyObject* self) { dealloc_instance<PyKrmxModel, rida::KrmxModel>(self); }
void sample_dealloc(PyObject* self) { dealloc_instance<PyKrmxSample, rida::KrmxSample>(self); }

// The classes cannot be subclassed, and their dealloc functions are theirs alone: this also
// recognises instances of classes created by an earlier import of the module.
bool is_py_model(PyObject* obj) { return Py_TYPE(obj)->tp_dealloc == model_dealloc; }
bool is_py_sample(PyObject* obj) { return Py_TYPE(obj)->tp_dealloc == sample_dealloc; }

std::optional<rida::KrmxModel> model_snapshot(PyObject* self) {
    SharedAccess guard(*py_model_access(self), kModelName);
    if (!guard.ok()) return std::nullopt;
    return std::optional<rida::KrmxModel>(*py_model_value(self));
}

std::optional<rida::KrmxSample> sample_snapshot(PyObject* self) {
    SharedAccess guard(*py_sample_access(self), kSampleName);
    if (!guard.ok()) return std::nullopt;
    return std::optional<rida::KrmxSample>(*py_sample_value(self));
}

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

std::string record_name(const rida::KrmxModel& model, std::size_t n) {
    const rida::ConstraintRecord r = model.constraints[n];
    return "record " + std::to_string(n) + " (" + std::string(rida::kind_name(r.kind)) + " at pos " +
           std::to_string(r.pos) + ")";
}

bool records_in_range(const rida::KrmxModel& model, const char* who) {
    auto checked = rida::check_records(model);
    if (checked) return true;
    const auto& e = checked.error();
    PyErr_Format(PyExc_ValueError, "%s: constraint %s names variable %llu, but the model's size is %llu", who,
                 record_name(model, e.record).c_str(), static_cast<unsigned long long>(e.variable),
                 static_cast<unsigned long long>(e.size));
    return false;
}

}  // namespace ririr
