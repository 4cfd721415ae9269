"""Building and evaluating quadratic models: RIDA against plain Python, numpy and dimod.

1. A travelling-salesman model for n cities (n * n binary variables, one-hot rows and columns
   with weight A, distances between successive positions) built four ways in the same run:
   - RIDA: bench/tsp.krasm with the distances as calldata; timed is what a caller pays:
     set_calldata, run, and outputs() (which hands back a new KrmxModel);
   - plain Python dictionaries, one term update at a time;
   - numpy: the dense matrix from Kronecker products;
   - dimod's BinaryQuadraticModel, term by term (add_linear_from / add_quadratic_from), and
     from the dense numpy matrix.
   All builds are checked to give the same model (the numpy and dimod ones by their energies).
2. Energies of 10^4 random samples of a 3,000-term model: ENERGY in a loop (bench/energy.krasm,
   samples as calldata) against numpy's x.h + x.Q.x and dimod's energies().

Run from the repository root after building the module:
    pip install -r bench/requirements.txt
    PYTHONPATH=build/python python3 bench/tsp_build.py [--quick]
"""

import argparse
import os
import random
import sys
import time

import numpy as np

try:
    import dimod
except ImportError:  # the comparison is skipped, not the benchmark
    dimod = None

import ririr.asm
import ririr.vm

HERE = os.path.dirname(os.path.abspath(__file__))


# CPU time of this process by default: on a shared machine the wall clock also counts the time
# other processes hold the cores. --wall switches to the wall clock.
clock = time.process_time


def best_of(fn, repeat):
    """Smallest time of `repeat` calls after one untimed warm-up call, and the last result. The
    warm-up lets every build reach its steady state (the first builds of a size also grow the
    process's heap)."""
    best = float("inf")
    out = fn()
    for _ in range(repeat):
        t0 = clock()
        out = fn()
        best = min(best, clock() - t0)
    return best, out


def distances(n, seed):
    rng = random.Random(seed)
    d = [[0] * n for _ in range(n)]
    for u in range(n):
        for v in range(u + 1, n):
            d[u][v] = d[v][u] = rng.randint(1, 100)
    return d


# ---- the four builds --------------------------------------------------------------------------


def build_rida(vm, code, n, flat, a):
    vm.set_calldata([n, flat, a])
    vm.run(code)
    return vm.outputs()[0]


def build_dicts(n, d, a):
    lin = {}
    quad = {}
    for k in range(n):
        for cells in ([k * n + c for c in range(n)], [r * n + k for r in range(n)]):
            for i in cells:
                lin[i] = lin.get(i, 0) - a
            for x in range(n):
                ci = cells[x]
                for y in range(x + 1, n):
                    key = (ci, cells[y])
                    quad[key] = quad.get(key, 0) + 2 * a
    for p in range(n):
        q = (p + 1) % n
        for u in range(n):
            i = p * n + u
            du = d[u]
            for v in range(n):
                w = du[v]
                if w:
                    j = q * n + v
                    key = (i, j) if i < j else (j, i)
                    quad[key] = quad.get(key, 0) + w
    return lin, quad


def build_numpy(n, d_np, a):
    eye = np.eye(n, dtype=np.int64)
    off = np.ones((n, n), dtype=np.int64) - eye
    shift = np.roll(eye, 1, axis=1)  # shift[p, (p + 1) % n] = 1
    q = a * (np.kron(eye, off) + np.kron(off, eye)) + np.kron(shift, d_np)
    h = np.full(n * n, -2 * a, dtype=np.int64)
    return h, q


def build_dimod_terms(n, d, a):
    """Term by term through dimod's bulk adders (the fastest of its incremental paths)."""
    bqm = dimod.BinaryQuadraticModel("BINARY")
    bqm.add_variables_from((i, 0) for i in range(n * n))
    for k in range(n):
        for cells in ([k * n + c for c in range(n)], [r * n + k for r in range(n)]):
            bqm.add_linear_from((i, -a) for i in cells)
            bqm.add_quadratic_from((cells[x], cells[y], 2 * a) for x in range(n) for y in range(x + 1, n))
    for p in range(n):
        q = (p + 1) % n
        bqm.add_quadratic_from(
            (p * n + u, q * n + v, d[u][v]) for u in range(n) for v in range(n) if d[u][v]
        )
    return bqm


