"""Vectors, models and samples in registers, and inputs, whose use decides which they are. Each
method emits the instruction it is named after, its operands first."""

from __future__ import annotations

from typing import TYPE_CHECKING, Sequence, Union

from .core import Core, IntLike
from .trace import Instr, Label, VReg
from .source import CompileError
from .values import Int, Read, Reg

IntVector = Union["VectorOps", Sequence[IntLike]]

_METHODS = {
    "vec": ("append", "extend"),
    "model": ("add_linear", "set_linear", "linear", "add_quad", "set_quad", "quad", "cell", "onehot_row",
              "onehot_col", "exclude", "implies", "equality", "at_least", "at_least_weighted",
              "at_most_weighted", "product", "energy"),
    "sample": ("value", "set_value", "add_value"),
}
_NAMES = {"vec": "vector", "model": "model", "sample": "sample", "int": "integer", "any": "input",
          "index": "loop index", "grid": "model or sample"}


class Handle:
    """A register holding a vector, a model or a sample."""

    _made_by: Instr | None = None  # a sample the program made: the instruction that made it

    def __init__(self, core: Core, reg: VReg, cols: IntLike | None = None) -> None:
        self._core = core
        self._reg = reg
        self._cols = cols

    def _need(self, kind: str, method: str) -> VReg:
        """The register, once it is known to hold `kind` (an input takes the kind of its first
        use; one used as a model or sample ("grid") then takes the first of those it is used as)."""
        core = self._core
        reg = self._reg
        core.alive(reg)
        if reg.kind == "any" or (reg.kind == "grid" and kind in ("model", "sample")):
            reg.kind = kind
        elif reg.kind != kind and not (kind == "grid" and reg.kind in ("model", "sample")):
            raise core.fail(f"{method} needs a {_NAMES[kind]}, but {reg.what} is "
                            f"used as a{'n' if reg.kind == 'int' else ''} {_NAMES[reg.kind]}")
        return reg

    def _changed(self) -> None:
        self._core.mutate(self._reg)

    def __repr__(self) -> str:
        return f"<{self._reg.what}>"

    if not TYPE_CHECKING:
        def __getattr__(self, name: str):
            for kind, names in _METHODS.items():
                if name in names:
                    raise CompileError(f"{name}() is a method of {_NAMES[kind]}s, but this value is "
                                       f"{self._reg.what}")
            raise AttributeError(name)

    def __bool__(self) -> bool:
        raise TypeError("a program register has no truth value while the program is traced")


def vector_reg(core: Core, v: object, what: str) -> VReg:
    """The register of an index or coefficient vector: a vector handle's own, or a new one
    built from a Python list."""
    if isinstance(v, VectorOps):
        core.own(v)
        return v._need("vec", what)
    if isinstance(v, (list, tuple)):
        reg = core.reg("vec", "a vector of arguments")
        core.emit("VEC", reg)
        for item in v:
            core.push(item)
            core.emit("VECPUSH", reg)
        return reg
    raise core.fail(f"{what}() needs a vector or a list of ints, got {type(v).__name__}")


class VectorOps(Handle):
    """An integer vector: `v[i]`, `v[i] = x`, `v.append(x)`, `p.len(v)`."""

    def __getitem__(self, i: IntLike) -> Int:
        self._core.at()
        self._need("vec", "indexing")
        return Read(self._core, "VECGET", (self._reg,), (self._core.operand(i),))

    def __setitem__(self, i: IntLike, value: IntLike) -> None:
        core = self._core
        core.at()
        reg = self._need("vec", "indexing")
        core.push(i)
        core.push(value)
        self._changed()
        core.emit("VECSET", reg)

    def append(self, value: IntLike) -> None:
        """Append a value (VECPUSH)."""
        core = self._core
        core.at()
        reg = self._need("vec", "append")
        core.push(value)
        self._changed()
        core.emit("VECPUSH", reg)

    def extend(self, values: Sequence[IntLike]) -> None:
        """Append each value in turn (VECPUSH)."""
        for v in values:
            self.append(v)


class Vector(VectorOps):
    """An integer vector in a register."""


class GridOps(Handle):
    """What models and samples share: the grid (RESIZE) and the row and column searches."""

    def resize(self, rows: IntLike, cols: IntLike) -> None:
        """Lay the variables out as a rows-by-cols grid (RESIZE)."""
        core = self._core
        core.at()
        reg = self._need("grid", "resize")
        core.push(rows)
        core.push(cols)
        self._changed()
        core.emit("RESIZE", reg)
        self._cols = cols

    def _read(self, text: str, method: str, *args: IntLike) -> Int:
        self._core.at()
        self._need("grid", method)
        return Read(self._core, text, (self._reg,), tuple(self._core.operand(a) for a in args))

    def row_find(self, row: IntLike, x: IntLike) -> Int:
        """The first column whose cell in the row holds x, or -1 (ROWFIND)."""
        return self._read("ROWFIND", "row_find", row, x)

    def col_find(self, col: IntLike, x: IntLike) -> Int:
        """The first row whose cell in the column holds x, or -1 (COLFIND)."""
        return self._read("COLFIND", "col_find", col, x)

    def row_sum(self, row: IntLike) -> Int:
        """The sum of the row's cells (ROWSUM)."""
        return self._read("ROWSUM", "row_sum", row)

    def col_sum(self, col: IntLike) -> Int:
        """The sum of the column's cells (COLSUM)."""
        return self._read("COLSUM", "col_sum", col)


def untyped(core: Core, sample: Handle, reg: VReg) -> None:
    """Lets GETLINE, SETLINE and ADDLINE, which the machine runs on a sample, pass the default
    verifier on a sample the program made (an input is of no kind it knows): a jump always taken
    around an integer store leaves the verifier two kinds to merge, so it knows none. The strict
    verifier merges kinds by union and refuses such a program whatever the front end writes;
    `bytecode()` then verifies it with the default verifier only."""
    made_by = sample._made_by
    if reg.slot is not None or made_by is None:  # an input, or done already
        return
    sample._made_by = None
    core.samples_read = True
    # Right after the sample is made, so every later read sees the merged state.
    over = Label()
    where = made_by.where
    at = next(k for k in range(len(core.trace.code) - 1, -1, -1) if core.trace.code[k] is made_by) + 1
    core.trace.insert(at, [("PUSH", 1), ("JUMPI", over), ("PUSH", 0), ("STOW", reg), ("TARGET", over)], where)


class SampleOps(GridOps):
    """A sample: `value(i)` (GETLINE), `set_value(i, v)` (SETLINE), `add_value(i, d)` (ADDLINE)."""

    def value(self, i: IntLike) -> Int:
        """The value at i (GETLINE)."""
        core = self._core
        core.at()
        reg = self._need("sample", "value")
        index = core.operand(i)
        untyped(core, self, reg)
        return Read(core, "GETLINE", (reg,), (index,))

    def _set(self, text: str, method: str, i: IntLike, v: IntLike) -> None:
        core = self._core
        core.at()
        reg = self._need("sample", method)
        untyped(core, self, reg)
        core.push(i)
        core.push(v)
        self._changed()
        core.emit(text, reg)

    def set_value(self, i: IntLike, v: IntLike) -> None:
        """Set the value at i (SETLINE)."""
        self._set("SETLINE", "set_value", i, v)

    def add_value(self, i: IntLike, d: IntLike) -> None:
        """Add d to the value at i (ADDLINE)."""
        self._set("ADDLINE", "add_value", i, d)


class Sample(SampleOps):
    """A sample in a register."""
