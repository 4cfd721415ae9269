"""Penalty weights: re-weighting equals a rebuild, the safe bound holds by exhaustive search,
statistics of samples per record agree with violations(), and the tuning loop follows its rule."""

import itertools
import random
import warnings

import pytest

from ririr.asm import assemble_source
from ririr.vm import KrmxModel, Vm

np = pytest.importorskip("numpy")

KINDS = ["onehot", "exclude", "implies", "equality", "atleast", "atleastw", "product"]


def random_instructions(rng, n, rows, cols, spin=False):
    """A random list of penalty and objective instructions over n variables (a rows x cols grid),
    each penalty as (kind, text with {P} for its weight, vectors it loads)."""
    out = []
    for _ in range(rng.randint(2, 6)):
        kind = rng.choice(["line", "quad"] + KINDS)
        if kind == "line":
            out.append((None, f"PUSH {rng.randrange(n)}\nPUSH {rng.randint(-9, 9)}\nADDLINE r0", []))
        elif kind == "quad":
            out.append((None, f"PUSH {rng.randrange(n)}\nPUSH {rng.randrange(n)}\nPUSH {rng.randint(-9, 9)}\nADDQUAD r0", []))
        elif kind == "onehot":
            row = rng.random() < 0.5
            line = rng.randrange(rows if row else cols)
            out.append((kind, f"PUSH {line}\nPUSH {{P}}\n{'ONEHOTR' if row else 'ONEHOTC'} r0", []))
        elif kind in ("exclude", "implies", "product"):
            i, j = rng.randrange(n), rng.randrange(n)
            op = "REDUCE" if kind == "product" else kind.upper()
            out.append((kind, f"PUSH {i}\nPUSH {j}\nPUSH {{P}}\n{op} r0" + ("\nPOP" if kind == "product" else ""), []))
        else:
            idx = rng.sample(range(n), rng.randint(1, min(4, n)))
            coeffs = [rng.randint(-3, 4) or 1 for _ in idx]
            load = "PUSH {iv}\nINPUT r1\nPUSH {cv}\nINPUT r2\n"
            if kind == "equality":
                text = load + f"PUSH {rng.randint(-3, 5)}\nPUSH {{P}}\nEQUALITY r0 r1 r2"
            elif kind == "atleast":
                text = load + f"PUSH {rng.randint(1, len(idx))}\nPUSH {{P}}\nATLEAST r0 r1"
            else:
                if rng.random() < 0.7:
                    coeffs = [abs(c) for c in coeffs]
                text = load + f"PUSH {rng.randint(1, 6)}\nPUSH {{P}}\nATLEASTW r0 r1 r2"
            out.append((kind, text, [idx, coeffs]))
    return out


def build(instructions, start, weights):
    """The model the instructions build on `start` (calldata 0) with weights[k] for the k-th
    penalty instruction. Weights come from calldata, so that the code, and with it every
    record's pos, is the same whatever the weights."""
    calldata = [start]
    body = []
    k = 0
    for kind, text, vectors in instructions:
        if kind is None:
            body.append(text)
            continue
        calldata.append(weights[k])
        fields = {"w": len(calldata) - 1}
        if vectors:
            calldata += vectors
            fields.update(iv=len(calldata) - 2, cv=len(calldata) - 1)
        body.append(text.replace("PUSH {P}", "PUSH {w}\nINPUT r3\nLOAD r3").format(**fields))
        k += 1
    source = "PUSH 0\nINPUT r0\n" + "\n".join(body) + "\nPUSH 0\nOUTPUT r0\nHALT\n"
    vm = Vm()
    vm.set_calldata(calldata)
    vm.set_output_slots(1)
    vm.run(assemble_source(source))
    return vm.outputs()[0]


def penalties(instructions):
    return [kind for kind, _, _ in instructions if kind is not None]


def start_model(domain, rows, cols):
    return KrmxModel(domain, rows * cols, rows, cols, k=3 if domain == "discrete" else None)


def objective(model, x):
    return model.energies(x) - model.penalty_energies(x)


