"""The dimod bridge behind KrmxModel.to_dimod() and KrmxModel.from_dimod(): orchestration only.

The terms cross as numpy vectors (linear_arrays, quadratic_arrays, from_arrays) and dimod builds
its models through its bulk constructors. This module is imported by those two methods only,
after they have checked that numpy and dimod are there, so `import ririr` never imports either.
"""

from __future__ import annotations

from collections.abc import Callable, Iterable
from fractions import Fraction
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


def _record_labels(records: list[tuple[int, Any]]) -> list[str]:
    """Each record's constraint label: its own label when it has one (with "#n" when another
    record has the same), "{kind}@{pos}#{n}" otherwise."""
    counts: dict[str, int] = {}
    for _, r in records:
        if r.label is not None:
            counts[r.label] = counts.get(r.label, 0) + 1
    return [f"{r.kind}@{r.pos}#{n}" if r.label is None else r.label if counts[r.label] == 1 else f"{r.label}#{n}"
            for n, r in records]


class _Integers:
    """The integer variables of a model, as dimod sees them: each bit's integer and coefficient,
    and each integer's label, bounds and bits with a non-zero coefficient."""

    def __init__(self, model: KrmxModel) -> None:
        self.owner: dict[int, tuple[int, int]] = {}
        self.labels: list[str] = []
        self.lo: list[int] = []
        self.hi: list[int] = []
        self.bits: list[dict[int, int]] = []  # bit -> coefficient, coefficient 0 left out
        for t, v in enumerate(model.integer_variables):
            self.labels.append(v.name if v.index is None else f"{v.name}[{v.index}]")
            self.lo.append(v.lo)
            self.hi.append(v.hi)
            self.bits.append({b: c for b, c in zip(v.bits, v.coefficients) if c != 0})
            for b, c in zip(v.bits, v.coefficients):
                self.owner[b] = (t, c)

    def factor(self, t: int, biases: dict[int, Fraction], what: str) -> Fraction:
        """The multiple m with biases == m * coefficient on every bit of integer t (a bit of
        coefficient 0 without a bias), or ValueError naming `what`."""
        want = self.bits[t]
        extra = [b for b in biases if b not in want and biases[b] != 0]
        m = Fraction(0)
        if want:
            b0 = next(iter(want))
            m = biases.get(b0, Fraction(0)) / want[b0]
        if extra or any(biases.get(b, Fraction(0)) != m * c for b, c in want.items()):
            raise ValueError(f"KrmxModel.to_dimod(form='cqm'): {what} over the bits of {self.labels[t]} is not a "
                             f"multiple of its value (lo + sum of coefficient * bit), so it has no form over the "
                             f"Integer")
        return m


def _exact_float(v: Fraction, what: str) -> float:
    f = float(v)
    if Fraction(f) != v:
        raise ValueError(f"KrmxModel.to_dimod(form='cqm'): {what} {v} has no exact float64 form")
    return f


def _integer_objective(obj: Any, ints: _Integers) -> Any:
    """The binary objective `obj` rewritten over the integers: on each integer's bits it must be
    a (I - lo) + b (I - lo)^2 expanded with x * x = x, between two integers' bits c (I - lo)(J - lo),
    between an integer's bits and another variable v d (I - lo) v."""
    owner = ints.owner
    own_lin: dict[int, dict[int, Fraction]] = {}
    own_pairs: dict[int, dict[tuple[int, int], Fraction]] = {}
    cross: dict[tuple[Any, ...], dict[tuple[int, int], Fraction]] = {}
    qm = dimod.QuadraticModel()
    for t, label in enumerate(ints.labels):
        qm.add_variable("INTEGER", label, lower_bound=ints.lo[t], upper_bound=ints.hi[t])
    for v in obj.variables:
        if v not in owner:
            qm.add_variable("BINARY", v)
    offset = Fraction(obj.offset)
    for v, h in obj.linear.items():
        if v in owner:
            own_lin.setdefault(owner[v][0], {})[v] = Fraction(h)
        else:
            qm.add_linear(v, h)
    for u, v, q in obj.iter_quadratic():
        ou, ov = owner.get(u), owner.get(v)
        if ou is None and ov is None:
            qm.add_quadratic(u, v, q)
        elif ou is not None and ov is not None and ou[0] == ov[0]:
            own_pairs.setdefault(ou[0], {})[(min(u, v), max(u, v))] = Fraction(q)
        elif ou is not None and ov is not None:
            a, b = (u, v) if ou[0] < ov[0] else (v, u)
            cross.setdefault(("ii", owner[a][0], owner[b][0]), {})[(a, b)] = Fraction(q)
        else:
            bit, other = (u, v) if ou is not None else (v, u)
            cross.setdefault(("iv", owner[bit][0], other), {})[(bit, other)] = Fraction(q)
    for t in set(own_lin) | set(own_pairs):
        coef = ints.bits[t]
        pairs = own_pairs.get(t, {})
        bits = sorted(coef)
        sq = Fraction(0)
        if len(bits) >= 2:
            sq = pairs.get((bits[0], bits[1]), Fraction(0)) / (2 * coef[bits[0]] * coef[bits[1]])
        if any(b not in coef for pair in pairs for b in pair) or any(
                pairs.get((bits[k], bits[j]), Fraction(0)) != 2 * sq * coef[bits[k]] * coef[bits[j]]
                for k in range(len(bits)) for j in range(k + 1, len(bits))):
            raise ValueError(f"KrmxModel.to_dimod(form='cqm'): the objective's terms between the bits of "
                             f"{ints.labels[t]} are not a multiple of its square, so they have no form over the Integer")
        lin = {b: h - sq * coef.get(b, 0) ** 2 for b, h in own_lin.get(t, {}).items()}
        a = ints.factor(t, lin, "the objective's linear part")
        lo, label = ints.lo[t], ints.labels[t]
        # a (I - lo) + sq (I - lo)^2
        if sq:
            qm.add_quadratic(label, label, _exact_float(sq, "objective coefficient"))
        qm.add_linear(label, _exact_float(a - 2 * sq * lo, "objective coefficient"))
        offset += sq * lo * lo - a * lo
    for key, terms in cross.items():
        if key[0] == "ii":
            _, t, w = key
            # the factor over t's bits for each of w's bits, then over w's bits
            per = {bw: ints.factor(t, {bt: q for (bt, bw2), q in terms.items() if bw2 == bw}, "the objective")
                   for bw in ints.bits[w]}
            c = ints.factor(w, per, "the objective")
            lt, lw = ints.labels[t], ints.labels[w]
            # c (I - lo_t)(J - lo_w)
            qm.add_quadratic(lt, lw, _exact_float(c, "objective coefficient"))
            qm.add_linear(lt, _exact_float(-c * ints.lo[w], "objective coefficient"))
            qm.add_linear(lw, _exact_float(-c * ints.lo[t], "objective coefficient"))
            offset += c * ints.lo[t] * ints.lo[w]
        else:
            _, t, other = key
            d = ints.factor(t, {bt: q for (bt, _), q in terms.items()}, "the objective")
            qm.add_quadratic(ints.labels[t], other, _exact_float(d, "objective coefficient"))
            qm.add_linear(other, _exact_float(-d * ints.lo[t], "objective coefficient"))
    qm.offset = _exact_float(offset, "objective offset")
    return qm


