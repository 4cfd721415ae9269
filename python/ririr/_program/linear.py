"""Linear expressions over a model's variables, and the constraints written with them.

An expression is kept symbolically while Python runs the model's code: a constant and a list of
pieces, each a model variable, an integer variable of a family, or the run-time vectors of an
accumulator. Nothing is emitted until the expression is used: `add` turns it into ADDLINE per
entry, `constrain` into the index and coefficient vectors of one EQUALITY (with slack for a
bound), `add_product` into ADDQUAD over the pairs. Sums over program loops (`p.sum`, `p.expr()`
with `+=`) append to run-time vectors, so an expression's size follows the data while the
program's follows the code.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any, Iterable, Optional, Union

from .core import IntLike
from .source import CompileError, caller

if TYPE_CHECKING:
    from .front import Program
    from .handles import Vector
    from .integers import IntegerFamily
    from .models import ModelOps

# A piece of an expression, scaled by its coefficient:
#   ("var", index, coef)            coef * x[index]
#   ("int", family, i, coef)        coef * (the bits of family[i], each times its own weight);
#                                   the family's lower bound is in the constant
#   ("vec", indices, coefs, scale)  scale * sum coefs[k] * x[indices[k]], read when used
Piece = tuple[Any, ...]

ExprLike = Union["Expr", IntLike]


def scope(core: Any) -> object:
    """The innermost open loop or `when` block of the trace (None at the top): an expression
    made in one scope and grown with `+=` in a deeper one would grow once, not once per pass."""
    return core.blocks[-1] if core.blocks else None


def _is_int(v: object) -> bool:
    return isinstance(v, int) and not isinstance(v, bool)


def mul(a: IntLike, b: IntLike) -> IntLike:
    """a * b, folded when both are Python ints (the machine's wrap is checked where pushed)."""
    if _is_int(a) and _is_int(b):
        return int(a) * int(b)
    if _is_int(a) and a == 1:
        return b
    if _is_int(b) and b == 1:
        return a
    return a * b


def add(a: IntLike, b: IntLike) -> IntLike:
    if _is_int(a) and a == 0:
        return b
    if _is_int(b) and b == 0:
        return a
    return a + b


def is_coefficient(v: object) -> bool:
    """A Python int or a program integer (not an expression, not a bool)."""
    from .values import Int

    return _is_int(v) or isinstance(v, Int)


def integral(v: object, what: str) -> IntLike:
    """v as a coefficient, numpy integers accepted; anything else is refused with the line."""
    if is_coefficient(v):
        return v  # type: ignore[return-value]
    index = getattr(type(v), "__index__", None)
    if index is not None and not isinstance(v, (bool, float)) and type(v).__module__ == "numpy":
        return int(v)  # type: ignore[call-overload, no-any-return]
    raise CompileError(f"{what} must be an int or a program value, got {type(v).__name__}")


class Expr:
    """A linear expression over one model's variables: `+`, `-`, `*` by a coefficient (an int or
    a program value), compared with `==`, `<=`, `>=`, `<`, `>` into a constraint for
    `Model.constrain`. Built by `x.var(i)`, integer variables, `p.sum` and `p.expr()`."""

    __slots__ = ("_model", "_pieces", "_const", "_depth")
    _linear_expression = True  # program values defer to expressions in mixed operators

    def __init__(self, model: Optional[ModelOps], pieces: tuple[Piece, ...], const: IntLike,
                 depth: object = None) -> None:
        self._model = model
        self._pieces = pieces
        self._const = const
        self._depth = depth if depth is not None else (scope(model._core) if model is not None else None)

    # ---- combining ------------------------------------------------------------------------

    def _other(self, o: object) -> Expr | None:
        if isinstance(o, Expr):
            if self._model is not None and o._model is not None and o._model is not self._model:
                raise CompileError(f"an expression combines variables of two different models")
            return o
        if is_coefficient(o):
            return Expr(None, (), o, self._depth)  # type: ignore[arg-type]
        if o is None or isinstance(o, (bool, float, complex, str, bytes)):
            raise CompileError(f"an expression combines with ints, program values and expressions, not "
                               f"{type(o).__name__}")
        try:
            return Expr(None, (), integral(o, "a constant"), self._depth)
        except CompileError:
            return None

    def _plus(self, o: Expr, sign: int) -> Expr:
        pieces = self._pieces + (o._pieces if sign == 1 else tuple(_scaled(p, -1) for p in o._pieces))
        const = add(self._const, o._const if sign == 1 else mul(o._const, -1))
        return Expr(self._model if self._model is not None else o._model, pieces, const)

    def __add__(self, o: object) -> Expr:
        other = self._other(o)
        return NotImplemented if other is None else self._plus(other, 1)

    def __radd__(self, o: object) -> Expr:
        other = self._other(o)
        return NotImplemented if other is None else other._plus(self, 1)

    def __sub__(self, o: object) -> Expr:
        other = self._other(o)
        return NotImplemented if other is None else self._plus(other, -1)

    def __rsub__(self, o: object) -> Expr:
        other = self._other(o)
        return NotImplemented if other is None else other._plus(self, -1)

    def __neg__(self) -> Expr:
        return self * -1

    def __pos__(self) -> Expr:
        return self

    def __mul__(self, c: object) -> Expr:
        if isinstance(c, Expr):
            raise CompileError(f"a product of two expressions is not linear; use "
                               "x.add_product(e1, e2) or x.add_square(e) for a quadratic objective")
        k = integral(c, "a coefficient")
        return Expr(self._model, tuple(_scaled(p, k) for p in self._pieces), mul(self._const, k))

    __rmul__ = __mul__

    def __iadd__(self, o: object) -> Expr:
        if self._model is not None and scope(self._model._core) is not self._depth:
            raise CompileError(f"`+=` on an expression made outside this loop or `when` block "
                               "adds once, not once per pass; accumulate with `e = p.expr()` (or p.sum())")
        return self.__add__(o)

    def __isub__(self, o: object) -> Expr:
        if self._model is not None and scope(self._model._core) is not self._depth:
            raise CompileError(f"`-=` on an expression made outside this loop or `when` block "
                               "subtracts once, not once per pass; accumulate with `e = p.expr()`")
        return self.__sub__(o)

    # ---- constraints ------------------------------------------------------------------------

    def _compare(self, o: object, sense: str) -> Constraint:
        other = self._other(o)
        if other is None:
            raise CompileError(f"cannot compare an expression with {type(o).__name__}")
        diff = self._plus(other, -1)
        return Constraint(Expr(diff._model, diff._pieces, 0), sense, mul(diff._const, -1))

    def __eq__(self, o: object) -> Constraint:  # type: ignore[override]
        return self._compare(o, "==")

    def __le__(self, o: object) -> Constraint:
        return self._compare(o, "<=")

    def __ge__(self, o: object) -> Constraint:
        return self._compare(o, ">=")

    def __lt__(self, o: object) -> Constraint:  # integers: e < t is e <= t - 1
        c = self._compare(o, "<=")
        return Constraint(c.expr, "<=", add(c.rhs, -1))

    def __gt__(self, o: object) -> Constraint:
        c = self._compare(o, ">=")
        return Constraint(c.expr, ">=", add(c.rhs, 1))

    __hash__ = None  # type: ignore[assignment]

    def __bool__(self) -> bool:
        raise TypeError(f"{caller()}: an expression has no truth value; compare it inside x.constrain(...)")

    def __repr__(self) -> str:
        return f"<linear expression of {len(self._pieces)} piece(s)>"

    # ---- emitting -------------------------------------------------------------------------

    def _need_model(self, model: ModelOps, what: str) -> None:
        if self._model is not None and self._model is not model:
            raise CompileError(f"{what} is given an expression over another model's variables")


def _scaled(piece: Piece, k: IntLike) -> Piece:
    if piece[0] == "vec":
        return ("vec", piece[1], piece[2], mul(piece[3], k))
    return piece[:-1] + (mul(piece[-1], k),)


def as_expr(e: object, model: ModelOps, what: str) -> Expr:
    if isinstance(e, Expr):
        e._need_model(model, what)
        return e
    return Expr(model, (), integral(e, what))


class Constraint:
    """`expr sense rhs`, the constant moved to the right: what `Model.constrain` takes."""

    __slots__ = ("expr", "sense", "rhs")

    def __init__(self, expr: Expr, sense: str, rhs: IntLike) -> None:
        self.expr = expr
        self.sense = sense
        self.rhs = rhs

    def __bool__(self) -> bool:
        raise TypeError(f"{caller()}: a constraint has no truth value; give it to x.constrain(...)")

    def __repr__(self) -> str:
        return f"<constraint {self.sense} over {len(self.expr._pieces)} piece(s)>"


class Accumulator(Expr):
    """`e = p.expr()`: an expression kept in run-time vectors; `e += ...` appends there, inside
    program loops too, so it grows once per pass."""

    __slots__ = ("_p", "_idx", "_cf", "_acc")

    def __init__(self, p: Program, model: Optional[ModelOps] = None, before: Any = None) -> None:
        if before is None:
            idx, cf = p.vector(), p.vector()
            acc = p.var(0)
            depth = scope(p._core)
        else:  # made before the loop a generator opened already
            idx, cf, acc = _hoisted(p, before)
            depth = before.outer
        super().__init__(model, (("vec", idx, cf, 1),), acc, depth=depth)
        self._p = p
        self._idx, self._cf, self._acc = idx, cf, acc

    def __iadd__(self, o: object) -> Expr:
        self._append(o, 1)
        return self

    def __isub__(self, o: object) -> Expr:
        self._append(o, -1)
        return self

    def _append(self, o: object, sign: int) -> None:
        other = self._other(o)
        if other is None:
            raise CompileError(f"cannot add {type(o).__name__} to an expression")
        if other._model is not None:
            if self._model is None:
                self._model = other._model
        write_entries(self._p, other, self._idx, self._cf, sign)
        if not (_is_int(other._const) and other._const == 0):
            self._acc += mul(other._const, sign)


def write_entries(p: Program, e: Expr, idx: Vector, cf: Vector, scale: IntLike) -> None:
    """Appends the expression's variable entries (not its constant), times `scale`, to the
    index and coefficient vectors, at run time."""
    for piece in e._pieces:
        kind = piece[0]
        if kind == "var":
            idx.append(piece[1])
            cf.append(mul(piece[2], scale))
        elif kind == "int":
            family: IntegerFamily = piece[1]
            family.write_bits(piece[2], idx, cf, mul(piece[3], scale))
        else:
            src_idx, src_cf, k = piece[1], piece[2], mul(piece[3], scale)
            for n in p.range(p.len(src_idx)):  # RANGE skips an empty vector; ITER would not
                idx.append(src_idx[n])
                cf.append(mul(src_cf[n], k))


def for_each_entry(p: Program, e: Expr, scale: IntLike, body: Any) -> None:
    """Calls body(index, coefficient) once per entry, inside program loops where the entries are
    run-time ones: the way `add` reaches ADDLINE without building vectors."""
    for piece in e._pieces:
        kind = piece[0]
        if kind == "var":
            body(piece[1], mul(piece[2], scale))
        elif kind == "int":
            family: IntegerFamily = piece[1]
            family.each_bit(piece[2], mul(piece[3], scale), body)
        else:
            src_idx, src_cf, k = piece[1], piece[2], mul(piece[3], scale)
            for n in p.range(p.len(src_idx)):
                body(src_idx[n], mul(src_cf[n], k))


def _hoisted(p: Program, loop: Any) -> tuple[Any, Any, Any]:
    from .handles import Vector
    from .meta import hoist
    from .values import Var

    core = p._core
    idx, cf, acc = hoist(core, loop.setup_line, [("VEC", "vec"), ("VEC", "vec"), ("", "int")],
                         born=loop.block.serial, block=loop.outer)
    var = Var(core, acc)
    var._born = loop.block.serial
    return Vector(core, idx), Vector(core, cf), var


def _opened_loop(items: object) -> Any:
    """The program loop a generator expression opened when it was made (Python evaluates its
    first `for`'s iterable at once), if it has not started yet."""
    from .loops import Loop

    frame = getattr(items, "gi_frame", None)
    first = frame.f_locals.get(".0") if frame is not None else None
    if isinstance(first, Loop) and first.steps == 0 and getattr(first, "setup_line", None) is not None:
        return first
    return None


def summed(p: Program, items: Iterable[object], start: object = 0) -> Expr:
    """`p.sum(...)`: an accumulator filled with the items (a generator over program loops
    appends once per pass)."""
    acc: Any = Accumulator(p, before=_opened_loop(items))
    made: Expr = acc
    if not (_is_int(start) and start == 0):
        acc += start
    for item in items:
        acc += item
    return made


def _defer_to_expressions() -> None:
    """Program values' operators give way to an expression operand (`w[i] * take[i]`,
    `i <= e`), so that Python asks the expression's reflected operator."""
    from .values import Int

    for name in ("__add__", "__radd__", "__sub__", "__rsub__", "__mul__", "__rmul__", "__eq__", "__ne__",
                 "__le__", "__ge__", "__lt__", "__gt__"):
        plain = getattr(Int, name)
        if getattr(plain, "_defers", False):
            continue

        def operator(self: Any, o: object, _plain: Any = plain) -> Any:
            if getattr(type(o), "_linear_expression", False):
                return NotImplemented
            return _plain(self, o)

        setattr(operator, "_defers", True)
        operator.__name__ = name
        setattr(Int, name, operator)


_defer_to_expressions()

__all__ = ["Expr", "Constraint", "Accumulator", "ExprLike", "summed", "write_entries", "for_each_entry",
           "as_expr", "scope"]
