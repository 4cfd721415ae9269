"""Models in registers: a method per model and constraint instruction."""

from __future__ import annotations

from typing import Union

from .core import Core, IntLike, check_int
from .handles import GridOps, IntVector, SampleOps, VectorOps, vector_reg
from .meta import hoisted_var, mark_last, meta_of
from .model_linear import LinearOps
from .slots import Slot
from .source import CompileError
from .values import Int, Read, Reg, Var


def copy_vector(core: Core, v: IntVector, what: str, least: bool) -> tuple[Slot, IntLike]:
    """A new vector with the items of v (SLACK appends to it), and with `least` the sum of its
    negative items (else 0)."""
    slot = core.slot("vec", "a vector of arguments")
    core.emit(f"VEC r{slot.reg}")
    if isinstance(v, (list, tuple)):
        total = 0
        for item in v:
            core.push(item)
            core.emit(f"VECPUSH r{slot.reg}")
            if least:
                if not isinstance(item, int):
                    raise core.fail(f"{what}() takes weights as a vector or a list of ints")
                total += min(item, 0)
        return slot, check_int(total, core)
    if not isinstance(v, VectorOps):
        raise core.fail(f"{what}() needs a vector or a list of ints, got {type(v).__name__}")
    src = v._need("vec", what)
    item = core.slot("int", "an item")
    acc = core.slot("int", "a sum") if least else None
    if acc is not None:
        core.emit("PUSH 0")
        core.emit(f"STOW r{acc.reg}")
    core.emit("PUSH 0")
    core.emit(f"VECLEN r{src}")
    core.emit(f"ITER r{src}")
    core.emit(f"LVAL r{item.reg}")
    core.emit(f"LOAD r{item.reg}")
    core.emit(f"VECPUSH r{slot.reg}")
    if acc is not None:
        core.emit(f"LOAD r{acc.reg}")
        core.emit(f"LOAD r{item.reg}")
        core.emit("PUSH 0")
        core.emit("MIN")
        core.emit("ADD")
        core.emit(f"STOW r{acc.reg}")
    core.emit("NEXT")
    return slot, (Reg(core, acc) if acc is not None else 0)


