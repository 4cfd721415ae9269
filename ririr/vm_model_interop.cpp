// Bulk transfer for KrmxModel and KrmxSample (see vm_model_interop.hpp); the samples of the
// bulk readings are read in sample_rows.cpp.
//
// As everywhere in the binding, arguments are converted before an instance's access flag is
// claimed. A model is copied out under its flag (the copy shares the term trees, which are
// copy-on-write) and the long work runs on the copy with the interpreter lock released.
#include "ririr/vm_model_interop.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "rida/model/energies.hpp"
#include "rida/model/model_codec.hpp"
#include "rida/model/term_arrays.hpp"
#include "ririr/int_arrays.hpp"
#include "ririr/vm_model.hpp"

namespace ririr {
namespace {

const char kModelName[] = "KrmxModel";
const char kSampleName[] = "KrmxSample";

// A copy of the model's value taken under its shared access; nullopt with RuntimeError set when
// the flag is held by a writer.
std::optional<rida::KrmxModel> model_snapshot(PyObject* self) {
    SharedAccess guard(*py_model_access(self), kModelName);
    if (!guard.ok()) return std::nullopt;
    return std::optional<rida::KrmxModel>(*py_model_value(self));
}

// The same for a sample, except that the copy duplicates the vector of values, so it costs time
// and memory in proportion to their number.
std::optional<rida::KrmxSample> sample_snapshot(PyObject* self) {
    SharedAccess guard(*py_sample_access(self), kSampleName);
    if (!guard.ok()) return std::nullopt;
    return std::optional<rida::KrmxSample>(*py_sample_value(self));
}

// `obj` as a tuple or list of exactly n items, each held (converting one may run code that
// changes the list), or TypeError naming the argument.
bool unpack(PyObject* obj, Py_ssize_t n, const char* argument, const char* shape, std::vector<Ref>& items) {
    // The type test must come first: the size macro is valid for a tuple or a list and would
    // misread another object.
    if (!(PyTuple_Check(obj) || PyList_Check(obj)) || PySequence_Fast_GET_SIZE(obj) != n) {
        PyErr_Format(PyExc_TypeError, "argument '%s' must be a tuple %s, not %.100s", argument, shape, Py_TYPE(obj)->tp_name);
        return false;
    }
    items.clear();
    for (Py_ssize_t k = 0; k < n; ++k) {
        // The macro lends its reference, so one is added before the Ref takes ownership. Without
        // it the item would be released once too often.
        PyObject* item = PySequence_Fast_GET_ITEM(obj, k);
        Py_INCREF(item);
        items.emplace_back(item);
    }
    return true;
}

PyObject* size_mismatch_error(const rida::SizeMismatch& e) {
    // energy() reports the length it would need as sample_len and the values it has as model_size.
    PyErr_Format(PyExc_ValueError, "a term of the model needs %llu values, but the model's size is %llu",
                 static_cast<unsigned long long>(e.sample_len), static_cast<unsigned long long>(e.model_size));
    return nullptr;
}

PyObject* bytes_of(const std::vector<std::uint8_t>& data) { return new_bytes(data); }

// The model's offset added to n energies, wrapping like them.
void add_offset(const rida::KrmxModel& model, std::int64_t* e, std::size_t n) {
    // The sum is formed in unsigned arithmetic because signed overflow is undefined in C++. The
    // largest int64 plus an offset of 1 becomes the smallest int64.
    const auto offset = static_cast<std::uint64_t>(model.offset);
    for (std::size_t k = 0; k < n; ++k) e[k] = static_cast<std::int64_t>(static_cast<std::uint64_t>(e[k]) + offset);
}

}  // namespace

// ---- arrays out -------------------------------------------------------------------------------

PyObject* model_linear_arrays(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        // The import can fail or run Python code, so it comes before the model is copied.
        Ref numpy(import_for("numpy", "KrmxModel.linear_arrays()"));
        if (!numpy) return nullptr;
        // The size and the data both come from this one copy. If another thread adds terms after
        // the arrays are allocated, the writing pass still produces exactly n elements.
        auto model = model_snapshot(self);
        if (!model) return nullptr;
        const std::size_t n = model->linear_size();
        void *idx = nullptr, *val = nullptr;
        Ref indices(new_numpy_vector(numpy.get(), "uint64", n, idx));
        if (!indices) return nullptr;
        Ref values(new_numpy_vector(numpy.get(), "int64", n, val));
        if (!values) return nullptr;
        {
            AllowThreads unlocked;
            // Both arrays are still private to this call, so they can be filled through raw
            // pointers without the interpreter lock.
            rida::write_linear_arrays(*model, static_cast<std::uint64_t*>(idx), static_cast<std::int64_t*>(val));
        }
        // The tuple takes references of its own; the two Refs still release theirs on return.
        return PyTuple_Pack(2, indices.get(), values.get());
    });
}

