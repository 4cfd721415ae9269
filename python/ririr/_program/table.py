"""The machine's instruction table as the front end uses it: read once from the module (the one
table, in rida/bytecode/opcodes.hpp), by mnemonic. The trace records rows of it; `encode`
writes them."""

from __future__ import annotations

from typing import NamedTuple


class OpRow(NamedTuple):
    """One instruction of the table: its mnemonic, wire byte, operand shape ("none", "reg",
    "reg2", "reg3", "label8", "label16", "imm"), immediate bytes and stack counts."""

    mnemonic: str
    byte: int
    shape: str
    imm: int
    pops: int
    pushes: int


def _load() -> dict[str, OpRow]:
    from ririr.asm import _opcodes

    return {row[0]: OpRow(*row) for row in _opcodes()}


ROWS = _load()

# The forms whose wire row is chosen when the trace is written: PUSH takes the narrowest PUSHn
# holding its value, JUMP and JUMPI the 8-bit row for targets 0..255 and the 16-bit row beyond.
# Their operand is an immediate or a label; their stack counts are their rows'.
FORMS = {
    "PUSH": OpRow("PUSH", -1, "imm", 0, ROWS["PUSH1"].pops, ROWS["PUSH1"].pushes),
    "JUMP": OpRow("JUMP", -1, "label", 0, ROWS["JUMP1"].pops, ROWS["JUMP1"].pushes),
    "JUMPI": OpRow("JUMPI", -1, "label", 0, ROWS["JUMPI1"].pops, ROWS["JUMPI1"].pushes),
    # TARGET with the label it places (the wire row has no operand).
    "TARGET": ROWS["TARGET"]._replace(shape="place"),
}

# Registers an operand shape names.
REG_COUNT = {"reg": 1, "reg2": 2, "reg3": 3}


def row(mnemonic: str) -> OpRow:
    """The row a traced instruction records: a form above or a row of the machine's table."""
    found = FORMS.get(mnemonic) or ROWS.get(mnemonic)
    if found is None:
        raise AssertionError(f"the front end recorded {mnemonic}, which is no instruction of the machine")
    return found


def push_width(value: int) -> int:
    """The bytes of the narrowest PUSHn holding value (two's complement)."""
    n = 1
    while not -(1 << (8 * n - 1)) <= value < (1 << (8 * n - 1)):
        n += 1
    return n