@pytest.mark.parametrize("domain", ["binary", "spin", "discrete"])
def test_with_weights_equals_a_rebuild(domain):
    rng = random.Random(domain)
    for _ in range(25):
        rows, cols = rng.randint(1, 3), rng.randint(2, 4)
        ins = random_instructions(rng, rows * cols, rows, cols)
        kinds = penalties(ins)
        old = [rng.randint(1, 9) for _ in kinds]
        model = build(ins, start_model(domain, rows, cols), old)
        assert [r.kind for r in model.constraints] == kinds
        by_kind = {k: rng.randint(1, 50) for k in rng.sample(KINDS, 3)}
        per_record = [rng.randint(1, 10**6) for _ in kinds]
        everywhere = rng.randint(1, 99)
        x = np.random.default_rng(len(kinds)).integers(-1 if domain == "spin" else 0, 3, (20, model.size))
        for weights, new in [
            (everywhere, [everywhere] * len(kinds)),
            (by_kind, [by_kind.get(k, w) for k, w in zip(kinds, old)]),
            (np.array(per_record, dtype=np.int64), per_record),
            (per_record, per_record),
        ]:
            reweighted = model.with_weights(weights)
            assert reweighted == build(ins, start_model(domain, rows, cols), new)
            assert (objective(reweighted, x) == objective(model, x)).all()
        assert model == build(ins, start_model(domain, rows, cols), old)  # the original is untouched


def test_with_weights_refuses_bad_weights():
    model = build([("equality", "PUSH {iv}\nINPUT r1\nPUSH {cv}\nINPUT r2\nPUSH 1\nPUSH {P}\nEQUALITY r0 r1 r2",
                    [[0, 1], [3, 2**20]])], KrmxModel("binary", 2), [5])
    cases = [
        (0, ValueError, "weight = 0 is not positive"),
        ({"equality": -1}, ValueError, r"weights\['equality'\] = -1 is not positive"),
        ({"twohot": 1}, ValueError, "unknown constraint kind 'twohot'"),
        ([1, 2], ValueError, "weights has length 2, expected 1"),
        ([0], ValueError, r"weights\[0\] = 0 is not positive"),
        (2**24, OverflowError, r"at weight 16777216, record 0 \(equality at pos \d+\) has a penalty coefficient beyond int64"),
        ("onehot", TypeError, None),
    ]
    for weights, error, message in cases:
        with pytest.raises(error, match=message):
            model.with_weights(weights)
    assert model.with_weights(2**23).constraints[0].weight == 2**23  # c * P * (c - 2) just fits


def all_assignments(n):
    """Every 0/1 assignment of n variables; row r holds the bits of r."""
    return ((np.arange(2**n)[:, None] >> np.arange(n)) & 1).astype(np.int64)


def test_safe_bound_holds_by_exhaustive_search():
    rng = random.Random(7)
    checked = 0
    while checked < 300:
        rows, cols = rng.randint(1, 3), rng.randint(2, 4)
        ins = random_instructions(rng, rows * cols, rows, cols)
        model = build(ins, start_model("binary", rows, cols), [rng.randint(1, 3) for _ in penalties(ins)])
        if not model.constraints or model.size > 14:
            continue
        x = all_assignments(model.size)
        safe, local = model.weight_bounds()
        # The local bound lies between the largest change of the objective one flip of a
        # record's variable makes from any assignment and from one whose one-hot lines hold
        # at most one 1; without one-hot lines, it is the first.
        f = objective(model, x)
        lines = [r.variables for r in model.constraints if r.sense == "==" and r.rhs == 1 and not r.slack
                 and r.kind != "product" and set(r.coefficients) == {1}]
        valid = np.ones(len(x), dtype=bool)
        for v in lines:
            valid &= x[:, list(v)].sum(axis=1) <= 1
        flips = [np.abs(f - f[np.arange(len(x)) ^ (1 << i)]) for i in range(model.size)]
        for r, record in enumerate(model.constraints):
            touched = set(record.variables) | set(record.slack)
            high = max([1] + [flips[i].max() for i in touched])
            low = max([1] + [flips[i][valid].max() for i in touched])
            assert low <= local[r] <= high and (lines or local[r] == high)
        strong = model.with_weights(safe)
        vanish = strong.penalty_energies(x) + sum(r.offset for r in strong.constraints) == 0
        if not vanish.any():
            continue  # no assignment meets the records: nothing is promised
        e = strong.energies(x)
        least = e == e.min()
        assert vanish[least].all() and strong.feasible(x[least]).all()
        checked += 1