namespace {

// Three vectors of n elements (uint64, uint64, int64) and their data. With `one_block`, they
// are views of one buffer: one allocation instead of three is markedly cheaper once the vectors
// pass a few MB (fresh pages are faulted in one run), but each view then keeps all three alive,
// so only callers that drop them together (to_dimod) ask for it.
bool new_quadratic_vectors(PyObject* numpy, std::size_t n, bool one_block, Ref out[3], void* data[3]) {
    if (!one_block) {
        const char* const dtypes[3] = {"uint64", "uint64", "int64"};
        for (int k = 0; k < 3; ++k) {
            out[k] = Ref(new_numpy_vector(numpy, dtypes[k], n, data[k]));
            // Vectors already made stay in the caller's `out`, whose Refs release them.
            if (!out[k]) return false;
        }
        return true;
    }
    void* base = nullptr;
    // All three columns have 8-byte elements, so a single uint64 vector of 3 * n can hold them,
    // the signed values included.
    Ref block(new_numpy_vector(numpy, "uint64", 3 * n, base));
    if (!block) return false;
    for (int k = 0; k < 3; ++k) {
        // Slicing a numpy vector gives a view and not a copy. With n = 4 the columns are elements
        // 0 to 3, 4 to 7 and 8 to 11.
        out[k] = Ref(PySequence_GetSlice(block.get(), static_cast<Py_ssize_t>(k * n), static_cast<Py_ssize_t>((k + 1) * n)));
        if (!out[k]) return false;
        // The pointer counts in uint64 elements, so it meets the start of the matching slice: base
        // + 4 for k = 1 and n = 4.
        data[k] = static_cast<std::uint64_t*>(base) + k * n;
    }
    // `view` reinterprets the bits in place, so the int64 values written through data[2] appear
    // unchanged. A conversion with astype would copy, and data[2] would no longer point at the
    // returned array.
    out[2] = Ref(PyObject_CallMethod(out[2].get(), "view", "s", "int64"));
    return static_cast<bool>(out[2]);
}

// (rows, cols, values) as numpy vectors; `summary` gets what the writing pass saw of them.
PyObject* quadratic_arrays(PyObject* self, const char* who, bool one_block, rida::QuadraticSummary& summary) {
    Ref numpy(import_for("numpy", who));
    if (!numpy) return nullptr;
    auto model = model_snapshot(self);
    if (!model) return nullptr;
    // The count comes from the copy that is written out below, so the vectors fit it exactly.
    const std::size_t n = model->quadratic_size();
    Ref vectors[3];
    void* data[3] = {};
    if (!new_quadratic_vectors(numpy.get(), n, one_block, vectors, data)) return nullptr;
    {
        AllowThreads unlocked;
        // The summary is collected while the terms are written, which spares the caller a second
        // pass over the arrays.
        summary = rida::write_quadratic_arrays(*model, static_cast<std::uint64_t*>(data[0]),
                                               static_cast<std::uint64_t*>(data[1]), static_cast<std::int64_t*>(data[2]));
    }
    return PyTuple_Pack(3, vectors[0].get(), vectors[1].get(), vectors[2].get());
}

}  // namespace

