"""Assembling, listing and counting RIDA programs."""

from typing import Literal, TypedDict, type_check_only

from typing_extensions import TypeAlias

__all__ = ["parse_krasm", "assemble_source", "disassemble", "instruction_count"]

_AsmErrorKind: TypeAlias = Literal[
    "UnknownMnemonic",
    "OperandCount",
    "OperandKind",
    "UndefinedLabel",
    "LabelDefinedTwice",
    "LabelNeverUsed",
    "Build",
    "Parse",
    "CodeTooLong",
]

_DecodeErrorKind: TypeAlias = Literal[
    # Not a KRBC file.
    "BadMagic",
    "UnsupportedVersion",
    "TruncatedHeader",
    "LengthMismatch",
    "ChecksumMismatch",
    # An instruction that does not decode.
    "EmptyInput",
    "UnknownOpcode",
    "TruncatedOperand",
]

class AsmError(ValueError):
    """An assembly failure: `kind`, the variant's fields, and `line` and `column` (from 1) of the
    place in the source it is about, when it is about one. Fields the variant lacks are None."""

    kind: _AsmErrorKind
    mnemonic: str | None
    expected: int | None
    actual: int | None
    field: str | None
    description: str | None
    label: int | None
    message: str | None
    line: int | None
    column: int | None

class DecodeError(ValueError):
    """Bytes that are not a valid KRBC file: `kind` and the variant's fields; the others are None."""

    kind: _DecodeErrorKind
    found: int | None
    expected: int | None
    got: int | None
    byte: int | None
    opcode: int | None
    needed: int | None
    available: int | None
    pc: int | None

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