def random_samples(model, m, seed):
    return np.random.default_rng(seed).integers(0, 2, (m, model.size))


def expected_stats(v, occ):
    occ = np.ones(len(v)) if occ is None else np.asarray(occ, dtype=float)
    return (((v > 0) * occ[:, None]).sum(0) / occ.sum(), (v * occ[:, None]).sum(0) / occ.sum(),
            np.where(occ[:, None] > 0, v, 0).max(0))


def test_constraint_stats_agree_with_violations_also_from_sample_sets():
    dimod = pytest.importorskip("dimod")
    rng = random.Random(3)
    for seed in range(6):
        ins = random_instructions(rng, 12, 3, 4)
        model = build(ins, start_model("binary", 3, 4), [2] * len(penalties(ins)))
        x = random_samples(model, 50, seed)
        occ = np.random.default_rng(seed).integers(0, 5, len(x))
        v = model.violations(x)
        perm = np.random.default_rng(seed).permutation(model.size)
        sampleset = dimod.SampleSet.from_samples((x[:, perm], perm.tolist()), "BINARY", energy=np.zeros(len(x)),
                                                 num_occurrences=occ)
        for got, weights in [(model.constraint_stats(x), None), (model.constraint_stats(x, occ), occ),
                             (model.constraint_stats(sampleset), occ), (model.constraint_stats(x, num_occurrences=list(occ)), occ)]:
            for field, want in zip(got, expected_stats(v, weights)):
                assert np.allclose(field, want, rtol=1e-12, atol=0)
            assert got.max_violation.dtype == np.int64 and got.broken.dtype == np.float64
        assert (model.violations(sampleset) == v).all()
        assert (model.feasible(sampleset) == model.feasible(x)).all()
        assert (model.penalty_energies(sampleset) == model.penalty_energies(x)).all()
        assert (model.energies(sampleset) == model.energies(x)).all()


def test_sample_set_and_occurrence_errors():
    dimod = pytest.importorskip("dimod")
    model = build([("onehot", "PUSH 0\nPUSH {P}\nONEHOTR r0", [])], KrmxModel("binary", 3, 1, 3), [1])
    cases = [
        (dimod.SampleSet.from_samples(([[0, 1]], [0, 1]), "BINARY", 0), "the SampleSet has no variable 2"),
        (dimod.SampleSet.from_samples(([[0, 1, 0]], [0, 1, 7]), "BINARY", 0), "variable 7 is not below the model's size 3"),
        (dimod.SampleSet.from_samples(([[0, 1, 0]], [0, 1, "a"]), "BINARY", 0), "variable 'a' is not a variable index"),
    ]
    for sampleset, message in cases:
        with pytest.raises(ValueError, match=message):
            model.violations(sampleset)
    with pytest.raises(ValueError, match="num_occurrences has length 1, expected 2"):
        model.constraint_stats([[0, 1, 0], [1, 1, 0]], [1])
    with pytest.raises(ValueError, match=r"num_occurrences\[1\] = -1 is negative"):
        model.constraint_stats([[0, 1, 0], [1, 1, 0]], [1, -1])
    stats = model.constraint_stats(np.zeros((0, 3), dtype=np.int64))
    assert np.isnan(stats.broken).all() and (stats.max_violation == 0).all()