PyObject* model_quadratic_arrays(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        rida::QuadraticSummary unused;
        // Separate vectors are asked for here because a Python caller may keep just one of them,
        // and a shared block would stay in memory whole.
        return quadratic_arrays(self, "KrmxModel.quadratic_arrays()", false, unused);
    });
}

PyObject* quadratic_arrays_summarised(PyObject* self, const char* who) {
    rida::QuadraticSummary s;
    Ref arrays(quadratic_arrays(self, who, true, s));
    if (!arrays) return nullptr;
    // The result is ((rows, cols, values), min_value, max_value, max_col, diagonal). The casts
    // matter: variable arguments are read by the widths the format letters state. "O" adds a
    // reference, so the Ref still releases its own.
    return Py_BuildValue("(OLLKn)", arrays.get(), static_cast<long long>(s.min_value),
                         static_cast<long long>(s.max_value), static_cast<unsigned long long>(s.max_col),
                         static_cast<Py_ssize_t>(s.diagonal));
}

// ---- arrays in --------------------------------------------------------------------------------

PyObject* model_from_arrays(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const char* const names[] = {"domain", "size", "linear", "quadratic", "rows", "cols", "k", "offset", nullptr};
        // The linear and quadratic arguments start as None, so leaving one out equals passing
        // None. The others start as null, which keeps omission apart from None.
        PyObject *domain_obj = nullptr, *size_obj = nullptr, *lin_obj = Py_None, *quad_obj = Py_None,
                 *rows_obj = nullptr, *cols_obj = nullptr, *k_obj = nullptr, *offset_obj = nullptr;
        if (!parse_args(args, kwargs, "OO|OOOOOO:from_arrays", names, &domain_obj, &size_obj, &lin_obj, &quad_obj,
                        &rows_obj, &cols_obj, &k_obj, &offset_obj))
            return nullptr;
        std::uint64_t size = 0, rows = 0, cols = 0;
        rida::Domain domain;
        // The header is converted first, so an error in the domain or the size is reported before
        // the arrays are read.
        if (!convert_header_args(domain_obj, size_obj, rows_obj, cols_obj, k_obj, domain, size, rows, cols)) return nullptr;
        std::int64_t offset = 0;
        if (offset_obj != nullptr && !to_i64(offset_obj, offset)) return nullptr;
        // Declared ahead of the loaded columns and therefore destroyed after them: the items stay
        // alive as long as a column might point into their memory.
        std::vector<Ref> lin_items, quad_items;
        IntArg lin_idx, lin_val, q_rows, q_cols, q_val;
        // An optional keeps "no terms given" apart from columns of length zero.
        std::optional<rida::TermColumns> linear, quadratic;
        if (lin_obj != Py_None) {
            if (!unpack(lin_obj, 2, "linear", "(indices, values)", lin_items)) return nullptr;
            if (!lin_idx.load(lin_items[0].get(), "linear indices", IntRole::Index) ||
                !lin_val.load(lin_items[1].get(), "linear values", IntRole::Value))
                return nullptr;
            // A linear term has one index, so the second index column stays empty; the quadratic
            // columns below fill all three.
            linear = rida::TermColumns{lin_idx.column(), {}, lin_val.column()};
        }
        if (quad_obj != Py_None) {
            if (!unpack(quad_obj, 3, "quadratic", "(rows, cols, values)", quad_items)) return nullptr;
            if (!q_rows.load(quad_items[0].get(), "quadratic rows", IntRole::Index) ||
                !q_cols.load(quad_items[1].get(), "quadratic cols", IntRole::Index) ||
                !q_val.load(quad_items[2].get(), "quadratic values", IntRole::Value))
                return nullptr;
            quadratic = rida::TermColumns{q_rows.column(), q_cols.column(), q_val.column()};
        }
        // The model stays local until the terms are in. When they are refused, the caller gets an
        // error and no partly filled object.
        rida::KrmxModel model(domain, size, rows, cols);
        model.offset = offset;
        rida::Expected<void, rida::TermArrayError> added;
        try {
            // The unlocking object sits inside the try block on purpose. An exception destroys it
            // first, so the interpreter lock is held again when the handler sets a Python error.
            AllowThreads unlocked;
            added = rida::add_term_arrays(model, linear ? &*linear : nullptr, quadratic ? &*quadratic : nullptr);
        } catch (const std::bad_alloc&) {
            // The columns are copied first: name the longest, which the copy could not hold.
            const char* what = "linear indices";
            // With 10 linear and 1000 quadratic terms the message names "quadratic rows" and 1000.
            // At equal lengths the linear name stays.
            std::size_t len = linear ? linear->first.len : 0;
            if (quadratic && quadratic->first.len > len) {
                what = "quadratic rows";
                len = quadratic->first.len;
            }
            too_large(what, len, sizeof(std::uint64_t));
            return nullptr;
        }
        if (!added) return raise(PyExc_ValueError, added.error().message());
        return new_py_model(std::move(model));
    });
}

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
        // A sample has no size argument, so a null is passed for it below and this variable just
        // fills the output place.
        std::uint64_t no_size = 0;
        // The type of the domain is tested ahead of the rest because the header is converted after
        // the values. Without this step a domain of the wrong type would be reported after bad
        // values.
        if (!PyUnicode_Check(domain_obj)) {
            PyErr_Format(PyExc_TypeError, "argument 'domain' must be str, not %.100s", Py_TYPE(domain_obj)->tp_name);
            return nullptr;
        }
        if (!values.load(values_obj, "values", IntRole::Value)) return nullptr;
        if (!convert_header_args(domain_obj, nullptr, rows_obj, cols_obj, k_obj, sample.domain, no_size, sample.rows,
                                 sample.cols))
            return nullptr;
        const rida::IntColumn& c = values.column();
        if (!resize_for(sample.values, c.len, "values")) return nullptr;
        {
            // Read once, with the interpreter lock held, then checked in our copy: the caller's
            // array may be written meanwhile by another thread.
            if (c.plain64()) {
                // The length test avoids calling memcpy with a null pointer, which is undefined
                // even for zero bytes.
                if (c.len > 0) std::memcpy(sample.values.data(), c.data, c.len * sizeof(std::int64_t));
            } else {
                // Other element layouts are read one at a time, each as a 64-bit pattern.
                for (std::size_t k = 0; k < c.len; ++k) sample.values[k] = static_cast<std::int64_t>(c.bits(k));
            }
        }
        // A uint64 above the int64 range turns negative in the copy: 2**63 becomes the smallest
        // int64. The cast in the message turns it back, so the text shows 9223372036854775808.
        // Signed columns skip the test, as their negative values are real.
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

