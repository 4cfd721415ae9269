"""The RIDA machine and the model and sample values it builds."""

from collections.abc import Sequence
from typing import Literal, SupportsIndex, Union, final

from typing_extensions import Self, TypeAlias

__all__ = ["Vm", "KrmxModel", "KrmxSample"]

_Domain: TypeAlias = Literal["binary", "spin", "discrete"]

# What one calldata entry may be: an integer, a sequence of integers, a model, a sample, or None
# for an unset slot. Strings are refused.
_Calldata: TypeAlias = Union[SupportsIndex, Sequence[SupportsIndex], "KrmxModel", "KrmxSample", None]

# What one output slot converts to.
_Output: TypeAlias = Union[int, list[int], list["KrmxModel"], "KrmxModel", "KrmxSample", None]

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
    def interrupt(self) -> bool:
        """Ask the run in progress (in another thread) to stop with `RuntimeError` `Interrupted { pos: N }`.

        Safe from any thread, never waits. `True` when a run was in progress; `False` when none
        was, and then nothing is remembered for a later run.
        """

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
