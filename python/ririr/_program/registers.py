"""Machine registers for the symbolic ones of a finished trace, by liveness.

A register is live from the first instruction naming it to the last. The trace's jumps are
forward (a `when` skips ahead), so that span is exact, except across a loop: a value made
before a loop and used inside it is read again by every iteration, so it stays live until the
loop's NEXT. A value made inside the body is made again by each iteration. Spans are then
given the lowest free register in the order they start (linear scan): the numbers depend on the
trace alone, never on when Python frees its objects."""

from __future__ import annotations

import heapq

from .source import CompileError
from .trace import Instr, VReg

REGISTERS = 256
_OPENS = ("RANGE", "ITER")


def spans(code: list[Instr], count: int) -> tuple[list[int], list[int]]:
    """First and last instruction index of each symbolic register (-1: never named), the last
    extended over every loop the register is live into."""
    first = [-1] * count
    last = [-1] * count
    loops: list[tuple[int, int]] = []  # (opening instruction, its NEXT), in the order they end
    open_at: list[int] = []
    for k, instr in enumerate(code):
        m = instr.op.mnemonic
        if m in _OPENS:
            open_at.append(k)
        elif m == "NEXT" and open_at:
            loops.append((open_at.pop(), k))
        for a in instr.args:
            if isinstance(a, VReg):
                if first[a.id] < 0:
                    first[a.id] = k
                last[a.id] = k
    if loops:
        # Inner loops end first: an extension over an inner loop is then seen by the outer ones.
        for start, end in loops:
            # Registers first named before the loop opens and last named inside it.
            for r in _named_in(code, start, end):
                if first[r] < start and start < last[r] < end:
                    last[r] = end
    return first, last


def _named_in(code: list[Instr], start: int, end: int) -> set[int]:
    out: set[int] = set()
    for instr in code[start:end]:
        for a in instr.args:
            if isinstance(a, VReg):
                out.add(a.id)
    return out


def assign(code: list[Instr], count: int) -> list[int]:
    """The machine register of each symbolic register (0 for one never named)."""
    first, last = spans(code, count)
    order = sorted((first[r], r) for r in range(count) if first[r] >= 0)
    free = list(range(REGISTERS))
    busy: list[tuple[int, int]] = []  # (last use, machine register)
    out = [0] * count
    for start, r in order:
        while busy and busy[0][0] < start:
            heapq.heappush(free, heapq.heappop(busy)[1])
        if not free:
            raise CompileError(f"out of registers: all {REGISTERS} hold values still in use here",
                               code[start].where)
        reg = heapq.heappop(free)
        out[r] = reg
        heapq.heappush(busy, (last[r], reg))
    return out
