"""Integer variables of a model: a family of `count` integers in lo..hi, each its own run of
bits at the model's end, in one of four encodings:

| encoding      | bits      | value                          | consistency penalty                |
|---------------|-----------|--------------------------------|------------------------------------|
| "binary"      | bitlen(r) | lo + 1, 2, 4, ..., capped top   | none: every assignment is in range |
| "unary"       | r         | lo + number of ones            | none                               |
| "one_hot"     | r + 1     | lo + position of the one       | exactly one bit set (EQUALITY)     |
| "domain_wall" | r         | lo + number of ones            | ones first (IMPLIES b[k+1] -> b[k])|

with r = hi - lo. The binary encoding's top coefficient is capped at r - (2^(B-1) - 1), so its
bits make exactly lo..hi. Bit b of integer i is variable base + i * bits + b; the offsets
vector holds base + i * bits, so an index i out of range is a run error at the user's line.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any, Optional

from .core import IntLike
from .linear import Expr, _is_int, add, integral, mul
from .source import CompileError

if TYPE_CHECKING:
    from .front import Program
    from .handles import Vector
    from .models import ModelOps

ENCODINGS = ("binary", "unary", "one_hot", "domain_wall")
# The code of each encoding in the table a program writes out (see meta.py).
ENCODING_CODES = {name: k for k, name in enumerate(ENCODINGS)}
_UNROLL = 4  # bits written inline rather than by a program loop


def _bit_count(encoding: str, r: IntLike, p: Program) -> IntLike:
    if _is_int(r):
        r = int(r)
        return {"binary": r.bit_length(), "unary": r, "one_hot": r + 1, "domain_wall": r}[encoding]
    if encoding == "binary":
        return p.bitlen(r)
    if encoding == "one_hot":
        return p.max(r + 1, 0)
    return p.max(r, 0)


def python_coefficients(encoding: str, r: int) -> list[int]:
    """Each bit's weight in the value: what decoding multiplies the bits by."""
    if encoding == "binary":
        b = r.bit_length()
        return [1 << k for k in range(b - 1)] + ([r - ((1 << (b - 1)) - 1)] if b else [])
    if encoding == "one_hot":
        return list(range(r + 1))
    return [1] * r