// ---- energies ---------------------------------------------------------------------------------

PyObject* model_energies(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const char* const names[] = {"samples", "with_offset", nullptr};
        PyObject* samples_obj = nullptr;
        // The "p" format stores a truth value through an int pointer, so this cannot be a bool.
        int with_offset = 0;
        if (!parse_args(args, kwargs, "O|p:energies", names, &samples_obj, &with_offset)) return nullptr;
        Ref numpy(import_for("numpy", "KrmxModel.energies()"));
        if (!numpy) return nullptr;
        return over_samples(self, samples_obj,
                            [&](const rida::KrmxModel& model, std::size_t count, const SampleRun& run) -> PyObject* {
                                void* out = nullptr;
                                Ref result(new_result_vector(numpy.get(), "int64", count, 1, out));
                                if (!result) return nullptr;
                                // Filled inside the run and read after it, so it has to live out
                                // here.
                                rida::Expected<void, rida::SizeMismatch> done;
                                auto* e = static_cast<std::int64_t*>(out);
                                // The work for one row is taken as its values plus the model's
                                // terms: size 100 with 500 terms gives 600.
                                const std::uint64_t row_work = model.size + model.term_count();
                                // Two failures are kept apart. A false return from `run` means an
                                // error is already set, while a size mismatch is left in `done`
                                // and turned into an exception below.
                                if (!run(row_work, [&](const rida::RowFeed& feed) {
                                        done = rida::energies(model, feed, e);
                                        // The offset is added once over the finished energies, and
                                        // not at all when they could not be computed.
                                        if (done && with_offset) add_offset(model, e, count);
                                    }))
                                    return nullptr;
                                if (!done) return size_mismatch_error(done.error());
                                return result.release();
                            });
    });
}

