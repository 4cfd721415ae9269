"""Models leaving ririr and coming back: arrays, dimod, from_arrays, energies, item lists.

Every figure is measured in one run against a baseline measured in the same run:

1. the n=60 travelling-salesman model (bench/tsp.krasm, 3,600 variables, ~430k terms):
   - quadratic_arrays() + linear_arrays()                         (target <= 2 ms)
   - to_dimod() against dimod's own BinaryQuadraticModel.from_numpy_vectors on the same sorted
     unique vectors                                                   (target ratio <= 1.25)
   - machine build + to_dimod() against the fastest dimod-only build (numpy index vectors and
     from_numpy_vectors; target: at least as fast) and dimod's constraint API
     (add_linear_equality_constraint + add_quadratic_from; target >= 2.5x faster)
   - linear_items() + quadratic_items() per term                      (target <= 80 ns)
2. from_arrays of 10^6 random terms, per term                          (target <= 50 ns)
3. energies() of 10^4 samples of a 200-variable, 3,000-term model against dimod's energies()
   (target >= 3x faster) and numpy's dense ((X @ Q) * X).sum(1) + X @ h (target >= 1.5x faster).

Run from the repository root after building the module:
    PYTHONPATH=build/python python3 bench/interop.py [--quick] [--wall]
"""

import argparse
import os
import sys
import time

import numpy as np
import dimod

import ririr.asm
import ririr.vm
from ririr.vm import KrmxModel

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from tsp_build import distances, random_binary_terms  # noqa: E402

# CPU time of this process by default: on a shared machine the wall clock also counts the time
# other processes hold the cores.
clock = time.process_time


def best_of(fn, repeat):
    """Smallest time of `repeat` calls after one untimed warm-up call, and the last result."""
    best = float("inf")
    out = fn()
    for _ in range(repeat):
        out = None  # the previous result is freed before the clock starts, not inside the call's time
        t0 = clock()
        out = fn()
        best = min(best, clock() - t0)
    return best, out


def build_rida(vm, code, n, flat, a):
    vm.set_calldata([n, flat, a])
    vm.run(code)
    return vm.outputs()[0]


def tsp_vectors(n, d, a):
    """The TSP model's terms as numpy vectors (what a numpy-savvy dimod user writes)."""
    cells = np.arange(n * n).reshape(n, n)
    iu, ju = np.triu_indices(n, 1)
    rows_i = cells[:, iu].ravel()
    rows_j = cells[:, ju].ravel()
    cols_i = cells[iu, :].ravel()
    cols_j = cells[ju, :].ravel()
    p = np.repeat(np.arange(n), n * n)
    u = np.tile(np.repeat(np.arange(n), n), n)
    v = np.tile(np.arange(n), n * n)
    keep = u != v
    p, u, v = p[keep], u[keep], v[keep]
    q = (p + 1) % n
    di = p * n + u
    dj = q * n + v
    irow = np.concatenate([rows_i, cols_i, di])
    icol = np.concatenate([rows_j, cols_j, dj])
    bias = np.concatenate([np.full(len(rows_i) + len(cols_i), 2.0 * a), d[u, v].astype(np.float64)])
    linear = np.full(n * n, -2.0 * a)
    return linear, irow, icol, bias


def build_dimod_vectors(n, d, a):
    linear, irow, icol, bias = tsp_vectors(n, d, a)
    return dimod.BinaryQuadraticModel.from_numpy_vectors(linear, (irow, icol, bias), 0.0, "BINARY")


def build_dimod_constraints(n, d, a):
    bqm = dimod.BinaryQuadraticModel("BINARY")
    bqm.add_variables_from((i, 0.0) for i in range(n * n))
    for k in range(n):
        bqm.add_linear_equality_constraint([(k * n + c, 1) for c in range(n)], a, -1)
        bqm.add_linear_equality_constraint([(r * n + k, 1) for r in range(n)], a, -1)
    bqm.add_quadratic_from(
        (p * n + u, ((p + 1) % n) * n + v, int(d[u, v])) for p in range(n) for u in range(n) for v in range(n) if u != v
    )
    return bqm


def same_energies(model, bqm, rng, offset=0.0):
    x = rng.integers(0, 2, size=(20, model.size))
    ours = model.energies(x)
    theirs = bqm.energies((x, list(range(model.size)))) - offset
    assert ours.tolist() == theirs.astype(np.int64).tolist(), "energies differ"


