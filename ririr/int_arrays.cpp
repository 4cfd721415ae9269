/*
 * Turns Python integer arrays and sequences into columns or int64 rows for the core, and makes the
 * numpy vectors that carry results back. An object that exports a buffer is described by pointer,
 * byte stride, length and element kind once its format and shape pass. Other objects, and arrays
 * of Python objects, are converted element by element into a vector the loader owns. A column or
 * row pointer stays valid only while the loader that produced it lives and holds its buffer view.
 * Loaders report failure by returning false with a Python exception set, while int_kind_of and the
 * NotThis result of read_int_buffer set none.
 */
#include "ririr/int_arrays.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace ririr {

// The format letter decides only the signedness, and itemsize decides the width. On false no
// Python error is set and `kind` is left alone, so the caller words the message.
bool int_kind_of(const Py_buffer& view, rida::IntColumn::Kind& kind) {
    using K = rida::IntColumn::Kind;
    // Under the buffer protocol a null format means unsigned bytes.
    const char* f = view.format == nullptr ? "B" : view.format;
    bool native_order = true;
    if (*f == '@' || *f == '=' || *f == '<') {
        ++f;
    } else if (*f == '>' || *f == '!') {
        native_order = false;
        ++f;
    }
    // Exactly one code must remain, so "" and "ii" are refused. Testing f[0] first keeps f[1] from
    // reading past the terminator.
    if (f[0] == '\0' || f[1] != '\0') return false;
    if (f[0] == '?' && view.itemsize == 1) {  // bool is an int in Python: False 0, True 1
        kind = K::Bool;
        return true;
    }
    bool is_signed = false;
    switch (f[0]) {
        case 'b': case 'h': case 'i': case 'l': case 'q': case 'n': is_signed = true; break;
        case 'B': case 'H': case 'I': case 'L': case 'Q': case 'N': is_signed = false; break;
        default: return false;
    }
    // One-byte items have no byte order, so ">b" is still accepted as I8, while ">i" with 4-byte
    // items is refused.
    if (!native_order && view.itemsize != 1) return false;  // big-endian data on a little-endian machine
    static_assert(std::endian::native == std::endian::little, "buffers are read as little-endian");
    // The letter cannot give the width: 'l' is 4 bytes on some platforms and 8 on others.
    switch (view.itemsize) {
        case 1: kind = is_signed ? K::I8 : K::U8; return true;
        case 2: kind = is_signed ? K::I16 : K::U16; return true;
        case 4: kind = is_signed ? K::I32 : K::U32; return true;
        case 8: kind = is_signed ? K::I64 : K::U64; return true;
        default: return false;
    }
}

std::string shape_text(const Py_buffer& view) {
    std::string s = "(";
    for (int d = 0; d < view.ndim; ++d) {
        if (d > 0) s += ", ";
        s += std::to_string(view.shape != nullptr ? view.shape[d] : view.len / view.itemsize);
    }
    // Python writes a one-element tuple with a trailing comma: 5 elements give "(5,)", while two
    // dimensions give "(2, 3)" and none give "()".
    if (view.ndim == 1) s += ",";
    return s + ")";
}

