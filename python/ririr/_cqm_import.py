"""A dimod ConstrainedQuadraticModel (or an LP file dimod reads) brought in as the penalty form.

KrmxModel.from_dimod(cqm) pulls the CQM's arrays out in bulk (numpy views of dimod's own
vectors, one call a constraint, none a term) and hands them to the core, which builds the terms
and one constraint record per constraint as the machine's penalty instructions would. The model
keeps the CQM's labels as one JSON text (variable labels, constraint labels, which variables
are spins, which constraints are soft), so to_dimod(), the readings of SampleSets and decode()
answer in them. Imported by from_dimod, to_dimod and the readings only, after numpy and dimod.
"""

from __future__ import annotations

import json
import math
import warnings
from collections.abc import Hashable, Mapping
from fractions import Fraction
from typing import TYPE_CHECKING, Any, NamedTuple

import numpy as np
import numpy.typing as npt

from ririr import _labels_json

if TYPE_CHECKING:
    from ririr.vm import KrmxModel

_WHO = "KrmxModel.from_dimod()"
_EXACT = 2**53
_SENSES = {"==": 0, "<=": 1, ">=": 2}
_BINARY, _SPIN, _INTEGER, _REAL = 0, 1, 2, 3  # dimod's vartype codes in _ivarinfo()


# ---- labels as JSON ---------------------------------------------------------------------------

def _encode_label(v: Any, where: str) -> Any:
    """A label as JSON: str, int, float, bool and None as themselves, a tuple as an array of its
    items. Others are refused: the labels travel in the model's bytes, which from_bytes reads
    untrusted, so they are data, never pickled objects."""
    if v is None or isinstance(v, (str, bool)):
        return v
    if isinstance(v, (int, np.integer)):
        return int(v)
    if isinstance(v, (float, np.floating)) and math.isfinite(v):
        return float(v)
    if isinstance(v, tuple):
        return [_encode_label(item, where) for item in v]
    raise ValueError(f"{_WHO}: {where} {v!r} is not a str, int, float, bool, None or a tuple of them")


def _decode_label(v: Any) -> Hashable:
    if isinstance(v, list):
        return tuple(_decode_label(item) for item in v)
    result: Hashable = v
    return result


class Labels(NamedTuple):
    """The labels a model keeps, decoded."""
    variables: list[Hashable]        # of the CQM's variables, index k for variable k
    positions: dict[Hashable, int]   # label -> index of the CQM's variables
    spin: npt.NDArray[np.bool_]      # per labelled variable
    bit: npt.NDArray[np.bool_]       # INTEGER variables of bounds 0 and 1, per labelled variable
    constraints: list[Hashable]      # per record
    soft: dict[int, tuple[float, str]]  # record -> (weight, penalty) for the soft ones
    slack_tag: str | None            # slack index i is labelled (slack_tag, i); None: i itself
    scale: float
    integers: list[int]              # the model's index of integer t of its integer table


_decoded: dict[str, Labels] = {}  # the last few texts read, most recent last


def labels_of(text: str) -> Labels:
    got = _decoded.get(text)
    if got is None:
        got = _read_labels(text)
        if len(_decoded) >= 8:
            del _decoded[next(iter(_decoded))]
        _decoded[text] = got
    return got


def _read_labels(text: str) -> Labels:
    data = _labels_json.parse(text)
    given = data["v"]
    variables: list[Hashable] = list(range(given)) if isinstance(given, int) else [_decode_label(v) for v in given]
    index = {v: k for k, v in enumerate(variables)}
    spin = np.zeros(len(variables), dtype=bool)
    spin[np.asarray(data.get("spin", []), dtype=np.int64)] = True
    bit = np.zeros(len(variables), dtype=bool)
    bit[np.asarray(data.get("bit", []), dtype=np.int64)] = True
    return Labels(variables, index, spin, bit, [_decode_label(c) for c in data["c"]],
                  {int(k): (float(w), str(p)) for k, (w, p) in data.get("soft", {}).items()},
                  data.get("s"), float(data.get("scale", 1)), [int(k) for k in data.get("int", [])])


