"""What a model's program knows beyond its terms and records, and how it reaches the model.

The machine builds terms and records; what they mean to the user is known to the trace: which
bits make which integer, which records are an encoding's own, which constraint has which label,
which instruction only grew the model, and the objective's constant. The program writes the
run-time part (each family's base, count and bounds, the constant) into one output vector per
model, after the user's outputs, and `attach` turns that vector and the trace's static part
into the model's integer table, labels and offset.

The vector's layout: [constant, families, then per family: encoding code, count, lo, hi, bits,
base].
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any, Optional, Sequence

from .integers import ENCODINGS, python_coefficients
from .source import CompileError

if TYPE_CHECKING:
    from .core import Core
    from .integers import IntegerFamily


class Mark:
    """An instruction whose record means something to the user: its group ("encoding",
    "constraint" or "growth", the last dropped from the model), label and whether it states the
    negation of a `>=`."""

    __slots__ = ("line", "group", "label", "negated", "pc")

    def __init__(self, line: object, group: str, label: Optional[str], negated: bool) -> None:
        self.line = line
        self.group = group
        self.label = label
        self.negated = negated
        self.pc: int | None = None


class ModelMeta:
    """One model's side of the trace: its families, the register of its constant, its slot."""

    __slots__ = ("families", "constant", "slot")

    def __init__(self) -> None:
        self.families: list[IntegerFamily] = []
        self.constant: Any = None
        self.slot: int | None = None


def marks(core: Core) -> list[Mark]:
    found = getattr(core, "marks", None)
    if found is None:
        found = []
        setattr(core, "marks", found)
    return found


def mark_last(core: Core, mnemonic: str, group: str, label: Optional[str], negated: bool = False) -> None:
    """Marks the last recorded instruction with that mnemonic."""
    for instr in reversed(core.trace.code):
        if instr.op.mnemonic == mnemonic:
            marks(core).append(Mark(instr, group, label, negated))
            return
    raise AssertionError(f"no {mnemonic} was emitted")


def metas(core: Core) -> dict[int, tuple[Any, ModelMeta]]:
    found = getattr(core, "metas", None)
    if found is None:
        found = {}
        setattr(core, "metas", found)
    return found


def meta_of(core: Core, model: Any, why: str) -> ModelMeta:
    """The model's meta, made on first need: the model must have been made at the top level of
    the program, so that what it knows is written at the program's end."""
    table = metas(core)
    entry = table.get(id(model))
    if entry is None:
        reg = model._reg
        if getattr(reg, "loop", None) is not None:
            raise CompileError(f"{why} need a model made at the top level of the program, not inside a loop or "
                               "`when` block")
        entry = (model, ModelMeta())
        table[id(model)] = entry
    return entry[1]


def hoist(core: Core, before: object, lines: Sequence[tuple[str, str]], born: int | None = None,
          block: object = None) -> list[Any]:
    """Registers made as if earlier: `lines` (mnemonic, kind) are recorded before the
    instruction `before` (the program's start for None): a vector (the mnemonic, VEC) or an
    integer set to 0. Registers go by liveness when the trace is finished, so nothing in
    between can clobber them. Returns the registers."""
    code = core.trace.code
    at = 0
    if before is not None:
        at = next(k for k, instr in enumerate(code) if instr is before)
    where = code[at].where if at < len(code) else core.here
    made: list[Any] = []
    rows: list[tuple[Any, ...]] = []
    for mnemonic, kind in lines:
        reg = core.trace.reg(kind, {"vec": "a vector of an expression", "int": "an expression's constant"}[kind],
                             0 if born is None else born, block, where)
        made.append(reg)
        if kind == "int":
            rows += [("PUSH", 0), ("STOW", reg)]
        else:
            rows.append((mnemonic, reg))
    core.trace.insert(at, rows, where)
    if core.last_when is not None and core.last_when[1] >= at:
        core.last_when = (core.last_when[0], core.last_when[1] + len(rows))
    return made


