// KrmxModel.to_dimod() and KrmxModel.from_dimod(): the bridge to dimod's models.
//
// Both are orchestration of numpy and dimod calls (the terms cross as whole vectors through
// linear_arrays, quadratic_arrays and from_arrays, and dimod builds its models with its bulk
// constructors), so they are written in Python: the package's module ririr._dimod_bridge
// (python/ririr/_dimod_bridge.py). Here the arguments are checked, numpy and dimod imported (so a
// missing one names the method), and the work handed over.
#include "ririr/dimod_bridge.hpp"

#include <string_view>

#include "ririr/int_arrays.hpp"
#include "ririr/model_arrays.hpp"
#include "ririr/model_constraints.hpp"
#include "ririr/python_side.hpp"

namespace ririr {
namespace {

// Calls `function` of the bridge with `args` (consumed); ImportError naming `who` when numpy or
// dimod is missing.
PyObject* call_bridge(const char* who, const char* function, PyObject* args) {
    // Ownership is taken first, so the tuple is dropped on each early return. A null args means
    // that building the tuple failed, and its exception is passed on; callers can therefore hand
    // in Py_BuildValue's result unchecked.
    Ref owned_args(args);
    if (!owned_args) return nullptr;
    // The two modules are imported here for the error that names the method; the references
    // themselves are not passed on.
    Ref numpy(import_for("numpy", who));
    if (!numpy) return nullptr;
    Ref dimod(import_for("dimod", who));
    if (!dimod) return nullptr;
    return call_python_side("_dimod_bridge", function, owned_args.release());
}

// Both forms build their quadratic arrays here and hand them over with the model. That happens
// before call_bridge imports anything, so an error from the arrays is raised ahead of one about a
// missing numpy or dimod.
PyObject* model_to_dimod(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const char* const names[] = {"form", "max_size", nullptr};
        PyObject* max_size = Py_None;
        const char* form = "bqm";
        if (!parse_args(args, kwargs, "|$sO:to_dimod", names, &form, &max_size)) return nullptr;
        if (max_size != Py_None) {
            // The converted number is dropped: this is only a check, and the Python side receives
            // the caller's own object. None skips it and is passed on, leaving the default to the
            // Python side.
            std::uint64_t cap = 0;
            if (!to_u64(max_size, cap)) return nullptr;
        }
        const std::string_view f(form);
        // The comparison is exact, so "CQM" ends in the ValueError below.
        if (f == "cqm") {
            const char* who = "KrmxModel.to_dimod(form='cqm')";
            Ref objective(objective_model(self, who));
            if (!objective) return nullptr;
            // Taken from the objective and not from self, so the arrays describe the model that
            // becomes the CQM's objective. The full model still goes along as the first argument.
            Ref quadratic(quadratic_arrays_summarised(objective.get(), who));
            if (!quadratic) return nullptr;
            return call_bridge(who, "to_cqm", Py_BuildValue("(OOOO)", self, objective.get(), max_size, quadratic.get()));
        }
        if (f != "bqm") {
            PyErr_Format(PyExc_ValueError, "KrmxModel.to_dimod(): form must be \"bqm\" or \"cqm\", not \"%s\"", form);
            return nullptr;
        }
        Ref quadratic(quadratic_arrays_summarised(self, "KrmxModel.to_dimod()"));
        if (!quadratic) return nullptr;
        return call_bridge("KrmxModel.to_dimod()", "to_dimod", Py_BuildValue("(OOO)", self, max_size, quadratic.get()));
    });
}

