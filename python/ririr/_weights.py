"""Penalty weights chosen with the user: statistics of samples per constraint record, dimod
SampleSets read as samples, and the tuning loop behind KrmxModel.tune_weights().

numpy and dimod are imported by the functions that use them, never at import.
"""

from __future__ import annotations

import operator
import warnings
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, NamedTuple, SupportsIndex

if TYPE_CHECKING:
    from ririr.vm import KrmxModel

__all__ = ["ConstraintStats", "WeightReport", "sampleset_rows", "tune_weights"]

# How much a broken record's weight grows in a round: at least this factor (and at least its local
# bound), so that a few rounds span the orders of magnitude between the local and the safe bound.
RAISE = 4

# dimod's samplers take float64 biases and sum energies in float64: integers beyond 2**53 have no
# exact form, so a coefficient range beyond it loses the small coefficients, and energies whose
# magnitudes can pass it (the sum of the coefficients' magnitudes) lose units.
FLOAT64_EXACT = 2**53



class ConstraintStats(NamedTuple):
    """Samples against a model's constraint records, one entry per record in record order."""

    broken: Any
    """float64 array: the share of samples, weighted by occurrences, that break the record."""
    mean_violation: Any
    """float64 array: the mean violation (as violations() measures it), weighted likewise."""
    max_violation: Any
    """int64 array: the largest violation among the samples."""


@dataclass(frozen=True)
class WeightReport:
    """What tune_weights() did, one entry per round (the last round's weights are the model's)."""

    weights: Any
    """int64 array of shape (rounds, records): the weight of each record in each round."""
    feasible_fraction: list[float]
    """The share of reads, weighted by occurrences, that met every record."""
    best_objective: list[int | None]
    """The least objective (energy without the penalties, with the objective's offset) of a
    feasible read; None when no read was feasible."""
    converged: bool
    """Whether every read of the last round met every record."""
    coefficient_range: float
    """Largest over smallest non-zero coefficient magnitude of the returned model."""
    warning: str | None
    """Set (and warned, RuntimeWarning) when float64, the precision of dimod's samplers, cannot
    hold the returned model exactly: its coefficient range, or the sum of its coefficients'
    magnitudes (the largest energy), beyond 2**53."""


def sampleset_rows(sampleset: Any, size: int) -> tuple[Any, Any]:
    """(rows, num_occurrences) of a dimod SampleSet for a model of `size` variables: an int64
    array of shape (len(sampleset), size) whose column k is the variable labelled k, and the
    occurrence counts as int64. ValueError when a label is not an index below `size`, a variable
    is missing, or a value is not an integer."""
    import numpy as np

    labels = list(sampleset.variables)
    columns = np.empty(len(labels), dtype=np.int64)
    seen = np.zeros(size, dtype=bool) if len(labels) == size else None
    for k, label in enumerate(labels):
        try:
            if isinstance(label, bool):
                raise TypeError
            index = operator.index(label)
        except TypeError:
            raise ValueError(f"SampleSet variable {label!r} is not a variable index") from None
        if not 0 <= index < size:
            raise ValueError(f"SampleSet variable {index} is not below the model's size {size}")
        columns[k] = index
        if seen is not None:
            seen[index] = True
    if seen is None or not seen.all():
        have = set(columns.tolist())
        missing = next((v for v in range(size) if v not in have), None)
        if missing is not None:
            raise ValueError(f"the SampleSet has no variable {missing} (the model has {size})")
        raise ValueError(f"the SampleSet has {len(labels)} variables, the model {size}")
    record = sampleset.record
    values = np.asarray(record.sample)
    if values.dtype.kind == "f":
        if not np.array_equal(values, np.round(values)):
            raise ValueError("the SampleSet holds values that are not integers")
    elif values.dtype.kind not in "iub":
        raise ValueError(f"the SampleSet's values have dtype {values.dtype}, not integers")
    rows = np.empty((values.shape[0], size), dtype=np.int64)
    rows[:, columns] = values
    return rows, np.asarray(record.num_occurrences, dtype=np.int64)


