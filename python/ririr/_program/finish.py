"""Writing a traced program out: the `.krasm` text with the Python lines as comments, the bytes
through the same assembler and verifier as hand-written programs, and a table from each
instruction's byte offset to the Python line that emitted it."""

from __future__ import annotations

import importlib
import re
from typing import Any, NamedTuple, Sequence

from .core import Core, Label
from .source import CompileError, Where


class Finished(NamedTuple):
    text: str
    code: bytes
    positions: tuple[tuple[int, str, int, str], ...]  # (pc, file, line, text) per instruction
    outputs: int


def _lines(core: Core) -> list[tuple[str, Where]]:
    numbers: dict[int, int] = {}
    for text, label, _ in core.code:
        if text == "" and label is not None:
            numbers[id(label)] = len(numbers)
    out: list[tuple[str, Where]] = []
    for text, label, where in core.code:
        if label is None:
            out.append((text, where))
        elif text == "":
            out.append((f"TARGET .{numbers[id(label)]}", where))
        else:
            out.append((f"{text} .{numbers[id(label)]}", where))
    return out


def finish(core: Core) -> Finished:
    done = getattr(core, "done", None)
    if isinstance(done, Finished):
        return done
    if core.blocks:
        block = core.blocks[-1]
        kind = "loop" if block.loop else "`with` block"
        raise CompileError(f"the {kind} opened here never ended (a `break`, `return` or an exception left it)",
                           block.where)
    from .meta import place_marks, write_out

    write_out(core, getattr(core, "program", None))
    for _, label, where in core.code:
        if isinstance(label, Label) and not label.placed:
            raise CompileError("a jump to a label that was never placed", where)
    lines = _lines(core)
    # Each group of instructions from one Python line under a comment naming that line.
    text: list[str] = []
    last: Where | None = None
    for instruction, where in lines:
        if where != last:
            text.append(f"; {where.filename}:{where.line}: {where.text}".rstrip())
            last = where
        text.append(f"    {instruction}")
    source = "\n".join(text) + "\n"
    from ririr.asm import assemble_source, parse_krasm
    from ririr.verifier import verify

    code = assemble_source(source)
    verify(code)
    pcs = [pc for _, _, pc in parse_krasm(source)["instructions"]]
    if len(pcs) != len(lines):
        raise AssertionError("the assembler's instructions do not match the emitted lines")
    positions = tuple((pc, where.filename, where.line, where.text) for pc, (_, where) in zip(pcs, lines))
    place_marks(core, pcs)
    done = Finished(source, code, positions, core.outputs)
    core.done = done
    core.finished = code
    return done


def position_of(done: Finished, pc: int) -> tuple[str, int, str] | None:
    """The Python place of the instruction at byte offset pc."""
    for at, filename, line, text in done.positions:
        if at == pc:
            return filename, line, text
    return None


_AT_BYTE = re.compile(r"at byte 0x([0-9a-fA-F]+)")


def error_pc(error: BaseException) -> int | None:
    """The byte offset a run error is about: its `pos`, or the offset its note names."""
    pos = getattr(error, "pos", None)
    if isinstance(pos, int) and getattr(error, "kind", "") != "BadJumpTarget":
        return pos
    for note in getattr(error, "__notes__", []) or []:
        m = _AT_BYTE.search(str(note))
        if m is not None:
            return int(m.group(1), 16)
    return None


def note_position(done: Finished, error: BaseException) -> None:
    """Puts `FILE:LINE: text` of the failing instruction first among the error's notes."""
    pc = error_pc(error)
    place = position_of(done, pc) if pc is not None else None
    if place is None:
        return
    filename, line, text = place
    note = f"{filename}:{line}: {text}" if text else f"{filename}:{line}"
    notes = getattr(error, "__notes__", None)
    if not isinstance(notes, list):
        notes = []
        error.__notes__ = notes
    notes.insert(0, note)


def main_file(done: Finished) -> str:
    files = [filename for _, filename, _, _ in done.positions]
    return max(set(files), key=files.count) if files else "<program>"


def assembled(done: Finished) -> Any:
    AssembledProgram = getattr(importlib.import_module("ririr.asm"), "AssembledProgram", None)
    if AssembledProgram is None:
        raise RuntimeError("Program.assembled() needs ririr.asm.AssembledProgram, which this build of "
                           "ririr does not have; Program.run() names the Python line of a run error "
                           "without it")
    filename = main_file(done)
    positions = [(pc, line, 0, text) for pc, f, line, text in done.positions if f == filename]
    return AssembledProgram(done.code, filename, positions)


def run(done: Finished, calldata: Sequence[Any], vm: Any) -> list[Any]:
    from ririr.vm import Vm, VmError

    machine = Vm() if vm is None else vm
    machine.set_calldata(list(calldata))
    machine.set_output_slots(done.outputs)
    try:
        machine.run(done.code)
    except VmError as e:
        note_position(done, e)
        raise
    return list(machine.outputs())
