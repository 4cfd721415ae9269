"""Models in registers: a method per model and constraint instruction."""

from __future__ import annotations

from typing import Union

from .core import Core, IntLike, check_int
from .handles import GridOps, IntVector, SampleOps, VectorOps, vector_reg
from .meta import hoisted_var, mark_last, meta_of
from .model_linear import LinearOps
from .source import CompileError
from .trace import VReg
from .values import Int, Read, Reg, Var


def copy_vector(core: Core, v: IntVector, what: str, least: bool) -> tuple[VReg, IntLike]:
    """A new vector with the items of v (SLACK appends to it), and with `least` the sum of its
    negative items (else 0)."""
    reg = core.reg("vec", "a vector of arguments")
    core.emit("VEC", reg)
    if isinstance(v, (list, tuple)):
        total = 0
        for item in v:
            core.push(item)
            core.emit("VECPUSH", reg)
            if least:
                if isinstance(item, Int):
                    raise core.fail(f"{what}() takes weights as a vector or a list of ints")
                total += min(check_int(item, core), 0)
        return reg, check_int(total, core)
    if not isinstance(v, VectorOps):
        raise core.fail(f"{what}() needs a vector or a list of ints, got {type(v).__name__}")
    core.own(v)
    src = v._need("vec", what)
    item = core.reg("int", "an item")
    acc = core.reg("int", "a sum") if least else None
    if acc is not None:
        core.emit("PUSH", 0)
        core.emit("STOW", acc)
    core.emit("PUSH", 0)
    core.emit("VECLEN", src)
    core.emit("ITER", src)
    core.emit("LVAL", item)
    core.emit("LOAD", item)
    core.emit("VECPUSH", reg)
    if acc is not None:
        core.emit("LOAD", acc)
        core.emit("LOAD", item)
        core.emit("PUSH", 0)
        core.emit("MIN")
        core.emit("ADD")
        core.emit("STOW", acc)
    core.emit("NEXT")
    return reg, (Reg(core, acc) if acc is not None else 0)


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
        r1 = vector_reg(core, cells, "constrain")
        r2 = vector_reg(core, coefs, "constrain")
        core.push(target)
        core.push(P)
        self._changed()
        core.emit("EQUALITY", reg, r1, r2)
        mark_last(core, "EQUALITY", group, label)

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
        core.emit(text, reg)

    def _get(self, text: str, method: str, *args: IntLike) -> Int:
        self._core.at()
        self._need("model", method)
        return Read(self._core, text, (self._reg,), tuple(self._core.operand(a) for a in args))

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

        return Op(core, "IDXGRID", (core.operand(r), core.operand(c), core.operand(self._cols)))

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
        regs = [vector_reg(core, v, method) for v in vectors]
        for a in args:
            core.push(a)
        self._changed()
        core.emit(text, reg, *regs)
        self._size = None  # grown by an amount the program does not follow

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
        room = core.reg("int", "the room left")
        core.push(c)
        core.push(least)
        core.emit("SUB")
        core.emit("STOW", room)
        core.emit("LOAD", size)
        core.emit("LOAD", room)
        core.emit("SLACK", idx, cf)
        core.push(c)
        core.push(P)
        self._changed()
        core.emit("EQUALITY", reg, idx, cf)
        core.emit("LOAD", size)
        core.emit("LOAD", room)
        core.emit("BITLEN")
        core.emit("ADD")
        core.emit("STOW", size)

    def product(self, i: IntLike, j: IntLike, P: IntLike) -> Int:
        """A new variable y, equal to x[i] * x[j] at the optimum (REDUCE); returns y."""
        core = self._core
        core.at()
        reg = self._need("model", "product")
        for a in (i, j, P):
            core.push(a)
        self._changed()
        core.emit("REDUCE", reg)
        made = core.reg("int", "a product variable")
        core.emit("STOW", made)
        size = getattr(self, "_size", None)
        if size is not None:  # the new variable is the last
            core.emit("LOAD", made)
            core.emit("INC")
            core.emit("STOW", size)
        return Reg(core, made)

    def energy(self, sample: Union[SampleOps, "ModelOps"]) -> Int:
        """The energy of the sample under the model (ENERGY)."""
        core = self._core
        core.at()
        self._need("model", "energy")
        if not isinstance(sample, SampleOps):
            raise core.fail(f"energy() needs a sample, got {type(sample).__name__}")
        core.own(sample)
        sample._need("sample", "energy")
        return Read(core, "ENERGY", (self._reg, sample._reg))


class Model(ModelOps):
    """A model in a register."""


__all__ = ["Model", "ModelOps", "VectorOps"]