PyObject* model_energy(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const char* const names[] = {"sample", "with_offset", nullptr};
        PyObject* sample_obj = nullptr;
        int with_offset = 0;
        if (!parse_args(args, kwargs, "O|p:energy", names, &sample_obj, &with_offset)) return nullptr;
        std::vector<std::int64_t> values;
        if (is_py_sample(sample_obj)) {
            auto s = sample_snapshot(sample_obj);
            if (!s) return nullptr;
            // The values are moved out of the private copy, so the sample itself is untouched.
            // They are int64 already and need no range check.
            values = std::move(s->values);
        } else {
            IntArg arg;
            if (!arg.load(sample_obj, "sample", IntRole::Value)) return nullptr;
            const rida::IntColumn& c = arg.column();
            if (!resize_for(values, c.len, "sample")) return nullptr;
            for (std::size_t k = 0; k < c.len; ++k) {
                values[k] = static_cast<std::int64_t>(c.bits(k));
                // The same test as in sample_from_array: a uint64 that turns negative in the copy
                // was too large for int64.
                if (c.kind == rida::IntColumn::Kind::U64 && values[k] < 0) {
                    PyErr_Format(PyExc_ValueError, "sample[%zu] = %llu does not fit int64", k,
                                 static_cast<unsigned long long>(values[k]));
                    return nullptr;
                }
            }
        }
        // The model is copied after the sample has been converted, since that conversion may run
        // Python code that changes the model.
        auto model = model_snapshot(self);
        if (!model) return nullptr;
        // The sample must match the size exactly. A term that reaches beyond the size is a
        // separate error, reported by rida::energy.
        if (values.size() != model->size) {
            PyErr_Format(PyExc_ValueError, "sample has %zu values, expected %llu (the model's size)", values.size(),
                         static_cast<unsigned long long>(model->size));
            return nullptr;
        }
        rida::Expected<std::int64_t, rida::SizeMismatch> e;
        {
            AllowThreads unlocked;
            e = rida::energy(*model, values);
        }
        if (!e) return size_mismatch_error(e.error());
        std::int64_t energy = *e;
        // Going through add_offset makes a single energy wrap on overflow in the same way as those
        // from energies().
        if (with_offset) add_offset(*model, &energy, 1);
        return PyLong_FromLongLong(energy);
    });
}

// ---- bytes, pickling and copies ---------------------------------------------------------------

PyObject* model_to_bytes(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        auto model = model_snapshot(self);
        if (!model) return nullptr;
        std::vector<std::uint8_t> data;
        {
            AllowThreads unlocked;
            // Encoding works on the copy without the interpreter lock; the bytes object is made
            // after the lock is back.
            data = rida::encode_model(*model);
        }
        return bytes_of(data);
    });
}

