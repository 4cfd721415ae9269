// The binding layer's helpers: owned references, argument conversion, raising errors, the fault
// exception and the per-instance access flag. Everything Python-facing goes through these.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "rida/support/fault.hpp"

namespace ririr {

// An owned (strong) reference, released on scope exit.
class Ref {
public:
    Ref() = default;
    explicit Ref(PyObject* owned) : p_(owned) {}
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Ref& operator=(Ref&& o) noexcept {
        if (this != &o) {
            Py_XDECREF(p_);
            p_ = std::exchange(o.p_, nullptr);
        }
        return *this;
    }
    ~Ref() { Py_XDECREF(p_); }

    PyObject* get() const { return p_; }
    PyObject* release() { return std::exchange(p_, nullptr); }
    explicit operator bool() const { return p_ != nullptr; }

private:
    PyObject* p_ = nullptr;
};

// ---- raising ------------------------------------------------------------------------------

// Sets a Python exception and returns nullptr, so callers can `return raise(...)`.
inline PyObject* raise(PyObject* type, const std::string& message) {
    PyErr_SetString(type, message.c_str());
    return nullptr;
}

// The exception for broken internal invariants. Derived from BaseException so that a plain
// `except Exception` does not swallow a bug of ours; created on first use.
PyObject* fault_type();

inline PyObject* raise_fault(const std::string& message) {
    PyObject* type = fault_type();
    if (type == nullptr) return nullptr;  // creating the type failed; its error is set
    return raise(type, message);
}

// Takes the exception being raised, normalized and with its traceback, and clears it: what a
// caller holds while it does other work under the lock. Null when none is raised.
inline Ref take_raised() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    return Ref(PyErr_GetRaisedException());
#else
    PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
    PyErr_Fetch(&type, &value, &trace);
    PyErr_NormalizeException(&type, &value, &trace);
    if (value != nullptr && trace != nullptr) PyException_SetTraceback(value, trace);
    Py_XDECREF(type);
    Py_XDECREF(trace);
    return Ref(value);
#endif
}

// Raises `e` (from take_raised) again; `e` is left empty.
inline void restore_raised(Ref& e) noexcept {
    PyObject* value = e.release();
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(value);
#else
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(value));
    Py_INCREF(type);  // Py_NewRef is 3.10's
    PyErr_Restore(type, value, PyException_GetTraceback(value));
#endif
}

// ---- types --------------------------------------------------------------------------------

// The flags of our classes: immutable where the interpreter knows the flag (3.10 on), as
// built-in types are.
#ifdef Py_TPFLAGS_IMMUTABLETYPE
constexpr unsigned long kTypeFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE;
#else
constexpr unsigned long kTypeFlags = Py_TPFLAGS_DEFAULT;
#endif

// Runs the body of a binding function and turns C++ exceptions into Python ones: allocation
// failure (and a length beyond what a container can hold) becomes MemoryError, anything else is
// an internal fault. Never lets one escape.
// A new tuple of n items, item(k) giving a new reference to each (null with an exception set
// ends it).
template <class F>
PyObject* tuple_of(std::size_t n, F&& item) {
    Ref t(PyTuple_New(static_cast<Py_ssize_t>(n)));
    if (!t) return nullptr;
    for (std::size_t k = 0; k < n; ++k) {
        PyObject* v = item(k);
        if (v == nullptr) return nullptr;
        PyTuple_SET_ITEM(t.get(), static_cast<Py_ssize_t>(k), v);
    }
    return t.release();
}

template <class F>
PyObject* guarded(F&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    } catch (const std::length_error&) {
        // A container asked for more elements than it can address: a size too large for memory
        // (a stride-0 view's claim), not a fault of ours.
        return PyErr_NoMemory();
    } catch (const rida::InternalFault& e) {
        return raise_fault(e.what());
    } catch (const std::exception& e) {
        return raise_fault(e.what());
    } catch (...) {
        return raise_fault("unknown internal error");
    }
}

// ---- arguments ----------------------------------------------------------------------------

// Positional-or-keyword parsing with the interpreter's own messages. `format` uses "O" (or "O!")
// codes only; conversion happens afterwards with the helpers below.
template <class... Out>
bool parse_args(PyObject* args, PyObject* kwargs, const char* format, const char* const* names, Out... out) {
    return PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(names), out...) != 0;
}

// Python int (or an object with __index__) to signed / unsigned 64 bits; OverflowError when out
// of range, TypeError for other types.
bool to_i64(PyObject* obj, std::int64_t& out);
bool to_u64(PyObject* obj, std::uint64_t& out);

// `bytes` (or a subclass), read in place. TypeError for anything else, buffers included.
bool to_bytes(PyObject* obj, const char* arg_name, std::span<const std::uint8_t>& out);

// `str` as UTF-8, read in place. TypeError for anything else.
bool to_utf8(PyObject* obj, const char* arg_name, std::string_view& out);

// The one `bytes` argument called `name`, read in place; `keep` holds a new reference to the
// bytes so the span stays valid (also while the lock is released). `format` is "O!:<function>".
// False with a Python error set when parsing fails.
bool bytes_arg(PyObject* args, PyObject* kwargs, const char* format, const char* name,
               std::span<const std::uint8_t>& out, Ref& keep);

// The one `str` argument called `name`, as UTF-8 read in place; `keep` as for bytes_arg.
bool str_arg(PyObject* args, PyObject* kwargs, const char* format, const char* name, std::string_view& out, Ref& keep);