namespace {

std::string type_name(PyObject* obj) { return Py_TYPE(obj)->tp_name; }

// Appends each element to `out` as its 64-bit pattern, so a Value of -1 is stored as 2^64 - 1 and
// reads back as -1 once the column is labelled I64. On failure `out` may already hold the elements
// before the bad one.
bool load_sequence(PyObject* obj, const std::string& what, IntRole role, std::vector<std::uint64_t>& out) {
    // A list or tuple comes back itself, and another iterable is drained into a new list.
    Ref seq(PySequence_Fast(obj, ""));
    if (!seq) {
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "%s must be an integer array or a sequence of int, not %.100s", what.c_str(),
                     Py_TYPE(obj)->tp_name);
        return false;
    }
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t k = 0; k < n; ++k) {
        // Borrowed from the list: a re-entrant __index__ could shrink the list, so take a reference.
        if (k >= PySequence_Fast_GET_SIZE(seq.get())) break;
        PyObject* borrowed = PySequence_Fast_GET_ITEM(seq.get(), k);
        Py_INCREF(borrowed);
        Ref item(borrowed);
        const std::string at = what + "[" + std::to_string(k) + "]";
        if (!PyIndex_Check(item.get())) {
            PyErr_Format(PyExc_TypeError, "%s must be an integer, not %.100s", at.c_str(), type_name(item.get()).c_str());
            return false;
        }
        // Runs `__index__`, so numpy integers pass, and an exception raised by that method is left
        // as it is.
        Ref index(PyNumber_Index(item.get()));
        if (!index) return false;
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
        // -1 is also a valid element, so only a pending exception marks a failure. A value outside
        // int64 raises nothing here and is told by `overflow` instead.
        if (v == -1 && PyErr_Occurred()) return false;
        if (overflow == 0) {
            if (role == IntRole::Index && v < 0) {
                PyErr_Format(PyExc_ValueError, "%s = %lld is negative", at.c_str(), v);
                return false;
            }
            out.push_back(static_cast<std::uint64_t>(v));
            continue;
        }
        if (overflow < 0) {
            PyErr_Format(PyExc_ValueError, "%s = %S is %s", at.c_str(), index.get(),
                         role == IntRole::Index ? "negative" : "below the int64 range");
            return false;
        }
        // Above the int64 range only an index may go on: 2^63 is refused as a value but accepted
        // as an index, up to 2^64 - 1.
        if (role == IntRole::Value) {
            PyErr_Format(PyExc_ValueError, "%s = %S does not fit int64", at.c_str(), index.get());
            return false;
        }
        const unsigned long long u = PyLong_AsUnsignedLongLong(index.get());
        // All ones is the legitimate index 2^64 - 1, so the exception must be tested too. For 2^64
        // Python raises OverflowError, replaced here by a ValueError that names the position.
        if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
            PyErr_Clear();
            PyErr_Format(PyExc_ValueError, "%s = %S does not fit uint64", at.c_str(), index.get());
            return false;
        }
        out.push_back(u);
    }
    return true;
}

}  // namespace

// A failed buffer request answers false with the error cleared. IntArg::load then makes its own
// request, which reports the failure.
bool is_object_buffer(PyObject* obj) {
    if (!PyObject_CheckBuffer(obj)) return false;
    Py_buffer view;
    if (PyObject_GetBuffer(obj, &view, PyBUF_RECORDS_RO) != 0) {
        PyErr_Clear();
        return false;
    }
    const bool objects = view.format != nullptr && view.format[0] == 'O' && view.format[1] == '\0';
    PyBuffer_Release(&view);
    return objects;
}

// Fills column_ either with a view of the caller's memory, pinned by view_, or with a pointer into
// owned_. Call it once per object: a second call would overwrite a held view and append to owned_.
bool IntArg::load(PyObject* obj, const std::string& what, IntRole role) {
    using K = rida::IntColumn::Kind;
    // An array of Python objects (numpy dtype=object) holds pointers: its elements are converted
    // one by one like any other sequence's.
    if (PyObject_CheckBuffer(obj) && !is_object_buffer(obj)) {
        if (PyObject_GetBuffer(obj, &view_, PyBUF_RECORDS_RO) != 0) return false;
        // Set before the checks below, so the destructor releases the view when one of them fails.
        has_view_ = true;
        K kind{};
        if (!int_kind_of(view_, kind)) {
            PyErr_Format(PyExc_TypeError, "%s must be an array of integers, not of format '%s'", what.c_str(),
                         view_.format == nullptr ? "B" : view_.format);
            return false;
        }
        if (view_.ndim != 1) {
            PyErr_Format(PyExc_ValueError, "%s must be 1-dimensional, got shape %s", what.c_str(), shape_text(view_).c_str());
            return false;
        }
        // The stride is in bytes and may be zero or negative, as for a reversed array. `role`
        // plays no part for buffers: negative elements of a signed index array, or U64 values of
        // 2^63 and more, are left for the column's user to check.
        column_ = {static_cast<const std::byte*>(view_.buf), view_.strides != nullptr ? view_.strides[0] : view_.itemsize,
                   static_cast<std::size_t>(view_.shape != nullptr ? view_.shape[0] : view_.len / view_.itemsize), kind};
        return true;
    }
    // These are iterable, so load_sequence would accept them and read characters, dict keys or set
    // elements in no defined order.
    if (PyUnicode_Check(obj) || PyDict_Check(obj) || PyAnySet_Check(obj)) {
        PyErr_Format(PyExc_TypeError, "%s must be an integer array or a sequence of int, not %.100s", what.c_str(),
                     Py_TYPE(obj)->tp_name);
        return false;
    }
    if (!load_sequence(obj, what, role, owned_)) return false;
    // The same 64-bit storage is labelled by role, which decides how the top bit is read. The
    // column points into owned_, so that vector must not change afterwards.
    column_ = {reinterpret_cast<const std::byte*>(owned_.data()), sizeof(std::uint64_t), owned_.size(),
               role == IntRole::Index ? K::U64 : K::I64};
    return true;
}