// The Python function receives eight positional arguments whatever the caller left out. For
// example, from_dimod(m, 3, ignore_offset=1) passes (cls, m, 3, 0, True, None, None, None).
PyObject* model_from_dimod(PyObject* cls, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const char* const names[] = {"m", "rows", "cols", "ignore_offset", "encoding", "weights", "scale", nullptr};
        // Absent rows and cols stay null and are replaced by zero below, since Py_BuildValue fails
        // on a null object. An explicit None is not replaced and reaches the Python side as None.
        PyObject *m = nullptr, *rows = nullptr, *cols = nullptr;
        PyObject *encoding = Py_None, *weights = Py_None, *scale = Py_None;
        // The "p" format stores a truth value through an int pointer, so this must be an int and
        // not a bool.
        int ignore_offset = 0;
        if (!parse_args(args, kwargs, "O|OO$pOOO:from_dimod", names, &m, &rows, &cols, &ignore_offset, &encoding,
                        &weights, &scale))
            return nullptr;
        Ref zero(PyLong_FromLong(0));
        if (!zero) return nullptr;
        return call_bridge("KrmxModel.from_dimod()", "from_dimod",
                           Py_BuildValue("(OOOOOOOO)", cls, m, rows ? rows : zero.get(), cols ? cols : zero.get(),
                                         ignore_offset ? Py_True : Py_False, encoding, weights, scale));
    });
}

// The folds of (i, i) follow from the values a variable can take: x * x is x for 0 and 1, and is 1
// for -1 and 1, while a discrete 3 gives 9 and needs a true square term. The 2**53 bound is where
// doubles stop holding every integer exactly.
const char kToDimodDoc[] =
    "to_dimod($self, *, form='bqm', max_size=None)\n--\n\n"
    "Return the model as a dimod model over the variables 0 .. size - 1 with the same\n"
    "energy plus offset for every assignment: a BinaryQuadraticModel (BINARY or SPIN) for\n"
    "binary and spin, a QuadraticModel of INTEGER variables in [0, k - 1] for discrete. Terms\n"
    "(i, i) fold exactly: into the linear term (binary), the offset (spin), a\n"
    "self-interaction (discrete). form='cqm' returns a ConstrainedQuadraticModel instead:\n"
    "the objective is the model without its penalty terms and slack variables, with one\n"
    "constraint per record labelled '{kind}@{pos}#{n}'. ValueError when size exceeds\n"
    "max_size (default max(2**20, 8 * terms)), a term or record lies beyond the size, or a\n"
    "coefficient exceeds 2**53. Needs numpy and dimod.";
// The signature before "--" repeats the keyword names and defaults of model_from_dimod, and has to
// be changed with them. Its $type marks the bound class, which inspect leaves out for callers.
const char kFromDimodDoc[] =
    "from_dimod($type, /, m, rows=0, cols=0, *, ignore_offset=False, encoding=None,\n"
    "           weights=None, scale=None)\n--\n\n"
    "Build a model from a dimod BinaryQuadraticModel or QuadraticModel (all INTEGER\n"
    "variables in [0, k - 1], or all BINARY, or all SPIN) labelled by non-negative integers;\n"
    "size is the largest label plus one; the offset becomes the model's offset (dropped with\n"
    "ignore_offset=True). ValueError for other labels and non-integral biases or offset.\n"
    "A ConstrainedQuadraticModel becomes its penalty form: the objective's terms and one\n"
    "record per constraint (slack variables after the CQM's), labelled as the CQM labels\n"
    "them. Its INTEGER variables become bits of encoding= (\"binary\" by default,\n"
    "\"unary\", \"one_hot\", \"domain_wall\", or a mapping from label to one of them), put in\n"
    "for them in the objective and constraints; the integer table is attached and\n"
    "one_hot / domain_wall get consistency records (group \"encoding\") at the safe weight.\n"
    "weights: one int, a mapping from constraint label (others 1) or one int per\n"
    "constraint; by default weight_bounds()'s safe weight for hard constraints and the\n"
    "given weight for soft ones. scale multiplies every bias and rounds (a RuntimeWarning\n"
    "says how far); without it non-integral values are refused. Needs numpy and dimod.";

// METH_CLASS makes from_dimod receive the class it was called on, which it forwards as the first
// argument to the Python side.
const PyMethodDef kRows[] = {
    {"to_dimod", as_cfunction(model_to_dimod), METH_VARARGS | METH_KEYWORDS, kToDimodDoc},
    {"from_dimod", as_cfunction(model_from_dimod), METH_VARARGS | METH_KEYWORDS | METH_CLASS, kFromDimodDoc},
};

}  // namespace

// The table has no closing null row, so it cannot serve as a CPython method table as it stands.
MethodRows model_dimod_methods() { return kRows; }

}  // namespace ririr
