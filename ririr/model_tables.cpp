// The integer variables and record labels a caller attaches to a model, and decoding samples
// into the integers' values.
#include "ririr/model_tables.hpp"

#include <atomic>
#include <string>
#include <vector>

#include "rida/model/table_layouts.hpp"
#include "ririr/int_arrays.hpp"
#include "ririr/model_energies.hpp"
#include "ririr/row_threads.hpp"
#include "ririr/sample_sets.hpp"

namespace ririr {
namespace {

// Attaches integer variables and record labels to copies of a model, shows the integers to Python
// as named tuples and decodes samples into int64 arrays, one per integer family. Both attaching
// methods go the same way: the flat layout and the names are copied into C++ vectors, new tables
// are built from a snapshot without the lock, and a new model carries them. The listing and the
// decoding read those tables back. The named tuple's type is reached through the one atomic slot
// below.
std::atomic<PyObject*> g_integer_type{nullptr};

// The order of these rows is the order in which integer_object() fills its `fields` array, so a
// change here needs the same change there. The null row ends the table.
PyStructSequence_Field kIntegerFields[] = {
    {"name", "the variable's name, or its family's"},
    {"index", "its index in its family (None for a single variable)"},
    {"lo", "least value"},
    {"hi", "greatest value"},
    {"encoding", "\"binary\", \"unary\", \"one_hot\" or \"domain_wall\""},
    {"bits", "tuple of the model variables that encode it"},
    {"coefficients", "tuple of the bits' coefficients: value = lo + sum(c * bit) when consistent"},
    {nullptr, nullptr},
};

// The 7 is how many fields Python sees as tuple items. It has to agree with the rows above and
// with the array size and loop in integer_object().
PyStructSequence_Desc kIntegerDesc = {
    "ririr.vm.IntegerVariable",
    "An integer variable of a model: its bounds, its encoding and the bits that encode it.",
    kIntegerFields, 7};

// The caller owns the reference it gets, as model_get_integers() does by holding it in a Ref.
PyObject* integer_type() {
    return shared_once(g_integer_type, []() -> PyObject* {
        return reinterpret_cast<PyObject*>(PyStructSequence_NewType(&kIntegerDesc));
    });
}

// Builds one IntegerVariable. The seven values are made first and checked together afterwards, so
// a failure in one of them needs no clean-up path of its own.
PyObject* integer_object(PyTypeObject* type, const rida::ModelTables& t, const rida::IntegerVar& v) {
    Ref rec(PyStructSequence_New(type));
    if (!rec) return nullptr;
    const auto bits = t.bits(v);
    const auto coefs = t.coefficients(v);
    PyObject* index = nullptr;
    // A negative index marks a single variable (the layout writes it as -1) and is shown as None.
    // Index 0 is a real place in a family.
    if (v.index < 0) {
        Py_INCREF(Py_None);
        index = Py_None;
    } else {
        index = PyLong_FromLongLong(v.index);
    }
    // Each entry is a reference owned here, or null after a failure. As an example of the values,
    // lo 2 with bits (5, 6) and coefficients (1, 2) reads as 2 + 1 + 2 = 5 when both bits are 1.
    PyObject* fields[7] = {
        new_str(t.families()[v.family].name),
        index,
        PyLong_FromLongLong(v.lo),
        PyLong_FromLongLong(v.hi),
        new_str(rida::encoding_name(v.encoding)),
        tuple_of(bits.size(), [&](std::size_t k) { return PyLong_FromUnsignedLongLong(bits[k]); }),
        tuple_of(coefs.size(), [&](std::size_t k) { return PyLong_FromLongLong(coefs[k]); }),
    };
    bool ok = true;
    // The loop does not stop at the first null: the remaining values must still be handed to the
    // record, or their references would leak. None fills the place of a missing value, and the
    // whole record is then dropped with the Python error still set.
    for (int k = 0; k < 7; ++k) {
        if (fields[k] == nullptr) {
            ok = false;
            Py_INCREF(Py_None);
            fields[k] = Py_None;
        }
        // PyStructSequence_SetItem() steals the reference, so fields[k] must not be released
        // afterwards.
        PyStructSequence_SetItem(rec.get(), k, fields[k]);
    }
    return ok ? rec.release() : nullptr;
}

// Builds a fresh tuple at each access. The type is held in a Ref for as long as records are being
// made from it.
PyObject* model_get_integers(PyObject* self, void*) {
    return guarded([&]() -> PyObject* {
        Ref type(integer_type());
        if (!type) return nullptr;
        auto model = model_snapshot(self);  // shares the tables: built after the flag is released
        if (!model) return nullptr;
        const rida::ModelTables& t = model->tables;
        const auto vars = t.variables();
        return tuple_of(vars.size(), [&](std::size_t n) {
            return integer_object(reinterpret_cast<PyTypeObject*>(type.get()), t, vars[n]);
        });
    });
}

// The flat layout (any 1-D integer array-like) and the names (a sequence of str).
bool layout_args(PyObject* layout_obj, PyObject* names_obj, std::vector<std::int64_t>& layout,
                 std::vector<std::string>& names) {
    IntArg arg;
    if (!arg.load(layout_obj, "layout", IntRole::Value)) return false;
    const rida::IntColumn& c = arg.column();
    if (!resize_for(layout, c.len, "layout")) return false;
    for (std::size_t n = 0; n < c.len; ++n) layout[n] = static_cast<std::int64_t>(c.bits(n));
    // A str is itself a sequence of str, so without this test "abc" would be taken as the three
    // names "a", "b" and "c".
    if (PyUnicode_Check(names_obj) || PyBytes_Check(names_obj)) {
        PyErr_SetString(PyExc_TypeError, "names must be a sequence of str, not a single string");
        return false;
    }
    Ref seq(PySequence_Fast(names_obj, "names must be a sequence of str"));
    if (!seq) return false;
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
    names.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t k = 0; k < n; ++k) {
        PyObject* item = PySequence_Fast_GET_ITEM(seq.get(), k);
        if (!PyUnicode_Check(item)) {
            PyErr_Format(PyExc_TypeError, "names[%zd] is %.100s, not str", k, Py_TYPE(item)->tp_name);
            return false;
        }
        std::string_view text;
        if (!to_utf8(item, "names", text)) return false;
        // The view points into the Python string's own buffer. The copy into std::string lets the
        // names be read later without the lock.
        names.emplace_back(text);
    }
    return true;
}

// The path shared by with_integers() and with_labels(). `build` gets the snapshot, the layout and
// the names, and returns new tables or a TableError, which becomes a ValueError that starts with
// `who`. On failure the snapshot is dropped and `self` is as it was.
template <class Build>
PyObject* attach(PyObject* self, PyObject* layout_obj, PyObject* names_obj, const char* who, Build build) {
    std::vector<std::int64_t> layout;
    std::vector<std::string> names;
    if (!layout_args(layout_obj, names_obj, layout, names)) return nullptr;
    auto model = model_snapshot(self);
    if (!model) return nullptr;
    // Expected needs some state before the unlocked block can assign to it, so it starts as an
    // empty error that build's result replaces.
    rida::Expected<rida::ModelTables, rida::TableError> tables = rida::unexpected(rida::TableError{});
    {
        // No Python object may be touched inside this block, so `build` must work on C++ values
        // alone. The error message is formed after the block, with the lock held again.
        AllowThreads unlocked;
        tables = build(*model, layout, names);
    }
    if (!tables) {
        PyErr_Format(PyExc_ValueError, "%s: %s", who, tables.error().message.c_str());
        return nullptr;
    }
    // The table set is replaced whole. Whatever should survive from the old tables must already be
    // in what `build` returned.
    model->tables = std::move(*tables);
    return new_py_model(std::move(*model));
}

// Refuses a model with labels before the layout is read, then leaves the work to attach(). The
// snapshot used for the check ends with its block, and attach() takes its own.
PyObject* model_with_integers(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const char* const kw[] = {"layout", "names", nullptr};
        PyObject* layout = nullptr;
        PyObject* names = nullptr;
        if (!parse_args(args, kwargs, "OO:with_integers", kw, &layout, &names)) return nullptr;
        {
            // A model brought in from a CQM names its integers in its labels by their place in the
            // table it was made with: another table would decode and convert the wrong bits.
            auto model = model_snapshot(self);
            if (!model) return nullptr;
            if (!model->labels.empty()) {
                PyErr_SetString(PyExc_ValueError,
                                "KrmxModel.with_integers(): a model brought in with from_dimod() keeps the integer "
                                "variables its labels were made with");
                return nullptr;
            }
        }
        return attach(self, layout, names, "KrmxModel.with_integers()",
                      [](const rida::KrmxModel& m, const std::vector<std::int64_t>& l, const std::vector<std::string>& n) {
                          return rida::build_integers(m, l, n);
                      });
    });
}

