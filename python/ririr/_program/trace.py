"""The trace: what a traced program did, as data. Each traced operation is one `Instr`, a row of
the machine's instruction table (`table`) with symbolic operands (`VReg` registers, `Label`
targets, Python ints for PUSH) and the user's place (`Where`). Nothing is text or bytes here:
`registers` gives the registers their numbers when the trace is finished, `encode` writes the
bytes, the positions and the `.krasm` text from it.

To trace a new operation, record its instruction with `Trace.record(mnemonic, *operands)`: the
operands are checked against the row's shape as it is recorded."""

from __future__ import annotations

from typing import Any, Sequence, Union

from .source import Where
from .table import REG_COUNT, OpRow, row

INT64_MIN = -(1 << 63)
INT64_MAX = (1 << 63) - 1


class VReg:
    """A symbolic register: one value the program keeps, given its machine register (0..255)
    when the trace is finished. `kind` is what it holds as far as the front end knows ("int",
    "vec", "model", "sample", "any" for an input its use decides, "grid" for an input used as a
    model or sample, "index" for a loop's index or value), `what` how messages name it,
    `version` counts the changes made to it, `loop` is the block it was made in. An input also
    knows its calldata slot and the place of its `p.input`."""

    __slots__ = ("id", "kind", "what", "version", "born", "loop", "slot", "where")

    def __init__(self, id: int, kind: str, what: str, born: int, loop: object, where: Where) -> None:
        self.id = id
        self.kind = kind
        self.what = what
        self.version = 0
        self.born = born
        self.loop = loop
        self.slot: int | None = None
        self.where = where

    def __repr__(self) -> str:
        return f"%{self.id}"


class Label:
    """A jump target, placed once by a TARGET and named by its jumps; numbered in placement
    order when the trace is written (the machine numbers targets so)."""

    __slots__ = ("placed",)

    def __init__(self) -> None:
        self.placed = False


Operand = Union[VReg, Label, int]


class Instr:
    """One traced instruction: its table row, its operands, the user's place."""

    __slots__ = ("op", "args", "where")

    def __init__(self, op: OpRow, args: tuple[Operand, ...], where: Where) -> None:
        self.op = op
        self.args = args
        self.where = where

    def __repr__(self) -> str:
        return f"{self.op.mnemonic} {' '.join(map(repr, self.args))}".rstrip()


class Trace:
    """The instructions of one traced program, in code order."""

    __slots__ = ("code", "regs", "labels")

    def __init__(self) -> None:
        self.code: list[Instr] = []
        self.regs = 0  # symbolic registers made so far
        self.labels = 0  # labels placed so far

    def record(self, mnemonic: str, *args: Operand, where: Where) -> Instr:
        op = row(mnemonic)
        _check(op, args)
        if op.shape == "place":
            label = args[0]
            assert isinstance(label, Label) and not label.placed, "a label is placed once"
            label.placed = True
            self.labels += 1
        instr = Instr(op, args, where)
        self.code.append(instr)
        return instr

    def insert(self, at: int, rows: Sequence[tuple[Any, ...]], where: Where) -> None:
        """Records instructions at index `at` instead of at the end."""
        made: list[Instr] = []
        for mnemonic, *args in rows:
            self.record(mnemonic, *args, where=where)
            made.append(self.code.pop())
        self.code[at:at] = made

    def reg(self, kind: str, what: str, born: int, loop: object, where: Where) -> VReg:
        r = VReg(self.regs, kind, what, born, loop, where)
        self.regs += 1
        return r


def _check(op: OpRow, args: tuple[Operand, ...]) -> None:
    """The operands fit the row's shape: registers for reg shapes, a label for jumps and TARGET,
    a 64-bit int for PUSH, nothing else."""
    shape = op.shape
    if shape in REG_COUNT:
        ok = len(args) == REG_COUNT[shape] and all(isinstance(a, VReg) for a in args)
    elif shape in ("label", "place"):
        ok = len(args) == 1 and isinstance(args[0], Label)
    elif shape == "imm":
        a = args[0] if len(args) == 1 else None
        ok = type(a) is int and INT64_MIN <= a <= INT64_MAX
    else:
        ok = shape == "none" and not args
    if not ok:
        raise AssertionError(f"{op.mnemonic} recorded with operands {args!r}, which its shape {shape} does not take")
