/*
 * Turns the arrays of a constrained model into a model object and answers two readings of the
 * labels that object then carries. Going in, the arrays are held as typed buffers, the core's
 * import runs over views of them without the GIL, and the label text is attached to the finished
 * model. Going out, that text is returned as a Python str, or tells decode whether the model has
 * labels. Both readings take what they need under the model's shared access and drop it before
 * building their Python results.
 */
#include "ririr/cqm_import.hpp"

#include <array>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "rida/model/cqm_import.hpp"
#include "ririr/int_arrays.hpp"
#include "ririr/model_tables.hpp"
#include "ririr/python_side.hpp"
#include "ririr/row_threads.hpp"
#include "ririr/sample_sets.hpp"

namespace ririr {
namespace {

// A C-contiguous 1-D buffer of T, held until destruction. The Python side hands numpy arrays of
// the exact dtypes; anything else is a TypeError naming `what`.
template <class T>
class Column {
public:
    Column() = default;
    // A copy would release the same view a second time in its destructor. Deleting the copy
    // members also leaves the class without moves, so a column stays where it was declared.
    Column(const Column&) = delete;
    Column& operator=(const Column&) = delete;
    ~Column() {
        if (held_) PyBuffer_Release(&view_);
    }
    // Call once per column, since view_ has room for one buffer. None succeeds and leaves the
    // column empty, which is how omitted optional arrays get through. False means a Python
    // exception is set.
    bool load(PyObject* obj, const char* what) {
        if (obj == Py_None) return true;
        if (PyObject_GetBuffer(obj, &view_, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) < 0) return false;
        // Set before the format is examined, so that a refusal below still has the destructor give
        // the buffer back.
        held_ = true;
        // A null format stands for unsigned bytes in the buffer protocol. Of the byte-order marks,
        // '>' is not skipped, so ">q" is refused below.
        const char* f = view_.format != nullptr ? view_.format : "B";
        if (*f == '<' || *f == '=' || *f == '@') ++f;
        // The letter settles the signedness and itemsize the width, because the letter for a width
        // depends on the platform: an int64 may arrive as "l" or as "q", both of 8 bytes. A double
        // is 8 bytes wide too, but its "d" is in neither set.
        const bool is_signed = std::strchr("bhilq", *f) != nullptr;
        const bool is_unsigned = std::strchr("BHILQ", *f) != nullptr;
        // strchr also finds the terminating null, so an empty format passes both searches above;
        // the f[0] test is what refuses it. The f[1] test refuses formats of more than one letter,
        // such as those of structured arrays.
        if (view_.ndim != 1 || view_.itemsize != static_cast<Py_ssize_t>(sizeof(T)) || f[0] == '\0' || f[1] != '\0' ||
            !(std::is_signed_v<T> ? is_signed : is_unsigned)) {
            PyErr_Format(PyExc_TypeError, "%s: a 1-D array of %s %zu-byte integers is needed", what,
                         std::is_signed_v<T> ? "signed" : "unsigned", sizeof(T));
            return false;
        }
        return true;
    }
    // The view's len counts bytes: 24 bytes of int64 make a span of 3. The span is valid only as
    // long as the column lives.
    std::span<const T> span() const {
        return held_ ? std::span<const T>(static_cast<const T*>(view_.buf), static_cast<std::size_t>(view_.len) / sizeof(T))
                     : std::span<const T>();
    }

private:
    Py_buffer view_{};
    bool held_ = false;
};

// The format string, the variables and the order of the Python caller's arguments must change
// together, as the arguments are positional. A refusal by the core is raised as a ValueError in
// the name of from_dimod, the public method.
PyObject* model_from_cqm_arrays(PyObject* cls, PyObject* args) {
    return guarded([&]() -> PyObject* {
        unsigned long long variables = 0;
        long long offset = 0;
        PyObject *spin, *li, *lb, *qr, *qc, *qb, *starts, *index, *coef, *sense, *rhs, *weight, *safe, *form, *labels;
        // PyArg_ParseTuple leaves the variables of absent optional arguments untouched, so these
        // must start as None; the loads below then give empty columns.
        PyObject *ivar = Py_None, *ilo = Py_None, *ihi = Py_None, *ienc = Py_None, *inames = Py_None;
        if (!PyArg_ParseTuple(args, "KOOOOOOLOOOOOOOOU|OOOOO:_from_cqm_arrays", &variables, &spin, &li, &lb, &qr, &qc, &qb,
                              &offset, &starts, &index, &coef, &sense, &rhs, &weight, &safe, &form, &labels, &ivar, &ilo,
                              &ihi, &ienc, &inames))
            return nullptr;
        Column<std::uint64_t> c_ivar;
        Column<std::int64_t> c_ilo, c_ihi;
        Column<std::uint8_t> c_ienc;
        if (!c_ivar.load(ivar, "integer variables") || !c_ilo.load(ilo, "integer lower bounds") ||
            !c_ihi.load(ihi, "integer upper bounds") || !c_ienc.load(ienc, "integer encodings"))
            return nullptr;
        std::vector<std::string> names;
        if (inames != Py_None) {
            if (!PyList_Check(inames)) return raise(PyExc_TypeError, "integer names: a list of str is needed");
            for (Py_ssize_t k = 0; k < PyList_GET_SIZE(inames); ++k) {
                Py_ssize_t len = 0;
                const char* name = PyUnicode_AsUTF8AndSize(PyList_GET_ITEM(inames, k), &len);
                if (name == nullptr) return nullptr;
                // Copied with its length, so a name containing a null character stays whole and
                // the import needs no Python object to read it.
                names.emplace_back(name, static_cast<std::size_t>(len));
            }
        }
        Column<std::uint8_t> c_spin, c_sense, c_form, c_safe;
        Column<std::uint64_t> c_li, c_qr, c_qc, c_starts, c_index;
        Column<std::int64_t> c_lb, c_qb, c_coef, c_rhs, c_weight;
        if (!c_spin.load(spin, "spin") || !c_li.load(li, "linear indices") || !c_lb.load(lb, "linear biases") ||
            !c_qr.load(qr, "quadratic rows") || !c_qc.load(qc, "quadratic columns") ||
            !c_qb.load(qb, "quadratic biases") || !c_starts.load(starts, "constraint starts") ||
            !c_index.load(index, "constraint indices") || !c_coef.load(coef, "constraint coefficients") ||
            !c_sense.load(sense, "senses") || !c_rhs.load(rhs, "right-hand sides") || !c_weight.load(weight, "weights") || !c_safe.load(safe, "safe") ||
            !c_form.load(form, "forms"))
            return nullptr;
        Py_ssize_t text_len = 0;
        const char* text = PyUnicode_AsUTF8AndSize(labels, &text_len);
        if (text == nullptr) return nullptr;
        // The spans point into the buffers held by the columns above, which therefore have to
        // outlive the import.
        rida::CqmArrays a;
        a.variables = variables;
        a.spin = c_spin.span();
        a.linear_index = c_li.span();
        a.linear_bias = c_lb.span();
        a.quad_row = c_qr.span();
        a.quad_col = c_qc.span();
        a.quad_bias = c_qb.span();
        a.offset = offset;
        a.starts = c_starts.span();
        a.index = c_index.span();
        a.coefficient = c_coef.span();
        a.sense = c_sense.span();
        a.rhs = c_rhs.span();
        a.weight = c_weight.span();
        a.form = c_form.span();
        a.safe = c_safe.span();
        a.int_var = c_ivar.span();
        a.int_lo = c_ilo.span();
        a.int_hi = c_ihi.span();
        a.int_encoding = c_ienc.span();
        a.int_names = names;
        std::string label_text(text, static_cast<std::size_t>(text_len));
        rida::Expected<rida::KrmxModel, rida::CqmImportError> model;
        {
            // No Python API may be used in this block. It ends before the result is examined,
            // because raising and building the model object need the GIL again.
            AllowThreads unlocked;
            model = rida::import_cqm(a);
        }
        if (!model) return raise(PyExc_ValueError, "KrmxModel.from_dimod(): " + model.error().message);
        model->labels = rida::VariableLabels(std::move(label_text));
        // Using cls rather than a fixed type makes a call on a subclass return that subclass.
        return new_model_of_type(reinterpret_cast<PyTypeObject*>(cls), std::move(*model));
    });
}

PyObject* model_labels_text(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        std::string text;
        {
            // The text is copied inside this block, so the model is no longer held while the
            // Python string is made.
            SharedAccess guard(*py_model_access(self), kModelName);
            if (!guard.ok()) return nullptr;
            text = py_model_value(self)->labels.text();
        }
        if (text.empty()) Py_RETURN_NONE;
        return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict");
    });
}

