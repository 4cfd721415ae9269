"""Penalty weights: what tuning them buys, and what re-weighting and statistics cost, as same-run
ratios.

1. Quality. dwave-samplers' simulated annealing, the same reads, sweeps and seed for every arm,
   on a tour of 12 and of 20 cities (bench/tsp.krasm), a graph colouring and a knapsack (an
   ATLEASTW over the items left out). Arms: the model tuned by tune_weights(); dimod's default
   conversion of to_dimod(form="cqm") to a binary model (cqm_to_bqm, its default multiplier);
   the model at the safe bounds (with_weights(weight_bounds()[0])). Each arm's feasible share of
   the reads and best feasible objective; target: the tuned arm at least as good as both on
   both. Tuning time over one sampling run; target: at most 5x.
2. with_weights() of the n = 60 tour model against building it; target: at most 0.5x.
3. constraint_stats() of 10^4 samples of the 20-city tour against the same figures from dimod's
   CQM tools (SampleSet.from_samples_cqm for the broken share, ConstrainedQuadraticModel.violations
   sample by sample for the sizes); target: at least 20x. Also against the fastest dimod path we
   found (each constraint's lhs energies over all samples at once), reported without a target.

Run from the repository root after building the module:
    pip install -r bench/requirements.txt
    PYTHONPATH=build/python python3 bench/weights.py [--quick]
"""

import argparse
import os
import random
import time

import numpy as np

import ririr.asm
import ririr.vm
from tsp_build import best_of, distances

try:
    import dimod
    from dwave.samplers import SimulatedAnnealingSampler
except ImportError:
    dimod = None

HERE = os.path.dirname(os.path.abspath(__file__))


def run(source, calldata):
    vm = ririr.vm.Vm()
    vm.set_calldata(calldata)
    vm.set_output_slots(1)
    vm.run(ririr.asm.assemble_source(source) if isinstance(source, str) else source)
    return vm.outputs()[0]


def tour(n, weight=1):
    flat = [x for row in distances(n, n) for x in row]
    return run(open(os.path.join(HERE, "tsp.krasm")).read(), [n, flat, weight])