def model_labels(model: KrmxModel) -> Labels | None:
    text = model._labels_text()
    return None if text is None else labels_of(text)


def label_of(labels: Labels, i: int) -> Hashable:
    """The label of variable index i: the CQM's, or the slack's beyond them."""
    if i < len(labels.variables):
        return labels.variables[i]
    return i if labels.slack_tag is None else (labels.slack_tag, i)


def index_of(labels: Labels, v: Hashable) -> int | None:
    k = labels.positions.get(v)
    if k is not None:
        return k
    if labels.slack_tag is None:
        return v if isinstance(v, int) and not isinstance(v, bool) and v >= len(labels.variables) else None
    if isinstance(v, tuple) and len(v) == 2 and v[0] == labels.slack_tag and isinstance(v[1], int):
        return v[1] if v[1] >= len(labels.variables) else None
    return None


# ---- numbers ----------------------------------------------------------------------------------

class _Scaler:
    """Biases to int64: exact integers by default, else scaled and rounded, the largest move
    remembered for the report."""

    def __init__(self, scale: float | None) -> None:
        self.scale = scale
        self.moved = 0.0
        self.moved_at = ""

    def __call__(self, values: Any, where: Any) -> npt.NDArray[np.int64]:
        v = np.asarray(values, dtype=np.float64)
        if self.scale is not None:
            v = v * self.scale
            r = np.round(v)
            if len(v):
                d = np.abs(r - v)
                k = int(np.argmax(d))
                if float(d[k]) > self.moved:
                    self.moved, self.moved_at = float(d[k]), where(k)
            v = r
        bad = ~np.isfinite(v) | (v != np.round(v)) | (np.abs(v) > _EXACT)
        if bad.any():
            k = int(np.argmax(bad))
            what = "is not an integer" if self.scale is None else "is beyond 2**53 once scaled"
            hint = " (scale= multiplies and rounds)" if self.scale is None else ""
            raise ValueError(f"{_WHO}: {where(k)} {float(np.asarray(values, dtype=np.float64)[k])!r} {what}{hint}")
        return v.astype(np.int64)


# ---- in ---------------------------------------------------------------------------------------

def _varinfo(cqm: Any) -> npt.NDArray[Any]:
    try:
        info: npt.NDArray[Any] = np.asarray(cqm._ivarinfo())
        return info
    except AttributeError:  # an older dimod: one call a variable
        codes = {"BINARY": _BINARY, "SPIN": _SPIN, "INTEGER": _INTEGER, "REAL": _REAL}
        rows = [(codes[cqm.vartype(v).name], cqm.lower_bound(v), cqm.upper_bound(v)) for v in cqm.variables]
        return np.array(rows, dtype=[("vartype", np.int64), ("lb", np.float64), ("ub", np.float64)])


def _terms(view: Any, index: Mapping[Hashable, int] | None) -> tuple[Any, Any, Any, Any, Any]:
    """(indices, linear biases, rows, cols, quadratic biases) of an objective or constraint
    view, in the CQM's variable indices."""
    try:
        idx = np.asarray(view._iindices(), dtype=np.uint64)
        lin = np.asarray(view._ilinear(), dtype=np.float64)
        quad = np.asarray(view._iquadratic())
        rows = idx[quad["u"].astype(np.int64)] if len(quad) else np.zeros(0, dtype=np.uint64)
        cols = idx[quad["v"].astype(np.int64)] if len(quad) else np.zeros(0, dtype=np.uint64)
        qb = quad["bias"].astype(np.float64) if len(quad) else np.zeros(0)
        return idx, lin, rows, cols, qb
    except AttributeError:  # an older dimod: its mappings
        assert index is not None
        lin_items = list(view.linear.items())
        q_items = list(view.quadratic.items())
        return (np.array([index[v] for v, _ in lin_items], dtype=np.uint64),
                np.array([b for _, b in lin_items], dtype=np.float64),
                np.array([index[u] for (u, _), _ in q_items], dtype=np.uint64),
                np.array([index[v] for (_, v), _ in q_items], dtype=np.uint64),
                np.array([b for _, b in q_items], dtype=np.float64))


