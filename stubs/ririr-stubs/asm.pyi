"""Assembling, listing and counting RIDA programs."""

from typing import TypedDict, type_check_only

__all__ = ["parse_krasm", "assemble_source", "disassemble", "instruction_count"]

@type_check_only
class _AssembledProgram(TypedDict):
    # One (opcode byte, operand bytes, pc) tuple per instruction, in code order.
    instructions: list[tuple[int, bytes, int]]
    # Target index -> pc of that TARGET instruction.
    jump_targets: dict[int, int]

def parse_krasm(source: str) -> _AssembledProgram:
    """Parse `.krasm` source and return the assembled instruction stream as a dict.

    Raises `ValueError` on any parse or assembly failure."""

def assemble_source(source: str) -> bytes:
    """Assemble `.krasm` source and return the KRBC bytes.

    Raises `ValueError` on any parse or assembly failure."""

def disassemble(bytecode: bytes) -> str:
    """Disassemble KRBC bytes into the listing that `krelt dsm` prints (display only).

    Raises `ValueError` if `bytecode` is not a valid KRBC file."""

def instruction_count(bytecode: bytes) -> int:
    """Count decoded instructions in KRBC bytes.

    Raises `ValueError` if the bytecode cannot be decoded."""