// Works as with_integers() does, with a keyword-only `by` that says whether a layout key is an
// instruction's byte offset or a record index.
PyObject* model_with_labels(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const char* const kw[] = {"layout", "names", "by", nullptr};
        PyObject* layout = nullptr;
        PyObject* names = nullptr;
        PyObject* by_obj = nullptr;
        if (!parse_args(args, kwargs, "OO|$O:with_labels", kw, &layout, &names, &by_obj)) return nullptr;
        bool by_pos = true;
        if (by_obj != nullptr) {
            std::string_view by;
            if (!PyUnicode_Check(by_obj) || !to_utf8(by_obj, "by", by) || (by != "pos" && by != "index")) {
                // by=3 and by="name" both end in the same ValueError. An error of another type
                // raised by the conversion, such as MemoryError, is kept as it is.
                if (!PyErr_Occurred() || PyErr_ExceptionMatches(PyExc_TypeError)) {
                    PyErr_Clear();
                    PyErr_SetString(PyExc_ValueError, "KrmxModel.with_labels(): by must be \"pos\" or \"index\"");
                }
                return nullptr;
            }
            // Reduced to a bool here because `by` is a view that ends with this block, while the
            // lambda below runs later and without the lock.
            by_pos = by == "pos";
        }
        return attach(self, layout, names, "KrmxModel.with_labels()",
                      [by_pos](const rida::KrmxModel& m, const std::vector<std::int64_t>& l,
                               const std::vector<std::string>& n) { return rida::build_labels(m, l, n, by_pos); });
    });
}

}  // namespace