// decode(samples): the rows the readings take (a SampleSet in the model's labels among them),
// answered per label by ririr._cqm_import.decode.
PyObject* model_decode(PyObject* self, PyObject* args, PyObject* kwargs) {
    // There are three paths. Integers without labels are answered here directly; integers with
    // labels are decoded first and passed to the Python side beside the rows; a model without
    // integers passes None in their place, and its thread count is checked but not used.
    return guarded([&]() -> PyObject* {
        static const char* const names[] = {"", "threads", nullptr};
        PyObject* samples = nullptr;
        PyObject* threads_obj = nullptr;
        if (!parse_args(args, kwargs, "O|$O:decode", names, &samples, &threads_obj)) return nullptr;
        unsigned threads = 1;
        if (!threads_arg(threads_obj, threads)) return nullptr;
        bool labelled = false;
        {
            SharedAccess guard(*py_model_access(self), kModelName);
            if (!guard.ok()) return nullptr;
            labelled = !py_model_value(self)->labels.text().empty();
        }
        // A model with integer variables answers with their values, read as the other readings
        // read their rows; one from a CQM in its labels, every CQM variable (its integers decoded
        // by the table, the others one column of the rows each: no per-row work to spread).
        const bool integers = model_has_integers(self);
        if (integers && !labelled) return decode_integer_values(self, samples, threads);
        const char* who = "KrmxModel.decode()";
        Ref numpy(import_for("numpy", who));
        if (!numpy) return nullptr;
        // Converted once, so that the integer values and the Python side's columns come from the
        // same rows in the same order.
        Ref rows(samples_or_rows(self, samples));
        if (!rows) return nullptr;
        Ref values;
        if (integers) {
            values = Ref(decode_integer_values(self, rows.get(), threads));
            if (!values) return nullptr;
        } else {
            // Ref takes over a reference, so None needs one of its own here.
            Py_INCREF(Py_None);
            values = Ref(Py_None);
        }
        return call_python_side("_cqm_import", "decode", Py_BuildValue("(OOO)", self, rows.get(), values.get()));
    });
}

