"""The one road from a finished trace to the machine: registers by liveness (`registers`), the
bytes and each instruction's position (`encode`), wrapped in KRBC once and verified once; then
runs with the user's line on every error and warning. The `.krasm` text is written only when
asked for, from the same trace and registers, and assembles to the same bytes."""

from __future__ import annotations

import warnings
from typing import Any, NamedTuple, Sequence

from . import encode, registers
from .core import Core
from .source import CompileError, Where
from .trace import Instr, VReg


class Finished(NamedTuple):
    code: bytes
    positions: tuple[tuple[int, str, int, str], ...]  # (pc, file, line, text) per instruction
    outputs: int
    trace: list[Instr]
    regs: list[int]
    pcs: list[int]


_KIND_TEXT = {"int": "an integer", "vec": "a vector of integers", "model": "a model", "sample": "a sample",
              "grid": "a model or a sample", "any": "a value of any kind"}


def finish(core: Core) -> Finished:
    done = core.done
    if isinstance(done, Finished):
        return done
    if core.blocks:
        block = core.blocks[-1]
        kind = "loop" if block.loop else "`with` block"
        raise CompileError(f"the {kind} opened here never ended (a `break`, `return` or an exception left it)",
                           block.where)
    from .meta import place_marks, write_out

    write_out(core, getattr(core, "program", None))
    trace = core.trace.code
    regs = registers.assign(trace, core.trace.regs)
    body, pcs = encode.encode(trace, regs)
    from ririr.asm import _container
    from ririr.verifier import verify, verify_strict

    code = _container(body)
    # A sample read term by term passes only the default verifier (see handles.untyped).
    (verify if core.samples_read else verify_strict)(code)
    positions = tuple((pc, i.where.filename, i.where.line, i.where.text) for pc, i in zip(pcs, trace))
    place_marks(core, pcs)
    done = Finished(code, positions, core.outputs, trace, regs, pcs)
    core.done = done
    return done


def text(done: Finished) -> str:
    return encode.text(done.trace, done.regs)


def _instr_at(done: Finished, pc: int) -> Instr | None:
    import bisect

    k = bisect.bisect_left(done.pcs, pc)
    if k < len(done.pcs) and done.pcs[k] == pc:
        return done.trace[k]
    return None


def error_pc(error: BaseException) -> int | None:
    """The byte offset of the instruction that raised a run error: its `pc`, else its `pos`."""
    pc = getattr(error, "pc", None)
    if isinstance(pc, int):
        return pc
    pos = getattr(error, "pos", None)
    if isinstance(pos, int) and getattr(error, "kind", "") != "BadJumpTarget":
        return pos
    return None


def _notes(error: BaseException) -> list[str]:
    notes = getattr(error, "__notes__", None)
    if not isinstance(notes, list):
        notes = []
        error.__notes__ = notes
    return notes


def _input_of(instr: Instr, error: BaseException) -> VReg | None:
    """The calldata input an error at `instr` is about: the register it names that the error
    names, or the one it names when it names one input."""
    named = [a for a in instr.args if isinstance(a, VReg) and a.slot is not None]
    return named[0] if len(named) == 1 else None


