"""Penalty weights chosen with the user: statistics of samples per constraint record, dimod
SampleSets read as samples, and the tuning loop behind KrmxModel.tune_weights().

numpy and dimod are imported by the functions that use them, never at import.
"""

from __future__ import annotations

import operator
import time
import warnings
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, NamedTuple, SupportsIndex

if TYPE_CHECKING:
    from ririr.vm import KrmxModel

__all__ = ["ConstraintStats", "WeightReport", "sampleset_rows", "tune_weights"]

# How far a group's weight moves in a round while its bracket is open on that side: a factor of 2
# spans the usual distance between the start (above the local bound) and the best weight, often a
# third of it, in two rounds, and leaves the rest of the budget to halving the bracket.
STEP = 2.0

# A group's bracket is closed when its ends are this close (as a ratio) or adjacent integers.
CLOSE = 1.1

# Once the brackets are closed, the rounds left sample each group's good end raised by this share
# (or by 1) a round: new draws of a seeded sampler where the target still holds.
POLISH = 0.05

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
    """What tune_weights() did, one entry per round (sampler call) in the lists, and the best
    feasible answer it saw across the rounds, whose weights the returned model has."""

    weights: Any
    """int64 array of shape (rounds, records): the weight of each record in each round."""
    feasible_fraction: list[float]
    """The share of reads, weighted by occurrences, that met every record."""
    best_objective: list[int | None]
    """The least objective (energy without the penalties, with the objective's offset) of a
    feasible read; None when no read was feasible."""
    converged: bool
    """Whether the round of the returned model met the target share of feasible reads."""
    coefficient_range: float
    """Largest over smallest non-zero coefficient magnitude of the returned model."""
    warning: str | None
    """Set (and warned, RuntimeWarning) when no round had a feasible read, or when float64, the
    precision of dimod's samplers, cannot hold the returned model exactly: its coefficient range,
    or the sum of its coefficients' magnitudes (the largest energy), beyond 2**53."""
    sampler_time: list[float]
    """Seconds each round's sampler call took."""
    groups: Any
    """int64 array, one entry per record: the index of its group in group_keys."""
    group_keys: list[Any]
    """What each group has in common: (pos, kind) by default, the kind, the label or the id."""
    best_sample: Any
    """int64 array in the model's variable order: the feasible read of least objective over all
    rounds (ties to the round with the higher feasible share); None when no read was feasible."""
    best_round: int | None
    """The round (index into the lists) of best_sample, or None."""
    best_weights: Any
    """int64 array, one weight per record: the weights of best_round (the returned model's)."""
    target: float
    """The share of feasible reads the search asked of a round."""


def sampleset_values(record: Any) -> Any:
    """A SampleSet record's values as an array, refused unless every one is an integer."""
    import numpy as np

    values = np.asarray(record.sample)
    if values.dtype.kind == "f":
        if not np.array_equal(values, np.round(values)):
            raise ValueError("the SampleSet holds values that are not integers")
    elif values.dtype.kind not in "iub":
        raise ValueError(f"the SampleSet's values have dtype {values.dtype}, not integers")
    return values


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
    values = sampleset_values(record)
    rows = np.empty((values.shape[0], size), dtype=np.int64)
    rows[:, columns] = values
    # The counts as the sampler gave them: the readings check them (negative, not integers,
    # beyond int64) with the messages they give for counts passed by hand.
    return rows, np.asarray(record.num_occurrences)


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




def _groups(model: KrmxModel, by: Any) -> tuple[Any, list[Any]]:
    """(group index of each record, the groups' keys in order of first appearance)."""
    import numpy as np

    records = model.constraints
    keys: list[Any]
    if by is None or isinstance(by, str):
        mode = "position" if by is None else by
        if mode == "position":
            keys = [(r.pos, r.kind) for r in records]
        elif mode == "kind":
            # The records encoding an integer variable (marked so where a build has the marker)
            # are not the caller's constraints: a kind of their own.
            keys = [("encoding", r.kind) if getattr(r, "group", None) == "encoding" else r.kind for r in records]
        elif mode == "record":
            keys = list(range(len(records)))
        elif mode == "label":
            if records and not hasattr(records[0], "label"):
                raise ValueError("tune_weights(by='label'): this model's records carry no labels; group by "
                                 "'position', 'kind', 'record' or an array of group ids")
            # Unlabelled records keep the default grouping beside the labelled ones.
            labels = [getattr(r, "label", None) for r in records]
            keys = [(getattr(r, "group", "label"), label) if label is not None else (r.pos, r.kind)
                    for r, label in zip(records, labels)]
        else:
            raise ValueError(f"tune_weights(by={by!r}): by is 'position', 'kind', 'label', 'record' or an "
                             f"array of one group id per record")
    else:
        ids = np.asarray(by)
        if ids.ndim != 1 or ids.shape[0] != len(records):
            raise ValueError(f"tune_weights(by=...): an array of group ids needs one entry per record "
                             f"({len(records)}), got shape {ids.shape}")
        if ids.size and ids.dtype.kind not in "iu":
            raise ValueError(f"tune_weights(by=...): group ids must be integers, not {ids.dtype}")
        keys = [int(v) for v in ids.tolist()]
    index: dict[Any, int] = {}
    groups = np.array([index.setdefault(key, len(index)) for key in keys], dtype=np.int64)
    return groups, list(index)