def _linear_terms(view: Any, index: Mapping[Hashable, int] | None) -> tuple[Any, Any]:
    """(indices, biases) of a constraint's linear part, in the CQM's variable indices."""
    try:
        return np.asarray(view._iindices(), dtype=np.uint64), np.asarray(view._ilinear(), dtype=np.float64)
    except AttributeError:
        t = _terms(view, index)
        return t[0], t[1]


def _slack_tag(labels: list[Hashable]) -> str:
    tags = {v[0] for v in labels if isinstance(v, tuple) and len(v) == 2 and isinstance(v[0], str)}
    tag = "slack"
    while tag in tags:
        tag = "_" + tag
    return tag


_ENCODINGS = {"binary": 0, "unary": 1, "one_hot": 2, "domain_wall": 3}


def _encodings(encoding: Any, labels: list[Hashable], ints: list[int]) -> npt.NDArray[np.uint8]:
    """encoding= as one code per integer: one name for all, or a mapping from label (the others
    binary)."""
    def code(name: Any, where: str) -> int:
        if not isinstance(name, str) or name not in _ENCODINGS:
            raise ValueError(f"{_WHO}: {where} {name!r} is not one of {', '.join(map(repr, _ENCODINGS))}")
        return _ENCODINGS[name]

    if encoding is None:
        return np.zeros(len(ints), dtype=np.uint8)
    if isinstance(encoding, Mapping):
        at = {labels[k]: t for t, k in enumerate(ints)}
        out = np.zeros(len(ints), dtype=np.uint8)
        for label, name in encoding.items():
            if label not in at:
                raise ValueError(f"{_WHO}: encoding names {label!r}, which is no INTEGER variable of the model")
            out[at[label]] = code(name, f"the encoding of {label!r}")
        return out
    return np.full(len(ints), code(encoding, "encoding"), dtype=np.uint8)


def _integer_names(labels: list[Hashable], ints: list[int]) -> list[str]:
    """The integer table's names: a str label itself, another its repr (distinct either way,
    else by position)."""
    names = [v if isinstance(v, str) else repr(v) for v in (labels[k] for k in ints)]
    if len(set(names)) != len(names):
        names = [f"#{k}" for k in ints]
    return names


