"""The program being traced: its trace (`trace.Trace`), the user's place, the open loops and
`when` blocks, and the checks every operation makes before it records anything."""

from __future__ import annotations

import operator
import threading
from typing import TYPE_CHECKING, Any, Union

from .source import CompileError, Where, caller
from .trace import INT64_MAX, INT64_MIN, Label, Trace, VReg

if TYPE_CHECKING:
    from .values import Int

IntLike = Union[int, "Int"]


class Block:
    """An open loop or `when` block: what was made inside it dies with it."""

    __slots__ = ("serial", "loop", "open", "where", "mutated", "outer_reads", "end")

    def __init__(self, serial: int, loop: bool, where: Where) -> None:
        self.serial = serial
        self.loop = loop
        self.open = True
        self.where = where
        self.mutated: set[VReg] = set()
        self.outer_reads: list[tuple[VReg, Where]] = []
        self.end: Label | None = None


class Core:
    """The state of one traced program."""

    def __init__(self) -> None:
        self.trace = Trace()
        self.blocks: list[Block] = []
        self.loops_opened = 0
        self.here = Where("<program>", 0, "")
        self.outputs = 0
        self.done: Any = None  # what finish() made of the trace
        self.last_when: tuple[Block, int] | None = None  # a closed when, and the code length then
        self.owner = threading.get_ident()
        self.samples_read = False  # a sample the program made is read or written term by term

    # ---- where the user is ---------------------------------------------------------------

    def at(self) -> Where:
        """Called on entry to every public operation: later instructions carry this place."""
        self.here = caller()
        if threading.get_ident() != self.owner:
            raise CompileError("a Program is traced by the thread that made it: build one Program per thread",
                               self.here)
        if self.done is not None:
            raise CompileError("the program is finished (bytecode() was called): build a new Program", self.here)
        return self.here

    def fail(self, message: str) -> CompileError:
        return CompileError(message, self.here)

    # ---- recording -----------------------------------------------------------------------

    def emit(self, mnemonic: str, *args: Any) -> None:
        self.trace.record(mnemonic, *args, where=self.here)

    def place(self, label: Label) -> None:
        self.trace.record("TARGET", label, where=self.here)

    def push(self, value: object) -> None:
        """Records the code that leaves the value on the stack."""
        from .values import Int, emit_value

        v = self.operand(value)
        if isinstance(v, int):
            self.emit("PUSH", v)
            return
        assert isinstance(v, Int)
        self.check(v)
        emit_value(self, v)

    def operand(self, value: object) -> IntLike:
        """An integer operand: a value of this program, or a Python int (a numpy integer too)
        that fits in 64 bits; anything else is refused at the user's line."""
        from .values import Int

        if isinstance(value, Int):
            if value._core is not self:
                raise self.fail("a value of another Program is used here: each value belongs to the Program "
                                "that made it")
            return value
        return check_int(value, self)

    def check(self, value: Int) -> None:
        """A value may be used here: everything it reads is alive, still holds what it held
        when the value was made, and no loop around this place changes it between uses."""
        for reg in value._alive:
            self.alive(reg)
        for reg, version in value._reads.items():
            self.alive(reg)
            if reg.version != version:
                raise self.fail(f"{reg.what} changed after this value was read from it; read it again, "
                                "or keep it with p.let(...) before the change")
            for block in self.blocks:
                if block.loop and block.serial >= value._born:
                    block.outer_reads.append((reg, self.here))

    def alive(self, reg: VReg) -> None:
        block = reg.loop
        if isinstance(block, Block) and not block.open:
            kind = "loop" if block.loop else "`with` block"
            raise self.fail(f"{reg.what} belongs to the {kind} at line {block.where.line} and is used after it ended")

    def mutate(self, reg: VReg) -> None:
        self.alive(reg)
        reg.version += 1
        for block in self.blocks:
            if block.loop:
                block.mutated.add(reg)

    def own(self, handle: Any) -> None:
        """A handle (vector, model, sample, input) passed here belongs to this program."""
        if getattr(handle, "_core", self) is not self:
            raise self.fail("a value of another Program is used here: each value belongs to the Program that made it")

    # ---- registers -----------------------------------------------------------------------

    def reg(self, kind: str, what: str) -> VReg:
        return self.trace.reg(kind, what, self.loops_opened, self.blocks[-1] if self.blocks else None, self.here)

    # ---- blocks --------------------------------------------------------------------------

    def open_block(self, loop: bool) -> Block:
        block = Block(self.loops_opened, loop, self.here)
        self.loops_opened += 1
        self.blocks.append(block)
        self.last_when = None
        return block

    def close_block(self, block: Block) -> None:
        if not self.blocks or self.blocks[-1] is not block:
            raise self.fail(f"the block opened at line {block.where.line} ends out of order")
        self.blocks.pop()
        block.open = False
        for reg, where in block.outer_reads:
            if reg in block.mutated:
                raise CompileError(f"{reg.what} is read here through a value made before the loop at line "
                                   f"{block.where.line}, which changes it: make the value inside the loop", where)
        for reg in block.mutated:
            for outer in self.blocks:
                if outer.loop:
                    outer.mutated.add(reg)
        block.mutated = set()


def check_int(value: object, core: Core) -> int:
    """value as a Python int in 64 bits: ints and numpy integers (anything with __index__ that
    is not a bool or a program's own object)."""
    if isinstance(value, bool) or not hasattr(type(value), "__index__") or hasattr(value, "_core"):
        raise core.fail(f"expected an integer or a program value, got {_named(value)}")
    v = operator.index(value)  # type: ignore[arg-type]
    if not INT64_MIN <= v <= INT64_MAX:
        raise core.fail(f"{v} does not fit in a signed 64-bit integer")
    return v


def _named(value: object) -> str:
    what = getattr(value, "_reg", None)
    if isinstance(what, VReg):
        return what.what
    return "None" if value is None else type(value).__name__