def _read(result: Any, size: int) -> tuple[Any, Any]:
    """(rows, raw counts or None) of what a sampler returned: a dimod SampleSet (its labels mapped
    to the model's variables, a spin answer to a binary question and back converted), or samples
    as violations() takes them, each occurring once."""
    import numpy as np

    from ririr.vm import KrmxSample

    if hasattr(result, "record") and hasattr(result, "variables"):
        return sampleset_rows(result, size)
    if isinstance(result, (list, tuple)) and result and isinstance(result[0], KrmxSample):
        result = [s.values for s in result]
    rows = np.asarray(result)
    if rows.ndim == 1 and rows.shape[0] == size:
        rows = rows[None, :]
    if rows.ndim != 2 or rows.shape[1] != size:
        raise ValueError(f"tune_weights(): the sampler returned samples of shape {rows.shape}, not (reads, {size})")
    return rows, None


def _sample(current: KrmxModel, sampler: Any, kwargs: dict[str, Any]) -> tuple[Any, Any]:
    """One sampler call on the re-weighted model: (rows, raw counts or None)."""
    if hasattr(sampler, "sample"):
        result = sampler.sample(current.to_dimod(), **kwargs)
        if hasattr(result, "vartype"):
            import dimod

            want = dimod.SPIN if current.domain == "spin" else dimod.BINARY
            if result.vartype is not want:
                result = result.change_vartype(want, inplace=False)
    else:
        result = sampler(current, **kwargs)
    return _read(result, current.size)


class _Round(NamedTuple):
    share: float
    best: int | None
    row: Any  # the feasible read of least objective, or None
    held: Any  # float64 per group: the share of reads meeting every record of the group


def _judge(current: KrmxModel, x: Any, raw: Any, groups: Any, count: int, offset: int) -> _Round:
    import numpy as np

    if raw is None:
        occ = np.ones(len(x), dtype=np.float64)
    else:
        # The checks and messages of the statistics; the shares then in float64, whose sums of
        # counts below 2**63 cannot wrap.
        current.constraint_stats(x, raw)
        occ = np.asarray(raw).astype(np.float64)
    total = float(occ.sum())
    if len(x) == 0 or total == 0:
        raise ValueError("tune_weights(): the sampler returned no samples")
    broken = current.violations(x) > 0
    ok = ~broken.any(axis=1)
    share = float(occ[ok].sum()) / total
    held = np.ones(count, dtype=np.float64)
    if broken.shape[1]:
        per_group = np.zeros((len(x), count), dtype=bool)
        np.logical_or.at(per_group.T, groups, broken.T)
        held = occ @ ~per_group / total
    if not ok.any():
        return _Round(share, None, None, held)
    objective = current.energies(x) - current.penalty_energies(x)
    objective = np.where(ok, objective, np.iinfo(np.int64).max)
    k = int(np.argmin(objective))
    return _Round(share, int(objective[k]) + offset, x[k].astype(np.int64), held)