class IntegerFamily:
    """`x.integers(count, lo, hi, ...)`: `family[i]` is the expression of integer i."""

    def __init__(self, p: Program, model: ModelOps, count: IntLike, lo: IntLike, hi: IntLike, encoding: str,
                 name: str, penalty: Optional[IntLike], single: bool) -> None:
        if encoding not in ENCODINGS:
            raise CompileError(f"unknown encoding {encoding!r}: use one of {', '.join(map(repr, ENCODINGS))}")
        if not isinstance(name, str) or not name:
            raise CompileError("an integer variable needs a name (a non-empty str)")
        count = integral(count, "the number of integers")
        lo = integral(lo, "the lower bound")
        hi = integral(hi, "the upper bound")
        needs_penalty = encoding in ("one_hot", "domain_wall")
        if needs_penalty and penalty is None:
            raise CompileError(f"the {encoding} encoding keeps its bits consistent with a penalty: give penalty=")
        if not needs_penalty and penalty is not None:
            raise CompileError(f"the {encoding} encoding needs no consistency penalty: drop penalty=")
        if _is_int(lo) and _is_int(hi) and int(hi) < int(lo):
            raise CompileError(f"integer {name!r} has hi {hi} below lo {lo}")
        if _is_int(count) and int(count) < 0:
            raise CompileError(f"integer family {name!r} has a negative count {count}")
        self.p, self.model = p, model
        self.encoding, self.name, self.single = encoding, name, single
        self.count = count if _is_int(count) else p.let(count)
        self.lo = lo if _is_int(lo) else p.let(lo)
        self.hi = hi if _is_int(hi) else p.let(hi)
        r = add(self.hi, mul(self.lo, -1))
        self.range = r if _is_int(r) else p.let(r)
        bits = _bit_count(encoding, self.range, p)
        self.bits = bits if _is_int(bits) else p.let(bits)
        size = model._size_var("integer variables")
        self.base = p.let(size)
        self.offsets = p.vector()
        for i in p.range(self.count):
            self.offsets.append(self.base + mul(i, self.bits))
        self._py_coefs: list[int] | None = None
        if _is_int(self.range):
            self._py_coefs = python_coefficients(encoding, int(self.range))
            self.coefs = p.vector(self._py_coefs)
        else:
            self.coefs = self._run_time_coefficients()
        total = mul(self.count, self.bits)
        model._grow_to(size, total)
        if encoding == "one_hot":
            ones = p.vector()
            for _ in p.range(self.bits):
                ones.append(1)
            for i in p.range(self.count):
                cells = p.vector()
                for b in p.range(self.bits):
                    cells.append(self.offsets[i] + b)
                model._equality_record(cells, ones, 1, penalty if penalty is not None else 0, "encoding")
        elif encoding == "domain_wall":
            for i in p.range(self.count):
                start = p.let(self.offsets[i])
                for b in p.range(1, self.bits):
                    model._implies_record(start + b, start + b - 1, penalty if penalty is not None else 0, "encoding")
        model._declare_integers(self)

    def _run_time_coefficients(self) -> Vector:
        p, coefs = self.p, self.p.vector()
        if self.encoding == "binary":
            with p.when(self.bits > 0):
                for k in p.range(self.bits - 1):
                    coefs.append(1 << k)
                coefs.append(self.range - ((1 << (self.bits - 1)) - 1))
        elif self.encoding == "one_hot":
            for k in p.range(self.bits):
                coefs.append(k)
        else:
            for _ in p.range(self.bits):
                coefs.append(1)
        return coefs

    # ---- the expressions of its integers ------------------------------------------------------

    def __getitem__(self, i: object) -> Expr:
        if self.single:
            raise CompileError(f"{self.name!r} is a single integer: use it as it is, without an index")
        index = integral(i, "an integer variable's index")
        if _is_int(index) and _is_int(self.count) and not 0 <= int(index) < int(self.count):
            raise CompileError(f"index {index} is outside the family {self.name!r} of {self.count} integers")
        return self.expr(index)

    def expr(self, i: IntLike) -> Expr:
        return Expr(self.model, (("int", self, i, 1),), self.lo)

    def __len__(self) -> int:
        raise TypeError("the size of an integer family is a program value: use its count")

    def indicator(self, i: object, value: object) -> Expr:
        """The expression that is 1 exactly when integer i equals `value` (one-hot: its bit;
        domain wall: the difference of two neighbouring bits), 0 otherwise."""
        if self.encoding not in ("one_hot", "domain_wall"):
            raise CompileError(f"indicator() needs the one_hot or domain_wall encoding; {self.name!r} is "
                               f"{self.encoding}")
        index = 0 if self.single else integral(i, "an integer variable's index")
        v = integral(value, "the value")
        start = self.offsets[index]
        k = add(v, mul(self.lo, -1))
        if _is_int(k) and _is_int(self.range):
            k, r = int(k), int(self.range)
            if not 0 <= k <= r:
                return Expr(self.model, (), 0)
            if self.encoding == "one_hot":
                return Expr(self.model, (("var", start + k, 1),), 0)
            pieces: list[tuple[Any, ...]] = []
            const = 1 if k == 0 else 0
            if k >= 1:
                pieces.append(("var", start + (k - 1), 1))
            if k < r:
                pieces.append(("var", start + k, -1))
            return Expr(self.model, tuple(pieces), const)
        p, rr = self.p, self.range
        inside = (k >= 0) & (k <= rr)
        if self.encoding == "one_hot":
            return Expr(self.model, (("var", start + p.max(p.min(k, rr), 0), inside),), 0)
        top = p.max(rr - 1, 0)
        below = ("var", start + p.max(p.min(k - 1, top), 0), inside & (k >= 1))
        above = ("var", start + p.max(p.min(k, top), 0), mul(inside & (k < rr), -1))
        return Expr(self.model, (below, above), inside & (k == 0))

    # ---- writing its bits ----------------------------------------------------------------------

    def write_bits(self, i: IntLike, idx: Vector, cf: Vector, coef: IntLike) -> None:
        def write(v: IntLike, c: IntLike) -> None:
            idx.append(v)
            cf.append(c)

        self.each_bit(i, coef, write)

    def each_bit(self, i: IntLike, coef: IntLike, body: Any) -> None:
        p = self.p
        if self._py_coefs is not None and len(self._py_coefs) <= _UNROLL:
            if not self._py_coefs:  # a constant integer (lo == hi): no bits
                return
            start = p.let(self.offsets[i]) if len(self._py_coefs) > 1 else self.offsets[i]
            for b, w in enumerate(self._py_coefs):
                body(start + b if b else start, mul(w, coef))
            return
        start = p.let(self.offsets[i])
        for bit in p.range(self.bits):
            body(start + bit, mul(self.coefs[bit], coef))


__all__ = ["IntegerFamily", "ENCODINGS", "ENCODING_CODES", "python_coefficients"]
