// KrmxModel.to_dimod() and KrmxModel.from_dimod(): the bridge to dimod's models.
//
// Both are orchestration of numpy and dimod calls (the terms cross as whole vectors through
// linear_arrays, quadratic_arrays and from_arrays, and dimod builds its models with its bulk
// constructors), so they are written in Python, compiled on first use. numpy and dimod are
// imported then, never by `import ririr`.
#include "ririr/dimod_bridge.hpp"

#include "ririr/int_arrays.hpp"
#include <string_view>

#include "ririr/vm_model.hpp"
#include "ririr/vm_model_constraints.hpp"
#include "ririr/vm_model_interop.hpp"

namespace ririr {
namespace {

const char kBridgeSource[] = R"py(
# The dimod bridge: orchestration only. The terms cross as numpy vectors (linear_arrays,
# quadratic_arrays, from_arrays) and dimod builds its models through its bulk constructors.
import numpy as np
import dimod

_EXACT = 2**53  # the integers float64 holds exactly


def _exact(values, what, where):
    if not len(values) or (-_EXACT <= int(values.min()) and int(values.max()) <= _EXACT):
        return  # the common case: two passes, no temporaries
    bad = (values > _EXACT) | (values < -_EXACT)
    if bad.any():
        k = int(np.argmax(bad))
        raise ValueError(f"KrmxModel.to_dimod(): {what} {int(values[k])} at {where(k)} has no exact float64 "
                         f"form (|c| > 2**53)")


def to_dimod(model, max_size, quadratic, who="KrmxModel.to_dimod()"):
    size = model.size
    li, lv = model.linear_arrays()
    # The quadratic vectors come with what their writing pass saw: no further passes over them
    # unless something is out of bounds.
    (r, c, qv), q_min, q_max, c_max, n_diag = quadratic
    terms = len(li) + len(r)
    limit = max(2**20, 8 * terms) if max_size is None else max_size
    if size > limit:
        raise ValueError(f"KrmxModel.to_dimod(): size {size} exceeds {limit} variables; every variable becomes a "
                         f"dimod variable, so the size is capped at max(2**20, 8 * terms) unless max_size is given")
    if len(li) and int(li[-1]) >= size:
        raise ValueError(f"KrmxModel.to_dimod(): linear term {int(li[-1])} lies beyond the model's size {size}")
    if len(c) and c_max >= size:
        k = int(np.argmax(c >= size))
        raise ValueError(f"KrmxModel.to_dimod(): quadratic term ({int(r[k])}, {int(c[k])}) lies beyond the "
                         f"model's size {size}")
    _exact(lv, "linear coefficient", lambda k: f"index {int(li[k])}")
    if not -_EXACT <= q_min <= q_max <= _EXACT:
        _exact(qv, "quadratic coefficient", lambda k: f"({int(r[k])}, {int(c[k])})")
    has_diag = n_diag > 0
    if has_diag:
        diag = r == c
        off = ~diag
        r_off, c_off, q_off = r[off], c[off], qv[off]
        d_idx, d_val = r[diag], qv[diag]
    else:
        r_off, c_off, q_off = r, c, qv
    lin = np.zeros(size, dtype=np.int64)
    lin[li] = lv
    offset = model.offset
    if not -_EXACT <= offset <= _EXACT:
        raise ValueError(f"{who}: offset {offset} has no exact float64 form (|c| > 2**53)")
    if model.domain == "binary" and has_diag:
        lin[d_idx] += d_val  # x * x = x; no overflow: both within 2**53
        _exact(lin, "folded linear coefficient", lambda k: f"index {k}")
    elif model.domain == "spin" and has_diag:
        folded = sum(int(v) for v in d_val)  # s * s = 1
        if not -_EXACT <= folded <= _EXACT:
            raise ValueError(f"KrmxModel.to_dimod(): the offset {folded} folded from (i, i) terms has no exact "
                             f"float64 form (|c| > 2**53)")
        offset += folded
        if not -_EXACT <= offset <= _EXACT:
            raise ValueError(f"{who}: offset {offset} with the (i, i) terms folded has no exact float64 form "
                             f"(|c| > 2**53)")
    vartype = "SPIN" if model.domain == "spin" else "BINARY"
    # int64 vectors go in as they are: dimod converts them to its float64 biases on the way, and
    # every value is within 2**53, so exactly.
    bqm = dimod.BinaryQuadraticModel.from_numpy_vectors(lin, (r_off, c_off, q_off), float(offset), vartype,
                                                        dtype=np.float64)
    if model.domain != "discrete":
        return bqm
    qm = dimod.QuadraticModel.from_bqm(bqm)
    ub = model.k - 1
    for v in range(size):
        qm.change_vartype("INTEGER", v)
        qm.set_upper_bound(v, ub)
    if has_diag:  # self-interactions x * x, at most one per variable
        qm.data.add_quadratic_from_arrays(np.ascontiguousarray(d_idx, dtype=np.int64),
                                          np.ascontiguousarray(d_idx, dtype=np.int64),
                                          np.ascontiguousarray(d_val, dtype=np.float64))
    return qm


def to_cqm(model, objective, max_size, quadratic):
    who = "KrmxModel.to_dimod(form='cqm')"
    records = model.constraints
    obj = to_dimod(objective, max_size, quadratic, who)
    # The slack variables leave with the penalties that used them, unless a constraint names
    # them (a program may constrain an earlier record's slack): those stay, as variables
    # without objective terms.
    named = {v for r in records for v in r.variables}
    for r in records:
        for v in r.slack:
            if v not in named and v in obj.variables and not obj.degree(v) and not obj.get_linear(v):
                obj.remove_variable(v)
    cqm = dimod.ConstrainedQuadraticModel()
    cqm.set_objective(obj)
    fold = model.domain  # how x[i] * x[i] reads: x[i] (binary), 1 (spin), itself (discrete)
    for n, r in enumerate(records):
        label = f"{r.kind}@{r.pos}#{n}"
        rhs = r.rhs
        if r.kind == "product":
            i, j, y = r.variables
            if i != j or fold == "discrete":
                terms = [(y, 1), (i, j, -1)]
            elif fold == "binary":
                terms = [(y, 1), (i, -1)] if i != y else [(y, 0)]
            else:
                terms, rhs = [(y, 1)], 1
        else:
            for c in r.coefficients:
                if not -_EXACT <= c <= _EXACT:
                    raise ValueError(f"{who}: record {n} ({r.kind} at pos {r.pos}) has coefficient {c}, which has no "
                                     f"exact float64 form (|c| > 2**53)")
            terms = list(zip(r.variables, r.coefficients))
        if not -_EXACT <= rhs <= _EXACT:
            raise ValueError(f"{who}: record {n} ({r.kind} at pos {r.pos}) has rhs {rhs}, which has no exact "
                             f"float64 form (|c| > 2**53)")
        cqm.add_constraint_from_iterable(terms, r.sense, rhs=rhs, label=label)
    return cqm


def _integral(values, what):
    values = np.asarray(values, dtype=np.float64)
    bad = ~np.isfinite(values) | (values != np.round(values)) | (values >= 2.0**63) | (values < -(2.0**63))
    if bad.any():
        k = int(np.argmax(bad))
        raise ValueError(f"KrmxModel.from_dimod(): {what} {float(values[k])!r} is not an int64 integer")
    return values.astype(np.int64)


def _labels(variables):
    labels = list(variables)
    for v in labels:
        if not isinstance(v, (int, np.integer)) or isinstance(v, (bool, np.bool_)) or v < 0 or v >= 2**64:
            raise ValueError(f"KrmxModel.from_dimod(): variable {v!r} is not a non-negative integer label")
    return labels, np.array(labels, dtype=np.uint64)


def from_dimod(cls, m, rows, cols, ignore_offset):
    if isinstance(m, dimod.BinaryQuadraticModel):
        kinds = {m.vartype}
    elif isinstance(m, dimod.QuadraticModel):
        kinds = {m.vartype(v) for v in m.variables}
    else:
        raise TypeError(f"KrmxModel.from_dimod() takes a dimod BinaryQuadraticModel or QuadraticModel, "
                        f"not {type(m).__name__}")
    if len(kinds) > 1:
        raise ValueError(f"KrmxModel.from_dimod(): variables of several types {sorted(k.name for k in kinds)}")
    kind = next(iter(kinds), dimod.BINARY)
    k = None
    if kind is dimod.BINARY:
        domain = "binary"
    elif kind is dimod.SPIN:
        domain = "spin"
    elif kind is dimod.INTEGER:
        domain = "discrete"
        bounds = {(m.lower_bound(v), m.upper_bound(v)) for v in m.variables}
        if len(bounds) != 1:
            raise ValueError("KrmxModel.from_dimod(): integer variables with different bounds")
        lb, ub = next(iter(bounds))
        if lb != 0 or ub != int(ub) or ub < 1:
            raise ValueError(f"KrmxModel.from_dimod(): integer bounds [{lb}, {ub}] are not [0, k - 1] with k >= 2")
        k = int(ub) + 1
    else:
        raise ValueError(f"KrmxModel.from_dimod(): variables of type {kind.name} have no KrmxModel domain")
    offset = 0 if ignore_offset else int(_integral([m.offset], "offset")[0])
    order, labels = _labels(m.variables)
    size = int(labels.max()) + 1 if len(labels) else 0
    if isinstance(m, dimod.BinaryQuadraticModel):
        ldata, (irow, icol, qdata), _ = m.to_numpy_vectors(variable_order=order)
    else:
        ldata = np.fromiter((m.get_linear(v) for v in m.variables), dtype=np.float64, count=len(labels))
        index = {v: i for i, v in enumerate(m.variables)}
        quad = list(m.iter_quadratic())
        irow = np.fromiter((index[u] for u, _, _ in quad), dtype=np.int64, count=len(quad))
        icol = np.fromiter((index[v] for _, v, _ in quad), dtype=np.int64, count=len(quad))
        qdata = np.fromiter((b for _, _, b in quad), dtype=np.float64, count=len(quad))
    lv = _integral(ldata, "linear bias")
    qv = _integral(qdata, "quadratic bias")
    return cls.from_arrays(domain, size, (labels, lv), (labels[irow], labels[icol], qv), rows=rows, cols=cols, k=k,
                           offset=offset)
)py";

// The bridge's globals, compiled once per process; nullptr with ImportError set when numpy or
// dimod is missing (`who` names the calling method).
PyObject* bridge(const char* who) {
    static PyObject* globals = nullptr;
    if (globals != nullptr) return globals;
    Ref numpy(import_for("numpy", who));
    if (!numpy) return nullptr;
    Ref dimod(import_for("dimod", who));
    if (!dimod) return nullptr;
    Ref g(PyDict_New());
    if (!g || PyDict_SetItemString(g.get(), "__builtins__", PyEval_GetBuiltins()) != 0) return nullptr;
    Ref name(PyUnicode_FromString("ririr.vm._dimod_bridge"));
    if (!name || PyDict_SetItemString(g.get(), "__name__", name.get()) != 0) return nullptr;
    Ref code(Py_CompileString(kBridgeSource, "<ririr dimod bridge>", Py_file_input));
    if (!code) return nullptr;
    Ref done(PyEval_EvalCode(code.get(), g.get(), g.get()));
    if (!done) return nullptr;
    globals = g.release();  // kept for the life of the process
    return globals;
}

PyObject* call_bridge(const char* who, const char* function, PyObject* args) {
    Ref owned_args(args);
    if (!owned_args) return nullptr;
    PyObject* g = bridge(who);
    if (g == nullptr) return nullptr;
    PyObject* fn = PyDict_GetItemString(g, function);  // borrowed
    if (fn == nullptr) return raise_fault(std::string("dimod bridge lacks ") + function);
    return PyObject_Call(fn, owned_args.get(), nullptr);
}

}  // namespace