def from_cqm(cls: type[KrmxModel], cqm: Any, encoding: Any, weights: Any, scale: float | None) -> KrmxModel:
    labels = list(cqm.variables)
    n = len(labels)
    info = _varinfo(cqm)
    kinds = info["vartype"].astype(np.int64) if n else np.zeros(0, dtype=np.int64)
    # An INTEGER of bounds 0 and 1 (what an LP file's 0/1 Generals become) is one bit as it is,
    # unless encoding= names an encoding for it.
    named = set(encoding) if isinstance(encoding, Mapping) else set() if encoding is None else set(labels)
    bit = (kinds == _INTEGER) & (info["lb"] == 0) & (info["ub"] == 1) if n else np.zeros(0, dtype=bool)
    if named:
        bit &= np.array([v not in named for v in labels], dtype=bool)
    bad = np.flatnonzero(kinds == _REAL)
    if len(bad):
        raise ValueError(f"{_WHO}: variable {labels[int(bad[0])]!r} is REAL, which has no integer domain")
    ints = np.flatnonzero((kinds == _INTEGER) & ~bit).astype(np.int64)
    int_list = ints.tolist()
    lo = info["lb"][ints] if len(ints) else np.zeros(0)
    hi = info["ub"][ints] if len(ints) else np.zeros(0)
    for k, (a, b) in enumerate(zip(lo.tolist(), hi.tolist())):
        if not (math.isfinite(a) and math.isfinite(b) and a == round(a) and b == round(b) and abs(a) <= _EXACT
                and abs(b) <= _EXACT):
            raise ValueError(f"{_WHO}: INTEGER variable {labels[int_list[k]]!r} has bounds {a!r} .. {b!r}, not "
                             f"finite integers")
    codes = _encodings(encoding, labels, int_list)
    int_names = _integer_names(labels, int_list)
    spin = kinds == _SPIN
    # Integer labels 0 .. n - 1 in any order are the model's indices themselves.
    is_range = all(isinstance(v, (int, np.integer)) and not isinstance(v, (bool, np.bool_)) for v in labels) and \
        sorted(int(v) for v in labels) == list(range(n))
    encoded_vars: Any = n if is_range else (
        labels if all(type(v) is str for v in labels) else [_encode_label(v, "variable label") for v in labels])
    index = None if is_range else {v: k for k, v in enumerate(labels)}
    to_int = _Scaler(scale)

    li, lb, qr, qc, qb = _terms(cqm.objective, index)
    lbi = to_int(lb, lambda k: f"the linear bias of {labels[int(li[k])]!r}")
    qbi = to_int(qb, lambda k: f"the quadratic bias of ({labels[int(qr[k])]!r}, {labels[int(qc[k])]!r})")
    offset = int(to_int([cqm.objective.offset], lambda k: "the objective's offset")[0])

    discrete = set(cqm.discrete)
    # dimod's view of the soft constraints looks each label up by a walk over them all: read once.
    soft_view = dict(cqm._soft.items()) if hasattr(cqm, "_soft") else {}
    m = len(cqm.constraints)
    starts = np.zeros(m + 1, dtype=np.uint64)
    senses = np.empty(m, dtype=np.uint8)
    forms = np.zeros(m, dtype=np.uint8)
    given_w = np.ones(m, dtype=np.int64)
    hard = np.ones(m, dtype=bool)
    idx_parts: list[Any] = []
    coef_parts: list[Any] = []
    soft: dict[str, Any] = {}
    names: list[Hashable] = []
    bounds = np.empty(m, dtype=np.float64)
    for c, (label, comp) in enumerate(cqm.constraints.items()):
        names.append(label)
        lhs = comp.lhs
        ci, cl = _linear_terms(lhs, index)
        if lhs.num_interactions:
            raise ValueError(f"{_WHO}: constraint {label!r} is quadratic; only linear constraints have a penalty "
                             f"of this form")
        idx_parts.append(ci)
        coef_parts.append(cl)
        starts[c + 1] = starts[c] + len(ci)
        senses[c] = _SENSES[comp.sense.value]
        bounds[c] = float(comp.rhs) - float(lhs.offset)
        if label in discrete:
            forms[c] = 1
        sc = soft_view.get(label)
        if sc is not None:
            hard[c] = False
            w = to_int([sc.weight], lambda k: f"constraint {label!r}: the soft weight")[0]
            given_w[c] = max(int(w), 1)
            soft[str(c)] = [float(sc.weight), str(sc.penalty)]
    idx = np.concatenate(idx_parts) if idx_parts else np.zeros(0, dtype=np.uint64)
    # All coefficients and right-hand sides at once; an error names the constraint.
    coef = to_int(np.concatenate(coef_parts) if coef_parts else np.zeros(0),
                  lambda k: f"constraint {names[int(np.searchsorted(starts, k, 'right')) - 1]!r}: the coefficient of "
                            f"{labels[int(idx[k])]!r}")
    rhs = to_int(bounds, lambda k: f"constraint {names[k]!r}: the right-hand side")
    clabels = names if all(type(v) is str for v in names) else [_encode_label(v, "constraint label") for v in names]

    table: dict[str, Any] = {"v": encoded_vars, "c": clabels}
    if spin.any():
        table["spin"] = np.flatnonzero(spin).tolist()
    if bit.any():
        table["bit"] = np.flatnonzero(bit).tolist()
    if soft:
        table["soft"] = soft
    if not is_range:
        table["s"] = _slack_tag(labels)
    if scale is not None:
        table["scale"] = scale
    if int_list:
        table["int"] = int_list
    text = json.dumps(table, separators=(",", ":"), allow_nan=False)

    if is_range and labels != list(range(n)):
        where = np.array([int(v) for v in labels], dtype=np.uint64)
        li, qr, qc, idx = where[li.astype(np.int64)], where[qr.astype(np.int64)], where[qc.astype(np.int64)], \
            where[idx.astype(np.int64)]
        spin_at, bit_at = np.zeros(n, dtype=bool), np.zeros(n, dtype=bool)
        spin_at[where.astype(np.int64)], bit_at[where.astype(np.int64)] = spin, bit
        spin, bit = spin_at, bit_at
        ints = where[ints].astype(np.int64)
        if int_list:
            table["int"] = ints.tolist()
        if spin.any():
            table["spin"] = np.flatnonzero(spin).tolist()
        if bit.any():
            table["bit"] = np.flatnonzero(bit).tolist()
        text = json.dumps(table, separators=(",", ":"), allow_nan=False)
    if weights is None:  # hard constraints at their safe weight, soft ones at theirs
        chosen, safe = given_w, hard.astype(np.uint8)
    else:
        chosen, safe = np.where(hard, _weights_for(weights, names), given_w), None
    model = cls._from_cqm_arrays(
        n, spin.astype(np.uint8) if spin.any() else None, np.ascontiguousarray(li, dtype=np.uint64), lbi,
        np.ascontiguousarray(qr, dtype=np.uint64), np.ascontiguousarray(qc, dtype=np.uint64), qbi, offset,
        starts, np.ascontiguousarray(idx, dtype=np.uint64), np.ascontiguousarray(coef, dtype=np.int64), senses, rhs,
        np.ascontiguousarray(chosen, dtype=np.int64), safe, forms, text,
        *((np.ascontiguousarray(ints, dtype=np.uint64), lo.astype(np.int64), hi.astype(np.int64), codes, int_names)
          if int_list else ()))
    if to_int.moved > 0:
        warnings.warn(f"{_WHO}: scale={scale!r} rounding moved {to_int.moved_at} by {to_int.moved:.6g} (the "
                      f"largest move)", RuntimeWarning, stacklevel=3)
    return model


