"""Static checks of RIDA programs before they run."""

from typing import Literal

from typing_extensions import TypeAlias

from .asm import AsmError as AsmError
from .asm import AssembledProgram
from .asm import DecodeError as DecodeError

__all__ = ["verify", "verify_source"]

_VerifyErrorKind: TypeAlias = Literal[
    "UndefinedJumpTarget",
    "NoActiveLoop",
    "UnmatchedLoop",
    "TruncatedInstruction",
    "BadOpcode",
    "ReadUnsetRegister",
    "RegisterTypeMismatch",
    "StackUnderflow",
    "StackOverflowRisk",
    "LoopStackImbalance",
    "StackDepthMismatch",
    # The strict verifier only.
    "JumpAcrossLoop",
    "KindsUnsettled",
]

class VerifyError(ValueError):
    """A verifier finding: `kind` (the message's prefix), `pc` and the variant's other fields;
    fields the variant lacks are None. `instruction_pc` is the instruction the finding is about
    (inside the reported block for the stack-depth findings); from `verify_source`, `line` and
    `column` place it in the source."""

    kind: _VerifyErrorKind
    pc: int | None
    opcode: int | None
    reg: int | None
    target: int | None
    targets: int | None
    open_loops: int | None
    depth: int | None
    other_depth: int | None
    entry_depth: int | None
    exit_depth: int | None
    expected: str | None
    got: str | None
    instruction_pc: int | None
    line: int | None
    column: int | None

def verify(bytecode: bytes | AssembledProgram) -> None:
    """Run the default verifier over KRBC bytes.

    Raises `ValueError` if the bytecode cannot be decoded ("decode error: ...") or on the first
    violation ("<Variant>: <description>")."""

def verify_source(source: str) -> None:
    """Assemble `.krasm` source and run the default verifier on the result.

    Raises `ValueError` on assembly failure (the assembler's message) or on any violation."""

def verify_strict(bytecode: bytes | AssembledProgram) -> None:
    """Run the strict verifier: the default checks, then exact stack depths at every instruction,
    register kinds at every read the program's writes decide, loop balance and jumps that stay
    inside their loop. Raises `ValueError` (`VerifyError`) as `verify` does."""

def verify_source_strict(source: str) -> None:
    """Assemble `.krasm` source and run the strict verifier on the result."""