def test_sample_sets_and_counts_are_read_with_the_checks_of_arrays():
    """A SampleSet's values and counts are never reinterpreted: uint64 2^64 - 1 is not -1, float
    1e19 is not -2^63, a count of 0.5 is not 0; weights are reported as given."""
    dimod = pytest.importorskip("dimod")
    model = build([("onehot", "PUSH 0\nPUSH {P}\nONEHOTR r0", [])], KrmxModel("binary", 3, 1, 3), [1])
    top = np.array([[0, 1, 2**64 - 1]], dtype=np.uint64)
    with pytest.raises(ValueError, match=r"samples\[0\]\[2\] = 18446744073709551615 does not fit int64"):
        model.violations(top)  # the array: the behaviour the SampleSet must share
    for values, shown in [(top, "18446744073709551615"), (np.array([[0.0, 1.0, 1e19]]), "1e\\+19"),
                          (np.array([[0.0, -1e19, 1.0]]), "-1e\\+19")]:
        sampleset = dimod.SampleSet.from_samples((values, [0, 1, 2]), "INTEGER", 0)
        for read in (model.violations, model.feasible, model.energies, model.constraint_stats):
            with pytest.raises(ValueError, match=f"SampleSet sample 0, variable .*: {shown} does not fit int64"):
                read(sampleset)
    fine = dimod.SampleSet.from_samples((np.array([[0.0, 1.0, 0.0]]), [0, 1, 2]), "INTEGER", 0)
    assert model.feasible(fine).tolist() == [True]
    sampleset = dimod.SampleSet.from_samples(([[0, 1, 0], [1, 1, 0]], [0, 1, 2]), "BINARY", 0)
    for counts, error, message in [
        (np.array([1, 2**64 - 1], dtype=np.uint64), ValueError, r"num_occurrences\[1\] = 18446744073709551615 does not fit int64"),
        (np.array([1, -1]), ValueError, r"num_occurrences\[1\] = -1 is negative"),
        (np.array([1.0, 0.5]), TypeError, "num_occurrences must be an array of integers"),
    ]:
        with pytest.raises(error, match=message):
            model.constraint_stats([[0, 1, 0], [1, 1, 0]], counts)
        odd = dimod.SampleSet.from_samples(([[0, 1, 0], [1, 1, 0]], [0, 1, 2]), "BINARY", 0, num_occurrences=counts)
        with pytest.raises(error, match=message):
            model.constraint_stats(odd)  # the SampleSet's own counts, read with the same checks
    assert model.constraint_stats(sampleset).broken.tolist() == [0.5]
    with pytest.raises(ValueError, match=r"weights\[0\] = 18446744073709551615 does not fit int64"):
        model.with_weights(np.array([2**64 - 1], dtype=np.uint64))
    with pytest.raises(OverflowError, match="weight = 18446744073709551615 does not fit int64"):
        model.with_weights(np.uint64(2**64 - 1))
    with pytest.raises(OverflowError, match=r"weights\['onehot'\] = -9223372036854775809 does not fit int64"):
        model.with_weights({"onehot": -2**63 - 1})


def tour(n, seed=1, weight=1):
    rng = random.Random(seed)
    d = [[0] * n for _ in range(n)]
    for u, v in itertools.combinations(range(n), 2):
        d[u][v] = d[v][u] = rng.randint(1, 50)
    ins = [("onehot", f"PUSH {k}\nPUSH {{P}}\n{op} r0", []) for k in range(n) for op in ("ONEHOTR", "ONEHOTC")]
    for p in range(n):
        q = (p + 1) % n
        for u, v in itertools.permutations(range(n), 2):
            ins.append((None, f"PUSH {p * n + u}\nPUSH {q * n + v}\nPUSH {d[u][v]}\nADDQUAD r0", []))
    return build(ins, KrmxModel("binary", n * n, n, n), [weight] * (2 * n))


class LeastStates:
    """A deterministic sampler: every least-energy state of a small model, once each."""

    def sample(self, bqm, **kwargs):
        import dimod

        return dimod.ExactSolver().sample(bqm).lowest()