PyObject* model_to_dimod(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const char* const names[] = {"form", "max_size", nullptr};
        PyObject* max_size = Py_None;
        const char* form = "bqm";
        if (!parse_args(args, kwargs, "|$sO:to_dimod", names, &form, &max_size)) return nullptr;
        if (max_size != Py_None) {
            std::uint64_t cap = 0;
            if (!to_u64(max_size, cap)) return nullptr;
        }
        const std::string_view f(form);
        if (f == "cqm") {
            const char* who = "KrmxModel.to_dimod(form='cqm')";
            Ref objective(objective_model(self, who));
            if (!objective) return nullptr;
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

PyObject* model_from_dimod(PyObject* cls, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const char* const names[] = {"m", "rows", "cols", "ignore_offset", nullptr};
        PyObject *m = nullptr, *rows = nullptr, *cols = nullptr;
        int ignore_offset = 0;
        if (!parse_args(args, kwargs, "O|OO$p:from_dimod", names, &m, &rows, &cols, &ignore_offset)) return nullptr;
        Ref zero(PyLong_FromLong(0));
        if (!zero) return nullptr;
        return call_bridge("KrmxModel.from_dimod()", "from_dimod",
                           Py_BuildValue("(OOOOO)", cls, m, rows ? rows : zero.get(), cols ? cols : zero.get(),
                                         ignore_offset ? Py_True : Py_False));
    });
}

}  // namespace ririr
