// KrmxModel and KrmxSample as values: their binary form, pickling, copies, comparison, the
// sample's hash and its buffer.
#include "ririr/model_bytes.hpp"

#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "rida/model/model_codec.hpp"
#include "ririr/python_side.hpp"

namespace ririr {
namespace {

// Turns a model or a sample into bytes and back, and gives both types copying, pickling and
// equality, with hashing and a buffer export for samples. The writing and copying calls first take
// a snapshot of the object and work on that, while comparison, hashing and the buffer export read
// the live value under its shared access. Reading goes through one template that borrows the
// caller's buffer, decodes it, releases it and only then builds the Python object. Pickling is
// built on the same pair: the bytes written by one half are handed to the class's from_bytes. The
// tables at the end expose the functions as methods.
PyObject* bytes_of(const std::vector<std::uint8_t>& data) { return new_bytes(data); }

}  // namespace

// ---- bytes, pickling and copies ---------------------------------------------------------------

PyObject* model_to_bytes(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        auto model = model_snapshot(self);
        if (!model) return nullptr;
        std::vector<std::uint8_t> data;
        {
            // The interpreter lock is released only around the encoding, which works on the
            // snapshot and touches no Python object. The inner scope ends before the bytes object
            // is made, because creating one needs the lock back; that is also why data is declared
            // outside the scope.
            AllowThreads unlocked;
            data = rida::encode_model(*model);
        }
        return bytes_of(data);
    });
}

PyObject* sample_to_bytes(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        auto sample = sample_snapshot(self);
        if (!sample) return nullptr;
        // Encoded with the interpreter lock held, unlike the model.
        return bytes_of(rida::encode_sample(*sample));
    });
}

namespace {

// The argument `data`: any object exporting a contiguous buffer (bytes, bytearray, memoryview).
template <class Decode, class Make>
PyObject* from_bytes(PyObject* args, PyObject* kwargs, const char* format, Decode decode, Make make) {
    static const char* const names[] = {"data", nullptr};
    PyObject* data_obj = nullptr;
    if (!parse_args(args, kwargs, format, names, &data_obj)) return nullptr;
    Py_buffer view;
    // PyBUF_SIMPLE asks for plain contiguous bytes, so an exporter that cannot give them, such as
    // a memoryview with a step, refuses here and its exception is passed on.
    if (PyObject_GetBuffer(data_obj, &view, PyBUF_SIMPLE) != 0) return nullptr;
    auto decoded = decode(std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(view.buf),
                                                        static_cast<std::size_t>(view.len)));
    // The buffer is given back before the result is looked at, so success and a decoding error
    // share this one release. The decoded value is used after this point and must therefore own
    // its data rather than point into view.buf.
    PyBuffer_Release(&view);
    if (!decoded) return raise(PyExc_ValueError, decoded.error().message);
    return make(std::move(*decoded));
}

// (cls.from_bytes, (data,)): unpickling decodes the bytes as any untrusted input.
PyObject* reduce_with(PyObject* self, PyObject* data) {
    // Takes over the reference to data. A null means the encoding failed, and its exception is
    // left as it is for the caller to report.
    if (data == nullptr) return nullptr;
    Ref bytes(data);
    // Looked up on the type of self rather than on a fixed class, so an instance of a subclass is
    // pickled with that subclass's from_bytes.
    Ref loader(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(self)), "from_bytes"));
    if (!loader) return nullptr;
    return Py_BuildValue("(O(O))", loader.get(), bytes.get());
}

// The labels text's shape is the Python side's to know (it writes and reads it): checked once
// here, so a model that loads answers every reading of its labels.
bool labels_readable(const rida::KrmxModel& m) {
    // A model without labels skips the call into Python altogether.
    if (m.labels.empty()) return true;
    const std::string_view text = m.labels.text();
    Ref checked(call_python_side(
        "_labels_json", "check_text",
        Py_BuildValue("(NKK)", PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict"),
                      static_cast<unsigned long long>(m.size),
                      static_cast<unsigned long long>(m.tables.variables().size()))));
    return static_cast<bool>(checked);  // the ValueError says "invalid KrmxModel data: ..." itself
}

}  // namespace

