// KrmxModel's terms as numpy vectors and back (linear_arrays, quadratic_arrays, from_arrays), and
// KrmxSample.from_array.
//
// As everywhere in the binding, arguments are converted before an instance's access flag is
// claimed. A model is copied out under its flag (the copy shares the term trees, which are
// copy-on-write) and the long work runs on the copy with the interpreter lock released.
#include "ririr/model_arrays.hpp"

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "rida/model/term_arrays.hpp"
#include "ririr/int_arrays.hpp"

namespace ririr {
namespace {

// `obj` as a tuple or list of exactly n items, each held (converting one may run code that
// changes the list), or TypeError naming the argument.
bool unpack(PyObject* obj, Py_ssize_t n, const char* argument, const char* shape, std::vector<Ref>& items) {
    // The type test must come first, since the size macro is valid only on a list or tuple. A
    // numpy array of shape (2, n) is therefore refused, and a wrong length gets the same TypeError
    // as a wrong type.
    if (!(PyTuple_Check(obj) || PyList_Check(obj)) || PySequence_Fast_GET_SIZE(obj) != n) {
        PyErr_Format(PyExc_TypeError, "argument '%s' must be a tuple %s, not %.100s", argument, shape, Py_TYPE(obj)->tp_name);
        return false;
    }
    items.clear();
    for (Py_ssize_t k = 0; k < n; ++k) {
        PyObject* item = PySequence_Fast_GET_ITEM(obj, k);
        // The list lends its item, so the reference is taken before the Ref assumes ownership of
        // it.
        Py_INCREF(item);
        items.emplace_back(item);
    }
    return true;
}

}  // namespace

// ---- arrays out -------------------------------------------------------------------------------

PyObject* model_linear_arrays(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        // Imported first, so a missing numpy is reported before the model is copied.
        Ref numpy(import_for("numpy", "KrmxModel.linear_arrays()"));
        if (!numpy) return nullptr;
        auto model = model_snapshot(self);
        if (!model) return nullptr;
        // The size comes from the snapshot, not from `self`: the model may change while the arrays
        // are allocated, and the writer must fill exactly n elements.
        const std::size_t n = model->linear_size();
        void *idx = nullptr, *val = nullptr;
        Ref indices(new_numpy_vector(numpy.get(), "uint64", n, idx));
        if (!indices) return nullptr;
        Ref values(new_numpy_vector(numpy.get(), "int64", n, val));
        if (!values) return nullptr;
        {
            // The writer touches only the snapshot and the raw memory of the two arrays, which
            // `indices` and `values` keep alive. No Python call belongs in this block.
            AllowThreads unlocked;
            rida::write_linear_arrays(*model, static_cast<std::uint64_t*>(idx), static_cast<std::int64_t*>(val));
        }
        // The tuple takes its own references, so the Refs can drop theirs on return. A failed
        // allocation returns null with the error set.
        return PyTuple_Pack(2, indices.get(), values.get());
    });
}

namespace {

// Three vectors of n elements (uint64, uint64, int64) and their data. With `one_block`, they
// are views of one buffer: one allocation instead of three is markedly cheaper once the vectors
// pass a few MB (fresh pages are faulted in one run), but each view then keeps all three alive,
// so only callers that drop them together (to_dimod) ask for it.
bool new_quadratic_vectors(PyObject* numpy, std::size_t n, bool one_block, Ref out[3], void* data[3]) {
    // Separate vectors let a caller keep one and free the others. When a later one fails, those
    // already made stay in `out` and are released by its Refs.
    if (!one_block) {
        const char* const dtypes[3] = {"uint64", "uint64", "int64"};
        for (int k = 0; k < 3; ++k) {
            out[k] = Ref(new_numpy_vector(numpy, dtypes[k], n, data[k]));
            if (!out[k]) return false;
        }
        return true;
    }
    void* base = nullptr;
    // One uint64 block can serve all three because each element type is 8 bytes wide. With n = 4
    // the slices are [0:4], [4:8] and [8:12], and the data pointers are base, base + 4 and base +
    // 8.
    Ref block(new_numpy_vector(numpy, "uint64", 3 * n, base));
    if (!block) return false;
    for (int k = 0; k < 3; ++k) {
        // Slicing a numpy array gives a view that refers to its base, so the memory outlives
        // `block` when this function returns.
        out[k] = Ref(PySequence_GetSlice(block.get(), static_cast<Py_ssize_t>(k * n), static_cast<Py_ssize_t>((k + 1) * n)));
        if (!out[k]) return false;
        data[k] = static_cast<std::uint64_t*>(base) + k * n;
    }
    // Reinterprets the third slice without copying, as both types have the same width, so data[2]
    // still points at its elements.
    out[2] = Ref(PyObject_CallMethod(out[2].get(), "view", "s", "int64"));
    return static_cast<bool>(out[2]);
}

// (rows, cols, values) as numpy vectors; `summary` gets what the writing pass saw of them.
PyObject* quadratic_arrays(PyObject* self, const char* who, bool one_block, rida::QuadraticSummary& summary) {
    // The shared path of both quadratic exports: import numpy, snapshot the model, allocate from
    // the snapshot's size, then write with the lock released. `who` appears only in the message
    // for a missing numpy, and `summary` is set only if the writing is reached.
    Ref numpy(import_for("numpy", who));
    if (!numpy) return nullptr;
    auto model = model_snapshot(self);
    if (!model) return nullptr;
    const std::size_t n = model->quadratic_size();
    Ref vectors[3];
    void* data[3] = {};
    if (!new_quadratic_vectors(numpy.get(), n, one_block, vectors, data)) return nullptr;
    {
        AllowThreads unlocked;
        summary = rida::write_quadratic_arrays(*model, static_cast<std::uint64_t*>(data[0]),
                                               static_cast<std::uint64_t*>(data[1]), static_cast<std::int64_t*>(data[2]));
    }
    return PyTuple_Pack(3, vectors[0].get(), vectors[1].get(), vectors[2].get());
}

}  // namespace

