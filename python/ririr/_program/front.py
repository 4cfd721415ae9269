"""`Program`: the front end's entry point. Values, loops and blocks are made here; the text,
bytes and positions are written by `finish`."""

from __future__ import annotations

from types import TracebackType
from typing import Any, Iterator, Sequence

from . import finish
from .core import Block, Core, IntLike, check_int
from .handles import IntVector, Sample, Vector, VectorOps
from .loops import Loop, loop_checked
from .models import Model, ModelOps
from .source import CompileError
from .trace import Label, VReg
from .values import NEGATED, Int, Op, Read, Reg, Var, binary, unary


class Input(Reg, ModelOps, VectorOps, Sample):
    """A calldata slot's value: an integer, a vector, a model or a sample, whichever its first
    use needs; the machine checks at run time that the calldata holds it."""

    def __init__(self, core: Core, reg: VReg) -> None:
        Reg.__init__(self, core, reg)
        self._cols = None

    def __getitem__(self, i: Any) -> Int:
        if self._reg.kind == "sample":
            return self.value(i)
        if isinstance(i, tuple):
            cols = getattr(self, "_matrix_cols", None)
            if cols is None:
                raise self._core.fail("a vector is indexed by one index; give cols= to p.input() for a matrix")
            if len(i) != 2:
                raise self._core.fail(f"a matrix is indexed by [row, col], got {len(i)} indices")
            row, col = i
            return VectorOps.__getitem__(self, row * cols + col)
        return VectorOps.__getitem__(self, i)

    def _expand(self, core: Core, todo: list[Any]) -> None:
        self._need("int", "arithmetic")
        core.emit("LOAD", self._reg)


class When:
    """`with p.when(cond):` runs its body only when cond is not 0."""

    def __init__(self, core: Core, cond: IntLike, otherwise: bool = False) -> None:
        self.core = core
        self.cond = cond
        self.otherwise = otherwise
        self.block: Block | None = None

    def __enter__(self) -> None:
        core = self.core
        core.at()
        if self.otherwise:
            last = core.last_when
            code = core.trace.code
            if last is None or last[1] != len(code):
                raise core.fail("`with p.otherwise():` must follow a `with p.when(...):` block directly")
            skip = code.pop()  # the when's end label: jump over this block first
            end = Label()
            core.emit("JUMP", end)
            code.append(skip)
            self.block = core.open_block(False)
            self.block.end = end
            return
        self.block = core.open_block(False)
        end = Label()
        self.block.end = end
        cond = self.cond
        if not isinstance(cond, Int):  # a Python condition: the jump is taken or not, always
            if not hasattr(type(cond), "__index__") or hasattr(cond, "_core"):
                raise core.fail(f"p.when() needs a condition (a program value or an int), got {type(cond).__name__}")
            core.emit("PUSH", int(not check_int(int(cond), core)))
            core.emit("JUMPI", end)
        else:
            core.operand(cond)
            # Jump past the body when the condition is 0: on its negation.
            if type(cond) is Op and cond.text in NEGATED:
                core.push(Op(core, NEGATED[cond.text], cond.args))
            elif type(cond) is Op and cond.text == "NOT":
                core.push(cond.args[0])
            else:
                core.push(cond)
                core.emit("NOT")
            core.emit("JUMPI", end)

    def __exit__(self, kind: type[BaseException] | None, value: BaseException | None,
                 trace: TracebackType | None) -> None:
        if kind is not None:
            return
        core = self.core
        core.at()
        block = self.block
        assert block is not None and block.end is not None
        core.close_block(block)
        core.place(block.end)
        core.last_when = None if self.otherwise else (block, len(core.trace.code))