IntBuffer read_int_buffer(PyObject* obj, std::vector<std::int64_t>& out) {
    if (!PyObject_CheckBuffer(obj)) return IntBuffer::NotThis;
    Py_buffer view;
    if (PyObject_GetBuffer(obj, &view, PyBUF_RECORDS_RO) != 0) {
        PyErr_Clear();
        return IntBuffer::NotThis;
    }
    rida::IntColumn::Kind kind{};
    // Zero-dimensional and 2-D buffers are NotThis as well. The shape and strides used below are
    // present because the request asked for them.
    IntBuffer result = int_kind_of(view, kind) && view.ndim == 1 ? IntBuffer::Read : IntBuffer::NotThis;
    if (result == IntBuffer::Read) {
        const rida::IntColumn c{static_cast<const std::byte*>(view.buf), view.strides[0],
                                static_cast<std::size_t>(view.shape[0]), kind};
        // The view has to be released on the exception path too, or the exporter would stay locked
        // against resizing.
        try {
            if (!resize_for(out, c.len, "calldata")) {
                result = IntBuffer::Failed;
            } else {
                // Each element read once, then checked in the copy: numpy writes some arrays
                // without the interpreter lock, so another thread may change this one meanwhile.
                for (std::size_t k = 0; k < c.len; ++k) out[k] = static_cast<std::int64_t>(c.bits(k));
                // A U64 element of 2^63 or more turns negative in the cast. Narrower unsigned
                // kinds always fit, so only U64 is scanned.
                if (kind == rida::IntColumn::Kind::U64 && std::any_of(out.begin(), out.end(), [](std::int64_t v) { return v < 0; }))
                    result = IntBuffer::NotThis;
            }
        } catch (...) {
            PyBuffer_Release(&view);
            throw;
        }
    }
    PyBuffer_Release(&view);
    // Leaves no partial or wrapped copy behind for the caller's general conversion.
    if (result != IntBuffer::Read) out.clear();
    return result;
}

PyObject* import_for(const char* module, const char* who) {
    PyObject* m = PyImport_ImportModule(module);
    // Only ImportError and its subclasses are reworded. Another exception raised while the module
    // loads passes through unchanged.
    if (m == nullptr && PyErr_ExceptionMatches(PyExc_ImportError)) {
        PyErr_Clear();
        PyErr_Format(PyExc_ImportError, "%s needs %s: pip install %s", who, module, module);
    }
    return m;
}

// Returns a new reference. The elements are uninitialised, so the caller must write all n of them,
// and `data` is valid only while the array lives.
PyObject* new_numpy_vector(PyObject* numpy, const char* dtype, std::size_t n, void*& data) {
    Ref array(PyObject_CallMethod(numpy, "empty", "(ns)", static_cast<Py_ssize_t>(n), dtype));
    if (!array) return nullptr;
    Py_buffer view;
    // Asking for writable, contiguous memory makes plain indexing through `data` valid.
    if (PyObject_GetBuffer(array.get(), &view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) != 0) return nullptr;
    const std::size_t item = std::strcmp(dtype, "bool") == 0 ? 1 : 8;  // bool, or int64 and uint64
    // The division guards the product n * item against overflow. The size must match exactly
    // because callers write n elements through a raw pointer with no further check.
    const bool complete = n <= static_cast<std::size_t>(PY_SSIZE_T_MAX) / item && view.len == static_cast<Py_ssize_t>(n * item);
    data = view.buf;
    // The array owns its memory; the view only pinned it while we looked.
    PyBuffer_Release(&view);
    if (!complete) {
        // numpy.empty is looked up on the module each time, and may have been replaced.
        PyErr_Format(PyExc_RuntimeError, "numpy.empty(%zu, '%s') returned an array of another size", n, dtype);
        return nullptr;
    }
    return array.release();
}

// ---- samples in two dimensions --------------------------------------------------------------

