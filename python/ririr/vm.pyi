"""The RIDA machine and the model and sample values it builds."""

import os
import sys
from collections.abc import Mapping, Sequence
from typing import Any, Literal, SupportsIndex, Union, final, overload

from typing_extensions import Self, TypeAlias

from .asm import AssembledProgram
from ririr._weights import ConstraintStats, WeightReport

__all__ = ["Vm", "VmError", "DecodeError", "KrmxModel", "KrmxSample"]

_Domain: TypeAlias = Literal["binary", "spin", "discrete"]

# What one calldata entry may be: an integer, a sequence of integers, a model, a sample, or None
# for an unset slot. Strings are refused.
_Calldata: TypeAlias = Union[SupportsIndex, Sequence[SupportsIndex], "KrmxModel", "KrmxSample", None]

# numpy and dimod are optional, so their types appear here as Any and the stubs need neither:
# a numpy.ndarray of the named dtype, a dimod model, an integer array-like (a numpy array of any
# integer dtype or anything exporting a buffer of integers, or a sequence of int).
_UInt64Array: TypeAlias = Any
_Int64Array: TypeAlias = Any
_DimodModel: TypeAlias = Any
_IntArrayLike: TypeAlias = Union[Sequence[SupportsIndex], Any]
_SampleSet: TypeAlias = Any  # a dimod SampleSet
_Sampler: TypeAlias = Any  # a dimod sampler, or a callable taking the KrmxModel
_Samples: TypeAlias = Union[_IntArrayLike, Sequence["KrmxSample"], Sequence[_IntArrayLike], _SampleSet]

# Where to_svg() may write: what open() accepts as a file name.
_Path: TypeAlias = Union[str, bytes, os.PathLike[str], os.PathLike[bytes]]

_ConstraintKind: TypeAlias = Literal["onehot", "exclude", "implies", "equality", "atleast", "atleastw", "product"]

# KrmxModel.constraints items: read-only named tuples of type ririr.vm.ConstraintRecord (not a
# module attribute).
@final
class _ConstraintRecord(tuple[Any, ...]):
    @property
    def kind(self) -> _ConstraintKind: ...
    @property
    def pos(self) -> int: ...
    @property
    def weight(self) -> int: ...
    @property
    def variables(self) -> tuple[int, ...]: ...
    @property
    def coefficients(self) -> tuple[int, ...]: ...
    @property
    def sense(self) -> Literal["==", "<=", ">="]: ...
    @property
    def rhs(self) -> int: ...
    @property
    def slack(self) -> tuple[int, ...]: ...
    @property
    def offset(self) -> int: ...
    @property
    def label(self) -> str | None: ...
    @property
    def group(self) -> Literal["constraint", "encoding"]: ...

_Encoding: TypeAlias = Literal["binary", "unary", "one_hot", "domain_wall"]

class _IntegerVariable(tuple[Any, ...]):
    @property
    def name(self) -> str: ...
    @property
    def index(self) -> int | None: ...  # type: ignore[override]  # the field hides tuple.index
    @property
    def lo(self) -> int: ...
    @property
    def hi(self) -> int: ...
    @property
    def encoding(self) -> _Encoding: ...
    @property
    def bits(self) -> tuple[int, ...]: ...
    @property
    def coefficients(self) -> tuple[int, ...]: ...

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
    "Interrupted",
    "SizeOverflow",
]

_ContainerErrorKind: TypeAlias = Literal[
    "BadMagic", "UnsupportedVersion", "TruncatedHeader", "LengthMismatch", "ChecksumMismatch"
]

class VmError(RuntimeError):
    """A machine error of `Vm.run`: `kind` (the variant name) and the variant's fields; fields the
    variant lacks are None. `pc` is the byte offset of the instruction that raised it, for every
    variant. The message is the variant's debug form."""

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
    pc: int | None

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

class RunWarning(RuntimeWarning):
    """A run did something defined but almost always a mistake (a one-hot over a model without a
    grid, a term at or beyond the model's size, a penalty that wraps around, ...): issued by
    `Vm.run` after the run, once per instruction, with its position and, for an
    `AssembledProgram`, its source line. The text is the same for the same instruction in every
    run; the run's figures are attributes."""

    kind: str | None
    pc: int | None
    index: int | None
    bound: int | None
    weight: int | None

