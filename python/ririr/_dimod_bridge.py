"""The dimod bridge behind KrmxModel.to_dimod() and KrmxModel.from_dimod(): orchestration only.

The terms cross as numpy vectors (linear_arrays, quadratic_arrays, from_arrays) and dimod builds
its models through its bulk constructors. This module is imported by those two methods only,
after they have checked that numpy and dimod are there, so `import ririr` never imports either.
"""

from __future__ import annotations

from collections.abc import Callable, Iterable
from typing import TYPE_CHECKING, Any

import dimod
import numpy as np
import numpy.typing as npt

if TYPE_CHECKING:
    from ririr.vm import KrmxModel

_EXACT = 2**53  # the integers float64 holds exactly

# What KrmxModel.quadratic_arrays hands over, with what its writing pass saw:
# ((rows, cols, values), smallest value, largest value, largest column, count of (i, i) terms).
_Quadratic = tuple[tuple[npt.NDArray[np.uint64], npt.NDArray[np.uint64], npt.NDArray[np.int64]], int, int, int, int]


def _exact(values: npt.NDArray[np.int64], what: str, where: Callable[[int], str]) -> None:
    if not len(values) or (-_EXACT <= int(values.min()) and int(values.max()) <= _EXACT):
        return  # the common case: two passes, no temporaries
    bad = (values > _EXACT) | (values < -_EXACT)
    if bad.any():
        k = int(np.argmax(bad))
        raise ValueError(f"KrmxModel.to_dimod(): {what} {int(values[k])} at {where(k)} has no exact float64 "
                         f"form (|c| > 2**53)")


def to_dimod(model: KrmxModel, max_size: int | None, quadratic: _Quadratic,
             who: str = "KrmxModel.to_dimod()") -> Any:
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
    vartype = dimod.SPIN if model.domain == "spin" else dimod.BINARY
    # int64 vectors go in as they are: dimod converts them to its float64 biases on the way, and
    # every value is within 2**53, so exactly.
    bqm = dimod.BinaryQuadraticModel.from_numpy_vectors(lin, (r_off, c_off, q_off), float(offset), vartype,
                                                        dtype=np.float64)
    if model.domain != "discrete":
        from ririr import _cqm_import

        labels = _cqm_import.model_labels(model)
        return bqm if labels is None else _cqm_import.relabel_bqm(bqm, labels)
    qm = dimod.QuadraticModel.from_bqm(bqm)
    levels = model.k
    assert levels is not None  # a discrete model has its k
    ub = levels - 1
    for v in range(size):
        qm.change_vartype("INTEGER", v)
        qm.set_upper_bound(v, ub)
    if has_diag:  # self-interactions x * x, at most one per variable
        qm.data.add_quadratic_from_arrays(np.ascontiguousarray(d_idx, dtype=np.int64),
                                          np.ascontiguousarray(d_idx, dtype=np.int64),
                                          np.ascontiguousarray(d_val, dtype=np.float64))
    return qm


def to_cqm(model: KrmxModel, objective: KrmxModel, max_size: int | None, quadratic: _Quadratic) -> Any:
    who = "KrmxModel.to_dimod(form='cqm')"
    records = model.constraints
    obj = to_dimod(objective, max_size, quadratic, who)
    from ririr import _cqm_import

    labels = _cqm_import.model_labels(model)
    if labels is not None:
        # The objective came back in the CQM's labels (to_dimod relabels); to_cqm wants indices.
        obj.relabel_variables({v: _cqm_import.index_of(labels, v) for v in obj.variables}, inplace=True)
        return _cqm_import.to_cqm(model, obj, labels)
    # The slack variables leave with the penalties that used them, unless a constraint names
    # them (a program may constrain an earlier record's slack): those stay, as variables
    # without objective terms.
    named = {v for r in records for v in r.variables}
    for r in records:
        for v in r.slack:
            if v not in named and v in obj.variables and not obj.degree(v) and not obj.get_linear(v):
                obj.remove_variable(v)
    new_cqm: Any = dimod.ConstrainedQuadraticModel  # untyped in dimod
    cqm = new_cqm()
    cqm.set_objective(obj)
    fold = model.domain  # how x[i] * x[i] reads: x[i] (binary), 1 (spin), itself (discrete)
    for n, r in enumerate(records):
        label = f"{r.kind}@{r.pos}#{n}"
        rhs = r.rhs
        terms: Iterable[tuple[int, int] | tuple[int, int, int]]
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


def _integral(given: Any, what: str) -> npt.NDArray[np.int64]:
    values: npt.NDArray[np.float64] = np.asarray(given, dtype=np.float64)
    bad = ~np.isfinite(values) | (values != np.round(values)) | (values >= 2.0**63) | (values < -(2.0**63))
    if bad.any():
        k = int(np.argmax(bad))
        raise ValueError(f"KrmxModel.from_dimod(): {what} {float(values[k])!r} is not an int64 integer")
    return values.astype(np.int64)


def _labels(variables: Iterable[Any]) -> tuple[list[Any], npt.NDArray[np.uint64]]:
    labels = list(variables)
    for v in labels:
        if not isinstance(v, (int, np.integer)) or isinstance(v, (bool, np.bool_)) or v < 0 or v >= 2**64:
            raise ValueError(f"KrmxModel.from_dimod(): variable {v!r} is not a non-negative integer label")
    return labels, np.array(labels, dtype=np.uint64)


def from_dimod(cls: type[KrmxModel], m: Any, rows: int, cols: int, ignore_offset: bool, encoding: Any = None,
               weights: Any = None, scale: Any = None) -> KrmxModel:
    if isinstance(m, dimod.ConstrainedQuadraticModel):
        from ririr import _cqm_import

        if rows or cols or ignore_offset:
            raise ValueError("KrmxModel.from_dimod(): rows, cols and ignore_offset are for a BQM or QM, not a CQM")
        return _cqm_import.from_cqm(cls, m, encoding, weights, None if scale is None else float(scale))
    if encoding is not None or weights is not None or scale is not None:
        raise ValueError("KrmxModel.from_dimod(): encoding, weights and scale are for a ConstrainedQuadraticModel")
    kinds: set[Any]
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
        vectors: Any = m.to_numpy_vectors(variable_order=order)
        ldata, (irow, icol, qdata), _ = vectors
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
