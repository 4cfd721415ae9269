"""The RIDA machine and the model and sample values it builds."""

from collections.abc import Sequence
from typing import Literal, SupportsIndex, Union, final

from typing_extensions import Self, TypeAlias

__all__ = ["Vm", "VmError", "DecodeError", "KrmxModel", "KrmxSample"]

_Domain: TypeAlias = Literal["binary", "spin", "discrete"]

# What one calldata entry may be: an integer, a sequence of integers, a model, a sample, or None
# for an unset slot. Strings are refused.
_Calldata: TypeAlias = Union[SupportsIndex, Sequence[SupportsIndex], "KrmxModel", "KrmxSample", None]

# What one output slot converts to.
_Output: TypeAlias = Union[int, list[int], list["KrmxModel"], "KrmxModel", "KrmxSample", None]

_VmErrorKind: TypeAlias = Literal[
    "StackUnderflow",
    "StackOverflow",
    "RegisterType",
    "UnsetRegister",
    "DivisionByZero",
    "IndexOutOfBounds",
    "NoActiveLoop",
    "BadJumpTarget",
    "InvalidLabel",
    "BadOpcode",
    "TruncatedInstruction",
    "CallDataIndex",
    "OutputIndex",
    "SizeMismatch",
    "VecLengthMismatch",
    "StepLimitExceeded",
    "InvalidShift",
    "InvalidGridDimensions",
    "InvalidDiscreteK",
    "UnmatchedLoop",
    "WorkLimitExceeded",
    "MemoryLimitExceeded",
    "OutOfMemory",
]

_ContainerErrorKind: TypeAlias = Literal[
    "BadMagic", "UnsupportedVersion", "TruncatedHeader", "LengthMismatch", "ChecksumMismatch"
]

class VmError(RuntimeError):
    """A machine error of `Vm.run`: `kind` (the variant name) and the variant's fields; fields the
    variant lacks are None. The message is the variant's debug form."""

    kind: _VmErrorKind
    pos: int | None
    reg: int | None
    expected: str | None
    got: str | None
    index: int | None
    len: int | None
    target: int | None
    label: int | None
    byte: int | None
    model_size: int | None
    sample_len: int | None
    what: str | None
    a: int | None
    other: str | None
    b: int | None
    limit: int | None
    amount: int | None
    rows: int | None
    cols: int | None
    k: int | None
    work: int | None
    bytes: int | None

class DecodeError(RuntimeError):
    """`Vm.run` was given bytes that are not a valid KRBC file: `kind` and the variant's fields;
    fields the variant lacks are None."""

    kind: _ContainerErrorKind
    found: int | None
    expected: int | None
    got: int | None
    byte: int | None
    opcode: int | None
    needed: int | None
    available: int | None
    pc: int | None

@final
class Vm:
    """One machine: stack, registers, loop frames, calldata, output slots and a step limit."""

    def __init__(self) -> None: ...
    def run(self, bytecode: bytes) -> None:
        """Execute KRBC bytes on this machine; raises `RuntimeError` on a decode or machine error."""
    def reset(self) -> None:
        """Clear stack, registers, loop frames and the step count; calldata, slots and limit stay."""
    def steps(self) -> int:
        """Steps executed by the latest run (0 after construction or `reset`)."""
    def stack(self) -> list[int]:
        """The residual stack, bottom first."""
    def outputs(self) -> list[_Output]:
        """The output slots converted to fresh Python objects (`None` for unset slots)."""
    def set_calldata(self, data: list[_Calldata]) -> None:
        """Replace the calldata slots; raises `TypeError` for an unsupported entry and keeps the old ones."""
    def set_step_limit(self, limit: SupportsIndex) -> None:
        """Set the step limit for later runs; 0 means no limit."""
    def set_output_slots(self, n: SupportsIndex) -> None:
        """Reserve `n` unset output slots, dropping the previous ones."""

@final
class KrmxModel:
    """A quadratic model: domain, size, optional grid, sparse linear and quadratic terms."""

    def __new__(
        cls,
        domain: str,
        size: SupportsIndex,
        rows: SupportsIndex = 0,
        cols: SupportsIndex = 0,
        k: SupportsIndex | None = None,
    ) -> Self: ...
    @property
    def domain(self) -> _Domain: ...
    @property
    def k(self) -> int | None: ...
    @property
    def size(self) -> int: ...
    @property
    def rows(self) -> int: ...
    @property
    def cols(self) -> int: ...
    def set_linear(self, i: SupportsIndex, value: SupportsIndex) -> None: ...
    def get_linear(self, i: SupportsIndex) -> int: ...
    def set_quad(self, i: SupportsIndex, j: SupportsIndex, value: SupportsIndex) -> None: ...
    def get_quad(self, i: SupportsIndex, j: SupportsIndex) -> int: ...
    def linear_items(self) -> list[tuple[int, int]]:
        """The sparse linear terms as `(index, coefficient)`, ascending by index."""
    def quadratic_items(self) -> list[tuple[tuple[int, int], int]]:
        """The sparse quadratic terms as `((i, j), coefficient)` with `i <= j`, ascending."""

@final
class KrmxSample:
    """One integer value per variable, with a domain and an optional grid."""

    def __new__(
        cls,
        domain: str,
        values: Sequence[SupportsIndex],
        rows: SupportsIndex = 0,
        cols: SupportsIndex = 0,
        k: SupportsIndex | None = None,
    ) -> Self: ...
    @property
    def domain(self) -> _Domain: ...
    @property
    def k(self) -> int | None: ...
    @property
    def values(self) -> list[int]: ...
    @property
    def rows(self) -> int: ...
    @property
    def cols(self) -> int: ...
    def __len__(self) -> int: ...