PyObject* new_bytes(std::span<const std::uint8_t> data);
PyObject* new_str(std::string_view utf8);

// ---- access flag --------------------------------------------------------------------------

// Many readers or one writer, never waiting: a conflicting claim fails at once. A call that
// re-enters the same object (through __index__, a sequence, ...) conflicts the same way.
class AccessFlag {
public:
    bool try_shared() noexcept {
        std::int64_t cur = state_.load(std::memory_order_relaxed);
        while (cur >= 0) {
            if (state_.compare_exchange_weak(cur, cur + 1, std::memory_order_acquire)) return true;
        }
        return false;
    }
    void release_shared() noexcept { state_.fetch_sub(1, std::memory_order_release); }
    bool try_exclusive() noexcept {
        std::int64_t zero = 0;
        return state_.compare_exchange_strong(zero, -1, std::memory_order_acquire);
    }
    void release_exclusive() noexcept { state_.store(0, std::memory_order_release); }

private:
    std::atomic<std::int64_t> state_{0};
};

// Scoped claims. When the claim fails, RuntimeError is already set and ok() is false.
class SharedAccess {
public:
    SharedAccess(AccessFlag& flag, const char* type_name);
    ~SharedAccess() {
        if (ok_) flag_.release_shared();
    }
    SharedAccess(const SharedAccess&) = delete;
    SharedAccess& operator=(const SharedAccess&) = delete;
    bool ok() const { return ok_; }

private:
    AccessFlag& flag_;
    bool ok_;
};

class ExclusiveAccess {
public:
    ExclusiveAccess(AccessFlag& flag, const char* type_name);
    ~ExclusiveAccess() {
        if (ok_) flag_.release_exclusive();
    }
    ExclusiveAccess(const ExclusiveAccess&) = delete;
    ExclusiveAccess& operator=(const ExclusiveAccess&) = delete;
    bool ok() const { return ok_; }

private:
    AccessFlag& flag_;
    bool ok_;
};

// Releases the interpreter lock for the scope: core work that touches no Python object runs
// while other threads use the interpreter. Claim the access flags before entering the scope (they
// are what keeps other threads off the object) and build Python results after leaving it.
class AllowThreads {
public:
    AllowThreads() noexcept : state_(PyEval_SaveThread()) {}
    ~AllowThreads() { PyEval_RestoreThread(state_); }
    AllowThreads(const AllowThreads&) = delete;
    AllowThreads& operator=(const AllowThreads&) = delete;

    // Runs `f` (which must not throw) with the lock taken back for a moment, from inside the
    // scope: a long core call uses it to let the interpreter look at pending signals.
    template <class F>
    auto with_lock(F&& f) noexcept -> decltype(f()) {
        PyEval_RestoreThread(state_);
        struct Release {
            PyThreadState*& state;
            ~Release() { state = PyEval_SaveThread(); }
        } release{state_};
        return f();
    }

private:
    PyThreadState* state_;
};

// Assembling, verifying and listing release the lock only for inputs at least this large: below
// it the call is over in microseconds, less than taking the lock back can cost when other
// threads want it.
inline constexpr std::size_t kReleaseLockFrom = std::size_t{16} << 10;

// Runs `f` without the interpreter lock when the input is large (see kReleaseLockFrom). The
// input is an immutable bytes or str object the caller holds a reference to.
template <class F>
auto core_call(std::size_t input_size, F&& f) -> decltype(f()) {
    if (input_size < kReleaseLockFrom) return f();
    AllowThreads unlocked;
    return f();
}

// A process-wide object (a class, an exception) built on first use and shared by every import
// of the module, so that objects made through one import are instances of the classes another
// import exposes. Returns a new reference. No C++ lock is held across the Python calls of
// `create`: two threads may both build one, the first to publish wins and the other is dropped.
template <class F>
PyObject* shared_once(std::atomic<PyObject*>& slot, F&& create) {
    PyObject* have = slot.load(std::memory_order_acquire);
    if (have == nullptr) {
        PyObject* made = create();  // a new reference, which the slot keeps on success
        if (made == nullptr) return nullptr;
        if (slot.compare_exchange_strong(have, made, std::memory_order_acq_rel)) {
            have = made;
        } else {
            Py_DECREF(made);
        }
    }
    Py_INCREF(have);
    return have;
}

// PyMethodDef wants PyCFunction whatever the calling convention; casting through a generic
// function pointer keeps -Wcast-function-type quiet for the METH_KEYWORDS signatures.
template <class F>
PyCFunction as_cfunction(F* f) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// ---- module building ----------------------------------------------------------------------

// Adds `obj` (a new reference, stolen) to `module` under `name` and appends the name to the
// module's __all__, creating the list on first use.
bool add_member(PyObject* module, const char* name, PyObject* obj);

// Sets `module.name` to `obj` (a borrowed reference) without listing it in __all__: for names
// added to modules whose __all__ is fixed.
bool add_attribute(PyObject* module, const char* name, PyObject* obj);

// A class made from a PyType_Spec keeps only the docstring after the signature line, which loses
// __text_signature__: puts the full text back into tp_doc (which the class frees with
// PyObject_Free). __doc__ keeps the stripped text stored at creation.
bool restore_signature_doc(PyTypeObject* type, const char* full_doc);

// Creates a builtin function bound to `module` (its __module__ is the module's name) and adds it.
bool add_function(PyObject* module, PyMethodDef* def);
// The same without listing it in __all__ (for modules whose __all__ is fixed).
bool add_unlisted_function(PyObject* module, PyMethodDef* def);

}  // namespace ririr