class ModelOps(GridOps, LinearOps):
    """A model: terms, grid cells, penalties and energies; expressions, integer variables and
    constraints (`LinearOps`)."""

    # ---- what expressions, integers and constraints need of the trace ------------------------

    def _size_var(self, what: str) -> Var:
        """The model's size as the program follows it, as a variable to read and grow."""
        size = getattr(self, "_size", None)
        if size is None:
            raise self._core.fail(f"{what} need the model's size, which the program follows only for a model it "
                                  "made, before equality(), at_least() or at_least_weighted() grow it")
        if getattr(self, "_domain", "binary") != "binary":
            raise self._core.fail(f"{what} need a binary model (their bits are 0/1 variables)")
        return Var(self._core, size)

    def _grow_to(self, size: Var, count: IntLike) -> None:
        """Appends `count` variables: an EQUALITY of weight 0 over the last of them grows the
        model (the machine's one way to), its record dropped after the run."""
        p = self._program()
        if isinstance(count, int):
            if count > 0:
                self._equality_record([size + (count - 1)], [0], 0, 0, "growth")
        else:
            with p.when(count > 0):
                self._equality_record([size + count - 1], [0], 0, 0, "growth")
        size.set(size + count)

    def _equality_record(self, cells: IntVector, coefs: IntVector, target: IntLike, P: IntLike, group: str,
                         label: str | None = None) -> None:
        """EQUALITY over indices below the followed size (so the size stays followed), marked."""
        core = self._core
        reg = self._need("model", "constrain")
        r1, t1 = vector_reg(core, cells, "constrain")
        r2, t2 = vector_reg(core, coefs, "constrain")
        core.push(target)
        core.push(P)
        self._changed()
        core.emit(f"EQUALITY r{reg} r{r1} r{r2}")
        mark_last(core, "EQUALITY", group, label)
        del t1, t2

    def _implies_record(self, i: IntLike, j: IntLike, P: IntLike, group: str) -> None:
        self.implies(i, j, P)
        mark_last(self._core, "IMPLIES", group, None)

    def _mark_last(self, mnemonic: str, group: str, label: str | None, negated: bool = False) -> None:
        mark_last(self._core, mnemonic, group, label, negated)

    def _declare_integers(self, family: object) -> None:
        if self._core.blocks:
            raise CompileError("integer variables are declared at the top level of the program, not inside a loop "
                               "or `when` block (a family's count, bounds and base are program values)")
        meta_of(self._core, self, "integer variables").families.append(family)  # type: ignore[arg-type]

    def _add_constant(self, c: IntLike) -> None:
        meta = meta_of(self._core, self, "an objective constant")
        if meta.constant is None:
            meta.constant = hoisted_var(self._core, "the objective's constant")
        meta.constant += c

    def _op(self, text: str, method: str, *args: IntLike) -> None:
        core = self._core
        core.at()
        reg = self._need("model", method)
        for a in args:
            core.push(a)
        self._changed()
        core.emit(f"{text} r{reg}")

    def _get(self, text: str, method: str, *args: IntLike) -> Int:
        self._core.at()
        self._need("model", method)
        return Read(self._core, text, (self._slot,), args)

    # ---- terms ---------------------------------------------------------------------------

    def add_linear(self, i: IntLike, c: IntLike) -> None:
        """Add c to the linear coefficient of variable i (ADDLINE)."""
        self._op("ADDLINE", "add_linear", i, c)

    def set_linear(self, i: IntLike, c: IntLike) -> None:
        """Set the linear coefficient of variable i; 0 removes the term (SETLINE)."""
        self._op("SETLINE", "set_linear", i, c)

    def linear(self, i: IntLike) -> Int:
        """The linear coefficient of variable i, 0 <= i < size (GETLINE)."""
        return self._get("GETLINE", "linear", i)

    def add_quad(self, i: IntLike, j: IntLike, c: IntLike) -> None:
        """Add c to the quadratic coefficient of (i, j) (ADDQUAD)."""
        self._op("ADDQUAD", "add_quad", i, j, c)

    def set_quad(self, i: IntLike, j: IntLike, c: IntLike) -> None:
        """Set the quadratic coefficient of (i, j); 0 removes the term (SETQUAD)."""
        self._op("SETQUAD", "set_quad", i, j, c)

    def quad(self, i: IntLike, j: IntLike) -> Int:
        """The quadratic coefficient of (i, j) (GETQUAD)."""
        return self._get("GETQUAD", "quad", i, j)

    def cell(self, r: IntLike, c: IntLike) -> Int:
        """The variable of grid cell (r, c): r * cols + c (IDXGRID), with the cols the model was
        made or resized with."""
        core = self._core
        core.at()
        self._need("model", "cell")
        if self._cols is None:
            raise core.fail("cell() needs the model's grid: give rows= and cols= when making it, or resize() it")
        from .values import Op

        return Op(core, "IDXGRID", (r, c, self._cols))

    # ---- penalties -----------------------------------------------------------------------

    def onehot_row(self, r: IntLike, P: IntLike) -> None:
        """Exactly one cell of grid row r is 1, with weight P (ONEHOTR)."""
        self._op("ONEHOTR", "onehot_row", r, P)

    def onehot_col(self, c: IntLike, P: IntLike) -> None:
        """Exactly one cell of grid column c is 1, with weight P (ONEHOTC)."""
        self._op("ONEHOTC", "onehot_col", c, P)

    def exclude(self, i: IntLike, j: IntLike, P: IntLike) -> None:
        """x[i] and x[j] are not both 1 (EXCLUDE)."""
        self._op("EXCLUDE", "exclude", i, j, P)

    def implies(self, i: IntLike, j: IntLike, P: IntLike) -> None:
        """x[i] = 1 forces x[j] = 1 (IMPLIES)."""
        self._op("IMPLIES", "implies", i, j, P)

    def _vectors(self, text: str, method: str, vectors: tuple[IntVector, ...], *args: IntLike) -> None:
        core = self._core
        core.at()
        reg = self._need("model", method)
        regs: list[int] = []
        temps: list[Slot] = []
        for v in vectors:
            r, temp = vector_reg(core, v, method)
            regs.append(r)
            if temp is not None:
                temps.append(temp)
        for a in args:
            core.push(a)
        self._changed()
        core.emit(f"{text} r{reg} " + " ".join(f"r{r}" for r in regs))
        self._size = None  # grown by an amount the program does not follow
        del temps  # the argument vectors' registers are free again

    def equality(self, indices: IntVector, coefficients: IntVector, target: IntLike, P: IntLike) -> None:
        """sum coefficients[k] * x[indices[k]] == target (EQUALITY); grows the model to cover
        the indices."""
        self._vectors("EQUALITY", "equality", (indices, coefficients), target, P)

    def at_least(self, indices: IntVector, n: IntLike, P: IntLike) -> None:
        """At least n of the listed variables are 1 (ATLEAST); adds slack variables."""
        self._vectors("ATLEAST", "at_least", (indices,), n, P)

    def at_least_weighted(self, indices: IntVector, weights: IntVector, w: IntLike, P: IntLike) -> None:
        """sum weights[k] * x[indices[k]] >= w, w >= 1 (ATLEASTW); adds slack variables."""
        self._vectors("ATLEASTW", "at_least_weighted", (indices, weights), w, P)

    def at_most_weighted(self, indices: IntVector, weights: IntVector, c: IntLike, P: IntLike) -> None:
        """sum weights[k] * x[indices[k]] <= c: SLACK appends new variables for the room left,
        c minus the least sum the listed variables make, and EQUALITY adds the penalty; the
        machine records the bound itself (sense "<=", rhs c, the slack apart). The indices must
        lie below the model's size, which the program follows from the model's making."""
        core = self._core
        core.at()
        reg = self._need("model", "at_most_weighted")
        size = getattr(self, "_size", None)
        if size is None:
            raise core.fail("at_most_weighted() needs the model's size, which the program follows only for a model "
                            "it made, before equality(), at_least() or at_least_weighted() grow it")
        if isinstance(indices, (list, tuple)) and not indices:
            return
        idx, _ = copy_vector(core, indices, "at_most_weighted", False)
        cf, least = copy_vector(core, weights, "at_most_weighted", True)
        room = core.slot("int", "the room left")
        core.push(c)
        core.push(least)
        core.emit("SUB")
        core.emit(f"STOW r{room.reg}")
        core.emit(f"LOAD r{size.reg}")
        core.emit(f"LOAD r{room.reg}")
        core.emit(f"SLACK r{idx.reg} r{cf.reg}")
        core.push(c)
        core.push(P)
        self._changed()
        core.emit(f"EQUALITY r{reg} r{idx.reg} r{cf.reg}")
        core.emit(f"LOAD r{size.reg}")
        core.emit(f"LOAD r{room.reg}")
        core.emit("BITLEN")
        core.emit("ADD")
        core.emit(f"STOW r{size.reg}")

    def product(self, i: IntLike, j: IntLike, P: IntLike) -> Int:
        """A new variable y, equal to x[i] * x[j] at the optimum (REDUCE); returns y."""
        core = self._core
        core.at()
        reg = self._need("model", "product")
        for a in (i, j, P):
            core.push(a)
        self._changed()
        core.emit(f"REDUCE r{reg}")
        slot = core.slot("int", "a product variable")
        core.emit(f"STOW r{slot.reg}")
        size = getattr(self, "_size", None)
        if size is not None:  # the new variable is the last
            core.emit(f"LOAD r{slot.reg}")
            core.emit("INC")
            core.emit(f"STOW r{size.reg}")
        return Reg(core, slot)

    def energy(self, sample: Union[SampleOps, "ModelOps"]) -> Int:
        """The energy of the sample under the model (ENERGY)."""
        core = self._core
        core.at()
        self._need("model", "energy")
        if not isinstance(sample, SampleOps):
            raise core.fail(f"energy() needs a sample, got {type(sample).__name__}")
        sample._need("sample", "energy")
        return Read(core, "ENERGY", (self._slot, sample._slot))


class Model(ModelOps):
    """A model in a register."""


__all__ = ["Model", "ModelOps", "VectorOps"]