def _weights_for(weights: Any, names: list[Hashable]) -> npt.NDArray[np.int64]:
    """weights= as an array: one int for all, a mapping from constraint label (the others 1), or
    one per constraint in order."""
    m = len(names)
    if isinstance(weights, Mapping):
        where = {v: k for k, v in enumerate(names)}
        out = np.ones(m, dtype=np.int64)
        for label, w in weights.items():
            if label not in where:
                raise ValueError(f"{_WHO}: weights names {label!r}, which is no constraint of the model")
            out[where[label]] = int(w)
        return out
    if isinstance(weights, (int, np.integer)) and not isinstance(weights, bool):
        return np.full(m, int(weights), dtype=np.int64)
    arr = np.asarray(weights)
    if arr.shape != (m,) or arr.dtype.kind not in "iu":
        raise ValueError(f"{_WHO}: weights must be an int, a mapping from constraint label, or {m} integers")
    return arr.astype(np.int64)


# ---- out --------------------------------------------------------------------------------------

def relabel_bqm(bqm: Any, labels: Labels) -> Any:
    """The penalty form's dimod model in the CQM's labels (its spins as the binaries x = (s + 1) / 2
    the penalties are written over), the slack beyond them."""
    bqm.relabel_variables({i: label_of(labels, int(i)) for i in bqm.variables}, inplace=True)
    return bqm


