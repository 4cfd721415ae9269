"""A finished trace written out, once: the instruction bytes and the byte offset of each
instruction, and on request the `.krasm` text that assembles to exactly those bytes. The bytes
are encoded here from the table rows the trace recorded, never assembled from text."""

from __future__ import annotations

from .source import CompileError, Where
from .table import ROWS, push_width
from .trace import Instr, Label, VReg

MAX_TARGETS = 1 << 16  # a target index is 16 bits
SHORT_JUMP = 255  # JUMP1/JUMPI1 reach targets 0..255


def label_numbers(code: list[Instr]) -> dict[int, int]:
    """Each placed label's target index: its place among the TARGETs in code order."""
    numbers: dict[int, int] = {}
    for instr in code:
        if instr.op.shape == "place":
            label = instr.args[0]
            if len(numbers) == MAX_TARGETS:
                raise CompileError(f"more than {MAX_TARGETS} jump targets (`when` and `otherwise` blocks, sample "
                                   "accessors): the machine numbers at most that many", instr.where)
            numbers[id(label)] = len(numbers)
    return numbers


def encode(code: list[Instr], regs: list[int]) -> tuple[bytes, list[int]]:
    """The instruction bytes of the trace, with `regs` the machine register of each symbolic
    one, and the byte offset of each instruction."""
    numbers = label_numbers(code)
    out = bytearray()
    pcs: list[int] = []
    for instr in code:
        pcs.append(len(out))
        op = instr.op
        shape = op.shape
        if shape == "none" or shape == "place":
            out.append(op.byte if shape == "none" else ROWS["TARGET"].byte)
        elif shape == "imm":
            value = instr.args[0]
            assert isinstance(value, int)
            n = push_width(value)
            out.append(ROWS[f"PUSH{n}"].byte)
            out += value.to_bytes(n, "big", signed=True)
        elif shape == "label":
            label = instr.args[0]
            assert isinstance(label, Label)
            k = numbers.get(id(label))
            if k is None:
                raise CompileError("a jump to a place that was never reached (a block that never ended)", instr.where)
            if k <= SHORT_JUMP:
                out.append(ROWS[op.mnemonic + "1"].byte)
                out.append(k)
            else:
                out.append(ROWS[op.mnemonic + "2"].byte)
                out += k.to_bytes(2, "big")
        else:
            out.append(op.byte)
            for a in instr.args:
                assert isinstance(a, VReg)
                out.append(regs[a.id])
    return bytes(out), pcs


def text(code: list[Instr], regs: list[int]) -> str:
    """The `.krasm` text: each group of instructions from one Python line under a comment naming
    that line (its file too, so a program written across modules reads as one)."""
    numbers = label_numbers(code)
    lines: list[str] = []
    last: Where | None = None
    for instr in code:
        if instr.where != last:
            last = instr.where
            lines.append(f"; {last}".rstrip())
        operands = []
        for a in instr.args:
            if isinstance(a, VReg):
                operands.append(f"r{regs[a.id]}")
            elif isinstance(a, Label):
                operands.append(f".{numbers[id(a)]}")
            else:
                operands.append(str(a))
        lines.append(f"    {instr.op.mnemonic} {' '.join(operands)}".rstrip())
    return "\n".join(lines) + "\n"