def build_dimod_dense(h, q):
    return dimod.BinaryQuadraticModel(h, q, "BINARY")


# ---- checks -----------------------------------------------------------------------------------


def check_same(model, lin, quad, numpy_model, bqm, n):
    assert dict(model.linear_items()) == lin, "linear terms differ"
    assert {k: v for k, v in model.quadratic_items()} == quad, "quadratic terms differ"
    h, q = numpy_model
    rng = np.random.default_rng(1)
    x = rng.integers(0, 2, size=n * n)
    e_dict = sum(c * x[i] for i, c in lin.items()) + sum(c * x[i] * x[j] for (i, j), c in quad.items())
    assert int(x @ h + x @ q @ x) == e_dict, "numpy energy differs"
    if bqm is not None:
        assert int(bqm.energy({i: int(x[i]) for i in range(n * n)})) == e_dict, "dimod energy differs"


# ---- benchmarks -------------------------------------------------------------------------------


def tsp(ns, repeat):
    code = ririr.asm.assemble_source(open(os.path.join(HERE, "tsp.krasm")).read())
    vm = ririr.vm.Vm()
    vm.set_output_slots(1)
    print("TSP build: time per term added (best of %d); terms = linear + quadratic" % repeat)
    header = ("n", "terms", "RIDA", "dicts", "numpy dense", "dimod terms", "dimod dense", "dicts/RIDA", "dimod/RIDA")
    print("%4s %8s %12s %12s %12s %12s %12s %10s %10s" % header)
    for n in ns:
        d = distances(n, seed=n)
        flat = [w for row in d for w in row]
        a = 10 * max(flat)
        d_np = np.array(d, dtype=np.int64)

        t_rida, model = best_of(lambda: build_rida(vm, code, n, flat, a), repeat)
        t_dict, (lin, quad) = best_of(lambda: build_dicts(n, d, a), repeat)
        t_np, numpy_model = best_of(lambda: build_numpy(n, d_np, a), repeat)
        if dimod is not None:
            t_dt, bqm = best_of(lambda: build_dimod_terms(n, d, a), repeat)
            t_dd, _ = best_of(lambda: build_dimod_dense(*numpy_model), repeat)
        else:
            t_dt = t_dd = float("nan")
            bqm = None
        check_same(model, lin, quad, numpy_model, bqm, n)
        terms = len(lin) + len(quad)
        ns_per = lambda t: "%9.1f ns" % (t / terms * 1e9)
        print("%4d %8d %12s %12s %12s %12s %12s %9.1fx %9.1fx" % (
            n, terms, ns_per(t_rida), ns_per(t_dict), ns_per(t_np), ns_per(t_dt), ns_per(t_dd),
            t_dict / t_rida, t_dt / t_rida))
        print("     totals: RIDA %.2f ms (%d steps), dicts %.2f ms, numpy %.2f ms, dimod terms %.2f ms, dimod dense %.2f ms"
              % (t_rida * 1e3, vm.steps(), t_dict * 1e3, t_np * 1e3, t_dt * 1e3, t_dd * 1e3))
        if n == ns[-1]:
            parts(vm, code, n, flat, a, model, repeat)


def parts(vm, code, n, flat, a, model, repeat):
    """Where the RIDA time goes for the largest n."""
    t_cd, _ = best_of(lambda: vm.set_calldata([n, flat, a]), repeat)
    vm.set_calldata([n, flat, a])
    t_run, _ = best_of(lambda: vm.run(code), repeat)
    t_out, _ = best_of(lambda: vm.outputs(), repeat)
    t_items, _ = best_of(lambda: (model.linear_items(), model.quadratic_items()), repeat)
    print("     RIDA at n=%d: set_calldata %.2f ms, run %.2f ms, outputs() %.2f ms;"
          " reading every term as Python tuples (linear_items + quadratic_items) would add %.2f ms"
          % (n, t_cd * 1e3, t_run * 1e3, t_out * 1e3, t_items * 1e3))