PyObject* model_from_bytes(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        // The label check runs after decoding and before the object exists, so a model whose
        // labels text is refused is dropped here and Python sees just the exception.
        return from_bytes(args, kwargs, "O:from_bytes", rida::decode_model, [](rida::KrmxModel m) -> PyObject* {
            if (!labels_readable(m)) return nullptr;
            return new_py_model(std::move(m));
        });
    });
}

PyObject* sample_from_bytes(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        return from_bytes(args, kwargs, "O:from_bytes", rida::decode_sample,
                          [](rida::KrmxSample s) { return new_py_sample(std::move(s)); });
    });
}

// The encoding runs first and its result, possibly null, goes straight into reduce_with, which
// owns it from then on.
PyObject* model_reduce(PyObject* self, PyObject*) { return reduce_with(self, model_to_bytes(self, nullptr)); }
PyObject* sample_reduce(PyObject* self, PyObject*) { return reduce_with(self, sample_to_bytes(self, nullptr)); }

PyObject* model_copy(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        auto model = model_snapshot(self);
        if (!model) return nullptr;
        return new_py_model(std::move(*model));
    });
}

// Deep and shallow copies are the same: a value holds no Python objects.
PyObject* model_deepcopy(PyObject* self, PyObject*) { return model_copy(self, nullptr); }

// Samples cannot change from Python, but a copy is still a new object, as copy.copy promises for
// mutable-looking values and as the machine's outputs are.
PyObject* sample_copy(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        auto sample = sample_snapshot(self);
        if (!sample) return nullptr;
        return new_py_sample(std::move(*sample));
    });
}

PyObject* sample_deepcopy(PyObject* self, PyObject*) { return sample_copy(self, nullptr); }

// ---- comparison and hashing -------------------------------------------------------------------

namespace {

template <class IsKind, class Equal>
PyObject* compare_values(PyObject* a, PyObject* b, int op, IsKind is_kind, Equal equal) {
    // Ordering operators and operands of another type give NotImplemented, not an error, so Python
    // can try the other operand's method and, for == and !=, fall back to identity.
    if ((op != Py_EQ && op != Py_NE) || !is_kind(a) || !is_kind(b)) Py_RETURN_NOTIMPLEMENTED;
    const int same = equal(a, b);
    if (same < 0) return nullptr;
    // One result serves both operators. For equal values, == gives true == true, so True, and !=
    // gives true == false, so False. The negative case must be gone by now, or a failed access
    // would read as "not equal".
    return PyBool_FromLong((same == 1) == (op == Py_EQ));
}

}  // namespace

PyObject* model_richcompare(PyObject* a, PyObject* b, int op) {
    return guarded([&]() -> PyObject* {
        return compare_values(a, b, op, is_py_model, [](PyObject* x, PyObject* y) -> int {
            // An object equals itself without its access being asked for, so this answer does not
            // depend on whether another call is using the object.
            if (x == y) return 1;
            SharedAccess gx(*py_model_access(x), kModelName);
            if (!gx.ok()) return -1;
            // Both accesses are held together until the comparison is done, so neither value can
            // be modified halfway through it.
            SharedAccess gy(*py_model_access(y), kModelName);
            if (!gy.ok()) return -1;
            return *py_model_value(x) == *py_model_value(y) ? 1 : 0;
        });
    });
}

