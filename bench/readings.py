#!/usr/bin/env python3
"""Bulk readings on every core, measured in one run against numpy's dense form.

1. energies  10^4 and 10^5 random binary samples of a 200-variable, 3,000-term model
             (bench/tsp_build.py's fixed random model): KrmxModel.energies at threads=1, 2, 4,
             8 and every core (threads=None), against numpy's dense x.h + x.Q.x with float64
             arrays prepared beforehand (its BLAS uses every core by default) and with int64
             ones (numpy's own loops, one core).
             Figures: numpy / ririr at every core (want >= 3); speed-up over threads=1, and
             that over the threads used (want >= 0.6 up to 8 threads).
2. feasible  10^4 samples of the 20-city tour (bench/tsp.krasm with constraint records on,
             40 one-hot records over 400 variables), half of them tours, at the same threads.
3. int8      both again on int8 arrays, what dimod's samplers return (widened a piece at a
             time by each reading thread; the int64 arms read their arrays in place).

Wall clock (perf_counter: threads are the point); each figure is the median of --rounds
rounds, the arms taking turns within a round, after a warm-up (best in brackets). Quote the
core count printed first: the machine may be shared.

Usage: PYTHONPATH=build/python python3 bench/readings.py [--rounds N] [--quick]
"""
import argparse
import os
import statistics
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import ririr.asm  # noqa: E402
import ririr.vm  # noqa: E402
from tsp_build import distances, random_binary_model  # noqa: E402


def timed(fn):
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def compare(arms, rounds):
    """Median (and best) seconds of each arm, the arms taking turns."""
    for fn in arms.values():
        fn()
    times = {name: [] for name in arms}
    for _ in range(rounds):
        for name, fn in arms.items():
            times[name].append(timed(fn))
    return {name: (statistics.median(t), min(t)) for name, t in times.items()}


def thread_counts(cores):
    return [t for t in (1, 2, 4, 8) if t <= cores] + ([cores] if cores not in (1, 2, 4, 8) else [])


def report(title, res, cores, baseline=None):
    print(title)
    t1 = res["threads=1"][0]
    for name, (med, best) in res.items():
        line = "  %-22s %9.3f ms [%8.3f]" % (name, med * 1e3, best * 1e3)
        if name.startswith("threads="):
            k = cores if name == "threads=None" else int(name.split("=")[1])
            line += "   x%.2f over threads=1 (%.2f a thread)" % (t1 / med, t1 / med / k)
        print(line)
    if baseline is not None:
        for name in baseline:
            print("  %s / ririr every core: %.2fx" % (name, res[name][0] / res["threads=None"][0]))


def energies(count, rounds, cores, dtype=np.int64):
    nvars, nterms = 200, 3000
    model, lin, quad = random_binary_model(nvars, nterms)
    x = np.random.default_rng(3).integers(0, 2, size=(count, nvars)).astype(np.int64)
    h = np.zeros(nvars, np.int64)
    for i, c in lin.items():
        h[i] = c
    q = np.zeros((nvars, nvars), np.int64)
    for (i, j), c in quad.items():
        q[i, j] = c
    xf, hf, qf = x.astype(np.float64), h.astype(np.float64), q.astype(np.float64)
    ref = model.energies(x, threads=1)
    assert (x @ h + np.einsum("ij,ij->i", x @ q, x) == ref).all()
    if dtype is not np.int64:
        x = x.astype(dtype)
    assert (xf @ hf + np.einsum("ij,ij->i", xf @ qf, xf) == ref).all()
    arms = {"threads=%s" % t: (lambda t=t: model.energies(x, threads=t)) for t in thread_counts(cores)}
    arms["threads=None"] = lambda: model.energies(x)
    baseline = []
    if dtype is np.int64:
        baseline = ["numpy float64 dense", "numpy int64 dense"]
        arms["numpy float64 dense"] = lambda: xf @ hf + np.einsum("ij,ij->i", xf @ qf, xf)
        arms["numpy int64 dense"] = lambda: x @ h + np.einsum("ij,ij->i", x @ q, x)
    for t in thread_counts(cores) + [None]:
        assert (model.energies(x, threads=t) == ref).all()
    res = compare(arms, rounds)
    report("\nEnergies of %d %s samples, %d variables, %d terms (ms, median [best] of %d):"
           % (count, np.dtype(dtype).name, nvars, nterms, rounds), res, cores, baseline=baseline)


def feasible(count, rounds, cores, dtype=np.int64):
    n = 20
    code = ririr.asm.assemble_source(open(os.path.join(HERE, "tsp.krasm")).read())
    vm = ririr.vm.Vm()
    vm.set_constraint_records(True)
    vm.set_output_slots(1)
    d = distances(n, seed=n)
    vm.set_calldata([n, [w for row in d for w in row], 1000])
    vm.run(code)
    model = vm.outputs()[0]
    rng = np.random.default_rng(4)
    x = np.zeros((count, n * n), np.int64)
    for r in range(count):
        if r % 2 == 0:
            x[r, np.arange(n) * n + rng.permutation(n)] = 1
        else:
            x[r] = rng.random(n * n) < 0.05
    x = x.astype(dtype)
    ref = model.feasible(x, threads=1)
    assert ref.sum() == (count + 1) // 2
    arms = {"threads=%s" % t: (lambda t=t: model.feasible(x, threads=t)) for t in thread_counts(cores)}
    arms["threads=None"] = lambda: model.feasible(x)
    for t in thread_counts(cores) + [None]:
        assert (model.feasible(x, threads=t) == ref).all()
    res = compare(arms, rounds)
    report("\nFeasibility of %d %s samples of the %d-city tour (%d records; ms, median [best] of %d):"
           % (count, np.dtype(dtype).name, n, len(model.constraints), rounds), res, cores)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=21)
    ap.add_argument("--quick", action="store_true", help="10^4 samples only, 5 rounds")
    args = ap.parse_args()
    rounds = 5 if args.quick else args.rounds
    cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    print("cores available: %d; load average: %s" % (cores, " ".join("%.1f" % v for v in os.getloadavg())))
    for count in (10**4,) if args.quick else (10**4, 10**5):
        energies(count, rounds, cores)
    feasible(10**4, rounds, cores)
    if not args.quick:
        energies(10**5, rounds, cores, np.int8)
        feasible(10**4, rounds, cores, np.int8)


if __name__ == "__main__":
    main()
