/*
 * Carries values and errors between Python and C++: argument conversion, access claims and the
 * building of module members. A failing helper returns false or nullptr with a Python error set,
 * so callers just pass the failure on. Conversions to spans and string views copy nothing; they
 * point into the Python object, which bytes_arg and str_arg therefore keep alive through `keep`.
 * The functions use the C API, so the interpreter lock must be held when they are called.
 */
#include "ririr/py_support.hpp"

#include <cstring>

namespace ririr {

PyObject* fault_type() {
    // Created once per process and kept alive for its lifetime (every import shares it). Not
    // std::call_once: creating the class runs interpreter code that may switch threads, and a
    // second thread waiting inside call_once with the lock held would never let the first finish.
    static std::atomic<PyObject*> type{nullptr};
    if (PyObject* have = type.load(std::memory_order_acquire)) return have;
    // shared_once returns a new reference that `made` drops on return. The class survives because
    // the slot holds another.
    Ref made(shared_once(type, [] {
        return PyErr_NewExceptionWithDoc(
            "ririr.InternalFault",
            "A broken internal invariant of ririr (a bug, not bad input). Derived from BaseException.",
            PyExc_BaseException, nullptr);
    }));
    if (!made && !PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "ririr fault type unavailable");
    return made.get();  // borrowed: the slot keeps its own reference
}

bool to_i64(PyObject* obj, std::int64_t& out) {
    Ref index(PyNumber_Index(obj));
    if (!index) return false;
    const long long v = PyLong_AsLongLong(index.get());
    // -1 is both a valid value and the error mark, so the pending error decides: the int -1
    // passes, while 2**63 also yields -1 but with OverflowError set. `out` is written only on
    // success.
    if (v == -1 && PyErr_Occurred()) return false;
    out = v;
    return true;
}

bool to_u64(PyObject* obj, std::uint64_t& out) {
    Ref index(PyNumber_Index(obj));
    if (!index) return false;
    const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
    // The same ambiguity at the top of the range: 2**64 - 1 equals the error mark and is valid.
    // Negative ints raise OverflowError.
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
    out = v;
    return true;
}

bool to_bytes(PyObject* obj, const char* arg_name, std::span<const std::uint8_t>& out) {
    if (!PyBytes_Check(obj)) {
        PyErr_Format(PyExc_TypeError, "argument '%s' must be bytes, not %.100s", arg_name, Py_TYPE(obj)->tp_name);
        return false;
    }
    // The unchecked macros rely on the PyBytes_Check above. The span lives only as long as `obj`
    // does.
    out = {reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(obj)), static_cast<std::size_t>(PyBytes_GET_SIZE(obj))};
    return true;
}

bool to_utf8(PyObject* obj, const char* arg_name, std::string_view& out) {
    if (!PyUnicode_Check(obj)) {
        PyErr_Format(PyExc_TypeError, "argument '%s' must be str, not %.100s", arg_name, Py_TYPE(obj)->tp_name);
        return false;
    }
    Py_ssize_t n = 0;
    // The UTF-8 form is cached inside the str object, so the view lasts as long as `obj`. A lone
    // surrogate cannot be encoded and fails here with the error set.
    const char* s = PyUnicode_AsUTF8AndSize(obj, &n);
    if (s == nullptr) return false;
    out = {s, static_cast<std::size_t>(n)};
    return true;
}

namespace {

// The one argument called `name`, of exactly `type` (or a subclass), converted in place.
template <class View>
bool view_arg(PyObject* args, PyObject* kwargs, const char* format, const char* name, PyTypeObject* type,
              bool (*convert)(PyObject*, const char*, View&), View& out, Ref& keep) {
    const char* const names[] = {name, nullptr};
    PyObject* arg = nullptr;
    if (!parse_args(args, kwargs, format, names, type, &arg)) return false;
    if (!convert(arg, name, out)) return false;
    // Parsing hands out a borrowed reference, while Ref releases what it holds, so one is added
    // first. On an earlier failure `keep` stays untouched.
    Py_INCREF(arg);
    keep = Ref(arg);
    return true;
}

}  // namespace

