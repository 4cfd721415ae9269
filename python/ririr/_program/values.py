"""Integer values of a traced program: expressions over registers, loop indices and Python ints,
kept as trees and emitted as stack code where they are used. Python ints fold at once, with the
machine's 64-bit arithmetic (`arith`)."""

from __future__ import annotations

from typing import Any, Callable

from . import arith
from .core import Core, IntLike, check_int
from .slots import Slot
from .source import CompileError, caller

_UNARY: dict[str, Callable[[int], int]] = {
    "NEG": arith.neg, "ABS": arith.abs_, "BNOT": arith.bnot, "NOT": arith.lnot, "INC": arith.inc,
    "DEC": arith.dec, "SQR": arith.sqr, "BITLEN": arith.bitlen,
}
# The comparison that is true exactly when another is false: `when` jumps on the negation.
NEGATED = {"EQ": "NE", "NE": "EQ", "LT": "GTE", "GTE": "LT", "GT": "LTE", "LTE": "GT"}


class Int:
    """A signed 64-bit integer computed by the program: arithmetic, bit and comparison
    operators build new values (nothing is emitted until a value is used)."""

    __slots__ = ("_core", "_born", "_reads")

    def __init__(self, core: Core, reads: tuple[tuple[Slot, int], ...]) -> None:
        self._core = core
        self._born = core.loops_opened
        self._reads = reads

    # What the value refers to: registers that must be alive where it is used.
    def _slots(self) -> tuple[Slot, ...]:
        raise NotImplementedError

    # The register versions it depends on, as they are now (a variable's is its current one).
    def _capture(self) -> tuple[tuple[Slot, int], ...]:
        return self._reads

    def _emit(self, core: Core) -> None:
        raise NotImplementedError

    def __bool__(self) -> bool:
        raise TypeError(f"{caller()}: a program value has no truth value while the program is traced; "
                        "use `with p.when(condition):` (and `with p.otherwise():`) to branch on it")

    def __index__(self) -> int:
        raise TypeError(f"{caller()}: a program value is not a Python int; use it in program operations")

    def __repr__(self) -> str:
        return f"<program value {self._text()}>"

    def _text(self) -> str:
        return "?"

    # ---- operators -----------------------------------------------------------------------

    def __add__(self, o: IntLike) -> Int:
        return binary("ADD", self, o)

    def __radd__(self, o: IntLike) -> Int:
        return binary("ADD", o, self)

    def __sub__(self, o: IntLike) -> Int:
        return binary("SUB", self, o)

    def __rsub__(self, o: IntLike) -> Int:
        return binary("SUB", o, self)

    def __mul__(self, o: IntLike) -> Int:
        return binary("MUL", self, o)

    def __rmul__(self, o: IntLike) -> Int:
        return binary("MUL", o, self)

    def __floordiv__(self, o: IntLike) -> Int:
        return binary("DIV", self, o)

    def __rfloordiv__(self, o: IntLike) -> Int:
        return binary("DIV", o, self)

    def __mod__(self, o: IntLike) -> Int:
        return binary("MOD", self, o)

    def __rmod__(self, o: IntLike) -> Int:
        return binary("MOD", o, self)

    def __and__(self, o: IntLike) -> Int:
        return binary("BAND", self, o)

    def __rand__(self, o: IntLike) -> Int:
        return binary("BAND", o, self)

    def __or__(self, o: IntLike) -> Int:
        return binary("BOR", self, o)

    def __ror__(self, o: IntLike) -> Int:
        return binary("BOR", o, self)

    def __xor__(self, o: IntLike) -> Int:
        return binary("BXOR", self, o)

    def __rxor__(self, o: IntLike) -> Int:
        return binary("BXOR", o, self)

    def __lshift__(self, o: IntLike) -> Int:
        return binary("SHL", self, o)

    def __rlshift__(self, o: IntLike) -> Int:
        return binary("SHL", o, self)

    def __rshift__(self, o: IntLike) -> Int:
        return binary("SHR", self, o)

    def __rrshift__(self, o: IntLike) -> Int:
        return binary("SHR", o, self)

    def __neg__(self) -> Int:
        return unary_op("NEG", self)

    def __pos__(self) -> Int:
        return self

    def __invert__(self) -> Int:
        return unary_op("BNOT", self)

    def __abs__(self) -> Int:
        return unary_op("ABS", self)

    def __eq__(self, o: object) -> Int:  # type: ignore[override]
        return binary("EQ", self, _operand(o))

    def __ne__(self, o: object) -> Int:  # type: ignore[override]
        return binary("NE", self, _operand(o))

    def __lt__(self, o: IntLike) -> Int:
        return binary("LT", self, o)

    def __le__(self, o: IntLike) -> Int:
        return binary("LTE", self, o)

    def __gt__(self, o: IntLike) -> Int:
        return binary("GT", self, o)

    def __ge__(self, o: IntLike) -> Int:
        return binary("GTE", self, o)

    __hash__ = None  # type: ignore[assignment]


def _operand(o: object) -> IntLike:
    if isinstance(o, (int, Int)) and not isinstance(o, bool):
        return o
    raise TypeError(f"{caller()}: cannot compare a program value with {type(o).__name__}")