def test_tuning_starts_above_ties_and_returns_its_best_round():
    pytest.importorskip("dimod")
    model = tour(3)
    safe, local = model.weight_bounds()
    tuned, report = model.tune_weights(LeastStates(), rounds=8)
    w = report.weights
    # Every record its own group here (one instruction each): each starts at local + 1, capped.
    assert (w[0] == np.minimum(local + 1, safe)).all()
    assert report.converged and report.best_round is not None
    assert (report.best_weights == w[report.best_round]).all()
    assert tuned == model.with_weights(report.best_weights)
    x = np.array([[1, 0, 0, 0, 1, 0, 0, 0, 1]])
    assert report.best_objective[report.best_round] == int(objective(model, x)[0])
    assert int(objective(model, report.best_sample[None, :])[0]) == report.best_objective[report.best_round]
    assert model.feasible(report.best_sample[None, :]).all()
    assert len(report.sampler_time) == len(w) and all(t >= 0 for t in report.sampler_time)
    assert report.coefficient_range >= 1 and report.warning is None


@pytest.mark.parametrize("linear, spread, warned", [
    ([-2**53, 1], 2.0**53, True),           # coefficients float64 holds, their sum beyond
    ([2**52, 2**52], 1.0, False),           # magnitudes summing to 2**53 exactly: still exact
    ([2**52, -2**52, 1], 2.0**52, True),
])
def test_tuning_reports_what_float64_cannot_hold(linear, spread, warned):
    pytest.importorskip("dimod")
    model = KrmxModel("binary", len(linear))
    for i, v in enumerate(linear):
        model.set_linear(i, v)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        _, report = model.tune_weights(LeastStates())
    assert report.coefficient_range == spread
    assert (report.warning is not None) == warned == any(w.category is RuntimeWarning for w in caught)


def test_tuning_with_simulated_annealing():
    pytest.importorskip("dimod")
    samplers = pytest.importorskip("dwave.samplers")
    model = tour(5)
    tuned, report = model.tune_weights(samplers.SimulatedAnnealingSampler(), rounds=6, num_reads=40, seed=5)
    assert report.converged and report.feasible_fraction[-1] > 0
    assert len(report.feasible_fraction) == len(report.best_objective) == len(report.weights)
    assert report.best_objective[-1] is not None


def test_krelt_prints_the_same_statistics(tmp_path):
    import json
    import os
    import pathlib
    import subprocess

    krelt = pathlib.Path(os.environ.get("RIRIR_BUILD_DIR", "build")) / "krelt"
    if not krelt.is_file():
        pytest.skip("krelt is not built")
    source = pathlib.Path(os.environ.get("RIRIR_SOURCE_DIR", ".")) / "bench" / "tsp.krasm"
    rng = random.Random(5)
    n = 4
    d = [0 if u == v else rng.randint(1, 9) for u in range(n) for v in range(n)]
    vm = Vm()
    vm.set_calldata([n, d, 3])
    vm.set_output_slots(1)
    vm.run(assemble_source(source.read_text()))
    model = vm.outputs()[0]
    x = np.random.default_rng(1).integers(0, 2, (30, n * n))
    occ = np.random.default_rng(2).integers(0, 4, 30)
    (tmp_path / "s.json").write_text(json.dumps({"samples": x.tolist(), "num_occurrences": occ.tolist()}))
    out = subprocess.run([krelt, "run", source, "--calldata", json.dumps([n, d, 3]), "--samples", f"@{tmp_path / 's.json'}"],
                         capture_output=True, check=True)
    printed = json.loads(out.stdout)["constraint_stats"]
    want = model.constraint_stats(x, occ)
    assert len(printed) == 1
    assert np.allclose(printed[0]["broken"], want.broken) and np.allclose(printed[0]["mean_violation"], want.mean_violation)
    assert printed[0]["max_violation"] == want.max_violation.tolist()
    bad = subprocess.run([krelt, "run", source, "--samples", "[[1, 2], [3]]"], capture_output=True)
    assert bad.returncode == 2 and b"--samples: samples[1] has 1 values, samples[0] 2" in bad.stderr