PyObject* model_quadratic_arrays(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        // The shared path always fills a summary, which the public method has no use for.
        rida::QuadraticSummary unused;
        return quadratic_arrays(self, "KrmxModel.quadratic_arrays()", false, unused);
    });
}

// Returns ((rows, cols, values), min_value, max_value, max_col, diagonal), with the three vectors
// sharing one block. It is not wrapped in `guarded`, so a C++ exception passes on to its caller.
PyObject* quadratic_arrays_summarised(PyObject* self, const char* who) {
    rida::QuadraticSummary s;
    Ref arrays(quadratic_arrays(self, who, true, s));
    if (!arrays) return nullptr;
    // The casts must match the format letters, because variadic arguments are not converted: L
    // reads a long long, K an unsigned long long and n a Py_ssize_t. O adds a reference, so
    // `arrays` can release its own.
    return Py_BuildValue("(OLLKn)", arrays.get(), static_cast<long long>(s.min_value),
                         static_cast<long long>(s.max_value), static_cast<unsigned long long>(s.max_col),
                         static_cast<Py_ssize_t>(s.diagonal));
}

// ---- arrays in --------------------------------------------------------------------------------

PyObject* model_from_arrays(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        // The order here must match both the format string and the pointers passed to parse_args.
        // The null entry ends the list.
        static const char* const names[] = {"domain", "size", "linear", "quadratic", "rows", "cols", "k", "offset", nullptr};
        // `linear` and `quadratic` start as None, so leaving them out equals passing None. The
        // others stay null when omitted, which is how an absent offset becomes 0.
        PyObject *domain_obj = nullptr, *size_obj = nullptr, *lin_obj = Py_None, *quad_obj = Py_None,
                 *rows_obj = nullptr, *cols_obj = nullptr, *k_obj = nullptr, *offset_obj = nullptr;
        if (!parse_args(args, kwargs, "OO|OOOOOO:from_arrays", names, &domain_obj, &size_obj, &lin_obj, &quad_obj,
                        &rows_obj, &cols_obj, &k_obj, &offset_obj))
            return nullptr;
        std::uint64_t size = 0, rows = 0, cols = 0;
        rida::Domain domain;
        if (!convert_header_args(domain_obj, size_obj, rows_obj, cols_obj, k_obj, domain, size, rows, cols)) return nullptr;
        std::int64_t offset = 0;
        if (offset_obj != nullptr && !to_i64(offset_obj, offset)) return nullptr;
        std::vector<Ref> lin_items, quad_items;
        // Declared outside the blocks below because the TermColumns point into these objects'
        // views or storage, which must last until add_term_arrays has finished.
        IntArg lin_idx, lin_val, q_rows, q_cols, q_val;
        std::optional<rida::TermColumns> linear, quadratic;
        if (lin_obj != Py_None) {
            if (!unpack(lin_obj, 2, "linear", "(indices, values)", lin_items)) return nullptr;
            if (!lin_idx.load(lin_items[0].get(), "linear indices", IntRole::Index) ||
                !lin_val.load(lin_items[1].get(), "linear values", IntRole::Value))
                return nullptr;
            // Linear terms have one index each, so the second index column stays empty.
            linear = rida::TermColumns{lin_idx.column(), {}, lin_val.column()};
        }
        if (quad_obj != Py_None) {
            if (!unpack(quad_obj, 3, "quadratic", "(rows, cols, values)", quad_items)) return nullptr;
            if (!q_rows.load(quad_items[0].get(), "quadratic rows", IntRole::Index) ||
                !q_cols.load(quad_items[1].get(), "quadratic cols", IntRole::Index) ||
                !q_val.load(quad_items[2].get(), "quadratic values", IntRole::Value))
                return nullptr;
            // The three lengths are not compared here. What add_term_arrays rejects comes back
            // through `added`.
            quadratic = rida::TermColumns{q_rows.column(), q_cols.column(), q_val.column()};
        }
        rida::KrmxModel model(domain, size, rows, cols);
        model.offset = offset;
        rida::Expected<void, rida::TermArrayError> added;
        {
            AllowThreads unlocked;
            // A null pointer stands for an argument that was None or left out. The model is still
            // local, so no other thread can reach it while the lock is released.
            added = rida::add_term_arrays(model, linear ? &*linear : nullptr, quadratic ? &*quadratic : nullptr);
        }
        // Raised only after the block has ended, since setting an exception needs the interpreter
        // lock. The model, perhaps partly filled, is dropped with it.
        if (!added) return raise(PyExc_ValueError, added.error().message());
        return new_py_model(std::move(model));
    });
}

