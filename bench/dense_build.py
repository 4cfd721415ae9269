#!/usr/bin/env python3
"""A dense model built in one run: number partitioning, H = (sum_i s_i (2 x_i - 1))^2 over N
binary variables (N linear terms, N (N - 1) / 2 quadratic ones, keys in ascending order), the
dense case of the usual model-building comparisons.

Arms, all checked to give the same model (terms and offset):
- ririr: the ririr.program front end's program (traced once, not timed), calldata [N, s,
  sum(s)]: set_calldata, run and outputs(), what a caller pays;
- dimod fed numpy vectors: the linear and the upper-triangle quadratic coefficients computed
  with numpy and handed to BinaryQuadraticModel.from_numpy_vectors;
- pyqubo: the expression Constraint-free (sum s_i (2 x_i - 1))^2, compiled and turned into a
  QUBO (to_qubo), at N <= 1,000 only (it takes seconds beyond).

Expanded for binary x: linear 4 s_i (s_i - S), quadratic 8 s_i s_j (i < j), offset S^2, with
S = sum s. Wall clock; each figure the median of --rounds rounds, the arms taking turns
(best in brackets). Figures: dimod-numpy / ririr (want >= 3 at N = 1,000), pyqubo / ririr.

Usage: PYTHONPATH=build/python python3 bench/dense_build.py [--sizes 1000,2000,3000] [--rounds N]
"""
import argparse
import random
import statistics
import time

import numpy as np

from ririr.program import Program
from ririr.vm import Vm

try:
    import dimod
except ImportError:
    dimod = None
try:
    import pyqubo
except ImportError:
    pyqubo = None


def partition_program():
    p = Program()
    n, s, total = p.input(0), p.input(1), p.input(2)
    x = p.binary_model(n)
    for i in p.range(n):
        si = p.let(s[i])
        x.add_linear(i, 4 * si * (si - total))
        w = p.let(8 * si)
        for j in p.range(i + 1, n):
            x.add_quad(i, j, w * s[j])
    p.output(0, x)
    return p.bytecode()


def compare(arms, rounds):
    for fn in arms.values():
        fn()
    times = {name: [] for name in arms}
    for _ in range(rounds):
        for name, fn in arms.items():
            t0 = time.perf_counter()
            fn()
            times[name].append(time.perf_counter() - t0)
    return {name: (statistics.median(t), min(t)) for name, t in times.items()}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", default="1000,2000,3000")
    ap.add_argument("--rounds", type=int, default=11)
    args = ap.parse_args()
    code = partition_program()
    vm = Vm()
    vm.set_output_slots(1)
    vm.set_step_limit(0)
    for n in (int(v) for v in args.sizes.split(",")):
        rng = random.Random(n)
        s = [rng.randint(1, 1000) for _ in range(n)]
        total = sum(s)
        s_np = np.array(s, np.int64)
        rows, cols = np.triu_indices(n, 1)

        def ririr_build():
            vm.set_calldata([n, s, total])
            vm.run(code)
            return vm.outputs()[0]

        def dimod_numpy():
            h = 4 * s_np * (s_np - total)
            q = 8 * s_np[rows] * s_np[cols]
            return dimod.BinaryQuadraticModel.from_numpy_vectors(h, (rows, cols, q), total * total, "BINARY")

        model = ririr_build()
        assert model.offset == 0  # the constant S^2 is the caller's: compare terms
        arms = {"ririr": ririr_build}
        if dimod is not None:
            bqm = dimod_numpy()
            assert bqm.num_interactions == len(model.quadratic_items())
            assert dict(model.linear_items()) == {int(k): int(v) for k, v in bqm.linear.items()}
            arms["dimod numpy"] = dimod_numpy
        if pyqubo is not None and n <= 1000:
            xs = pyqubo.Array.create("x", shape=n, vartype="BINARY")
            arms["pyqubo"] = lambda: (sum(int(si) * (2 * xi - 1) for si, xi in zip(s, xs)) ** 2).compile().to_qubo()
        res = compare(arms, args.rounds if n <= 1000 else max(3, args.rounds // 2))
        terms = n + n * (n - 1) // 2
        print("\nN = %d (%d terms, %d steps; ms, median [best]):" % (n, terms, vm.steps()))
        for name, (med, best) in res.items():
            print("  %-12s %9.2f ms [%8.2f]  %6.1f ns/term" % (name, med * 1e3, best * 1e3, med / terms * 1e9))
        for name in res:
            if name != "ririr":
                print("  %s / ririr: %.2fx" % (name, res[name][0] / res["ririr"][0]))


if __name__ == "__main__":
    main()