def note_position(done: Finished, error: BaseException, calldata: Sequence[Any] | None) -> None:
    """Puts `FILE:LINE: text` of the failing instruction first among the error's notes, and for a
    calldata kind or count error, the slot, what the program expects there and its `p.input`."""
    pc = error_pc(error)
    instr = _instr_at(done, pc) if pc is not None else None
    if instr is None:
        return
    notes = _notes(error)
    kind = getattr(error, "kind", "")
    if kind in ("CallDataIndex", "RegisterType") and instr is not None:
        reg = _input_of(instr, error)
        if kind == "RegisterType" and reg is not None:
            phys = getattr(error, "reg", None)
            if isinstance(phys, int) and done.regs[reg.id] != phys:
                reg = None
        if reg is not None and reg.slot is not None:
            where = reg.where
            slot = f"calldata slot {reg.slot}" if reg.slot >= 0 else "the calldata slot"
            expects = _KIND_TEXT.get(reg.kind, "a value")
            if kind == "CallDataIndex":
                given = "no slots" if calldata is None else f"{len(calldata)} slot{'s' if len(calldata) != 1 else ''}"
                extra = (f"{slot} is read, and the program expects {expects} there ({where.filename}:{where.line}: "
                         f"{where.text}); " + (f"p.run was given {given}: pass at least {reg.slot + 1} values"
                                                if calldata is not None and reg.slot >= 0 else
                                                "set the calldata with enough values"))
                if calldata is not None:  # the machine's hint speaks of Vm.set_calldata
                    notes[:] = [n for n in notes if "Vm.set_calldata" not in str(n)]
            else:
                extra = (f"{slot} holds {getattr(error, 'got', '?')}, and the program expects {expects} there "
                         f"({where.filename}:{where.line}: {where.text})")
            notes.insert(0, extra)
    if calldata is not None and kind == "OutputIndex":
        notes[:] = [n for n in notes if "Vm.set_output_slots" not in str(n)]
    notes.insert(0, str(instr.where))


_MULTI_FILE: bool | None = None


def assembled(done: Finished) -> Any:
    """The bytes with their positions, every file named (one AssembledProgram can name several
    files by 5-tuples); on a module without that, the positions in the main file only."""
    global _MULTI_FILE
    from ririr.asm import AssembledProgram

    files = [f for _, f, _, _ in done.positions]
    filename = max(set(files), key=files.count) if files else "<program>"
    if _MULTI_FILE is not False:
        try:
            five: Any = [(pc, line, 0, text, f) for pc, f, line, text in done.positions]
            made = AssembledProgram(done.code, filename, five)
            _MULTI_FILE = True
            return made
        except (TypeError, ValueError):
            if _MULTI_FILE:
                raise
            _MULTI_FILE = False
    return AssembledProgram(done.code, filename,
                            [(pc, line, 0, text) for pc, f, line, text in done.positions if f == filename])


def run(done: Finished, calldata: Sequence[Any], vm: Any) -> list[Any]:
    from ririr.vm import RunWarning, Vm, VmError

    machine = Vm() if vm is None else vm
    data = list(calldata)
    machine.set_calldata(data)
    machine.set_output_slots(done.outputs)
    caught: list[warnings.WarningMessage] = []
    try:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always", RunWarning)
            machine.run(done.code)
    except VmError as e:
        note_position(done, e, data)
        raise
    finally:
        # Outside the recording: what is issued again is issued to the caller's filters.
        _reissue(done, list(caught), RunWarning)
    return list(machine.outputs())


def _reissue(done: Finished, caught: list[warnings.WarningMessage], kind: type[Warning]) -> None:
    """The run's warnings again, each attributed to the user's line of its instruction."""
    from .source import caller

    fallback: Where | None = None
    for w in caught:
        if not issubclass(w.category, kind):
            warnings.warn_explicit(w.message, w.category, w.filename, w.lineno)
            continue
        pc = getattr(w.message, "pc", None)
        instr = _instr_at(done, pc) if isinstance(pc, int) else None
        if instr is not None:
            where = instr.where
            message: Any = w.message
            if isinstance(message, Warning) and not str(message).startswith(str(where)):
                message = _with_place(message, where)
        else:
            where = fallback = fallback or caller()
            message = w.message
        warnings.warn_explicit(message, w.category, where.filename, where.line)


def _with_place(message: Warning, where: Where) -> Warning:
    """The warning with the user's place first in its text, its attributes kept."""
    try:
        made = type(message)(f"{where}: {message}")
        made.__dict__.update(getattr(message, "__dict__", {}))
        return made
    except Exception:
        return message