class Op(Int):
    """An instruction over the values of its operands: `text` is the mnemonic (NE is EQ, NOT)."""

    __slots__ = ("text", "args")

    def __init__(self, core: Core, text: str, args: tuple[IntLike, ...],
                 reads: tuple[tuple[Slot, int], ...] = ()) -> None:
        captured = tuple(r for a in args if isinstance(a, Int) for r in a._capture())
        super().__init__(core, captured + reads)
        self.text = text
        self.args = args

    def _slots(self) -> tuple[Slot, ...]:
        return tuple(s for a in self.args if isinstance(a, Int) for s in a._slots())

    def _emit(self, core: Core) -> None:
        for a in self.args:
            if isinstance(a, int):
                core.emit(f"PUSH {a}")
            else:
                a._emit(core)
        if self.text == "NE":
            core.emit("EQ")
            core.emit("NOT")
        else:
            core.emit(self.text)

    def _text(self) -> str:
        return f"{self.text}({', '.join(a._text() if isinstance(a, Int) else str(a) for a in self.args)})"


class Read(Op):
    """An instruction that reads a register besides its stack operands (VECGET r, GETLINE r,
    ENERGY rm rs, ...): it depends on what the register holds when the value is made."""

    __slots__ = ("regs",)

    def __init__(self, core: Core, text: str, regs: tuple[Slot, ...], args: tuple[IntLike, ...] = ()) -> None:
        super().__init__(core, text + "".join(f" r{s.reg}" for s in regs), args,
                         tuple((s, s.version) for s in regs))
        self.regs = regs

    def _slots(self) -> tuple[Slot, ...]:
        return super()._slots() + self.regs


class Reg(Int):
    """A register holding an integer that does not change while the value lives: an input, a
    loop index or value, a result kept with `let`, a new variable from `product`."""

    __slots__ = ("_slot",)

    def __init__(self, core: Core, slot: Slot) -> None:
        super().__init__(core, ())
        self._slot = slot

    def _slots(self) -> tuple[Slot, ...]:
        return (self._slot,)

    def _emit(self, core: Core) -> None:
        core.emit(f"LOAD r{self._slot.reg}")

    def _text(self) -> str:
        return f"r{self._slot.reg}"


class Var(Reg):
    """A register whose integer the program changes: `v += x`, `v.set(x)`. Using the variable
    itself reads its value at that place; a value computed from it keeps the value it had."""

    __slots__ = ()

    def _capture(self) -> tuple[tuple[Slot, int], ...]:
        return ((self._slot, self._slot.version),)

    def set(self, value: IntLike) -> Var:
        """Store a new value (STOW)."""
        core = self._core
        core.at()
        core.push(value)
        core.mutate(self._slot)
        core.emit(f"STOW r{self._slot.reg}")
        return self

    def _update(self, op: str, o: IntLike) -> Var:
        core = self._core
        core.at()
        core.push(binary(op, Reg(core, self._slot), o))
        core.mutate(self._slot)
        core.emit(f"STOW r{self._slot.reg}")
        return self

    def __iadd__(self, o: IntLike) -> Var:
        return self._update("ADD", o)

    def __isub__(self, o: IntLike) -> Var:
        return self._update("SUB", o)

    def __imul__(self, o: IntLike) -> Var:
        return self._update("MUL", o)

    def __ifloordiv__(self, o: IntLike) -> Var:
        return self._update("DIV", o)

    def __imod__(self, o: IntLike) -> Var:
        return self._update("MOD", o)

    def __iand__(self, o: IntLike) -> Var:
        return self._update("BAND", o)

    def __ior__(self, o: IntLike) -> Var:
        return self._update("BOR", o)

    def __ixor__(self, o: IntLike) -> Var:
        return self._update("BXOR", o)


def core_of(*values: Any) -> Core | None:
    for v in values:
        if isinstance(v, Int):
            return v._core
    return None


def _is_int(v: object) -> bool:
    return isinstance(v, int) and not isinstance(v, bool)


def binary(op: str, a: IntLike, b: IntLike) -> Int:
    """The value of `op` over a and b, at least one of them a program value."""
    for v in (a, b):
        if not isinstance(v, Int) and not _is_int(v):
            raise TypeError(f"{caller()}: a program value combines with ints and program values, "
                            f"not {type(v).__name__}")
    core = core_of(a, b)
    assert core is not None
    for v in (a, b):
        if isinstance(v, int):
            check_int(v, core)
        elif v._core is not core:
            raise CompileError("a value of another program is used here")
    if op == "ADD":
        if isinstance(b, int) and b == 1:
            return Op(core, "INC", (a,))
        if isinstance(a, int) and a == 1:
            return Op(core, "INC", (b,))
        # row * cols + col, the grid index, is one instruction.
        for x, y in ((a, b), (b, a)):
            if isinstance(x, Op) and x.text == "MUL" and type(x) is Op:
                return Op(core, "IDXGRID", (x.args[0], y, x.args[1]))
    if op == "SUB":
        if isinstance(b, int) and b == 1:
            return Op(core, "DEC", (a,))
        if isinstance(a, int) and a == 0:
            return Op(core, "NEG", (b,))
    if op == "MUL" and a is b:
        return Op(core, "SQR", (a,))
    return Op(core, op, (a, b))


def unary(op: str, a: IntLike) -> IntLike:
    """`op` of a: folded for a Python int."""
    if isinstance(a, int) and not isinstance(a, bool):
        return _UNARY[op](a)
    if not isinstance(a, Int):
        raise TypeError(f"{caller()}: expected an int or a program value, not {type(a).__name__}")
    return unary_op(op, a)


def unary_op(op: str, a: Int) -> Int:
    if op == "NOT" and isinstance(a, Op) and type(a) is Op and a.text in NEGATED:
        return Op(a._core, NEGATED[a.text], a.args)
    return Op(a._core, op, (a,))