def random_binary_terms(nvars, nterms):
    """A fixed random model: every variable linear, the rest distinct pairs i < j in key order."""
    rng = random.Random(7)
    lin = {i: rng.randint(-50, 50) or 1 for i in range(nvars)}
    pairs = set()
    while len(pairs) < nterms - nvars:
        i, j = rng.randrange(nvars), rng.randrange(nvars)
        if i != j:
            pairs.add((min(i, j), max(i, j)))
    quad = {p: rng.randint(-50, 50) or 1 for p in sorted(pairs)}
    return lin, quad


def random_binary_model(nvars, nterms):
    """random_binary_terms as a KrmxModel, with the terms it holds."""
    lin, quad = random_binary_terms(nvars, nterms)
    model = ririr.vm.KrmxModel("binary", nvars)
    for i, c in lin.items():
        model.set_linear(i, c)
    for (i, j), c in quad.items():
        model.set_quad(i, j, c)
    return model, lin, quad


def energies(count, nvars, nterms, repeat):
    model, lin, quad = random_binary_model(nvars, nterms)
    x = np.random.default_rng(3).integers(0, 2, size=(count, nvars)).astype(np.int64)
    rows = x.tolist()

    code = ririr.asm.assemble_source(open(os.path.join(HERE, "energy.krasm")).read())
    vm = ririr.vm.Vm()
    vm.set_output_slots(1)

    def rida_with_samples():
        samples = [ririr.vm.KrmxSample("binary", r) for r in rows]
        vm.set_calldata([count, model] + samples)
        vm.run(code)
        return vm.outputs()[0]

    samples = [ririr.vm.KrmxSample("binary", r) for r in rows]
    calldata = [count, model] + samples

    def rida_prepared():
        vm.set_calldata(calldata)
        vm.run(code)
        return vm.outputs()[0]

    def rida_run_only():
        vm.run(code)

    h = np.zeros(nvars, dtype=np.int64)
    for i, c in lin.items():
        h[i] = c
    q = np.zeros((nvars, nvars), dtype=np.int64)
    for (i, j), c in quad.items():
        q[i, j] = c

    def with_numpy():
        return x @ h + np.einsum("ij,ij->i", x @ q, x)

    t_all, e_rida = best_of(rida_with_samples, repeat)
    t_prep, _ = best_of(rida_prepared, repeat)
    vm.set_calldata(calldata)
    t_run, _ = best_of(rida_run_only, repeat)
    t_np, e_np = best_of(with_numpy, repeat)
    assert e_rida == e_np.tolist(), "energies differ"
    print("\nEnergies of %d samples, %d variables, %d terms (best of %d):" % (count, nvars, nterms, repeat))
    print("  RIDA ENERGY: %.2f ms with KrmxSample creation, %.2f ms from prepared samples (run alone %.2f ms)"
          % (t_all * 1e3, t_prep * 1e3, t_run * 1e3))
    print("  numpy x.h + x.Q.x (dense): %.2f ms" % (t_np * 1e3))
    if dimod is not None:
        bqm = dimod.BinaryQuadraticModel(lin, quad, "BINARY")
        t_dm, e_dm = best_of(lambda: bqm.energies((x, list(range(nvars)))), repeat)
        assert [int(e) for e in e_dm] == e_rida, "dimod energies differ"
        print("  dimod energies(): %.2f ms   (dimod / RIDA prepared: %.2fx)" % (t_dm * 1e3, t_dm / t_prep))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true", help="small sizes, one repeat (a smoke test)")
    ap.add_argument("--wall", action="store_true", help="time with the wall clock instead of CPU time")
    args = ap.parse_args()
    if args.wall:
        global clock
        clock = time.perf_counter
    print("clock: %s" % ("wall" if args.wall else "process CPU time"))
    if dimod is None:
        print("dimod is not installed (pip install -r bench/requirements.txt): its columns are nan", file=sys.stderr)
    if args.quick:
        tsp([10], 1)
        energies(100, 100, 3000, 1)
    else:
        tsp([10, 30, 60], 5)
        energies(10_000, 100, 3000, 5)


if __name__ == "__main__":
    main()