def colouring(nodes=14, colours=4, seed=3):
    """A random graph of mean degree about 3 coloured with `colours` colours, colour c costing c + 1
    a node: one-hot rows (a colour a node) and EXCLUDE for each edge and colour."""
    rng = random.Random(seed)
    edges = {tuple(sorted(rng.sample(range(nodes), 2))) for _ in range(3 * nodes // 2)}
    lines = [f"PUSH {nodes * colours}\nBQMX r0\nPUSH {nodes}\nPUSH {colours}\nRESIZE r0"]
    for v in range(nodes):
        for c in range(colours):
            lines.append(f"PUSH {v * colours + c}\nPUSH {c + 1}\nADDLINE r0")
        lines.append(f"PUSH {v}\nPUSH 1\nONEHOTR r0")
    for u, v in sorted(edges):
        for c in range(colours):
            lines.append(f"PUSH {u * colours + c}\nPUSH {v * colours + c}\nPUSH 1\nEXCLUDE r0")
    return run("\n".join(lines) + "\nPUSH 0\nOUTPUT r0\nHALT\n", [])


def knapsack(items=24, seed=4):
    """Items of weight 1..30 and value 1..40, capacity half the total weight. Variable i is 1 when
    item i is left out: the weight left out must reach (total - capacity), the value left out is
    the objective."""
    rng = random.Random(seed)
    w = [rng.randint(1, 30) for _ in range(items)]
    v = [rng.randint(1, 40) for _ in range(items)]
    need = sum(w) - sum(w) // 2
    lines = [f"PUSH {items}\nBQMX r0"] + [f"PUSH {i}\nPUSH {v[i]}\nADDLINE r0" for i in range(items)]
    lines.append(f"PUSH 0\nINPUT r1\nPUSH 1\nINPUT r2\nPUSH {need}\nPUSH 1\nATLEASTW r0 r1 r2")
    return run("\n".join(lines) + "\nPUSH 0\nOUTPUT r0\nHALT\n", [list(range(items)), w])


def rows_of(sampleset, size):
    """The samples' values for the variables 0 .. size - 1 (labels dimod added are dropped; a
    variable the sampleset lacks, a slack of ours, reads 0: the records do not read slack)."""
    labels = list(sampleset.variables)
    x = np.zeros((len(sampleset), size), dtype=np.int64)
    cols = [k for k, v in enumerate(labels) if isinstance(v, (int, np.integer)) and 0 <= v < size]
    x[:, [labels[k] for k in cols]] = sampleset.record.sample[:, cols]
    return x, sampleset.record.num_occurrences


def judge(model, x, occ):
    """(feasible share of the reads, best feasible objective or None)."""
    ok = model.feasible(x)
    objective = model.energies(x) - model.penalty_energies(x)
    share = float(occ[ok].sum()) / float(occ.sum())
    return share, (int(objective[ok].min()) if ok.any() else None)


def quality(name, model, kwargs):
    sampler = SimulatedAnnealingSampler()
    t0 = time.perf_counter()
    tuned, report = model.tune_weights(sampler, **kwargs)
    t_tune = time.perf_counter() - t0
    t0 = time.perf_counter()
    ss = sampler.sample(tuned.to_dimod(), **kwargs)
    t_once = time.perf_counter() - t0
    arms = {"tuned": judge(model, *rows_of(ss, model.size))}
    bqm, _ = dimod.cqm_to_bqm(model.to_dimod(form="cqm"))
    arms["cqm_to_bqm"] = judge(model, *rows_of(sampler.sample(bqm, **kwargs), model.size))
    safe, _ = model.weight_bounds()
    arms["safe"] = judge(model, *rows_of(sampler.sample(model.with_weights(safe).to_dimod(), **kwargs), model.size))
    for arm, (share, best) in arms.items():
        print(f"| {name} | {arm} | {share:.2f} | {best if best is not None else '-'} |")
    t_share, t_best = arms["tuned"]
    good = all(t_share >= s and (b is None or (t_best is not None and t_best <= b)) for s, b in arms.values())
    rounds = len(report.feasible_fraction)
    print(f"|   | tuning: {rounds} round{'s' if rounds > 1 else ''}, {t_tune / t_once:.1f}x one run "
          f"(target <= 5), weights {sorted(set((report.weights[-1] if report.best_weights is None else report.best_weights).tolist()))}, "
          f"{'as good as both' if good else 'NOT as good as both'} |  |  |")
    return good, t_tune / t_once


def bench_with_weights(repeat):
    n = 60
    flat = [x for row in distances(n, n) for x in row]
    code = ririr.asm.assemble_source(open(os.path.join(HERE, "tsp.krasm")).read())
    vm = ririr.vm.Vm()
    vm.set_output_slots(1)

    def build(weight):
        vm.set_calldata([n, flat, weight])
        vm.run(code)
        return vm.outputs()[0]

    model = build(200)
    t_build = t_with = float("inf")
    for _ in range(repeat):  # interleaved, so both see the same machine
        t_build = min(t_build, best_of(lambda: build(200), 1)[0])
        t, reweighted = best_of(lambda: model.with_weights(350), 1)
        t_with = min(t_with, t)
    assert reweighted == build(350)
    ratio = t_with / t_build
    print(f"with_weights n=60 tour: {t_with * 1e3:.2f} ms; build {t_build * 1e3:.2f} ms; ratio {ratio:.2f} "
          f"(target <= 0.5)")
    return ratio


def dimod_stats(cqm, x, occ):
    """broken, mean and max violation per constraint with dimod's constrained-model API at its
    fastest: each constraint's lhs energies over all samples at once."""
    labels = list(range(x.shape[1]))
    w = occ / occ.sum()
    out = []
    for comp in cqm.constraints.values():
        lhs = comp.lhs.energies((x, labels))
        d = lhs - comp.rhs
        sense = comp.sense.value
        v = np.abs(d) if sense == "==" else np.maximum(d, 0) if sense == "<=" else np.maximum(-d, 0)
        out.append(((v > 0) @ w, v @ w, v.max()))
    return [np.array(col) for col in zip(*out)]


def dimod_tools_stats(cqm, x, occ):
    """The same with dimod's CQM tools as offered: SampleSet.from_samples_cqm for which samples
    satisfy which constraint, ConstrainedQuadraticModel.violations for the sizes, sample by sample."""
    labels = list(range(x.shape[1]))
    names = list(cqm.constraints)
    w = occ / occ.sum()
    satisfied = dimod.SampleSet.from_samples_cqm((x, labels), cqm).record.is_satisfied
    sizes = np.array([[v[c] for c in names] for v in (cqm.violations((row, labels), clip=True) for row in x)])
    return [w @ ~satisfied, w @ sizes, sizes.max(axis=0)]


def bench_stats(repeat, m):
    model = tour(20, 200)
    rng = np.random.default_rng(2)
    x = np.zeros((m, 400), dtype=np.int64)
    for r in range(m):
        x[r, np.arange(20) * 20 + rng.permutation(20)] = 1
        if r % 2:
            x[r, rng.integers(400)] ^= 1
    occ = rng.integers(1, 4, m)
    t_ours, ours = best_of(lambda: model.constraint_stats(x, occ), repeat)
    cqm = model.to_dimod(form="cqm")
    t_fast, fast = best_of(lambda: dimod_stats(cqm, x, occ), max(1, repeat // 3))
    # The per-sample calls take seconds: timed once, on a tenth of the samples, scaled up.
    part = max(1, m // 10)
    t0 = time.perf_counter()
    tools = dimod_tools_stats(cqm, x[:part], occ[:part])
    t_tools = (time.perf_counter() - t0) * m / part
    ours_part = model.constraint_stats(x[:part], occ[:part])
    for a, b, c, d in zip(ours, fast, ours_part, tools):
        assert np.allclose(a, b) and np.allclose(c, d), "statistics differ from dimod's"
    print(f"constraint_stats of {m} samples (20 cities): {t_ours * 1e3:.2f} ms; dimod's CQM tools "
          f"(from_samples_cqm, violations() a sample) {t_tools * 1e3:.0f} ms, {t_tools / t_ours:.0f}x "
          f"(target >= 20); dimod's lhs energies a constraint {t_fast * 1e3:.2f} ms, {t_fast / t_ours:.1f}x")
    return t_tools / t_ours


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="fewer reads, repeats and samples (a smoke run)")
    args = parser.parse_args()
    repeat = 5 if args.quick else 15
    bench_with_weights(repeat)
    if dimod is None:
        print("quality and statistics: dimod and dwave-samplers not installed")
        return
    bench_stats(repeat, 1000 if args.quick else 10_000)
    reads = 20 if args.quick else 100
    kwargs = {"num_reads": reads, "num_sweeps": 1000, "seed": 11}
    print(f"\nsimulated annealing, {reads} reads of 1000 sweeps for every arm\n")
    print("| model | arm | feasible share | best feasible objective |")
    print("|---|---|---|---|")
    models = [("tour 12", tour(12)), ("tour 20", tour(20)), ("colouring 14x4", colouring()), ("knapsack 24", knapsack())]
    if args.quick:
        models = models[:1] + models[2:]
    for name, model in models:
        quality(name, model, kwargs)


if __name__ == "__main__":
    main()