// Builds the sample from one column plus the header arguments, in four steps: load the values,
// convert the header, copy with the lock released, then check the range under the lock again.
PyObject* sample_from_array(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const char* const names[] = {"domain", "values", "rows", "cols", "k", nullptr};
        PyObject *domain_obj = nullptr, *values_obj = nullptr, *rows_obj = nullptr, *cols_obj = nullptr,
                 *k_obj = nullptr;
        if (!parse_args(args, kwargs, "OO|OOO:from_array", names, &domain_obj, &values_obj, &rows_obj, &cols_obj, &k_obj))
            return nullptr;
        // The constructor's order: domain, values, rows, cols, k.
        rida::KrmxSample sample;
        IntArg values;
        std::uint64_t no_size = 0;
        // Tested by hand because the header is converted only after the values. A domain of the
        // wrong type is thus reported before bad values, while other domain errors come after
        // them.
        if (!PyUnicode_Check(domain_obj)) {
            PyErr_Format(PyExc_TypeError, "argument 'domain' must be str, not %.100s", Py_TYPE(domain_obj)->tp_name);
            return nullptr;
        }
        if (!values.load(values_obj, "values", IntRole::Value)) return nullptr;
        // A sample takes no size argument, so null goes in and no_size only receives the unused
        // output.
        if (!convert_header_args(domain_obj, nullptr, rows_obj, cols_obj, k_obj, sample.domain, no_size, sample.rows,
                                 sample.cols))
            return nullptr;
        const rida::IntColumn& c = values.column();
        // Must come before the lock is released, as it may set MemoryError. A stride-0 view can
        // claim a huge length without holding that much memory.
        if (!resize_for(sample.values, c.len, "values")) return nullptr;
        {
            // Read once, then checked in our copy: the caller's array may be written meanwhile.
            AllowThreads unlocked;
            if (c.plain64()) {
                // The length test avoids passing memcpy a null pointer, which is undefined even
                // for zero bytes.
                if (c.len > 0) std::memcpy(sample.values.data(), c.data, c.len * sizeof(std::int64_t));
            } else {
                for (std::size_t k = 0; k < c.len; ++k) sample.values[k] = static_cast<std::int64_t>(c.bits(k));
            }
        }
        // Only an array can be U64 here, since a converted sequence of values is labelled I64. An
        // element of 2^63 becomes the lowest int64 in the copy, is caught as negative, and is cast
        // back to print 9223372036854775808.
        if (c.kind == rida::IntColumn::Kind::U64)
            for (std::size_t k = 0; k < c.len; ++k)
                if (sample.values[k] < 0) {
                    PyErr_Format(PyExc_ValueError, "values[%zu] = %llu does not fit int64", k,
                                 static_cast<unsigned long long>(sample.values[k]));
                    return nullptr;
                }
        return new_py_sample(std::move(sample));
    });
}

namespace {

// CPython reads the first line up to the "--" marker as the method's signature for inspect and
// help(), so that layout must be kept in each of these texts. `$self` and `$type` mark the bound
// first parameter.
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
const char kFromArrayDoc[] =
    "from_array($type, /, domain, values, rows=0, cols=0, k=None)\n--\n\n"
    "Build a sample from an integer array (any integer dtype) or a sequence of int.";

// METH_NOARGS still passes a second, unused argument, hence the two-parameter functions.
// METH_CLASS passes the type first; from_arrays ignores it, so calling it through a subclass
// changes nothing in what is built.
const PyMethodDef kModelRows[] = {
    {"linear_arrays", model_linear_arrays, METH_NOARGS, kLinearArraysDoc},
    {"quadratic_arrays", model_quadratic_arrays, METH_NOARGS, kQuadraticArraysDoc},
    {"from_arrays", as_cfunction(model_from_arrays), METH_VARARGS | METH_KEYWORDS | METH_CLASS, kFromArraysDoc},
};

const PyMethodDef kSampleRows[] = {
    {"from_array", as_cfunction(sample_from_array), METH_VARARGS | METH_KEYWORDS | METH_CLASS, kFromArrayDoc},
};

}  // namespace

// The tables and their texts have static storage, so the name and doc pointers in them stay valid
// for the life of the module's code.
MethodRows model_array_methods() { return kModelRows; }
MethodRows sample_array_methods() { return kSampleRows; }

}  // namespace ririr
