"""The Python front end (ririr.program) on the travelling-salesman model, in one run:

1. compiling the tour program of docs/program.md (tracing, assembling, verifying): its time, and
   that the program, its bytes and the time are the same whatever n is (the program never sees n);
2. its bytecode size against bench/tsp_plain.krasm, the same model written by hand;
3. building the n-city model with it against tsp_plain.krasm (same calldata, same Vm calls);
4. against the peers of bench/tsp_build.py that build each term in Python (plain dictionaries,
   dimod term by term), and against dimod's symbolic expressions (dimod.Binary variables,
   quicksum, squares), where every term is a Python object, as in expression-based compilers.

Targets (same-run ratios): compile <= 20 ms; size <= 1.5x tsp_plain; build <= 1.15x tsp_plain;
the expression peer >= 100x the front end's build. The tour program of the guide computes the
next step, (t + 1) % n, for every term (a MOD each time); examples/tsp_program.py keeps it in a
register once per step with p.let, as tsp_plain does: both are measured.

Run from the repository root after building the module:
    pip install -r bench/requirements.txt
    PYTHONPATH=build/python python3 bench/program_build.py [--quick]
"""

import argparse
import os
import sys
import time

import ririr.asm
import ririr.vm
from ririr.program import Program

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "examples"))
import tsp_build  # noqa: E402  (its distances and peers)
import tsp_program  # noqa: E402

try:
    import dimod
except ImportError:
    dimod = None

clock = time.process_time


def best_of(fn, repeat):
    best = float("inf")
    out = fn()
    for _ in range(repeat):
        t0 = clock()
        out = fn()
        best = min(best, clock() - t0)
    return best, out


def interleaved(builds, repeat):
    """Best time of each build over `repeat` rounds that run every build once in turn, after
    one untimed round: on a shared machine, slow spells then fall on all of them alike."""
    models = {k: fn() for k, fn in builds.items()}
    best = dict.fromkeys(builds, float("inf"))
    for _ in range(repeat):
        for k, fn in builds.items():
            t0 = clock()
            fn()
            best[k] = min(best[k], clock() - t0)
    return best, models


def terms(model):
    return model.size, model.offset, model.linear_items(), model.quadratic_items()


def tour_program():
    p = Program()
    n, dist, P = p.input(0), p.input(1), p.input(2)
    x = p.binary_model(n * n, rows=n, cols=n)
    for i in p.range(n):
        x.onehot_row(i, P)
        x.onehot_col(i, P)
    for t in p.range(n):
        for a in p.range(n):
            for b in p.range(n):
                with p.when(a != b):
                    x.add_quad(x.cell(t, a), x.cell((t + 1) % n, b), dist[a * n + b])
    p.output(0, x)
    return p.bytecode()


def dimod_expressions(n, d, a):
    x = [[dimod.Binary(t * n + c) for c in range(n)] for t in range(n)]
    rows = dimod.quicksum(a * (dimod.quicksum(x[t]) - 1) ** 2 for t in range(n))
    cols = dimod.quicksum(a * (dimod.quicksum(x[t][c] for t in range(n)) - 1) ** 2 for c in range(n))
    tour = dimod.quicksum(d[u][v] * x[t][u] * x[(t + 1) % n][v]
                          for t in range(n) for u in range(n) for v in range(n) if u != v)
    return rows + cols + tour


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true", help="n = 12, one repeat (a smoke test)")
    args = ap.parse_args()
    n, repeat = (12, 1) if args.quick else (60, 5)

    t_compile, code = best_of(tour_program, 20)
    plain = ririr.asm.assemble_source(open(os.path.join(HERE, "tsp_plain.krasm")).read())
    print(f"compile: {t_compile * 1e3:.2f} ms (target <= 20 ms); the program does not depend on n: "
          f"{len(code)} bytes for every n")
    print(f"size: {len(code)} bytes against tsp_plain.krasm's {len(plain)}: {len(code) / len(plain):.2f}x (target <= 1.5x)")

    d = tsp_build.distances(n, seed=n)
    flat = [w for row in d for w in row]
    a = 10 * max(flat)
    vm = ririr.vm.Vm()
    vm.set_output_slots(1)
    kept = tsp_program.program().bytecode()
    builds = {"tsp_plain": plain, "front end": code, "front end, next step kept": kept}
    times, models = interleaved({k: (lambda c=c: tsp_build.build_rida(vm, c, n, flat, a)) for k, c in builds.items()},
                                repeat * 3)
    for k, model in models.items():
        assert terms(model) == terms(models["tsp_plain"]), f"{k}: the model differs from tsp_plain's"
    t_plain = times["tsp_plain"]
    t_front = times["front end"]
    print(f"build n={n}: tsp_plain {t_plain * 1e3:.2f} ms; the tour program above {t_front * 1e3:.2f} ms = "
          f"{t_front / t_plain:.3f}x; examples/tsp_program.py (the next step kept with p.let) "
          f"{times['front end, next step kept'] * 1e3:.2f} ms = {times['front end, next step kept'] / t_plain:.3f}x "
          "(target <= 1.15x)")

    t_dicts, _ = best_of(lambda: tsp_build.build_dicts(n, d, a), repeat)
    print(f"  plain dictionaries, term by term: {t_dicts * 1e3:.1f} ms = {t_dicts / t_front:.1f}x the front end's build")
    if dimod is None:
        print("dimod is not installed (pip install -r bench/requirements.txt): no dimod peers", file=sys.stderr)
        return
    t_terms, _ = best_of(lambda: tsp_build.build_dimod_terms(n, d, a), repeat)
    print(f"  dimod term by term: {t_terms * 1e3:.1f} ms = {t_terms / t_front:.1f}x")
    t_expr, bqm = best_of(lambda: dimod_expressions(n, d, a), 1 if not args.quick else 1)
    x = [1 if c == t else 0 for t in range(n) for c in range(n)]
    assert model.energy(x, with_offset=True) == bqm.energy(dict(enumerate(x))), "the expression peer differs"
    print(f"  dimod expressions (every term a Python object): {t_expr * 1e3:.1f} ms = "
          f"{t_expr / t_front:.1f}x the front end's build (target >= 100x)")


if __name__ == "__main__":
    main()