def hoisted_var(core: Core, what: str) -> Any:
    """A variable set to 0 at the program's start and kept for the whole program: for a model's
    constant, which adds up wherever the model gets terms, loops included."""
    from .values import Var

    code = core.trace.code
    reg, = hoist(core, code[0] if code else None, [("", "int")])
    reg.what = what
    var = Var(core, reg)
    var._born = 0
    return var


def place_marks(core: Core, pcs: Sequence[int]) -> None:
    """Gives each mark the byte offset of its instruction (pcs: one per traced instruction)."""
    index = {id(instr): k for k, instr in enumerate(core.trace.code)}
    for m in marks(core):
        k = index.get(id(m.line))
        m.pc = pcs[k] if k is not None else None


def write_out(core: Core, program: Any) -> None:
    """At the end of the trace: one output vector per model that has a meta, in slots after the
    user's; each user output of such a model learns its meta slot."""
    table = metas(core)
    if not table:
        return
    if getattr(core, "user_outputs", None) is not None:
        return
    first = core.outputs
    for k, (model, meta) in enumerate(table.values()):
        items: list[Any] = [meta.constant if meta.constant is not None else 0, len(meta.families)]
        for f in meta.families:
            items += [ENCODINGS.index(f.encoding), f.count, f.lo, f.hi, f.bits, f.base]
        meta.slot = first + k
        vec = program.vector(items)
        program.output(meta.slot, vec)
    setattr(core, "user_outputs", first)


def attach(core: Core, outputs: Sequence[Any]) -> list[Any]:
    """The user's outputs, each model given what its program knows (see the module's text)."""
    first = getattr(core, "user_outputs", None)
    if first is None:
        return list(outputs)
    result = list(outputs[:first])
    by_slot: dict[int, ModelMeta] = {}
    for model, meta in metas(core).values():
        for slot in getattr(model, "_outputs", ()):
            if meta.slot is not None:
                by_slot[slot] = meta
    for slot, meta in by_slot.items():
        if slot >= len(result) or result[slot] is None or meta.slot is None or meta.slot >= len(outputs):
            continue
        vector = outputs[meta.slot]
        if vector is None:  # the run ended before the program's end (HALT)
            continue
        result[slot] = attach_one(core, result[slot], meta, list(vector))
    return result


def attach_one(core: Core, model: Any, meta: ModelMeta, vector: list[int]) -> Any:
    from ririr.vm import KrmxModel

    if not isinstance(model, KrmxModel):
        return model
    pcs = {m.pc: m for m in marks(core) if m.pc is not None}
    model = model_with(model, vector[0], meta, vector[2:], pcs)
    return model


IntegerRow = tuple[str, bool, int, int, int, str, list[int], list[int]]


def integer_rows(meta: ModelMeta, fields: list[int]) -> list[IntegerRow]:
    """(family, single, index, lo, hi, encoding, bits, coefficients) of every integer."""
    rows = []
    for k, f in enumerate(meta.families):
        code, count, lo, hi, bits, base = fields[6 * k: 6 * k + 6]
        encoding = ENCODINGS[code]
        coefs = python_coefficients(encoding, hi - lo) if hi >= lo else []
        if len(coefs) != bits:
            raise ValueError(f"integer family {f.name!r}: {bits} bits do not encode {lo}..{hi}")
        for i in range(count):
            start = base + i * bits
            rows.append((f.name, f.single, i, lo, hi, encoding, list(range(start, start + bits)), coefs))
    return rows


def model_with(model: Any, constant: int, meta: ModelMeta, fields: list[int], pcs: dict[Any, Mark]) -> Any:
    """The model with its constant in the offset, growth records dropped, the integer table,
    labels and groups; through the model's own calls where the installed module has them."""
    from . import attach_calls

    return attach_calls.apply(model, constant, integer_rows(meta, fields), pcs)


__all__ = ["Mark", "ModelMeta", "mark_last", "meta_of", "write_out", "attach", "marks", "hoisted_var", "hoist",
           "place_marks"]