// False covers two cases: the model has no integer variables, or shared access to it was not
// granted.
bool model_has_integers(PyObject* self) {
    SharedAccess guard(*py_model_access(self), kModelName);
    return guard.ok() && py_model_value(self)->tables.has_integers();
}

// Checks the integers' bits against the model's size, allocates one flat array per family, lets
// the row runner fill them and then gathers them in a dict by family name. The model is reached
// only inside the over_samples() callback.
PyObject* decode_integer_values(PyObject* self, PyObject* samples_obj, unsigned threads) {
    return guarded([&]() -> PyObject* {
        const char* who = "KrmxModel.decode()";
        Ref numpy(import_for("numpy", who));
        if (!numpy) return nullptr;
        Ref samples(samples_or_rows(self, samples_obj));
        if (!samples) return nullptr;
        return over_samples(self, samples.get(), threads,
                            [&](const rida::KrmxModel& model, std::size_t count, const SampleRun& run) -> PyObject* {
                                const rida::ModelTables& t = model.tables;
                                // This must come before any row is decoded, since a bit is the
                                // index of a model variable. For a model of size 4, bits 0 to 3
                                // pass and bit 4 is refused.
                                for (const rida::IntegerVar& v : t.variables())
                                    for (std::uint64_t b : t.bits(v))
                                        if (b >= model.size)
                                            return raise(PyExc_ValueError, std::string(who) + ": integer \"" +
                                                                               t.families()[v.family].name + "\" has bit " +
                                                                               std::to_string(b) + ", beyond the model's size " +
                                                                               std::to_string(model.size));
                                const auto fams = t.families();
                                // `arrays` owns the buffers and `outs` holds raw pointers into
                                // them, both in family order. The arrays must therefore stay alive
                                // until run() has returned.
                                std::vector<Ref> arrays;
                                std::vector<std::int64_t*> outs;
                                for (const rida::IntegerFamily& f : fams) {
                                    void* data = nullptr;
                                    arrays.emplace_back(new_result_vector(numpy.get(), "int64", count,
                                                                          static_cast<std::size_t>(f.count), data));
                                    if (!arrays.back()) return nullptr;
                                    outs.push_back(static_cast<std::int64_t*>(data));
                                }
                                // With no samples or no families there is nothing to decode, and
                                // the arrays go on as allocated. The figure given to run() grows
                                // with the bits and variables of one row, not with the number of
                                // rows.
                                if (count != 0 && !fams.empty() &&
                                    !run(t.bit_count() + t.variables().size(),
                                         [&](const rida::RowFeed& feed) { rida::decode_integers(t, feed, outs); }))
                                    return nullptr;
                                Ref out(PyDict_New());
                                if (!out) return nullptr;
                                for (std::size_t f = 0; f < fams.size(); ++f) {
                                    Ref value;
                                    // A single variable keeps its one-dimensional array, with one
                                    // value per sample.
                                    if (fams[f].single) {
                                        value = std::move(arrays[f]);
                                    } else {
                                        // Three samples of a family of 4 fill 12 values, which
                                        // become shape (3, 4): a row per sample and a column per
                                        // member. The reshaped array keeps the memory it views
                                        // alive, so the flat one may be released.
                                        value = Ref(PyObject_CallMethod(arrays[f].get(), "reshape", "nn",
                                                                        static_cast<Py_ssize_t>(count),
                                                                        static_cast<Py_ssize_t>(fams[f].count)));
                                        if (!value) return nullptr;
                                    }
                                    Ref key(new_str(fams[f].name));
                                    // PyDict_SetItem() takes references of its own, so `key` and
                                    // `value` still release theirs at the end of each pass.
                                    if (!key || PyDict_SetItem(out.get(), key.get(), value.get()) < 0) return nullptr;
                                }
                                return out.release();
                            });
    });
}