PyObject* sample_to_bytes(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        auto sample = sample_snapshot(self);
        if (!sample) return nullptr;
        // A sample is encoded with the interpreter lock held, unlike a model.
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
    // PyBUF_SIMPLE asks for one contiguous run of bytes, so an object that cannot offer that is
    // refused here with its own error.
    if (PyObject_GetBuffer(data_obj, &view, PyBUF_SIMPLE) != 0) return nullptr;
    // The bytes are read where they lie, without a copy. While the view is held a bytearray cannot
    // be resized, and `decoded` must own its data because the view ends next.
    auto decoded = decode(std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(view.buf),
                                                        static_cast<std::size_t>(view.len)));
    // Released before the result is examined, so success and a decoding error both give the buffer
    // back.
    PyBuffer_Release(&view);
    if (!decoded) return raise(PyExc_ValueError, decoded.error().message);
    return make(std::move(*decoded));
}

// (cls.from_bytes, (data,)): unpickling decodes the bytes as any untrusted input.
PyObject* reduce_with(PyObject* self, PyObject* data) {
    // `data` arrives as a new reference that this function takes over. Null means the encoding
    // failed, and its error is passed on.
    if (data == nullptr) return nullptr;
    Ref bytes(data);
    // The loader is looked up on the object's own class, so unpickling finds it through that
    // class.
    Ref loader(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(self)), "from_bytes"));
    if (!loader) return nullptr;
    // The inner parentheses build the one-element argument tuple: (loader, (bytes,)).
    return Py_BuildValue("(O(O))", loader.get(), bytes.get());
}

}  // namespace

PyObject* model_from_bytes(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        return from_bytes(args, kwargs, "O:from_bytes", rida::decode_model,
                          [](rida::KrmxModel m) { return new_py_model(std::move(m)); });
    });
}

PyObject* sample_from_bytes(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        return from_bytes(args, kwargs, "O:from_bytes", rida::decode_sample,
                          [](rida::KrmxSample s) { return new_py_sample(std::move(s)); });
    });
}

PyObject* model_reduce(PyObject* self, PyObject*) { return reduce_with(self, model_to_bytes(self, nullptr)); }
PyObject* sample_reduce(PyObject* self, PyObject*) { return reduce_with(self, sample_to_bytes(self, nullptr)); }

PyObject* model_copy(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        auto model = model_snapshot(self);
        if (!model) return nullptr;
        // The copy made under the claim becomes the new object's value. Both models share their
        // term trees until one of them is changed, which keeps copying cheap.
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
    // For an ordering or a foreign operand, NotImplemented lets Python try the other side. If that
    // declines too, == falls back to identity and < raises TypeError.
    if ((op != Py_EQ && op != Py_NE) || !is_kind(a) || !is_kind(b)) Py_RETURN_NOTIMPLEMENTED;
    // `equal` returns 1, 0 or -1, the last with an error set, so a refused claim is not mistaken
    // for "different".
    const int same = equal(a, b);
    if (same < 0) return nullptr;
    // For != the answer is turned round: equal values give (true == false), which is False, and
    // different ones give (false == false), which is True.
    return PyBool_FromLong((same == 1) == (op == Py_EQ));
}

}  // namespace

