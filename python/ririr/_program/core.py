"""The program being traced: the instructions emitted so far, each with the user's line that
emitted it, the registers in use, and the open loops and `when` blocks."""

from __future__ import annotations

import heapq
from typing import TYPE_CHECKING, Union

from .slots import Slot
from .source import CompileError, Where, caller

if TYPE_CHECKING:
    from .values import Int

IntLike = Union[int, "Int"]

INT64_MIN = -(1 << 63)
INT64_MAX = (1 << 63) - 1
REGISTERS = 256


class Label:
    """A jump target; numbered in the order the labels are placed when the text is written."""

    __slots__ = ("placed",)

    def __init__(self) -> None:
        self.placed = False


class Block:
    """An open loop or `when` block: what was made inside it dies with it."""

    __slots__ = ("serial", "loop", "open", "where", "deferred", "mutated", "outer_reads", "end")

    def __init__(self, serial: int, loop: bool, where: Where) -> None:
        self.serial = serial
        self.loop = loop
        self.open = True
        self.where = where
        self.deferred: list[int] = []  # registers freed inside a loop, given back when it ends
        self.mutated: set[Slot] = set()
        self.outer_reads: list[tuple[Slot, Where]] = []
        self.end: Label | None = None


# One emitted line: mnemonic and operands, or "" for a label's placement; the label it names;
# where in the user's code it came from.
Line = tuple[str, Union[Label, None], Where]


class Core:
    """The state of one traced program."""

    def __init__(self) -> None:
        self.code: list[Line] = []
        self.free = list(range(REGISTERS))
        self.blocks: list[Block] = []
        self.loops_opened = 0
        self.here = Where("<program>", 0, "")
        self.outputs = 0
        self.finished: bytes | None = None
        self.last_when: tuple[Block, int] | None = None  # a closed when, and the code length then
        self.done: object = None  # what finish() wrote

    # ---- where the user is ---------------------------------------------------------------

    def at(self) -> Where:
        """Called on entry to every public operation: later lines carry this place."""
        self.here = caller()
        if self.finished is not None:
            raise CompileError("the program is finished (bytecode() was called): build a new Program", self.here)
        return self.here

    def fail(self, message: str) -> CompileError:
        return CompileError(message, self.here)

    # ---- emitting ------------------------------------------------------------------------

    def emit(self, text: str, label: Label | None = None) -> None:
        self.code.append((text, label, self.here))

    def place(self, label: Label) -> None:
        label.placed = True
        self.code.append(("", label, self.here))

    def push(self, value: IntLike) -> None:
        """Emits the code that leaves the value on the stack."""
        if isinstance(value, int):
            self.emit(f"PUSH {check_int(value, self)}")
            return
        self.check(value)
        value._emit(self)

    def check(self, value: Int) -> None:
        """A value may be used here: everything it reads is alive, still holds what it held
        when the value was made, and no loop around this place changes it between uses."""
        for slot in value._slots():
            self.alive(slot)
        for slot, version in value._reads:
            if slot.version != version:
                raise self.fail(f"{slot.what} changed after this value was read from it; read it again, "
                                "or keep it with p.let(...) before the change")
            for block in self.blocks:
                if block.loop and block.serial >= value._born:
                    block.outer_reads.append((slot, self.here))

    def alive(self, slot: Slot) -> None:
        block = slot_block(slot)
        if block is not None and not block.open:
            kind = "loop" if block.loop else "`with` block"
            raise self.fail(f"{slot.what} belongs to the {kind} at line {block.where.line} and is used after it ended")

    def mutate(self, slot: Slot) -> None:
        self.alive(slot)
        slot.version += 1
        for block in self.blocks:
            if block.loop:
                block.mutated.add(slot)

    # ---- registers -----------------------------------------------------------------------

    def slot(self, kind: str, what: str) -> Slot:
        if not self.free:
            raise self.fail(f"out of registers: all {REGISTERS} hold values still in use")
        s = Slot(self, heapq.heappop(self.free), kind, what)
        s.loop = self.blocks[-1] if self.blocks else None
        return s

    def release(self, slot: Slot) -> None:
        # A register made before a loop that is still open is read again by the loop's next
        # iteration: it stays taken until that loop ends.
        for block in self.blocks:
            if block.loop and block.serial >= slot.born:
                block.deferred.append(slot.reg)
                return
        heapq.heappush(self.free, slot.reg)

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
        for slot, where in block.outer_reads:
            if slot in block.mutated:
                raise CompileError(f"{slot.what} is read here through a value made before the loop at line "
                                   f"{block.where.line}, which changes it: make the value inside the loop", where)
        for slot in block.mutated:
            for outer in self.blocks:
                if outer.loop:
                    outer.mutated.add(slot)
        # Deferred registers were made before this loop and after every loop still open.
        for reg in block.deferred:
            heapq.heappush(self.free, reg)
        block.mutated = set()


def slot_block(slot: Slot) -> Block | None:
    block = slot.loop
    return block if isinstance(block, Block) else None


def check_int(value: int, core: Core) -> int:
    if isinstance(value, bool) or not isinstance(value, int):
        raise core.fail(f"expected an integer, got {type(value).__name__}")
    if not INT64_MIN <= value <= INT64_MAX:
        raise core.fail(f"{value} does not fit in a signed 64-bit integer")
    return value