namespace {

// For example, [1, 0, -1, 0, 3, 0, 2, 4, 5, 1, 2] with names ["x"] is one variable: name 0, index
// -1 (single), lo 0, hi 3, binary, then 2 bits, which are 4 and 5, with coefficients 1 and 2.
const char kWithIntegersDoc[] =
    "with_integers($self, layout, names)\n--\n\n"
    "Return a copy of the model with the integer variables of a flat layout (a 1-D integer\n"
    "array-like) attached, replacing any it had: [n, then per variable name, index, lo, hi,\n"
    "encoding, m, m bits, m coefficients], `name` an index into `names` (a sequence of str),\n"
    "index -1 for a single variable, encoding 0 binary, 1 unary, 2 one_hot, 3 domain_wall.\n"
    "ValueError names the first fault and its place in the layout.";
// For example, [1, 40, 0, 0] has one entry. With by='pos' it gives names[0], as a constraint, to
// the records made at byte offset 40; with by='index' it names record 40 alone.
const char kWithLabelsDoc[] =
    "with_labels($self, layout, names, *, by='pos')\n--\n\n"
    "Return a copy of the model with its records labelled from a flat layout, replacing any\n"
    "labels it had: [n, then per entry key, name, group], key an instruction's byte offset\n"
    "(by='pos': every record it made) or a record index (by='index'), name an index into\n"
    "`names` or -1 for none, group 0 (a constraint) or 1 (an encoding's consistency record).";
// Functions that take keywords have three parameters, so they go through as_cfunction() to fit the
// method table's two-parameter pointer type.
const PyMethodDef kRows[] = {
    {"with_integers", as_cfunction(model_with_integers), METH_VARARGS | METH_KEYWORDS, kWithIntegersDoc},
    {"with_labels", as_cfunction(model_with_labels), METH_VARARGS | METH_KEYWORDS, kWithLabelsDoc},
};

// The null setter makes the attribute read-only; with_integers() is the way to get a model with
// other variables.
const PyGetSetDef kGetSetRows[] = {
    {"integer_variables", model_get_integers, nullptr,
     "The integer variables attached with with_integers(): a tuple of IntegerVariable, by family\n"
     "(in the order of their first variable in the layout), then by index.",
     nullptr},
};

}  // namespace

MethodRows model_table_methods() { return kRows; }
GetSetRows model_table_getset() { return kGetSetRows; }

}  // namespace ririr