PyObject* model_richcompare(PyObject* a, PyObject* b, int op) {
    return guarded([&]() -> PyObject* {
        return compare_values(a, b, op, is_py_model, [](PyObject* x, PyObject* y) -> int {
            // Identity is settled before a claim is made, so comparing a model with itself works
            // even while it is being written to.
            if (x == y) return 1;
            // Both models are claimed for the whole comparison. If the second claim is refused,
            // leaving the function gives the first one back.
            SharedAccess gx(*py_model_access(x), kModelName);
            if (!gx.ok()) return -1;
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
    // A hash of -1 tells CPython that an error is set.
    if (!guard.ok()) return -1;
    const rida::KrmxSample& s = *py_sample_value(self);
    std::uint64_t h = 0xcbf29ce484222325ULL;
    // Each step depends on the state before it, so the order of the values counts. The arithmetic
    // is unsigned and wraps by definition.
    const auto mix = [&h](std::uint64_t v) {
        h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
        h *= 0x100000001b3ULL;
    };
    mix(static_cast<std::uint64_t>(s.domain.kind()));
    // A missing k is mixed in as 0. That can make two hashes meet, which is allowed, since ==
    // decides in the end.
    mix(static_cast<std::uint64_t>(s.domain.k().value_or(0)));
    mix(s.rows);
    mix(s.cols);
    // A field may be mixed in here if == compares it too; otherwise two equal samples could hash
    // differently and be missed in a dict.
    mix(s.values.size());
    for (std::int64_t v : s.values) mix(static_cast<std::uint64_t>(v));
    auto out = static_cast<Py_hash_t>(h);
    // CPython reserves -1 for failure, so a real result of -1 is reported as -2.
    return out == -1 ? -2 : out;
}

// ---- the sample's buffer ----------------------------------------------------------------------

namespace {

// What an export keeps beside the view: its shape and strides.
struct Export {
    Py_ssize_t shape[1];
    Py_ssize_t strides[1];
};

// An empty vector may have a null data pointer, so an empty sample exports this address with a
// length of 0.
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
    // The request flags are combinations of bits, so they are compared with the whole mask and not
    // just tested for a non-zero result.
    if ((flags & PyBUF_WRITABLE) == PyBUF_WRITABLE) {
        PyErr_SetString(PyExc_BufferError, "KrmxSample is read-only");
        return -1;
    }
    AccessFlag& flag = *py_sample_access(self);
    // The claim is made by hand because it must outlast this function. sample_releasebuffer gives
    // it back, and until then a writer is refused.
    if (!flag.try_shared()) {
        PyErr_SetString(PyExc_RuntimeError, "KrmxSample object is in use by another call (being modified)");
        return -1;
    }
    // CPython calls this slot directly, so the allocation reports failure by null instead of
    // throwing. The claim made above has to be undone on that path.
    Export* ex = new (std::nothrow) Export;
    if (ex == nullptr) {
        flag.release_shared();
        PyErr_NoMemory();
        return -1;
    }
    const std::vector<std::int64_t>& values = py_sample_value(self)->values;
    // The shape counts elements and the other figures count bytes: 3 values give shape 3, stride 8
    // and len 24.
    ex->shape[0] = static_cast<Py_ssize_t>(values.size());
    ex->strides[0] = sizeof(std::int64_t);
    // Py_buffer has no const pointer, so the const is cast away; the readonly field below tells
    // the consumer not to write.
    view->buf = const_cast<std::int64_t*>(values.empty() ? kNoValues : values.data());
    view->obj = self;
    // The view owns a reference, which keeps the sample and its values alive after the caller has
    // dropped its own.
    Py_INCREF(self);
    view->len = static_cast<Py_ssize_t>(values.size() * sizeof(std::int64_t));
    view->readonly = 1;
    view->itemsize = sizeof(std::int64_t);
    // Format, shape and strides are filled in when the consumer asked for them and are null
    // otherwise. A plain PyBUF_SIMPLE request sees just the address and the length.
    view->format = (flags & PyBUF_FORMAT) == PyBUF_FORMAT ? const_cast<char*>("q") : nullptr;
    view->ndim = 1;
    view->shape = (flags & PyBUF_ND) == PyBUF_ND ? ex->shape : nullptr;
    view->strides = (flags & PyBUF_STRIDES) == PyBUF_STRIDES ? ex->strides : nullptr;
    view->suboffsets = nullptr;
    // Shape and strides point into this block, so it must live as long as the view and is handed
    // to the release through this field.
    view->internal = ex;
    return 0;
}

void sample_releasebuffer(PyObject* self, Py_buffer* view) {
    // Runs once for each successful export. The reference in view->obj is dropped by
    // PyBuffer_Release itself, so releasing it here would be once too often.
    delete static_cast<Export*>(view->internal);
    view->internal = nullptr;
    // Gives back the claim of this one export; other views of the same sample keep theirs.
    py_sample_access(self)->release_shared();
}

}  // namespace ririr
