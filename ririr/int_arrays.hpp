// Integer array-likes in and out of the core, in one dimension (IntArg) and in two (SampleRows): an argument that exports a buffer of integers is
// read in place (any width and signedness, any stride); a plain sequence is converted element by
// element. numpy is imported lazily, only by the calls that return numpy arrays.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "rida/model/int_column.hpp"
#include "ririr/model_object.hpp"
#include "ririr/py_support.hpp"

namespace ririr {

// How the elements of a converted sequence are read: indices are non-negative and may use all
// 64 bits, values are int64.
enum class IntRole : std::uint8_t { Index, Value };

// Reads an integer buffer's format (struct syntax, one native or little-endian integer code) as
// a column kind; false for anything else.
bool int_kind_of(const Py_buffer& view, rida::IntColumn::Kind& kind);

// One 1-D integer array-like, held until destruction. Errors name `what` ("linear indices") and
// the first offending position: TypeError for non-integers, ValueError for a wrong shape or an
// element out of range.
class IntArg {
public:
    IntArg() = default;
    IntArg(const IntArg&) = delete;
    IntArg& operator=(const IntArg&) = delete;
    ~IntArg() {
        if (has_view_) PyBuffer_Release(&view_);
    }

    bool load(PyObject* obj, const std::string& what, IntRole role);
    const rida::IntColumn& column() const { return column_; }

private:
    Py_buffer view_{};
    bool has_view_ = false;
    std::vector<std::uint64_t> owned_;
    rida::IntColumn column_;
};

// The samples as one row-major int64 matrix of `width` columns: rows of a 2-D integer buffer
// (read in place when they already are int64 rows), KrmxSample objects, or integer sequences.
class SampleRows {
public:
    SampleRows() = default;
    SampleRows(const SampleRows&) = delete;
    SampleRows& operator=(const SampleRows&) = delete;
    ~SampleRows() {
        if (has_view_) PyBuffer_Release(&view_);
    }

    // False with TypeError or ValueError set (naming the sample) when `obj` is none of those
    // forms or a row is not `width` values long.
    bool load(PyObject* obj, std::uint64_t width);

    const std::int64_t* data() const { return data_; }
    std::size_t count() const { return count_; }
    std::size_t stride() const { return stride_; }

private:
    static bool check_width(const std::string& what, std::size_t len, std::uint64_t width);

    bool load_buffer(PyObject* obj, std::uint64_t width);

    Py_buffer view_{};
    bool has_view_ = false;
    std::vector<std::int64_t> owned_;
    const std::int64_t* data_ = nullptr;
    std::size_t count_ = 0;
    std::size_t stride_ = 0;
};

// Whether obj exports a buffer of Python objects (numpy dtype=object): converted element by
// element, not read.
bool is_object_buffer(PyObject* obj);

// The elements of a 1-D integer buffer as int64, read without a Python call per element: Read
// when `obj` exports one and every element fits int64; NotThis otherwise, with no error set, so
// the caller goes on with its general conversion; Failed with MemoryError set when the buffer
// claims more elements than memory holds.
enum class IntBuffer : std::uint8_t { Read, NotThis, Failed };
IntBuffer read_int_buffer(PyObject* obj, std::vector<std::int64_t>& out);

// Sizes `out` to n elements, or MemoryError naming `what`: a stride-0 view may claim far more
// elements than memory could hold (2^62 of them), which std::vector refuses with length_error.
template <class T>
bool resize_for(std::vector<T>& out, std::size_t n, const char* what) {
    if (n > out.max_size()) {
        PyErr_Format(PyExc_MemoryError, "%s: %zu elements of %zu bytes do not fit in memory", what, n, sizeof(T));
        return false;
    }
    out.resize(n);
    return true;
}

// The Python text of a buffer's shape, "(2, 3)".
std::string shape_text(const Py_buffer& view);

// `module`, imported now; ImportError "<who> needs <module>: pip install <module>" when missing.
PyObject* import_for(const char* module, const char* who);

// A new 1-D numpy array of n elements of `dtype` ("int64", "uint64", "bool"), and its writable data.
PyObject* new_numpy_vector(PyObject* numpy, const char* dtype, std::size_t n, void*& data);

}  // namespace ririr