def to_cqm(model: KrmxModel, objective: Any, labels: Labels) -> Any:
    """The CQM of the records and the objective in the labels it came with: spins back to
    SPIN, soft constraints with their weights, one-hot records as discrete constraints."""
    import dimod

    who = "KrmxModel.to_dimod(form='cqm')"
    nvars = len(labels.variables)
    obj = dimod.QuadraticModel.from_bqm(objective) if isinstance(objective, dimod.BinaryQuadraticModel) else objective
    ints = None
    bounds: dict[int, tuple[int, int]] = {}
    if labels.integers:
        from ririr._dimod_bridge import _Integers, _integer_objective
        ints = _Integers(model)
        bounds = {k: (ints.lo[t], ints.hi[t]) for t, k in enumerate(labels.integers)}
    owned = ints.owner if ints is not None else {}
    # The objective in the CQM's variables and the integers' bits only: the slack never reaches
    # it, nor an integer's own index.
    for v in list(obj.variables):
        if not (isinstance(v, (int, np.integer)) and ((v < nvars and int(v) not in bounds) or int(v) in owned)):
            obj.remove_variable(v)
    if ints is not None:
        # Over the integers (named as in the table) and the other variables' indices.
        obj = _integer_objective(obj, ints)
        to_label = {ints.labels[t]: labels.variables[k] for t, k in enumerate(labels.integers)}
        obj.relabel_variables({v: to_label[v] if isinstance(v, str) else labels.variables[int(v)]
                               for v in obj.variables}, inplace=True)
    else:
        obj.relabel_variables({i: labels.variables[int(i)] for i in obj.variables}, inplace=True)  # type: ignore[arg-type]
    for k in np.flatnonzero(labels.spin).tolist():
        v = labels.variables[k]
        if v in obj.variables:
            obj.change_vartype("SPIN", v)
    scale = labels.scale
    if scale != 1:
        obj.scale(1 / scale)

    def add(to: Any, k: int, v: Hashable) -> None:
        if labels.bit[k] or k in bounds:
            lo, hi = bounds.get(k, (0, 1))
            to.add_variable("INTEGER", v, lower_bound=lo, upper_bound=hi)
        else:
            to.add_variable("SPIN" if labels.spin[k] else "BINARY", v)

    if labels.bit.any() or bounds:  # integers: the CQM's order of variables, integers with their bounds
        again = dimod.QuadraticModel()
        for k, v in enumerate(labels.variables):
            add(again, k, v)
        again.add_linear_from(obj.linear.items())
        again.add_quadratic_from((u, v, b) for (u, v), b in obj.quadratic.items())
        again.offset = obj.offset
        obj = again
    new_cqm: Any = dimod.ConstrainedQuadraticModel
    cqm = new_cqm()
    for k, v in enumerate(labels.variables):
        add(cqm, k, v)
    cqm.set_objective(obj)
    records = [r for r in model.constraints if r.group != "encoding"]  # the Integers' domains hold those
    if len(records) != len(labels.constraints):
        raise ValueError(f"{who}: the model has {len(records)} records, its labels {len(labels.constraints)}")
    for n, r in enumerate(records):
        label = labels.constraints[n]
        vs: list[int] = list(r.variables)
        cf = [float(c) / scale for c in r.coefficients]
        rhs = float(r.rhs) / scale
        terms = []
        if ints is not None and any(v in owned for v in vs):
            # Over an integer's bits: m (I - lo) on its bits, so m I on the left and m lo to the rhs.
            per: dict[int, dict[int, Fraction]] = {}
            rest_v: list[int] = []
            rest_c: list[float] = []
            for bv, bc in zip(vs, r.coefficients):
                if bv in owned:
                    per.setdefault(owned[bv][0], {})[bv] = Fraction(bc)
                else:
                    rest_v.append(bv)
                    rest_c.append(float(bc) / scale)
            for t, biases in per.items():
                f = ints.factor(t, biases, f"record {n} ({r.kind} at pos {r.pos})")
                terms.append((labels.variables[labels.integers[t]], float(f) / scale))
                rhs += float(f * ints.lo[t]) / scale
            vs, cf = rest_v, rest_c
        for v, c in zip(vs, cf):
            if v >= nvars:
                raise ValueError(f"{who}: record {n} names variable {v}, beyond the CQM's")
            if labels.spin[v]:
                c /= 2  # 2c x == c s + c
                rhs -= c
            terms.append((labels.variables[v], c))
        if r.kind == "onehot":
            cqm.add_discrete([t[0] for t in terms], label=label)
            continue
        soft = labels.soft.get(n)
        if soft is None:
            cqm.add_constraint_from_iterable(terms, r.sense, rhs=rhs, label=label)
        else:
            cqm.add_constraint_from_iterable(terms, r.sense, rhs=rhs, label=label, weight=r.weight / scale,
                                             penalty=soft[1])
    return cqm