def _coefficient_spread(model: KrmxModel) -> tuple[float, int]:
    """(largest over smallest non-zero magnitude, sum of magnitudes) of the model's coefficients,
    exact and in numpy throughout: a model of 10**7 terms makes no Python int a term."""
    import numpy as np

    none = np.iinfo(np.uint64).max
    largest, smallest, total = 0, int(none), 0
    for values in (model.linear_arrays()[1], model.quadratic_arrays()[2]):
        # abs() wraps -2**63 to itself, whose bits as uint64 are its magnitude: exact for all.
        mags = np.abs(values).view(np.uint64)
        if mags.size == 0:
            continue
        largest = max(largest, int(mags.max()))
        smallest = min(smallest, int(np.min(mags, where=mags != 0, initial=none)))
        # Halves of 32 bits sum in uint64 without wrapping, up to 2**32 terms.
        total += (int((mags >> np.uint64(32)).sum()) << 32) + int((mags & np.uint64(0xFFFFFFFF)).sum())
    return (largest / smallest if largest != 0 else 1.0), total


def tune_weights(model: KrmxModel, sampler: Any, *, rounds: SupportsIndex = 8, **sample_kwargs: Any) -> tuple[KrmxModel, WeightReport]:
    """Choose each record's penalty weight by sampling (KrmxModel.tune_weights).

    Round 1 samples the model re-weighted at the local bounds (weight_bounds()[1], capped at the
    safe ones). The sampler's reads are its best samples (each the end of a descent): after each
    round, every record that a read breaks has its weight raised to max(4 * w, w + local), never
    above its safe bound. The loop ends at the first round in which every read meets every
    record, when no broken record can rise any more (all at their safe bounds), or after
    `rounds` rounds. The model returned is the last round's.
    """
    import numpy as np

    count = operator.index(rounds)
    if count < 1:
        raise ValueError(f"rounds = {count} must be at least 1")
    safe, local = model.weight_bounds()
    weights = np.minimum(local, safe)
    objective_offset = model.offset - sum(r.offset for r in model.constraints)
    history: list[Any] = []
    fractions: list[float] = []
    bests: list[int | None] = []
    converged = False
    current = model
    for _ in range(count):
        current = model.with_weights(weights)
        history.append(weights.copy())
        sampleset = sampler.sample(current.to_dimod(), **sample_kwargs)
        x, occurrences = sampleset_rows(sampleset, current.size)
        total = int(occurrences.sum())
        if total == 0:
            raise ValueError("the sampler returned no samples")
        violations = current.violations(x)
        ok = ~(violations > 0).any(axis=1)
        fractions.append(float(occurrences[ok].sum()) / total)
        objective = current.energies(x) - current.penalty_energies(x)
        bests.append(int(objective[ok].min()) + objective_offset if ok.any() else None)
        broken = (violations[occurrences > 0] > 0).any(axis=0)
        if not broken.any():
            converged = True
            break
        # max(RAISE * w, w + local) capped at safe, without leaving int64 on the way.
        doubled = np.where(weights > safe // RAISE, safe, RAISE * weights)
        added = np.where(weights > safe - local, safe, weights + local)
        raised = np.minimum(safe, np.maximum(doubled, added))
        if not (raised[broken] > weights[broken]).any():
            break
        weights = np.where(broken, raised, weights)
    spread, total = _coefficient_spread(current)
    warning = None
    if spread > FLOAT64_EXACT or total > FLOAT64_EXACT:
        warning = (f"the tuned model's coefficients span {spread:.3g} (largest over smallest) and sum to {total:.3g} "
                   f"in magnitude: float64, the precision of dimod's samplers, holds them exactly only up to 2**53")
        warnings.warn(warning, RuntimeWarning, stacklevel=3)
    report = WeightReport(
        weights=np.array(history, dtype=np.int64).reshape(len(history), len(model.constraints)),
        feasible_fraction=fractions,
        best_objective=bests,
        converged=converged,
        coefficient_range=spread,
        warning=warning,
    )
    return current, report