// CPython takes the part before "--" as the signature shown by inspect, so it has to agree with
// the names and format in model_decode.
const char kDecodeDoc[] =
    "decode($self, samples, /, *, threads=None)\n--\n\n"
    "The samples (integer rows of shape (m, size) or a dimod SampleSet) in the labels of the\n"
    "CQM the model came from: a dict from every CQM variable's label to an int64 array of\n"
    "one value per sample (0 or 1 for a binary, -1 or 1 for a spin). ValueError for a\n"
    "model without labels. A model with integer variables (with_integers) answers\n"
    "{name: int64 array}: shape (m,) for a single variable, (m, count) for a family; a broken\n"
    "one_hot gives lo + the position of its first set bit (lo when none), a broken domain_wall\n"
    "lo + its number of set bits. The rows are split over `threads` threads as energies()\n"
    "splits them (None: every core); the answer is the same at any number. Needs numpy.";

// The flags must match each function's parameters, as they decide how CPython calls it: METH_CLASS
// passes the class in place of an instance, and METH_KEYWORDS adds a third argument.
const PyMethodDef kRows[] = {
    {"decode", as_cfunction(model_decode), METH_VARARGS | METH_KEYWORDS, kDecodeDoc},
    {"_from_cqm_arrays", as_cfunction(model_from_cqm_arrays), METH_VARARGS | METH_CLASS,
     "The penalty form of a constrained model's arrays (KrmxModel.from_dimod builds them)."},
    {"_labels_text", as_cfunction(model_labels_text), METH_NOARGS,
     "The text of the labels a model brought from dimod keeps, or None."},
};

}  // namespace

MethodRows model_cqm_methods() { return kRows; }

}  // namespace ririr