def to_cqm(model: KrmxModel, objective: KrmxModel, max_size: int | None, quadratic: _Quadratic) -> Any:
    who = "KrmxModel.to_dimod(form='cqm')"
    # An integer encoding's own records leave: the Integer's domain holds them.
    records = [(n, r) for n, r in enumerate(model.constraints) if r.group != "encoding"]
    labels = _record_labels(records)
    obj = to_dimod(objective, max_size, quadratic, who)
    from ririr import _cqm_import

    cqm_labels = _cqm_import.model_labels(model)
    if cqm_labels is not None:
        # The objective came back in the CQM's labels (to_dimod relabels); to_cqm wants indices.
        obj.relabel_variables({v: _cqm_import.index_of(cqm_labels, v) for v in obj.variables}, inplace=True)
        return _cqm_import.to_cqm(model, obj, cqm_labels)
    # The slack variables leave with the penalties that used them, unless a constraint names
    # them (a program may constrain an earlier record's slack): those stay, as variables
    # without objective terms.
    named = {v for _, r in records for v in r.variables}
    for r in model.constraints:
        for v in r.slack:
            if v not in named and v in obj.variables and not obj.degree(v) and not obj.get_linear(v):
                obj.remove_variable(v)
    ints = _Integers(model) if model.integer_variables and model.domain == "binary" else None
    new_cqm: Any = dimod.ConstrainedQuadraticModel  # untyped in dimod
    cqm = new_cqm()
    cqm.set_objective(obj if ints is None else _integer_objective(obj, ints))
    fold = model.domain  # how x[i] * x[i] reads: x[i] (binary), 1 (spin), itself (discrete)
    for (n, r), label in zip(records, labels):
        rhs: Any = r.rhs
        terms: Iterable[tuple[Any, Any] | tuple[Any, Any, Any]]
        if r.kind == "product":
            i, j, y = r.variables
            if ints is not None and any(v in ints.owner for v in (i, j, y)):
                raise ValueError(f"{who}: record {n} ({r.kind} at pos {r.pos}) multiplies bits of integer variables, "
                                 f"which has no linear form over the Integers")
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
            pairs = list(zip(r.variables, r.coefficients))
            if ints is not None and any(v in ints.owner for v in r.variables):
                per: dict[int, dict[int, Fraction]] = {}
                rest: dict[Any, int] = {}
                for v, c in pairs:
                    if v in ints.owner:
                        t = ints.owner[v][0]
                        per.setdefault(t, {})[v] = per.get(t, {}).get(v, Fraction(0)) + c
                    else:
                        rest[v] = rest.get(v, 0) + c
                lhs: list[tuple[Any, Any]] = list(rest.items())
                shift = Fraction(0)
                for t, biases in per.items():
                    m = ints.factor(t, biases, f"record {n} ({r.kind} at pos {r.pos})")
                    lhs.append((ints.labels[t], _exact_float(m, f"record {n} coefficient")))
                    shift += m * ints.lo[t]
                rhs = _exact_float(r.rhs + shift, f"record {n} rhs")  # m (I - lo) moves m lo across
                terms = lhs
            else:
                terms = pairs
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
