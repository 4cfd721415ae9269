"""The labels text a model brought from dimod keeps, parsed and checked against the one shape
ririr._cqm_import writes (needs only json, so from_bytes checks it without numpy):

    {"v": n | [label, ...], "c": [label, ...], "spin": [k, ...], "bit": [k, ...], "int": [k, ...],
     "soft": {"record": [weight, penalty], ...}, "s": slack tag, "scale": number}

"v" and "c" always, "s" exactly when "v" is a list, the others only when not empty. A label is a
str, int, float, bool or null, or an array of labels (a tuple). The bytes a model is loaded from
are untrusted: anything else is a ValueError here, so the readings never meet a text they cannot
read.
"""

from __future__ import annotations

import json
import math
from typing import Any

_KEYS = frozenset(("v", "c", "spin", "bit", "int", "soft", "s", "scale"))
_PENALTIES = frozenset(("linear", "quadratic", "constant"))
_DEPTH = 64  # tuples within tuples a label may nest


def _refuse_constant(name: str) -> Any:
    raise ValueError(f"{name} is not a number the labels hold")


def _unique_keys(pairs: list[tuple[str, Any]]) -> dict[str, Any]:
    out = dict(pairs)
    if len(out) != len(pairs):
        raise ValueError("an object with a repeated key")
    return out


def _is_int(v: Any) -> bool:
    return isinstance(v, int) and not isinstance(v, bool)


def _is_number(v: Any) -> bool:
    return (_is_int(v) or isinstance(v, float)) and math.isfinite(v)


def _label(v: Any, depth: int = 0) -> Any:
    """The label as Python reads it (arrays as tuples), or ValueError."""
    if isinstance(v, list):
        if depth >= _DEPTH:
            raise ValueError(f"a label nested deeper than {_DEPTH}")
        return tuple(_label(item, depth + 1) for item in v)
    if v is None or isinstance(v, (str, bool, int)) or (isinstance(v, float) and math.isfinite(v)):
        return v
    raise ValueError(f"a label of type {type(v).__name__}")


def _labels(data: dict[str, Any], key: str, limit: int | None) -> None:
    given = data[key]
    if not isinstance(given, list):
        raise ValueError(f"{key!r} is not an array")
    if limit is not None and len(given) > limit:
        raise ValueError(f"{len(given)} labels in {key!r} for {limit} variables")
    try:
        decoded = [_label(v) for v in given]
        distinct = len(set(decoded)) == len(decoded)
    except RecursionError:
        raise ValueError(f"a label in {key!r} nested too deep") from None
    if not distinct:
        raise ValueError(f"a label repeated in {key!r}")


def _indices(data: dict[str, Any], key: str, n: int) -> set[int]:
    given = data.get(key)
    if given is None:
        return set()
    if not isinstance(given, list) or not given or not all(_is_int(k) and 0 <= k < n for k in given):
        raise ValueError(f"{key!r} is not a non-empty array of variable indices below {n}")
    out = set(given)
    if len(out) != len(given):
        raise ValueError(f"an index repeated in {key!r}")
    return out


def check(data: Any, size: int | None = None, integers: int | None = None) -> None:
    """ValueError unless data (a parsed labels text) has the shape above; size and integers,
    when given, are the model's numbers of variables and of integers in its table, which the
    labelled variables and the "int" list (integer t of the table is variable int[t]) may not
    exceed."""
    if not isinstance(data, dict):
        raise ValueError("the labels are not an object")
    unknown = sorted(set(data) - _KEYS)
    if unknown:
        raise ValueError(f"unknown key {unknown[0]!r}")
    if "v" not in data or "c" not in data:
        raise ValueError("no 'v' or no 'c'")
    given = data["v"]
    if _is_int(given):
        if given < 0 or (size is not None and given > size):
            raise ValueError(f"'v' is {given} for {size} variables")
        n = given
        if "s" in data:
            raise ValueError("a slack tag beside integer labels")
    else:
        _labels(data, "v", size)
        n = len(given)
        if not isinstance(data.get("s"), str):
            raise ValueError("'s' is not a str")
    _labels(data, "c", None)
    spin, bit, ints = (_indices(data, key, n) for key in ("spin", "bit", "int"))
    if spin & bit or spin & ints or bit & ints:
        raise ValueError("a variable of two kinds")
    if integers is not None and len(ints) > integers:
        raise ValueError(f"{len(ints)} integers in 'int' for {integers} in the model's table")
    soft = data.get("soft")
    if soft is not None:
        if not isinstance(soft, dict) or not soft:
            raise ValueError("'soft' is not a non-empty object")
        for k, entry in soft.items():
            if not (k.isdigit() and k.isascii() and str(int(k)) == k and int(k) < len(data["c"])):
                raise ValueError(f"soft constraint {k!r} is no constraint")
            if not (isinstance(entry, list) and len(entry) == 2 and _is_number(entry[0]) and
                    isinstance(entry[1], str) and entry[1] in _PENALTIES):
                raise ValueError(f"soft constraint {k!r} is not [weight, penalty]")
    scale = data.get("scale", 1)
    if not (_is_number(scale) and scale > 0):
        raise ValueError("'scale' is not a positive number")


def parse(text: str, size: int | None = None, integers: int | None = None) -> dict[str, Any]:
    """The labels text parsed and checked (ValueError saying why not)."""
    try:
        data = json.loads(text, parse_constant=_refuse_constant, object_pairs_hook=_unique_keys)
    except RecursionError:
        raise ValueError("labels nested too deep") from None
    check(data, size, integers)
    result: dict[str, Any] = data
    return result


def check_text(text: str, size: int, integers: int) -> None:
    """The check from_bytes makes once a model's bytes are read, in the words of the codec's
    other refusals."""
    try:
        parse(text, size, integers)
    except ValueError as e:
        raise ValueError(f"invalid KrmxModel data: labels section: {e}") from None
