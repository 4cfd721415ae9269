"""Calldata from names: `run(weights=[...], dist=[[...], ...])` in the slots the names took,
matrices flattened row-major; floats and ragged rows refused, naming the input."""

from __future__ import annotations

from typing import Any, Mapping, Sequence


def _flat_matrix(name: str, value: Any) -> list[int]:
    ndim = getattr(value, "ndim", None)
    if ndim is not None:  # a numpy array (or alike): integers only, two dimensions
        kind = getattr(getattr(value, "dtype", None), "kind", "")
        if kind not in ("i", "u"):
            raise TypeError(f"input {name!r} is a matrix of integers; got an array of dtype {value.dtype}")
        if ndim != 2:
            raise ValueError(f"input {name!r} is a matrix: a 2-D array, got {ndim} dimensions")
        return [int(v) for v in value.reshape(-1).tolist()]
    if isinstance(value, (str, bytes)) or not isinstance(value, Sequence):
        raise TypeError(f"input {name!r} is a matrix: a list of rows or a 2-D integer array, got {type(value).__name__}")
    rows = list(value)
    if rows and all(isinstance(r, int) and not isinstance(r, bool) for r in rows):
        return [int(r) for r in rows]  # already flat, row-major
    out: list[int] = []
    width = None
    for k, row in enumerate(rows):
        if isinstance(row, (str, bytes)) or not isinstance(row, Sequence):
            raise TypeError(f"input {name!r}: row {k} is not a list of ints")
        if width is None:
            width = len(row)
        elif len(row) != width:
            raise ValueError(f"input {name!r}: row {k} has {len(row)} entries, row 0 has {width}")
        for v in row:
            if isinstance(v, bool) or not isinstance(v, int):
                index = getattr(type(v), "__index__", None)
                if index is None or isinstance(v, float):
                    raise TypeError(f"input {name!r}: entries are integers, got {type(v).__name__} in row {k}")
                v = int(v)
            out.append(int(v))
    return out


def calldata_of(names: Mapping[str, int], matrices: Mapping[str, Any], calldata: Sequence[Any],
                named: Mapping[str, Any]) -> list[Any]:
    """The calldata list: positional as given, or built from the names."""
    if named:
        if not names:
            raise TypeError(f"this program takes its inputs by slot: give them as a list, not as {sorted(named)[0]}=")
        if calldata:
            raise TypeError("give the inputs by name or as a list, not both")
        unknown = sorted(set(named) - set(names))
        if unknown:
            raise TypeError(f"the program has no input named {unknown[0]!r} (its inputs: {', '.join(names)})")
        missing = [n for n in names if n not in named]
        if missing:
            raise TypeError(f"missing input {missing[0]!r} (the program's inputs: {', '.join(names)})")
        data: list[Any] = [None] * len(names)
        for name, slot in names.items():
            data[slot] = named[name]
    else:
        data = list(calldata)
    by_slot = {names[n]: n for n in matrices}
    for slot, name in by_slot.items():
        if slot < len(data) and data[slot] is not None:
            data[slot] = _flat_matrix(name, data[slot])
    return data


__all__ = ["calldata_of"]