def tsp_section(n, repeat):
    code = ririr.asm.assemble_source(open(os.path.join(HERE, "tsp.krasm")).read())
    vm = ririr.vm.Vm()
    vm.set_output_slots(1)
    d_list = distances(n, seed=n)
    flat = [w for row in d_list for w in row]
    a = 10 * max(flat)
    d = np.array(d_list, dtype=np.int64)
    model = build_rida(vm, code, n, flat, a)
    terms = len(model.linear_items()) + len(model.quadratic_items())
    rng = np.random.default_rng(1)
    print(f"1. TSP n={n}: {model.size} variables, {terms} terms (best of {repeat})")

    t_export, _ = best_of(lambda: (model.quadratic_arrays(), model.linear_arrays()), repeat)
    print(f"   quadratic_arrays() + linear_arrays():        {t_export * 1e3:8.2f} ms   (target <= 2 ms)")

    r, c, q = model.quadratic_arrays()
    li, lv = model.linear_arrays()
    lin = np.zeros(model.size, dtype=np.int64)
    lin[li] = lv
    # dimod's fastest path for these vectors: int64 as they are (float64 copies first are slower).
    t_ours, bqm = best_of(lambda: model.to_dimod(), repeat)
    t_theirs, _ = best_of(lambda: dimod.BinaryQuadraticModel.from_numpy_vectors(lin, (r, c, q), 0.0, "BINARY"), repeat)
    same_energies(model, bqm, rng, offset=model.offset)  # to_dimod() carries the model's offset
    print(f"   to_dimod():                                  {t_ours * 1e3:8.2f} ms")
    print(f"   dimod from_numpy_vectors, same vectors:      {t_theirs * 1e3:8.2f} ms   "
          f"to_dimod / dimod = {t_ours / t_theirs:.2f}x (target <= 1.25x)")

    t_machine, _ = best_of(lambda: build_rida(vm, code, n, flat, a).to_dimod(), repeat)
    t_vec, bqm_vec = best_of(lambda: build_dimod_vectors(n, d, a), repeat)
    same_energies(model, bqm_vec, rng)
    t_con, bqm_con = best_of(lambda: build_dimod_constraints(n, d, a), max(1, repeat // 2))
    same_energies(model, bqm_con, rng, offset=2 * n * a)
    print(f"   machine build + to_dimod():                  {t_machine * 1e3:8.2f} ms")
    print(f"   dimod-only, numpy vectors:                   {t_vec * 1e3:8.2f} ms   "
          f"dimod / ours = {t_vec / t_machine:.2f}x (target >= 1x)")
    print(f"   dimod constraint API:                        {t_con * 1e3:8.2f} ms   "
          f"dimod / ours = {t_con / t_machine:.2f}x (target >= 2.5x)")

    t_items, _ = best_of(lambda: (model.linear_items(), model.quadratic_items()), repeat)
    t_comp, _ = best_of(lambda: [((i, j), v) for i, j, v in zip(r.tolist(), c.tolist(), q.tolist())], repeat)
    print(f"   linear_items() + quadratic_items():          {t_items / terms * 1e9:8.1f} ns/term (target <= 80 ns); "
          f"a Python comprehension over tolist() takes {t_comp / len(q) * 1e9:.1f} ns/term "
          f"({t_comp / len(q) / (t_items / terms):.2f}x)")


def from_arrays_section(count, repeat):
    rng = np.random.default_rng(2)
    size = 20000
    r = rng.integers(0, size, count)
    c = rng.integers(0, size, count)
    v = rng.integers(-100, 100, count)
    li = rng.integers(0, size, count // 10)
    lv = rng.integers(-100, 100, count // 10)
    t, m = best_of(lambda: KrmxModel.from_arrays("binary", size, (li, lv), (r, c, v)), repeat)
    t_sort, _ = best_of(lambda: np.unique(np.minimum(r, c) * size + np.maximum(r, c), return_inverse=True), repeat)
    n = count + count // 10
    print(f"2. from_arrays of {n} random terms:           {t / n * 1e9:8.1f} ns/term (target <= 50 ns); "
          f"numpy's np.unique of the packed keys alone: {t_sort / count * 1e9:.1f} ns/term "
          f"({t_sort / count / (t / n):.2f}x)")


def energies_section(count, nvars, nterms, repeat):
    lin, quad = random_binary_terms(nvars, nterms)
    model = KrmxModel.from_arrays("binary", nvars, (list(lin), list(lin.values())),
                                  ([i for i, _ in quad], [j for _, j in quad], list(quad.values())))
    x = np.random.default_rng(3).integers(0, 2, size=(count, nvars)).astype(np.int64)
    h = np.array([lin[i] for i in range(nvars)], dtype=np.int64)
    qd = np.zeros((nvars, nvars), dtype=np.int64)
    for (i, j), v in quad.items():
        qd[i, j] = v
    bqm = dimod.BinaryQuadraticModel(lin, quad, "BINARY")
    labels = list(range(nvars))
    t_ours, e = best_of(lambda: model.energies(x), repeat)
    t_dimod, e_dimod = best_of(lambda: bqm.energies((x, labels)), repeat)
    t_np, e_np = best_of(lambda: ((x @ qd) * x).sum(1) + x @ h, repeat)
    assert e.tolist() == e_np.tolist() == e_dimod.astype(np.int64).tolist(), "energies differ"
    print(f"3. energies of {count} samples, {nvars} variables, {nterms} terms:")
    print(f"   KrmxModel.energies():                        {t_ours * 1e3:8.2f} ms")
    print(f"   dimod energies():                            {t_dimod * 1e3:8.2f} ms   dimod / ours = {t_dimod / t_ours:.2f}x (target >= 3x)")
    print(f"   numpy dense ((X @ Q) * X).sum(1) + X @ h:   {t_np * 1e3:8.2f} ms   numpy / ours = {t_np / t_ours:.2f}x (target >= 1.5x)")


def main():
    global clock
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--quick", action="store_true", help="smaller sizes, fewer repeats")
    parser.add_argument("--wall", action="store_true", help="time with the wall clock instead of CPU time")
    args = parser.parse_args()
    if args.wall:
        clock = time.perf_counter
    repeat = 2 if args.quick else 7
    tsp_section(20 if args.quick else 60, repeat)
    from_arrays_section(10**5 if args.quick else 10**6, repeat)
    energies_section(10**3 if args.quick else 10**4, 200, 3000, repeat)


if __name__ == "__main__":
    main()
