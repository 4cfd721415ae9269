"""Assembling, listing and counting RIDA programs."""

from collections.abc import Iterable
from typing import Literal, TypedDict, Union, final, type_check_only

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
class _KrasmDict(TypedDict):
    # One (opcode byte, operand bytes, pc) tuple per instruction, in code order.
    instructions: list[tuple[int, bytes, int]]
    # Target index -> pc of that TARGET instruction.
    jump_targets: dict[int, int]

def parse_krasm(source: str) -> _KrasmDict:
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

# One position: (pc, line, column, text), or with the file it was written in when that is not
# the program's own filename.
_Position: TypeAlias = Union[tuple[int, int, int, str], tuple[int, int, int, str, str]]

@final
class AssembledProgram:
    """KRBC bytes with the source position of each instruction. `positions` holds
    `(pc, line, column, text)` tuples (column 0: not known), or `(pc, line, column, text,
    filename)` for an instruction written in another file. `Vm.run` and the verifier functions
    accept it beside bytes; their errors then carry a first note `FILE:LINE:COLUMN: text`, FILE
    the instruction's own."""

    def __new__(cls, bytecode: bytes, filename: str, positions: Iterable[_Position] = ...) -> AssembledProgram: ...
    @property
    def bytecode(self) -> bytes:
        """The KRBC bytes."""
    @property
    def filename(self) -> str:
        """The name notes give the source."""
    @property
    def positions(self) -> tuple[tuple[int, int, int, str], ...]:
        """The (pc, line, column, text) tuples, by ascending pc."""
    def position(self, pc: int, /) -> tuple[int, int] | None:
        """`(line, column)` of the instruction at byte offset `pc`, or None."""
    def source_text(self, pc: int, /) -> str | None:
        """The source text of the instruction at byte offset `pc`, or None."""
    def filename_at(self, pc: int, /) -> str | None:
        """The file the instruction at byte offset `pc` was written in (its position's own, else
        `filename`), or None."""
    def __reduce__(self) -> tuple[type[AssembledProgram], tuple[bytes, str, tuple[_Position, ...]]]: ...

def assemble(source: str, filename: str = "<source>") -> AssembledProgram:
    """Assemble `.krasm` source into an `AssembledProgram` whose `bytecode` is
    `assemble_source(source)`. Raises `ValueError` on any parse or assembly failure."""

# Private: the front end (ririr.program) encodes its trace from the instruction table.
def _opcodes() -> tuple[tuple[str, int, str, int, int, int], ...]:
    """The instruction table, one row per opcode in opcode order: (mnemonic, byte, shape,
    immediate bytes, values popped, values pushed)."""

def _container(code: bytes) -> bytes:
    """KRBC bytes holding `code`, the raw instruction bytes, with the header the assembler writes."""
