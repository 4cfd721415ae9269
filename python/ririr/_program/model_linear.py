"""What a model offers over linear expressions: its variables as expressions, integer
variables, the objective as expressions (linear, products, squares) and constraints.

Everything here is written with the front end's own operations (vectors, loops, `when`, the
model's term and penalty methods): an expression's entries are appended to run-time vectors or
reach ADDLINE one by one, a constraint is one EQUALITY (with SLACK for a bound), so the
instructions are the machine's own and every penalty keeps its record.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any, Optional

from .core import IntLike
from .integers import IntegerFamily
from .linear import Constraint, Expr, _is_int, add, as_expr, for_each_entry, integral, mul, write_entries
from .source import CompileError
from .trace import VReg

if TYPE_CHECKING:
    from .front import Program


class LinearOps:
    """Expressions, integer variables and constraints of a model (mixed into the model handle)."""

    # What the model handle provides (ModelOps, which comes first in its order of bases).
    _core: Any

    def add_linear(self, i: IntLike, c: IntLike) -> None:
        raise NotImplementedError

    def add_quad(self, i: IntLike, j: IntLike, c: IntLike) -> None:
        raise NotImplementedError

    def at_most_weighted(self, indices: Any, weights: Any, c: IntLike, P: IntLike) -> None:
        raise NotImplementedError

    def _size_var(self, what: str) -> Any:
        raise NotImplementedError

    def _grow_to(self, size: Any, count: IntLike) -> None:
        raise NotImplementedError

    def _equality_record(self, cells: Any, coefs: Any, target: IntLike, P: IntLike, group: str,
                         label: Optional[str] = None) -> None:
        raise NotImplementedError

    def _implies_record(self, i: IntLike, j: IntLike, P: IntLike, group: str) -> None:
        raise NotImplementedError

    def _mark_last(self, mnemonic: str, group: str, label: Optional[str], negated: bool = False) -> None:
        raise NotImplementedError

    def _declare_integers(self, family: IntegerFamily) -> None:
        raise NotImplementedError

    def _add_constant(self, c: IntLike) -> None:
        raise NotImplementedError

    def _need(self, kind: str, method: str) -> VReg:
        raise NotImplementedError

    def _program(self) -> Program:
        program = getattr(self._core, "program", None)
        if program is None:
            raise CompileError("this model belongs to no Program")
        return program  # type: ignore[no-any-return]

    # ---- variables as expressions ---------------------------------------------------------------

    def var(self, i: object) -> Expr:
        """Variable i of the model as a linear expression (1 * x[i])."""
        self._core.at()
        self._need("model", "var")
        return Expr(self, (("var", integral(i, "a variable's index"), 1),), 0)  # type: ignore[arg-type]

    def integer(self, lo: object, hi: object, *, encoding: str = "binary", name: str,
                penalty: object = None) -> Expr:
        """One integer variable in lo..hi, its bits appended to the model (see `integers`)."""
        self._core.at()
        self._need("model", "integer")
        family = IntegerFamily(self._program(), self, 1, lo, hi, encoding, name,  # type: ignore[arg-type]
                               None if penalty is None else integral(penalty, "the penalty"), True)
        return _SingleInteger(family)

    def integers(self, count: object, lo: object, hi: object, *, encoding: str = "binary", name: str,
                 penalty: object = None) -> IntegerFamily:
        """`count` integer variables in lo..hi, `family[i]` each, with the encoding's bits
        appended to the model: "binary" (powers of two, the top one capped), "unary", "one_hot"
        and "domain_wall" (the last two with a consistency penalty of weight `penalty`)."""
        self._core.at()
        self._need("model", "integers")
        return IntegerFamily(self._program(), self, count, lo, hi, encoding, name,  # type: ignore[arg-type]
                             None if penalty is None else integral(penalty, "the penalty"), False)

    # ---- the objective ------------------------------------------------------------------------

    def add(self, e: object, c: object = 1) -> None:
        """Adds c * e to the objective: ADDLINE per entry, the constant to the model's offset."""
        self._core.at()
        self._need("model", "add")
        expr = as_expr(e, self, "add()")  # type: ignore[arg-type]
        k = integral(c, "the coefficient")
        for_each_entry(self._program(), expr, k, self.add_linear)
        const = mul(expr._const, k)
        if not (_is_int(const) and const == 0):
            self._add_constant(const)

    def add_product(self, e1: object, e2: object, c: object = 1) -> None:
        """Adds c * e1 * e2 to the objective: ADDQUAD for every pair of entries, the linear parts
        each times the other's constant, the product of the constants to the offset."""
        self._core.at()
        self._need("model", "add_product")
        a = as_expr(e1, self, "add_product()")  # type: ignore[arg-type]
        b = as_expr(e2, self, "add_product()")  # type: ignore[arg-type]
        k = integral(c, "the coefficient")
        p = self._program()
        if a._pieces and b._pieces:
            ia, ca = p.vector(), p.vector()
            write_entries(p, a, ia, ca, 1)
            ib, cb = p.vector(), p.vector()
            write_entries(p, b, ib, cb, 1)
            for n in p.range(p.len(ia)):  # RANGE skips empty vectors; ITER would not
                i, ci = p.let(ia[n]), p.let(mul(ca[n], k))
                for m in p.range(p.len(ib)):
                    self.add_quad(i, ib[m], ci * cb[m])
        if a._pieces and not (_is_int(b._const) and b._const == 0):
            for_each_entry(p, a, mul(b._const, k), self.add_linear)
        if b._pieces and not (_is_int(a._const) and a._const == 0):
            for_each_entry(p, b, mul(a._const, k), self.add_linear)
        const = mul(mul(a._const, b._const), k)
        if not (_is_int(const) and const == 0):
            self._add_constant(const)

    def add_square(self, e: object, c: object = 1) -> None:
        """Adds c * e**2 to the objective (as `add_product(e, e, c)`)."""
        self.add_product(e, e, c)

    # ---- constraints ---------------------------------------------------------------------------

    def constrain(self, constraint: object, P: object, *, label: Optional[str] = None) -> None:
        """Imposes `e == t`, `e <= t` or `e >= t` with penalty weight P: one EQUALITY over the
        expression's entries (a bound with the least binary slack that is exact), kept as a
        record stating the constraint itself, its `label` with it."""
        self._core.at()
        self._need("model", "constrain")
        if not isinstance(constraint, Constraint):
            raise CompileError("constrain() takes a comparison of an expression: e == t, e <= t or e >= t, "
                               f"got {type(constraint).__name__}")
        if label is not None and not isinstance(label, str):
            raise CompileError(f"a constraint's label is a str, got {type(label).__name__}")
        weight = integral(P, "the penalty weight")
        expr, sense, rhs = constraint.expr, constraint.sense, constraint.rhs
        expr._need_model(self, "constrain()")  # type: ignore[arg-type]
        if not expr._pieces:  # nothing variable: decided here when the sides are Python ints
            if _is_int(rhs):
                holds = {"==": rhs == 0, "<=": 0 <= int(rhs), ">=": 0 >= int(rhs)}[sense]
                if not holds:
                    raise CompileError(f"this constraint can never hold: 0 {sense} {rhs}")
                return
        p = self._program()
        idx, cf = p.vector(), p.vector()
        sign = -1 if sense == ">=" else 1  # a lower bound is the upper bound of the negation
        write_entries(p, expr, idx, cf, sign)
        target = mul(rhs, sign)
        if sense == "==":
            self._equality_record(idx, cf, target, weight, "constraint", label)
            return
        self._at_most(p, idx, cf, target, weight, label, sign == -1)

    def _at_most(self, p: Program, idx: Any, cf: Any, target: IntLike, weight: IntLike, label: Optional[str],
                 negated: bool) -> None:
        # The most the entries can sum to: a bound at or above it always holds and adds nothing.
        most = p.var(0)
        for n in p.range(p.len(cf)):
            most += p.max(cf[n], 0)
        with p.when(most > target):
            with p.when(p.len(idx) > 0):
                self.at_most_weighted(idx, cf, target, weight)
                self._mark_last("EQUALITY", "constraint", label, negated)
            with p.otherwise():  # nothing variable and 0 > target: kept as a record that never holds
                self._equality_record(idx, cf, target, weight, "constraint", label)


class _SingleInteger(Expr):
    """`x.integer(...)`: the expression of the one integer, which also knows its family."""

    __slots__ = ("family",)

    def __init__(self, family: IntegerFamily) -> None:
        e = family.expr(0)
        super().__init__(e._model, e._pieces, e._const, e._depth)
        self.family = family

    def indicator(self, value: object) -> Expr:
        """1 exactly when the integer equals `value` (one_hot and domain_wall encodings)."""
        return self.family.indicator(0, value)


__all__ = ["LinearOps"]