class Program:
    """A RIDA program traced from Python: values, loops and model operations emit the
    instructions they stand for; `bytecode()` assembles and verifies them."""

    def __init__(self) -> None:
        self._core = Core()
        setattr(self._core, "program", self)
        self._out: bytes | None = None
        self._names: dict[str, int] = {}
        self._matrices: dict[str, Any] = {}
        self._numbered = False

    # ---- values --------------------------------------------------------------------------

    def input(self, slot: IntLike | str, *, cols: IntLike | None = None) -> Input:
        """The value of calldata slot `slot` (INPUT): an int, vector, model or sample. A name
        takes the next slot (names in the order they first appear; `inputs()` lists them) and
        `run(name=...)` fills it; with `cols=` the input is a matrix of that many columns,
        row-major, indexed `m[row, col]`."""
        core = self._core
        core.at()
        name = None
        if isinstance(slot, str):
            if self._numbered:
                raise core.fail("a program takes its inputs by name or by slot number, not both")
            if not slot.isidentifier():
                raise core.fail(f"an input's name is a Python identifier (run() takes it as a keyword), got {slot!r}")
            name = slot
            slot = self._names.setdefault(slot, len(self._names))
        else:
            if self._names:
                raise core.fail("a program takes its inputs by name or by slot number, not both")
            self._numbered = True
        v = core.operand(slot)
        core.push(v)
        label = name if name is not None else (v if isinstance(v, int) else "")
        r = core.reg("any", f"input {label}".strip() if label != "" else "an input")
        r.slot = v if isinstance(v, int) else -1
        core.emit("INPUT", r)
        made = Input(core, r)
        if cols is not None:
            if name is None:
                raise core.fail("a matrix input needs a name: p.input(\"dist\", cols=n)")
            made._need("vec", "a matrix input")
            setattr(made, "_matrix_cols", cols)
            self._matrices[name] = cols
        return made

    def inputs(self) -> dict[str, int]:
        """The calldata slot each named input took."""
        return dict(self._names)

    # ---- expressions -----------------------------------------------------------------------

    def sum(self, items: Any, start: Any = 0) -> Any:
        """The sum of linear expressions as one expression: a generator over `p.range` or
        `p.enumerate` adds one term per pass of the loop, at run time."""
        from .linear import summed

        self._core.at()
        return summed(self, items, start)

    def expr(self) -> Any:
        """An empty linear expression to accumulate into with `+=`, inside program loops too."""
        from .linear import Accumulator

        self._core.at()
        return Accumulator(self)

    def let(self, value: IntLike) -> Int:
        """The value computed here, kept in a register (STOW): later uses load it."""
        core = self._core
        core.at()
        core.push(value)
        r = core.reg("int", "a value")
        core.emit("STOW", r)
        return Reg(core, r)

    def var(self, value: IntLike = 0) -> Var:
        """A variable the program changes: `v += x`, `v.set(x)` (STOW)."""
        core = self._core
        core.at()
        core.push(value)
        r = core.reg("int", "a variable")
        core.emit("STOW", r)
        return Var(core, r)

    def min(self, a: IntLike, b: IntLike) -> IntLike:
        """The smaller of a and b (MIN)."""
        if not isinstance(a, Int) and not isinstance(b, Int):
            return min(self._int(a), self._int(b))
        return binary("MIN", a, b)

    def max(self, a: IntLike, b: IntLike) -> IntLike:
        """The larger of a and b (MAX)."""
        if not isinstance(a, Int) and not isinstance(b, Int):
            return max(self._int(a), self._int(b))
        return binary("MAX", a, b)

    def _int(self, a: object) -> int:
        self._core.at()
        return check_int(a, self._core)

    def not_(self, a: IntLike) -> IntLike:
        """1 when a is 0, else 0 (NOT)."""
        return unary("NOT", a, self._core)

    def bitlen(self, a: IntLike) -> IntLike:
        """The number of binary digits of a; 0 for a <= 0 (BITLEN)."""
        return unary("BITLEN", a, self._core)

    # ---- vectors -------------------------------------------------------------------------

    def vector(self, items: Sequence[IntLike] = ()) -> Vector:
        """A new integer vector (VEC), with the items appended (VECPUSH)."""
        core = self._core
        core.at()
        r = core.reg("vec", "a vector")
        core.emit("VEC", r)
        for item in items:
            core.push(item)
            core.emit("VECPUSH", r)
        return Vector(core, r)

    def len(self, v: IntVector) -> Int:
        """The length of the vector (VECLEN)."""
        core = self._core
        core.at()
        if not isinstance(v, VectorOps):
            raise core.fail(f"p.len() needs a vector, got {type(v).__name__}")
        core.own(v)
        return Read(core, "VECLEN", (v._need("vec", "p.len"),))

    # ---- models and samples --------------------------------------------------------------

    def _grid(self, text: str, what: str, kind: str, size: IntLike, k: IntLike | None, rows: IntLike,
              cols: IntLike) -> Any:
        core = self._core
        core.at()
        core.push(size)
        if k is not None:
            core.push(k)
        r = core.reg(kind, what)
        core.emit(text, r)
        made = (Model if kind == "model" else Sample)(core, r)
        setattr(made, "_domain", {"BQMX": "binary", "SQMX": "spin", "KRMX": "discrete"}.get(text, "sample"))
        if kind == "sample":
            made._made_by = core.trace.code[-1]
        if kind == "model":  # the size, which the program follows (at_most_weighted needs it)
            size_reg = core.reg("int", "the model's size")
            core.push(size)
            core.emit("PUSH", 0)
            core.emit("MAX")
            core.emit("STOW", size_reg)
            setattr(made, "_size", size_reg)
        rows = core.operand(rows)
        cols = core.operand(cols)
        if not (isinstance(rows, int) and rows == 0 and isinstance(cols, int) and cols == 0):
            core.push(rows)
            core.push(cols)
            core.emit("RESIZE", r)
            made._cols = cols
        return made

    def binary_model(self, size: IntLike, rows: IntLike = 0, cols: IntLike = 0) -> Model:
        """A binary model of max(size, 0) variables (BQMX), on a rows-by-cols grid if given (RESIZE)."""
        return self._grid("BQMX", "a binary model", "model", size, None, rows, cols)  # type: ignore[no-any-return]

    def spin_model(self, size: IntLike, rows: IntLike = 0, cols: IntLike = 0) -> Model:
        """A spin model (SQMX)."""
        return self._grid("SQMX", "a spin model", "model", size, None, rows, cols)  # type: ignore[no-any-return]

    def discrete_model(self, size: IntLike, k: IntLike, rows: IntLike = 0, cols: IntLike = 0) -> Model:
        """A discrete model with k >= 2 states (KRMX)."""
        return self._grid("KRMX", "a discrete model", "model", size, k, rows, cols)  # type: ignore[no-any-return]

    def binary_sample(self, size: IntLike, rows: IntLike = 0, cols: IntLike = 0) -> Sample:
        """A binary sample of max(size, 0) zeros (BSMX)."""
        return self._grid("BSMX", "a binary sample", "sample", size, None, rows, cols)  # type: ignore[no-any-return]

    def spin_sample(self, size: IntLike, rows: IntLike = 0, cols: IntLike = 0) -> Sample:
        """A spin sample of max(size, 0) values -1 (SSMX)."""
        return self._grid("SSMX", "a spin sample", "sample", size, None, rows, cols)  # type: ignore[no-any-return]

    def discrete_sample(self, size: IntLike, k: IntLike, rows: IntLike = 0, cols: IntLike = 0) -> Sample:
        """A discrete sample with k >= 2 states (XSMX)."""
        return self._grid("XSMX", "a discrete sample", "sample", size, k, rows, cols)  # type: ignore[no-any-return]

    # ---- control flow --------------------------------------------------------------------

    def range(self, start: IntLike, stop: IntLike | None = None) -> Iterator[Int]:
        """`for i in p.range(stop)` or `p.range(start, stop)`: a counted loop (RANGE ... NEXT)
        whose body is traced once."""
        core = self._core
        where = core.at()
        if stop is None:
            start, stop = 0, start
        start, stop = core.operand(start), core.operand(stop)
        loop_checked(where)
        setup_at = len(core.trace.code)
        core.push(start)
        if isinstance(start, int) and start == 0:
            core.push(stop)
        elif isinstance(stop, Int) or isinstance(start, Int):
            core.push(binary("SUB", stop, start))
        else:
            core.push(check_int(stop - start, core))
        core.emit("RANGE")
        return Loop(core, values=False, setup_at=setup_at)

    def enumerate(self, vector: IntVector) -> Iterator[tuple[Int, Int]]:
        """`for i, v in p.enumerate(vec)`: a loop over the vector's elements (ITER ... NEXT),
        with their positions and values (LIDX, LVAL)."""
        core = self._core
        where = core.at()
        if not isinstance(vector, VectorOps):
            raise core.fail(f"p.enumerate() needs a vector, got {type(vector).__name__}")
        core.own(vector)
        reg = vector._need("vec", "p.enumerate")
        loop_checked(where)
        setup_at = len(core.trace.code)
        # ITER over an empty slice still runs its body once (and LVAL then fails): an empty
        # vector jumps past the loop instead.
        skip = Label()
        core.emit("VECLEN", reg)
        core.emit("NOT")
        core.emit("JUMPI", skip)
        core.emit("PUSH", 0)
        core.emit("VECLEN", reg)
        core.emit("ITER", reg)
        return Loop(core, values=True, setup_at=setup_at, skip=skip)

    def when(self, cond: IntLike) -> When:
        """`with p.when(cond):` runs the body when cond is not 0 (a JUMPI around it)."""
        return When(self._core, cond)

    def otherwise(self) -> When:
        """`with p.otherwise():` right after a `when` block runs when its condition was 0."""
        return When(self._core, 0, otherwise=True)

    def halt(self) -> None:
        """End the run here (HALT)."""
        self._core.at()
        self._core.emit("HALT")

    # ---- outputs and results -------------------------------------------------------------

    def output(self, slot: int, value: Any) -> None:
        """Output slot `slot` (a Python int) gets a copy of the value (OUTPUT)."""
        core = self._core
        core.at()
        if (isinstance(slot, bool) or not hasattr(type(slot), "__index__") or hasattr(slot, "_core")
                or int(slot) < 0):
            raise core.fail(f"an output slot is a Python int >= 0, got {slot!r}")
        slot = check_int(slot, core)
        if isinstance(value, (Vector, Model, Sample)) or (isinstance(value, Input) and value._reg.kind != "int"):
            core.own(value)
            core.alive(value._reg)
            reg = value._reg
        elif isinstance(value, Int) or (hasattr(type(value), "__index__") and not isinstance(value, bool)
                                        and not hasattr(value, "_core")):
            core.push(value)
            reg = core.reg("int", "an output value")
            core.emit("STOW", reg)
        else:
            raise core.fail(f"p.output() takes a program value or an int, got {type(value).__name__}")
        core.emit("PUSH", slot)
        core.emit("OUTPUT", reg)
        core.outputs = max(core.outputs, slot + 1)
        if isinstance(value, Model):
            setattr(value, "_outputs", getattr(value, "_outputs", ()) + (slot,))

    def krasm(self) -> str:
        """The program as `.krasm` text, each group of instructions under a comment naming the
        Python line that emitted it; it assembles to exactly `bytecode()`."""
        return finish.text(finish.finish(self._core))

    def bytecode(self) -> bytes:
        """The verified KRBC bytes of the program. The program is finished: nothing more can be
        added to it."""
        return finish.finish(self._core).code

    def positions(self) -> list[tuple[int, str, int, str]]:
        """(byte offset, file, line, source text) of each instruction, in code order."""
        return list(finish.finish(self._core).positions)

    def assembled(self) -> Any:
        """The bytes with their Python positions, as `ririr.asm.AssembledProgram`: `Vm.run`
        names the Python line of a failing instruction."""
        return finish.assembled(finish.finish(self._core))

    def run(self, calldata: Sequence[Any] = (), *, vm: Any = None, **named: Any) -> list[Any]:
        """Run the program on a fresh `Vm` (or `vm`) with the calldata and as many output slots
        as the program writes; returns the outputs. A run error gets a first note naming the
        Python line of the failing instruction. Named inputs are given by keyword (or in slot
        order in `calldata`); a matrix input takes a nested list or a 2-D integer array."""
        from .named_inputs import calldata_of

        done = finish.finish(self._core)
        data = calldata_of(self._names, self._matrices, calldata, named)
        return self.attach(finish.run(done, data, vm))

    def attach(self, outputs: Sequence[Any]) -> list[Any]:
        """The user's outputs of a run of `bytecode()` (`Vm.outputs()`), each model given what
        the program knows of it: integer variables, labels, the objective's constant. `run()`
        does this itself; call it after `Vm.run(p.bytecode())`."""
        from .meta import attach

        finish.finish(self._core)
        return attach(self._core, outputs)


__all__ = ["Program", "Input", "When", "CompileError"]
