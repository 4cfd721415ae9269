"""Constraint records: what they cost the build and what reading them is worth, as same-run ratios.

1. Building the n = 60 travelling-salesman model (bench/tsp.krasm) with records on against off
   (Vm.set_constraint_records); target: on at most 3% slower.
2. violations() + feasible() of 10^4 samples of a 20-city tour model (400 variables, 40 one-hot
   records) against dimod's SampleSet.from_samples_cqm on the model's to_dimod(form="cqm");
   target: at least 20x faster, with the same feasibility.
3. to_dimod(form="cqm") of the n = 60 model against dimod building the same constrained model
   itself from numpy vectors and add_constraint_from_iterable; target: at most 1.5x.

Run from the repository root after building the module:
    pip install -r bench/requirements.txt
    PYTHONPATH=build/python python3 bench/constraints.py [--quick]
"""

import argparse
import os

import numpy as np

import ririr.asm
import ririr.vm
from tsp_build import best_of, distances  # CPU time, best of several calls

try:
    import dimod
except ImportError:
    dimod = None

HERE = os.path.dirname(os.path.abspath(__file__))


def tsp(n, a=200, records=True):
    code = ririr.asm.assemble_source(open(os.path.join(HERE, "tsp.krasm")).read())
    vm = ririr.vm.Vm()
    vm.set_constraint_records(records)
    vm.set_output_slots(1)
    flat = [x for row in distances(n, 1) for x in row]

    def build():
        vm.set_calldata([n, flat, a])
        vm.run(code)
        return vm.outputs()[0]

    return build


def bench_build(repeat):
    on, off = tsp(60, records=True), tsp(60, records=False)
    best_on = best_off = float("inf")
    for _ in range(repeat):  # interleaved, so both see the same machine
        best_off = min(best_off, best_of(off, 1)[0])
        best_on = min(best_on, best_of(on, 1)[0])
    ratio = best_on / best_off
    print(f"build n=60 TSP: records on {best_on * 1e3:.2f} ms, off {best_off * 1e3:.2f} ms, "
          f"on/off {ratio:.3f} (target <= 1.03)")
    return ratio


def tour_samples(n, m, seed=2):
    """m samples of n * n variables: half are tours (feasible), half tours with one bit flipped."""
    rng = np.random.default_rng(seed)
    x = np.zeros((m, n * n), dtype=np.int64)
    for r in range(m):
        perm = rng.permutation(n)
        x[r, np.arange(n) * n + perm] = 1
        if r % 2:
            x[r, rng.integers(n * n)] ^= 1
    return x


def bench_feasibility(repeat, m):
    model = tsp(20)()
    x = tour_samples(20, m)
    t_ours, feasible = best_of(lambda: (model.violations(x), model.feasible(x))[1], repeat)
    if dimod is None:
        print(f"violations + feasible of {m} samples: {t_ours * 1e3:.2f} ms (dimod not installed)")
        return None
    cqm = model.to_dimod(form="cqm")
    labels = list(range(model.size))
    t_dimod, sampleset = best_of(lambda: dimod.SampleSet.from_samples_cqm((x, labels), cqm), max(1, repeat // 3))
    theirs = sampleset.record.is_feasible
    assert feasible.tolist() == theirs.tolist(), "feasibility differs from dimod's"
    ratio = t_dimod / t_ours
    print(f"violations + feasible of {m} samples (20 cities): {t_ours * 1e3:.2f} ms; dimod from_samples_cqm "
          f"{t_dimod * 1e3:.2f} ms; dimod/ours {ratio:.1f}x (target >= 20)")
    return ratio


def dimod_cqm_itself(n, a, flat):
    """The same constrained model as dimod users build it: the objective from numpy vectors, each
    one-hot row and column through add_constraint_from_iterable."""
    d = np.array(flat, dtype=np.int64).reshape(n, n)
    rows, cols, vals = [], [], []
    for p in range(n):
        q = (p + 1) % n
        u, v = np.nonzero(d)
        rows.append(p * n + u)
        cols.append(q * n + v)
        vals.append(d[u, v])
    r, c, w = np.concatenate(rows), np.concatenate(cols), np.concatenate(vals)
    bqm = dimod.BinaryQuadraticModel.from_numpy_vectors(np.zeros(n * n), (r, c, w), 0.0, "BINARY")
    cqm = dimod.ConstrainedQuadraticModel()
    cqm.set_objective(bqm)
    for k in range(n):
        cqm.add_constraint_from_iterable([(k * n + j, 1) for j in range(n)], "==", rhs=1, label=f"row{k}")
        cqm.add_constraint_from_iterable([(j * n + k, 1) for j in range(n)], "==", rhs=1, label=f"col{k}")
    return cqm


def bench_cqm(repeat):
    if dimod is None:
        print("to_dimod(form='cqm'): dimod not installed")
        return None
    n, a = 60, 200
    model = tsp(n, a)()
    flat = [x for row in distances(n, 1) for x in row]
    t_ours, ours = best_of(lambda: model.to_dimod(form="cqm"), repeat)
    t_dimod, theirs = best_of(lambda: dimod_cqm_itself(n, a, flat), repeat)
    assert len(ours.constraints) == len(theirs.constraints) == 2 * n
    x = tour_samples(n, 4)
    for row in x:
        s = dict(enumerate(row.tolist()))
        assert ours.objective.energy(s) == theirs.objective.energy(s)
        assert ours.check_feasible(s) == theirs.check_feasible(s)
    ratio = t_ours / t_dimod
    print(f"to_dimod(form='cqm') n=60: {t_ours * 1e3:.2f} ms; dimod building it itself {t_dimod * 1e3:.2f} ms; "
          f"ours/dimod {ratio:.2f} (target <= 1.5)")
    return ratio


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="fewer repeats and samples (a smoke run)")
    args = parser.parse_args()
    repeat = 3 if args.quick else 15
    bench_build(repeat)
    bench_feasibility(repeat, 1000 if args.quick else 10_000)
    bench_cqm(max(2, repeat // 3))


if __name__ == "__main__":
    main()
