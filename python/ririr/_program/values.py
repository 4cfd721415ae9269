"""Integer values of a traced program: expressions over registers, loop indices and Python ints,
kept as trees and recorded as stack code where they are used. Python ints fold at once, with
the machine's 64-bit arithmetic (`arith`). Nothing here recurses on an expression's depth: a
value knows the registers it depends on (merged as it is made), and its code is written by an
explicit stack (`emit_value`)."""

from __future__ import annotations

from typing import Any, Callable

from . import arith
from .core import Core, IntLike
from .source import caller
from .trace import VReg

_UNARY: dict[str, Callable[[int], int]] = {
    "NEG": arith.neg, "ABS": arith.abs_, "BNOT": arith.bnot, "NOT": arith.lnot, "INC": arith.inc,
    "DEC": arith.dec, "SQR": arith.sqr, "BITLEN": arith.bitlen,
}
# The comparison that is true exactly when another is false: `when` jumps on the negation.
NEGATED = {"EQ": "NE", "NE": "EQ", "LT": "GTE", "GTE": "LT", "GT": "LTE", "LTE": "GT"}

_NONE: dict[VReg, int] = {}
_NO_REGS: frozenset[VReg] = frozenset()


class Int:
    """A signed 64-bit integer computed by the program: arithmetic, bit and comparison
    operators build new values (nothing is emitted until a value is used)."""

    __slots__ = ("_core", "_born", "_reads", "_alive")

    def __init__(self, core: Core, reads: dict[VReg, int], alive: frozenset[VReg]) -> None:
        self._core = core
        self._born = core.loops_opened
        self._reads = reads  # registers whose contents it read, at the version it read
        self._alive = alive  # registers it loads, which must be alive where it is used

    # The register versions it depends on, as they are now (a variable's is its current one).
    def _capture(self) -> dict[VReg, int]:
        return self._reads

    # Records its code: leaves it pushes on `todo` in reverse order (see emit_value).
    def _expand(self, core: Core, todo: list[Any]) -> None:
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


def _operand(o: object) -> object:
    return o


def _merge_reads(parts: list[dict[VReg, int]]) -> dict[VReg, int]:
    """The reads of a value made of parts: a register read at two versions keeps the older,
    so a use after the change is refused."""
    nonempty = [d for d in parts if d]
    if not nonempty:
        return _NONE
    if len(nonempty) == 1:
        return nonempty[0]
    out = dict(nonempty[0])
    for d in nonempty[1:]:
        for reg, version in d.items():
            had = out.get(reg)
            if had is None or version < had:
                out[reg] = version
    return out


def _merge_alive(parts: list[frozenset[VReg]]) -> frozenset[VReg]:
    nonempty = [s for s in parts if s]
    if not nonempty:
        return _NO_REGS
    if len(nonempty) == 1:
        return nonempty[0]
    return frozenset().union(*nonempty)


class Op(Int):
    """An instruction over the values of its operands: `text` is the mnemonic (NE is EQ, NOT);
    `regs` the registers it names beside its stack operands (VECGET r, ENERGY rm rs, ...),
    whose contents it reads as they are when the value is made."""

    __slots__ = ("text", "args", "regs")

    def __init__(self, core: Core, text: str, args: tuple[IntLike, ...], regs: tuple[VReg, ...] = ()) -> None:
        values = [a for a in args if isinstance(a, Int)]
        reads = [a._capture() for a in values]
        if regs:
            reads.append({r: r.version for r in regs})
        super().__init__(core, _merge_reads(reads), _merge_alive([a._alive for a in values]))
        self.text = text
        self.args = args
        self.regs = regs

    def _expand(self, core: Core, todo: list[Any]) -> None:
        if self.text == "NE":
            todo.append(("NOT",))
            todo.append(("EQ",))
        else:
            todo.append((self.text, *self.regs))
        todo.extend(reversed(self.args))

    def _text(self) -> str:
        return f"<{self.text}>"


def Read(core: Core, text: str, regs: tuple[VReg, ...], args: tuple[IntLike, ...] = ()) -> Op:
    """An instruction that reads registers besides its stack operands (VECGET r, GETLINE r,
    ENERGY rm rs, ...): it depends on what they hold when the value is made."""
    return Op(core, text, args, regs)


