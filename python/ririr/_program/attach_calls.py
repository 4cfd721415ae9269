"""The model calls that give a run's model what its program knows: records restated (growth
records dropped, `>=` bounds stated as such), the objective's constant in the offset, the
integer table and the records' labels and groups, each in the flat layout the model reads."""

from __future__ import annotations

from typing import Any, Sequence

from .integers import ENCODING_CODES
from .meta import IntegerRow, Mark

_GROUPS = {"constraint": 0, "encoding": 1}
_INT64 = 1 << 64


def _wrapped(v: int) -> int:
    v %= _INT64
    return v - _INT64 if v >= _INT64 // 2 else v


def apply(model: Any, constant: int, integers: Sequence[IntegerRow], pcs: dict[Any, Mark]) -> Any:
    drop = sorted(pc for pc, m in pcs.items() if m.group == "growth")
    negate = sorted(pc for pc, m in pcs.items() if m.negated)
    if drop or negate:
        model = model._restated(drop, negate)
    if constant:
        model.offset = _wrapped(model.offset + constant)
    if integers and hasattr(model, "with_integers"):
        names: list[str] = []
        families: dict[str, int] = {}
        layout: list[int] = [len(integers)]
        for family, single, index, lo, hi, encoding, bits, coefs in integers:
            if family not in families:
                families[family] = len(names)
                names.append(family)
            layout += [families[family], -1 if single else index, lo, hi, ENCODING_CODES[encoding], len(bits)]
            layout += bits
            layout += coefs
        model = model.with_integers(layout, names)
    labelled = [(pc, m) for pc, m in sorted(pcs.items()) if m.group in _GROUPS]
    if labelled and hasattr(model, "with_labels"):
        label_names: list[str] = []
        rows: list[int] = [len(labelled)]
        for pc, m in labelled:
            if m.label is None:
                name = -1
            else:
                name = len(label_names)
                label_names.append(m.label)
            rows += [pc, name, _GROUPS[m.group]]
        model = model.with_labels(rows, label_names, by="pos")
    return model


__all__ = ["apply"]