class _IndexSampler:
    """A sampler seen through a labelled model's indices: the tuning loop hands it the penalty
    form in the CQM's labels (to_dimod()) and reads the samples back by index."""

    def __init__(self, labels: Labels, sampler: Any) -> None:
        self._labels = labels
        self._sampler = sampler

    def sample(self, bqm: Any, **kwargs: Any) -> Any:
        labels = self._labels
        indexed = bqm.relabel_variables({v: index_of(labels, v) for v in bqm.variables}, inplace=False)
        return self._sampler.sample(indexed, **kwargs)

    def __getattr__(self, name: str) -> Any:
        return getattr(self._sampler, name)


def index_sampler(model: KrmxModel, sampler: Any) -> Any:
    labels = model_labels(model)
    if labels is None or not hasattr(sampler, "sample"):
        return sampler
    return _IndexSampler(labels, sampler)


# ---- samples ----------------------------------------------------------------------------------

def sampleset_rows(sampleset: Any, text: str, size: int) -> tuple[Any, Any]:
    """(rows, num_occurrences) of a SampleSet in a labelled model's labels: column k is the
    variable of index k, a spin's -1 read as its binary 0; slack variables the SampleSet does
    not hold read as 0 (the readings of constraints do not look at them; energies do)."""
    labels = labels_of(text)
    names = list(sampleset.variables)
    columns = np.empty(len(names), dtype=np.int64)
    for k, v in enumerate(names):
        i = index_of(labels, v)
        if i is None or i >= size:
            raise ValueError(f"SampleSet variable {v!r} is no variable of the model")
        columns[k] = i
    nvars = len(labels.variables)
    have = np.zeros(size, dtype=bool)
    have[columns] = True
    have[labels.integers] = True  # an integer's own index holds nothing: its bits are read
    missing = np.flatnonzero(~have[:nvars])
    if len(missing):
        raise ValueError(f"the SampleSet has no variable {labels.variables[int(missing[0])]!r}")
    from ririr._weights import sampleset_values

    record = sampleset.record
    values = sampleset_values(record)
    rows = np.zeros((values.shape[0], size), dtype=np.int64)
    rows[:, columns] = values
    if labels.spin.any():
        s = np.flatnonzero(labels.spin)
        part = rows[:, s]
        part[part == -1] = 0
        rows[:, s] = part
    return rows, np.asarray(record.num_occurrences, dtype=np.int64)


def decode(model: KrmxModel, rows: Any, values: dict[str, Any] | None = None) -> dict[Hashable, npt.NDArray[np.int64]]:
    """{label: int64 array of one value per sample} for every CQM variable: a binary's 0 or 1,
    a spin's -1 or 1, an integer's value (`values`: the integer table's decode, in its order)."""
    labels = model_labels(model)
    if labels is None:
        raise ValueError("KrmxModel.decode(): the model keeps no labels (it was not brought from a CQM)")
    x = np.asarray(rows, dtype=np.int64)
    decoded = dict(zip(labels.integers, values.values())) if values is not None else {}
    out: dict[Hashable, npt.NDArray[np.int64]] = {}
    for k, v in enumerate(labels.variables):
        got = decoded.get(k)
        if got is not None:
            out[v] = np.asarray(got, dtype=np.int64)
            continue
        col = x[:, k]
        out[v] = 2 * col - 1 if labels.spin[k] else col.copy()
    return out