class Reg(Int):
    """A register holding an integer that does not change while the value lives: an input, a
    loop index or value, a result kept with `let`, a new variable from `product`."""

    __slots__ = ("_reg",)

    def __init__(self, core: Core, reg: VReg) -> None:
        super().__init__(core, _NONE, frozenset((reg,)))
        self._reg = reg

    def _expand(self, core: Core, todo: list[Any]) -> None:
        core.emit("LOAD", self._reg)

    def _text(self) -> str:
        return self._reg.what


class Var(Reg):
    """A register whose integer the program changes: `v += x`, `v.set(x)`. Using the variable
    itself reads its value at that place; a value computed from it keeps the value it had."""

    __slots__ = ()

    def _capture(self) -> dict[VReg, int]:
        return {self._reg: self._reg.version}

    def set(self, value: IntLike) -> Var:
        """Store a new value (STOW)."""
        core = self._core
        core.at()
        core.push(value)
        core.mutate(self._reg)
        core.emit("STOW", self._reg)
        return self

    def _update(self, op: str, o: IntLike) -> Var:
        core = self._core
        core.at()
        core.push(binary(op, Reg(core, self._reg), o))
        core.mutate(self._reg)
        core.emit("STOW", self._reg)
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


def emit_value(core: Core, value: Int) -> None:
    """Records the stack code of a value: its operands' code, then its instruction, by an
    explicit stack of what is left to write (leaves, and instructions as tuples)."""
    todo: list[Any] = [value]
    while todo:
        item = todo.pop()
        if isinstance(item, tuple):
            core.emit(*item)
        elif isinstance(item, Int):
            item._expand(core, todo)
        else:
            core.emit("PUSH", item)


def _core_of(a: object, b: object) -> Core:
    for v in (a, b):
        if isinstance(v, Int):
            return v._core
    raise AssertionError("an operator over no program value")


def binary(op: str, a: object, b: object) -> Int:
    """The value of `op` over a and b, at least one of them a program value."""
    core = _core_of(a, b)
    a = _operand_of(core, a)
    b = _operand_of(core, b)
    if op == "ADD":
        if isinstance(b, int) and b == 1:
            return Op(core, "INC", (a,))
        if isinstance(a, int) and a == 1:
            return Op(core, "INC", (b,))
        # row * cols + col, the grid index, is one instruction.
        for x, y in ((a, b), (b, a)):
            if type(x) is Op and x.text == "MUL" and not x.regs:
                return Op(core, "IDXGRID", (x.args[0], y, x.args[1]))
    if op == "SUB":
        if isinstance(b, int) and b == 1:
            return Op(core, "DEC", (a,))
        if isinstance(a, int) and a == 0:
            return Op(core, "NEG", (b,))
    if op == "MUL" and a is b:
        return Op(core, "SQR", (a,))
    return Op(core, op, (a, b))


def _operand_of(core: Core, v: object) -> IntLike:
    """An operand of an operator: refused at the user's line unless it is an integer of this
    program (CompileError) or a Python or numpy integer."""
    if isinstance(v, Int) or (hasattr(type(v), "__index__") and not hasattr(v, "_core")):
        core.here = caller()
        return core.operand(v)
    core.here = caller()
    raise core.fail(f"a program value combines with ints and program values, not {_type_name(v)}")


def _type_name(v: object) -> str:
    reg = getattr(v, "_reg", None)
    return reg.what if isinstance(reg, VReg) else type(v).__name__


def unary(op: str, a: object, core: Core | None = None) -> IntLike:
    """`op` of a: folded for a Python int."""
    if isinstance(a, int) and not isinstance(a, bool):
        return _UNARY[op](a)
    if not isinstance(a, Int):
        if core is not None and hasattr(type(a), "__index__") and not isinstance(a, bool) and not hasattr(a, "_core"):
            return _UNARY[op](int(core.operand(a)))
        if core is not None:
            core.here = caller()
            raise core.fail(f"expected an integer or a program value, got {_type_name(a)}")
        raise TypeError(f"{caller()}: expected an int or a program value, not {type(a).__name__}")
    if core is not None:
        core.operand(a)
    return unary_op(op, a)


def unary_op(op: str, a: Int) -> Int:
    if op == "NOT" and type(a) is Op and a.text in NEGATED and not a.regs:
        return Op(a._core, NEGATED[a.text], a.args)
    return Op(a._core, op, (a,))