@final
class Vm:
    """One machine: stack, registers, loop frames, calldata, output slots and a step limit."""

    def __init__(self) -> None: ...
    def run(self, bytecode: bytes | AssembledProgram) -> None:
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
    def set_memory_limit(self, limit: SupportsIndex) -> None:
        """Set the memory budget (heap bytes held for a program) for later runs; 0 means none."""
    def memory_limit(self) -> int:
        """The memory budget in bytes (0: none); 4 GiB by default."""
    def set_work_limit(self, limit: SupportsIndex) -> None:
        """Set the work budget of each later run, in units; 0 means none."""
    def work_limit(self) -> int:
        """The work budget of one run in units (0: none); 2**28 by default."""
    def set_output_slots(self, n: SupportsIndex) -> None:
        """Reserve `n` unset output slots, dropping the previous ones."""
    def set_threads(self, threads: int | None) -> None:
        """The threads later runs may use to sort a large model's terms: None (every core) or an int >= 1."""
    def threads(self) -> int | None:
        """The setting of `set_threads` (None: every core)."""
    def set_constraint_records(self, on: bool) -> None:
        """Whether penalty instructions and REDUCE record their constraints (on by default)."""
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
    @property
    def offset(self) -> int:
        """The constant the penalty instructions dropped from the terms (or what was set)."""
    @offset.setter
    def offset(self, value: SupportsIndex) -> None: ...
    @property
    def constraints(self) -> tuple[_ConstraintRecord, ...]:
        """The constraint records, one per penalty instruction or REDUCE, in order."""
    @property
    def integer_variables(self) -> tuple[_IntegerVariable, ...]:
        """The integer variables attached with with_integers(), by family, then by index."""
    def with_integers(self, layout: _IntArrayLike, names: Sequence[str]) -> KrmxModel:
        """A copy with the integer variables of a flat layout attached (replacing any)."""
    def with_labels(self, layout: _IntArrayLike, names: Sequence[str], *,
                    by: Literal["pos", "index"] = "pos") -> KrmxModel:
        """A copy with its records labelled and grouped from a flat layout (replacing any labels)."""
    def set_linear(self, i: SupportsIndex, value: SupportsIndex) -> None: ...
    def get_linear(self, i: SupportsIndex) -> int: ...
    def set_quad(self, i: SupportsIndex, j: SupportsIndex, value: SupportsIndex) -> None: ...
    def get_quad(self, i: SupportsIndex, j: SupportsIndex) -> int: ...
    def linear_items(self) -> list[tuple[int, int]]:
        """The sparse linear terms as `(index, coefficient)`, ascending by index."""
    def quadratic_items(self) -> list[tuple[tuple[int, int], int]]:
        """The sparse quadratic terms as `((i, j), coefficient)` with `i <= j`, ascending."""
    def linear_arrays(self) -> tuple[_UInt64Array, _Int64Array]:
        """The linear terms as numpy arrays `(indices, values)` in `linear_items()` order."""
    def quadratic_arrays(self) -> tuple[_UInt64Array, _UInt64Array, _Int64Array]:
        """The quadratic terms as numpy arrays `(rows, cols, values)`, `rows <= cols`, in `quadratic_items()` order."""
    @classmethod
    def from_arrays(
        cls,
        domain: str,
        size: SupportsIndex,
        linear: tuple[_IntArrayLike, _IntArrayLike] | None = None,
        quadratic: tuple[_IntArrayLike, _IntArrayLike, _IntArrayLike] | None = None,
        rows: SupportsIndex = 0,
        cols: SupportsIndex = 0,
        k: SupportsIndex | None = None,
        offset: SupportsIndex = 0,
    ) -> KrmxModel:
        """A model from term arrays, the terms added as ADDLINE and ADDQUAD add them."""
    def energies(self, samples: _Samples, with_offset: bool = False, *, threads: int | None = None) -> _Int64Array:
        """The energy of each sample (integer rows of shape (m, size), samples, or a SampleSet) as ENERGY computes it."""
    def energy(self, sample: KrmxSample | _IntArrayLike, with_offset: bool = False) -> int:
        """The energy of one sample as ENERGY computes it."""
    def violations(self, samples: _Samples, *, threads: int | None = None) -> _Int64Array:
        """How far each sample is from meeting each constraint record: shape (m, len(constraints))."""
    def feasible(self, samples: _Samples, *, threads: int | None = None) -> Any:
        """A bool numpy array: whether each sample meets every constraint record."""
    def penalty_energies(self, samples: _Samples, *, threads: int | None = None) -> _Int64Array:
        """The part of each sample's energy that the penalty instructions' terms make."""
    def constraint_stats(
        self, samples: _Samples, num_occurrences: _IntArrayLike | None = None, *, threads: int | None = None
    ) -> ConstraintStats:
        """Per record: the share of samples that break it, the mean and the largest violation."""
    def with_weights(self, weights: SupportsIndex | Mapping[_ConstraintKind, SupportsIndex] | _IntArrayLike) -> KrmxModel:
        """A new model whose penalties are re-expanded at new weights, exactly as a rebuild."""
    def weight_bounds(self) -> tuple[_Int64Array, _Int64Array]:
        """(safe, local): one weight per record, with and without a guarantee."""
    def tune_weights(
        self,
        sampler: _Sampler,
        *,
        rounds: SupportsIndex = 8,
        by: Literal["position", "kind", "label", "record"] | _IntArrayLike | None = None,
        target: float = 0.3,
        **sample_kwargs: Any,
    ) -> tuple[KrmxModel, WeightReport]:
        """Choose the penalty weights by a bracketing search per group; (model at the best read's weights, report)."""
    def to_bytes(self) -> bytes:
        """The model in its compact versioned binary form."""
    @classmethod
    def from_bytes(cls, data: bytes | bytearray | memoryview) -> KrmxModel:
        """Decode `to_bytes()` output; `ValueError` for anything else."""
    def to_dimod(self, *, form: Literal["bqm", "cqm"] = "bqm", max_size: SupportsIndex | None = None) -> _DimodModel:
        """A dimod BinaryQuadraticModel (binary, spin) or QuadraticModel (discrete) with the same energies
        plus offset; form="cqm": a ConstrainedQuadraticModel of the objective and the records."""
    @classmethod
    def from_dimod(
        cls,
        m: _DimodModel,
        rows: SupportsIndex = 0,
        cols: SupportsIndex = 0,
        *,
        ignore_offset: bool = False,
        encoding: str | Mapping[Any, str] | None = None,
        weights: SupportsIndex | Mapping[Any, SupportsIndex] | _IntArrayLike | None = None,
        scale: float | None = None,
    ) -> KrmxModel:
        """A model from a dimod model over non-negative integer labels, or a CQM's penalty form in its labels."""
    def decode(self, samples: _Samples, /, *, threads: int | None = None) -> dict[Any, _Int64Array]:
        """The samples in the labels of the CQM the model came from: {label: one value per sample}."""
    @classmethod
    def _from_cqm_arrays(
        cls,
        variables: int,
        spin: Any,
        linear_index: Any,
        linear_bias: Any,
        quad_row: Any,
        quad_col: Any,
        quad_bias: Any,
        offset: int,
        starts: Any,
        index: Any,
        coefficient: Any,
        sense: Any,
        rhs: Any,
        weight: Any,
        safe: Any,
        form: Any,
        labels: str,
        /,
    ) -> KrmxModel: ...
    def _labels_text(self) -> str | None: ...
    @overload
    def to_svg(self, path: None = None, *, max_cells: SupportsIndex = 512) -> str:
        """A picture of the coefficient matrix as SVG text (at most max_cells x max_cells cells)."""
    @overload
    def to_svg(self, path: _Path, *, max_cells: SupportsIndex = 512) -> None:
        """The picture written to `path`."""
    def _repr_svg_(self) -> str:
        """The picture of `to_svg()`, for notebooks."""
    def __eq__(self, other: object, /) -> bool: ...
    def __ne__(self, other: object, /) -> bool: ...
    __hash__: None  # type: ignore[assignment]
    def __copy__(self) -> KrmxModel: ...
    def __deepcopy__(self, memo: object, /) -> KrmxModel: ...
    def __reduce__(self) -> tuple[Any, tuple[bytes]]: ...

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
    if sys.version_info >= (3, 12):
        def __buffer__(self, flags: int, /) -> memoryview: ...
    @classmethod
    def from_array(
        cls,
        domain: str,
        values: _IntArrayLike,
        rows: SupportsIndex = 0,
        cols: SupportsIndex = 0,
        k: SupportsIndex | None = None,
    ) -> KrmxSample:
        """A sample from an integer array-like."""
    def to_bytes(self) -> bytes:
        """The sample in its compact versioned binary form."""
    @classmethod
    def from_bytes(cls, data: bytes | bytearray | memoryview) -> KrmxSample:
        """Decode `to_bytes()` output; `ValueError` for anything else."""
    @overload
    def to_svg(self, path: None = None, *, max_cells: SupportsIndex = 512) -> str:
        """A picture of the sample as a board of cells coloured by value, as SVG text."""
    @overload
    def to_svg(self, path: _Path, *, max_cells: SupportsIndex = 512) -> None:
        """The picture written to `path`."""
    def _repr_svg_(self) -> str:
        """The picture of `to_svg()`, for notebooks."""
    def __eq__(self, other: object, /) -> bool: ...
    def __ne__(self, other: object, /) -> bool: ...
    def __hash__(self) -> int: ...
    def __copy__(self) -> KrmxSample: ...
    def __deepcopy__(self, memo: object, /) -> KrmxSample: ...
    def __reduce__(self) -> tuple[Any, tuple[bytes]]: ...