def tune_weights(model: KrmxModel, sampler: Any, *, rounds: SupportsIndex = 8, by: Any = None,
                 target: float = 0.3, **sample_kwargs: Any) -> tuple[KrmxModel, WeightReport]:
    """Choose the penalty weights by sampling (KrmxModel.tune_weights).

    Weights move by group (by: None, records of one instruction, same pos and kind; 'kind';
    'label'; 'record'; or an array of one group id per record), every record of a group at the
    same weight. Round 1 starts each group strictly above ties: the largest over its records of
    local bound + 1, never above the group's largest safe bound. Then each round is one sampler
    call, and each group's weight follows a bracketing search on a multiplicative scale: a round
    whose feasible share is at least `target` marks every group's weight good and lowers it
    (halving, or to the geometric middle of its bracket once a failing weight is known); a round
    below `target` marks the groups its reads break most as failing and raises them (doubling up
    to the group's safe bound, or to the middle of the bracket), the others staying. The search
    ends when every bracket is closed, when the next weights were sampled already, or after
    `rounds` sampler calls. The returned model has the weights of the round whose feasible read
    had the least objective (ties to the higher feasible share), among the rounds that met the
    target if any did.
    """
    import numpy as np

    count = operator.index(rounds)
    if count < 1:
        raise ValueError(f"rounds = {count} must be at least 1")
    share_target = float(target)
    if not 0.0 < share_target <= 1.0:
        raise ValueError(f"target = {target!r} must be a share of reads, above 0 and at most 1")
    if model.domain == "discrete" and hasattr(sampler, "sample"):
        raise ValueError(
            f"tune_weights(): the model is discrete (k = {model.k}): to_dimod() gives a dimod QuadraticModel "
            f"of integer variables, which a sampler's sample() (binary or spin models) cannot take; build the "
            f"model as binary (one variable per value, one-hot lines) or pass a callable that samples the "
            f"KrmxModel itself")
    groups, keys = _groups(model, by)
    g_count = len(keys)
    safe, local = model.weight_bounds()
    objective_offset = model.offset - sum(r.offset for r in model.constraints)
    start = np.minimum(local + 1, safe) if len(safe) else safe
    cap = np.zeros(g_count, dtype=np.int64)
    first = np.zeros(g_count, dtype=np.int64)
    np.maximum.at(cap, groups, safe)
    np.maximum.at(first, groups, start)
    weight = first.astype(np.float64)
    good = np.full(g_count, np.inf)  # the least weight of a round that met the target
    bad = np.zeros(g_count)  # the largest weight of a round that missed it, where it broke
    history: list[Any] = []
    seen: set[bytes] = set()
    fractions: list[float] = []
    bests: list[int | None] = []
    times: list[float] = []
    judged: list[_Round] = []
    steps = 0  # polish rounds asked for

    def settle(v: Any) -> Any:
        return np.clip(np.rint(v), 1, np.maximum(cap, 1)).astype(np.int64)

    def polish() -> Any:
        """The next weights of the polish: a little above each group's good end, new ones."""
        nonlocal steps
        for _ in range(64):
            steps += 1
            v = settle(np.where(np.isfinite(good), np.maximum(good * (1 + POLISH * steps), good + steps), cap))
            if v.tobytes() not in seen:
                return v
        return None

    searching = g_count > 0
    nxt: Any = settle(weight)
    for _ in range(count):
        if nxt is None:
            break
        current_g = nxt
        seen.add(current_g.tobytes())
        per_record = current_g[groups]
        current = model.with_weights(per_record) if len(per_record) else model
        t0 = time.perf_counter()
        x, raw = _sample(current, sampler, sample_kwargs)
        times.append(time.perf_counter() - t0)
        r = _judge(current, x, raw, groups, g_count, objective_offset)
        history.append(per_record)
        fractions.append(r.share)
        bests.append(r.best)
        judged.append(r)
        if g_count == 0:
            break
        if searching:
            w = current_g.astype(np.float64)
            if r.share >= share_target:
                good = np.minimum(good, w)
                # Lower each group: halve until a failing weight is known, then the bracket's middle.
                weight = np.where(bad > 0, np.sqrt(np.maximum(bad, 1) * good), good / STEP)
            else:
                # The groups broken most (by at least half the largest broken share) failed here.
                missed = 1.0 - r.held
                blamed = (missed > 0) & (missed >= 0.5 * missed.max())
                bad = np.where(blamed, np.maximum(bad, w), bad)
                up = np.where(np.isfinite(good), np.sqrt(bad * np.where(np.isfinite(good), good, 1.0)), bad * STEP)
                weight = np.where(blamed, np.minimum(up, cap), w)
            # A closed bracket rests at its good end.
            closed = (bad > 0) & np.isfinite(good) & ((good <= bad + 1) | (good <= CLOSE * bad))
            weight = np.where(closed, good, weight)
            nxt = settle(weight)
            # Weights sampled before: the brackets have nothing new to ask (a seeded sampler would
            # answer the same).
            searching = nxt.tobytes() not in seen
        if not searching:
            # The rest of the budget goes to new draws just above the good ends, where the best
            # answers among rounds that meet the target lie; nothing to polish without a good end.
            nxt = polish() if np.isfinite(good).any() else None
    met = [k for k, r in enumerate(judged) if r.share >= share_target and r.best is not None]
    pool = met or [k for k, r in enumerate(judged) if r.best is not None]
    # Least objective; ties to the higher feasible share, then to the earlier round.
    best_round = min(pool, key=lambda k: (judged[k].best, -judged[k].share, k)) if pool else None
    messages = []
    if best_round is None:
        pick = len(history) - 1
        messages.append(f"no read of the {len(history)} round{'s' if len(history) > 1 else ''} met every record: "
                        f"the returned model has the last round's weights; give the sampler more reads or "
                        f"sweeps, or more rounds")
    else:
        pick = best_round
    weights_out = history[pick]
    tuned = model.with_weights(weights_out) if len(weights_out) else model
    spread, total = _coefficient_spread(tuned)
    if spread > FLOAT64_EXACT or total > FLOAT64_EXACT:
        messages.append(f"the tuned model's coefficients span {spread:.3g} (largest over smallest) and sum to "
                        f"{total:.3g} in magnitude: float64, the precision of dimod's samplers, holds them exactly "
                        f"only up to 2**53")
    warning = "; ".join(messages) if messages else None
    if warning is not None:
        warnings.warn(warning, RuntimeWarning, stacklevel=2)  # the caller of the method
    report = WeightReport(
        weights=np.array(history, dtype=np.int64).reshape(len(history), len(model.constraints)),
        feasible_fraction=fractions,
        best_objective=bests,
        converged=best_round is not None and judged[best_round].share >= share_target,
        coefficient_range=spread,
        warning=warning,
        sampler_time=times,
        groups=groups,
        group_keys=keys,
        best_sample=None if best_round is None else judged[best_round].row,
        best_round=best_round,
        best_weights=None if best_round is None else history[best_round].copy(),
        target=share_target,
    )
    return tuned, report
