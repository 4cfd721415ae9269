"""Loops: a Python `for` over `p.range` or `p.enumerate` runs its body once, between the loop's
opening instruction and its NEXT. A `break`, `continue` or `return` in that body would trace
something else than the loop the program runs, so the body's Python code is checked first."""

from __future__ import annotations

import dis
import linecache
import re
from typing import Any

from .core import Core
from .source import CompileError, Where, caller_frame
from .values import Int, Reg

_STATEMENT = re.compile(r"^\s*(break|continue|return)\b")


def _line(ins: dis.Instruction, current: int | None) -> int | None:
    positions = getattr(ins, "positions", None)
    if positions is not None and positions.lineno is not None:
        return int(positions.lineno)
    start = ins.starts_line
    if isinstance(start, int) and not isinstance(start, bool):
        return start
    return current


def loop_checked(where: Where) -> None:
    """Refuses a `break`, `continue` or `return` that would leave the body of the `for`
    statement at `where` (the user's frame is about to run it)."""
    frame = caller_frame()
    code = frame.f_code
    try:
        instructions = list(dis.get_instructions(code))
    except Exception:  # an interpreter whose bytecode dis cannot read: no check
        return
    # The FOR_ITER that follows the current instruction, and the offset where the loop exits.
    start = next((k for k, ins in enumerate(instructions)
                  if ins.offset > frame.f_lasti and ins.opname == "FOR_ITER"), None)
    if start is None:
        return
    head = instructions[start]
    exit_at = head.argval if isinstance(head.argval, int) else None
    if exit_at is None:
        return
    line: int | None = None
    for ins in instructions[start + 1:]:
        if ins.offset >= exit_at:
            break
        line = _line(ins, line)
        target = ins.argval if ins.opcode in dis.hasjrel or ins.opcode in dis.hasjabs else None
        bad = None
        leaves = isinstance(target, int) and (target == head.offset or target >= exit_at)
        if ins.opname in ("RETURN_VALUE", "RETURN_CONST") or leaves:
            # The statement on the line names it (a `break` before a return may return itself).
            m = _STATEMENT.match(linecache.getline(code.co_filename, line)) if line is not None else None
            if m is not None:
                bad = m.group(1)
            elif not leaves:
                bad = "return"
        if bad is not None:
            text = linecache.getline(code.co_filename, line or where.line).strip()
            raise CompileError(f"`{bad}` inside the body of a program loop: the body is traced once, so it "
                               "cannot leave early; use `with p.when(...)` around the part to skip",
                               Where(code.co_filename, line or where.line, text))


class Loop:
    """The iterator of a program loop: the first step opens the body, the second closes it."""

    def __init__(self, core: Core, values: bool, setup_at: int | None = None) -> None:
        self.core = core
        self.values = values
        # The first line of the loop's set-up (what a value made before the loop goes before)
        # and the block around the loop.
        self.setup_line = core.code[setup_at] if setup_at is not None and setup_at < len(core.code) else None
        self.outer = core.blocks[-1] if core.blocks else None
        self.block = core.open_block(True)
        self.index: Reg | None = None
        self.steps = 0

    def __iter__(self) -> Loop:
        return self

    def __next__(self) -> Any:
        core = self.core
        self.steps += 1
        if self.steps == 1:
            index = core.slot("index", "a loop index")
            core.emit(f"LIDX r{index.reg}")
            self.index = Reg(core, index)
            if not self.values:
                return self.index
            value = core.slot("index", "a loop value")
            core.emit(f"LVAL r{value.reg}")
            return self.index, Reg(core, value)
        if self.steps == 2:
            core.at()
            core.emit("NEXT")
            core.close_block(self.block)
        raise StopIteration


__all__ = ["Loop", "loop_checked", "Int"]