PyObject* sample_richcompare(PyObject* a, PyObject* b, int op) {
    return guarded([&]() -> PyObject* {
        return compare_values(a, b, op, is_py_sample, [](PyObject* x, PyObject* y) -> int {
            if (x == y) return 1;
            SharedAccess gx(*py_sample_access(x), kSampleName);
            if (!gx.ok()) return -1;
            SharedAccess gy(*py_sample_access(y), kSampleName);
            if (!gy.ok()) return -1;
            return *py_sample_value(x) == *py_sample_value(y) ? 1 : 0;
        });
    });
}

// Samples have no mutators, so they hash by value, consistently with ==.
Py_hash_t sample_hash(PyObject* self) {
    SharedAccess guard(*py_sample_access(self), kSampleName);
    if (!guard.ok()) return -1;
    const rida::KrmxSample& s = *py_sample_value(self);
    std::uint64_t h = 0xcbf29ce484222325ULL;
    // Each step depends on the state left by the one before, so the order of the values counts:
    // (1, 2) and (2, 1) are mixed differently. The arithmetic is unsigned, where overflow simply
    // wraps.
    const auto mix = [&h](std::uint64_t v) {
        h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
        h *= 0x100000001b3ULL;
    };
    mix(static_cast<std::uint64_t>(s.domain.kind()));
    // A domain without k is mixed as 0. The kind has already been mixed in, and a shared hash
    // would only cost an extra comparison, since == still decides.
    mix(static_cast<std::uint64_t>(s.domain.k().value_or(0)));
    mix(s.rows);
    mix(s.cols);
    mix(s.values.size());
    for (std::int64_t v : s.values) mix(static_cast<std::uint64_t>(v));
    // Python reserves -1 from a hash slot for "an exception is set", so a genuine hash of -1 is
    // moved to -2.
    auto out = static_cast<Py_hash_t>(h);
    return out == -1 ? -2 : out;
}

// ---- the sample's buffer ----------------------------------------------------------------------

namespace {

// What an export keeps beside the view: its shape and strides.
struct Export {
    // These live on the heap because the view only points at them, and consumers read them long
    // after sample_getbuffer has returned.
    Py_ssize_t shape[1];
    Py_ssize_t strides[1];
};

// Stands in for the data of an empty sample: data() of an empty vector may be null, and the view
// then still gets a real address, with a length of 0.
const std::int64_t kNoValues[1] = {0};

}  // namespace

// A read-only 1-D buffer of int64 ('q') over the values. The export holds the sample's shared
// access until released, so nothing can write to the values while a consumer reads them.
int sample_getbuffer(PyObject* self, Py_buffer* view, int flags) {
    if (view == nullptr) {
        PyErr_SetString(PyExc_BufferError, "KrmxSample: no view to fill");
        return -1;
    }
    view->obj = nullptr;  // what a failed export leaves, per the buffer protocol
    if ((flags & PyBUF_WRITABLE) == PyBUF_WRITABLE) {
        PyErr_SetString(PyExc_BufferError, "KrmxSample is read-only");
        return -1;
    }
    // Taken before the values are looked at. From here a failure has to give the access back
    // itself, while success leaves it held for sample_releasebuffer.
    AccessFlag& flag = *py_sample_access(self);
    if (!flag.try_shared()) {
        PyErr_SetString(PyExc_RuntimeError, "KrmxSample object is in use by another call (being modified)");
        return -1;
    }
    // The nothrow form returns null instead of throwing, as this slot is called directly by C code
    // and has no guarded() around it.
    Export* ex = new (std::nothrow) Export;
    if (ex == nullptr) {
        flag.release_shared();
        PyErr_NoMemory();
        return -1;
    }
    const std::vector<std::int64_t>& values = py_sample_value(self)->values;
    ex->shape[0] = static_cast<Py_ssize_t>(values.size());
    ex->strides[0] = sizeof(std::int64_t);
    view->buf = const_cast<std::int64_t*>(values.empty() ? kNoValues : values.data());
    view->obj = self;
    // The view owns a reference to the sample, which keeps the values alive as long as the export.
    // PyBuffer_Release drops that reference itself, so sample_releasebuffer must not.
    Py_INCREF(self);
    // The length is in bytes: three values give len 24, with itemsize 8 and shape (3).
    view->len = static_cast<Py_ssize_t>(values.size() * sizeof(std::int64_t));
    view->readonly = 1;
    view->itemsize = sizeof(std::int64_t);
    view->format = (flags & PyBUF_FORMAT) == PyBUF_FORMAT ? const_cast<char*>("q") : nullptr;
    view->ndim = 1;
    view->shape = (flags & PyBUF_ND) == PyBUF_ND ? ex->shape : nullptr;
    // PyBUF_STRIDES includes the PyBUF_ND bit, so the whole mask is compared. A consumer asking
    // for PyBUF_ND alone would pass a plain nonzero test and receive strides it did not request.
    view->strides = (flags & PyBUF_STRIDES) == PyBUF_STRIDES ? ex->strides : nullptr;
    view->suboffsets = nullptr;
    view->internal = ex;
    return 0;
}