bool bytes_arg(PyObject* args, PyObject* kwargs, const char* format, const char* name,
               std::span<const std::uint8_t>& out, Ref& keep) {
    return view_arg(args, kwargs, format, name, &PyBytes_Type, to_bytes, out, keep);
}

bool str_arg(PyObject* args, PyObject* kwargs, const char* format, const char* name, std::string_view& out, Ref& keep) {
    return view_arg(args, kwargs, format, name, &PyUnicode_Type, to_utf8, out, keep);
}

PyObject* new_bytes(std::span<const std::uint8_t> data) {
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data.data()), static_cast<Py_ssize_t>(data.size()));
}

PyObject* new_str(std::string_view utf8) {
    return PyUnicode_FromStringAndSize(utf8.data(), static_cast<Py_ssize_t>(utf8.size()));
}

SharedAccess::SharedAccess(AccessFlag& flag, const char* type_name) : flag_(flag), ok_(flag.try_shared()) {
    if (!ok_) PyErr_Format(PyExc_RuntimeError, "%s object is in use by another call (being modified)", type_name);
}

// Succeeds only from state 0, so one reader is enough to refuse it. With two readers the state is
// 2 and the exchange to -1 fails; the destructor then releases nothing, because ok_ is false.
ExclusiveAccess::ExclusiveAccess(AccessFlag& flag, const char* type_name) : flag_(flag), ok_(flag.try_exclusive()) {
    if (!ok_) PyErr_Format(PyExc_RuntimeError, "%s object is in use by another call", type_name);
}

bool add_member(PyObject* module, const char* name, PyObject* obj) {
    // Takes ownership before anything can fail, so `obj` is consumed on every path. A nullptr
    // means the call that made it failed, and that error is left in place.
    Ref owned(obj);
    if (!owned) return false;
    PyObject* all = PyObject_GetAttrString(module, "__all__");  // new reference or nullptr
    Ref all_ref(all);
    if (!all_ref) {
        // Only a missing __all__ starts a new list; any other lookup error is passed on.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
        PyErr_Clear();
        all_ref = Ref(PyList_New(0));
        if (!all_ref || PyObject_SetAttrString(module, "__all__", all_ref.get()) < 0) return false;
    }
    // Made before the attribute is set, so failing here leaves the module unchanged.
    Ref name_obj(PyUnicode_FromString(name));
    if (!name_obj) return false;
    if (PyObject_SetAttrString(module, name, owned.get()) < 0) return false;
    // PyList_Append needs a real list: a module whose __all__ is a tuple fails here, after the
    // attribute has been set.
    return PyList_Append(all_ref.get(), name_obj.get()) == 0;
}

bool add_attribute(PyObject* module, const char* name, PyObject* obj) {
    if (obj == nullptr) {
        if (!PyErr_Occurred()) PyErr_Format(PyExc_SystemError, "ririr: no object for %s", name);
        return false;
    }
    return PyObject_SetAttrString(module, name, obj) == 0;
}

bool restore_signature_doc(PyTypeObject* type, const char* full_doc) {
    // The copy, terminator included, is complete before the old text is freed, so running out of
    // memory leaves the type as it was.
    const std::size_t len = std::strlen(full_doc) + 1;
    char* doc = static_cast<char*>(PyObject_Malloc(len));
    if (doc == nullptr) {
        PyErr_NoMemory();
        return false;
    }
    std::memcpy(doc, full_doc, len);
    PyObject_Free(const_cast<char*>(type->tp_doc));
    type->tp_doc = doc;
    return true;
}

bool add_function(PyObject* module, PyMethodDef* def) {
    Ref modname(PyModule_GetNameObject(module));
    if (!modname) return false;
    return add_member(module, def->ml_name, PyCFunction_NewEx(def, module, modname.get()));
}

bool add_unlisted_function(PyObject* module, PyMethodDef* def) {
    Ref modname(PyModule_GetNameObject(module));
    if (!modname) return false;
    // add_attribute only borrows, so `fn` drops the creating reference at the end and the module
    // keeps its own.
    Ref fn(PyCFunction_NewEx(def, module, modname.get()));
    return fn && add_attribute(module, def->ml_name, fn.get());
}

}  // namespace ririr