bool SampleRows::load(PyObject* obj, std::uint64_t width) {
    if (PyObject_CheckBuffer(obj) && !is_object_buffer(obj)) return load_buffer(obj, width);
    if (PyUnicode_Check(obj) || PyDict_Check(obj)) {
        PyErr_Format(PyExc_TypeError, "samples must be a 2-D integer array or a sequence of samples, not %.100s",
                     Py_TYPE(obj)->tp_name);
        return false;
    }
    Ref seq(PySequence_Fast(obj, ""));
    if (!seq) {
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "samples must be a 2-D integer array or a sequence of samples, not %.100s",
                     Py_TYPE(obj)->tp_name);
        return false;
    }
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
    // Converting a row can run Python code that shrinks the list, so its size is read again each
    // round. count_ then holds the rows really converted.
    for (Py_ssize_t r = 0; r < n && r < PySequence_Fast_GET_SIZE(seq.get()); ++r) {
        PyObject* borrowed = PySequence_Fast_GET_ITEM(seq.get(), r);
        Py_INCREF(borrowed);
        Ref item(borrowed);
        const std::string what = "samples[" + std::to_string(r) + "]";
        // Rows lie end to end in owned_, so with width 3 the row at index 2 starts at 6.
        std::size_t before = owned_.size();
        if (is_py_sample(item.get())) {
            auto s = sample_snapshot(item.get());
            if (!s) return false;
            if (!check_width(what, s->values.size(), width)) return false;
            owned_.insert(owned_.end(), s->values.begin(), s->values.end());
        } else {
            // `row` gives up its view or storage at the end of this round, so its values must be
            // copied out before then.
            IntArg row;
            if (!row.load(item.get(), what, IntRole::Value)) return false;
            const rida::IntColumn& c = row.column();
            if (!check_width(what, c.len, width)) return false;
            if (!resize_for(owned_, before + c.len, "samples")) return false;
            for (std::size_t k = 0; k < c.len; ++k) owned_[before + k] = static_cast<std::int64_t>(c.bits(k));
        }
        ++count_;
    }
    // Taken only after the loop, since each added row may move owned_ to new memory.
    data_ = owned_.data();
    stride_ = static_cast<std::size_t>(width);
    return true;
}

bool SampleRows::check_width(const std::string& what, std::size_t len, std::uint64_t width) {
    if (len == width) return true;
    PyErr_Format(PyExc_ValueError, "%s has %zu values, expected %llu (the model's size)", what.c_str(), len,
                 static_cast<unsigned long long>(width));
    return false;
}

bool SampleRows::load_buffer(PyObject* obj, std::uint64_t width) {
    if (PyObject_GetBuffer(obj, &view_, PyBUF_RECORDS_RO) != 0) return false;
    has_view_ = true;
    rida::IntColumn::Kind kind{};
    if (!int_kind_of(view_, kind)) {
        PyErr_Format(PyExc_TypeError, "samples must be an array of integers, not of format '%s'",
                     view_.format == nullptr ? "B" : view_.format);
        return false;
    }
    // The dimension count is tested first because shape[1] exists only from two dimensions on.
    if (view_.ndim != 2 || static_cast<std::uint64_t>(view_.shape[1]) != width) {
        PyErr_Format(PyExc_ValueError, "samples must have shape (m, %llu), got shape %s",
                     static_cast<unsigned long long>(width), shape_text(view_).c_str());
        return false;
    }
    count_ = static_cast<std::size_t>(view_.shape[0]);
    const Py_ssize_t s0 = view_.strides[0], s1 = view_.strides[1];
    constexpr Py_ssize_t w = sizeof(std::int64_t);
    // Reading in place needs 8-byte values that are adjacent and aligned, and a row step that is a
    // non-negative whole number of values. A (2, 3) array in C order has steps 24 and 8 and gets
    // stride 3; in Fortran order they are 8 and 16, so it is copied.
    if ((kind == rida::IntColumn::Kind::I64 || kind == rida::IntColumn::Kind::U64) && s1 == w && s0 >= 0 && s0 % w == 0 &&
        reinterpret_cast<std::uintptr_t>(view_.buf) % alignof(std::int64_t) == 0) {
        data_ = static_cast<const std::int64_t*>(view_.buf);
        stride_ = static_cast<std::size_t>(s0 / w);
        return true;
    }
    std::size_t total = 0;
    // An overflowing product becomes SIZE_MAX, which resize_for refuses with MemoryError instead
    // of allocating a small wrapped size.
    if (__builtin_mul_overflow(count_, static_cast<std::size_t>(width), &total)) total = SIZE_MAX;
    if (!resize_for(owned_, total, "samples")) return false;
    {
        // No Python call may be made in this block.
        AllowThreads unlocked;
        for (std::size_t r = 0; r < count_; ++r) {
            // The row number is made signed because s0 may be negative: with s0 = -24, row 2
            // starts 48 bytes before buf.
            const rida::IntColumn row{static_cast<const std::byte*>(view_.buf) + static_cast<Py_ssize_t>(r) * s0, s1,
                                      static_cast<std::size_t>(width), kind};
            for (std::size_t k = 0; k < row.len; ++k)
                owned_[r * static_cast<std::size_t>(width) + k] = static_cast<std::int64_t>(row.bits(k));
        }
    }
    data_ = owned_.data();
    stride_ = static_cast<std::size_t>(width);
    return true;
}

}  // namespace ririr