// Undoes one successful export: frees its shape and strides and gives back one shared access.
// Several exports may be open at once, each with its own Export.
void sample_releasebuffer(PyObject* self, Py_buffer* view) {
    delete static_cast<Export*>(view->internal);
    view->internal = nullptr;
    py_sample_access(self)->release_shared();
}

namespace {

// The text up to the "--" line is the signature in the form CPython parses into
// __text_signature__; the help text shows only what follows it.
const char kModelToBytesDoc[] =
    "to_bytes($self)\n--\n\n"
    "Return the model in its compact versioned binary form (what pickling stores).";
const char kModelFromBytesDoc[] =
    "from_bytes($type, /, data)\n--\n\n"
    "Decode a model written by `to_bytes()`; ValueError for anything else.";
const char kSampleToBytesDoc[] =
    "to_bytes($self)\n--\n\n"
    "Return the sample in its compact versioned binary form (what pickling stores).";
const char kSampleFromBytesDoc[] =
    "from_bytes($type, /, data)\n--\n\n"
    "Decode a sample written by `to_bytes()`; ValueError for anything else.";

// from_bytes is a class method taking keywords, hence the extra flags and the cast from its
// three-argument form. The array has no null end row, so it is not by itself a finished
// PyMethodDef table.
const PyMethodDef kModelBytesRows[] = {
    {"to_bytes", model_to_bytes, METH_NOARGS, kModelToBytesDoc},
    {"from_bytes", as_cfunction(model_from_bytes), METH_VARARGS | METH_KEYWORDS | METH_CLASS, kModelFromBytesDoc},
};
// copy.deepcopy passes its memo dictionary, so __deepcopy__ must accept one argument although it
// is ignored.
const PyMethodDef kModelCopyRows[] = {
    {"__reduce__", model_reduce, METH_NOARGS, nullptr},
    {"__copy__", model_copy, METH_NOARGS, nullptr},
    {"__deepcopy__", model_deepcopy, METH_O, nullptr},
};
const PyMethodDef kSampleBytesRows[] = {
    {"to_bytes", sample_to_bytes, METH_NOARGS, kSampleToBytesDoc},
    {"from_bytes", as_cfunction(sample_from_bytes), METH_VARARGS | METH_KEYWORDS | METH_CLASS, kSampleFromBytesDoc},
};
const PyMethodDef kSampleCopyRows[] = {
    {"__reduce__", sample_reduce, METH_NOARGS, nullptr},
    {"__copy__", sample_copy, METH_NOARGS, nullptr},
    {"__deepcopy__", sample_deepcopy, METH_O, nullptr},
};

}  // namespace

MethodRows model_bytes_methods() { return kModelBytesRows; }
MethodRows model_copy_methods() { return kModelCopyRows; }
MethodRows sample_bytes_methods() { return kSampleBytesRows; }
MethodRows sample_copy_methods() { return kSampleCopyRows; }

}  // namespace ririr
