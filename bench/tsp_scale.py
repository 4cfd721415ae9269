"""How the cost of a large model grows with its size: the travelling-salesman model of
bench/tsp.krasm for n = 60, 100, 150, 200 cities (n * n binary variables, about n^3 quadratic
terms), built by the machine and by dimod from numpy vectors, side by side in one run.

Each figure comes from a process of its own, so that its peak resident size is its own:
- ns per term: the time of the build (wall clock; the best of --repeat builds) over the model's
  quadratic terms. For the machine the build is `Vm.run` of the program, with the calldata set
  beforehand, at each of --threads (Vm.set_threads; "all" for every core, the default); for
  dimod it is `BinaryQuadraticModel.from_numpy_vectors` of the same model's linear vector and
  (row, col, bias) vectors, made beforehand with numpy.
- first: the first build alone (the one the added peak is measured on), which also pays for
  the memory the process has not had before; later builds reuse what the allocator kept.
- added peak per term: the process's peak resident size (ru_maxrss) after the first build minus
  before it, over the quadratic terms: what the build needs beyond its inputs, the model
  included. Before the build the recorded peak is lowered to the present resident size
  (/proc/self/clear_refs), as making the inputs may have raised it above what the build needs.

Run from the repository root after building the module:
    PYTHONPATH=build/python python3 bench/tsp_scale.py [--sizes 60,100,150,200] [--repeat 3]
        [--program bench/tsp.krasm] [--threads 1,all] [--no-dimod]
The last column compares each threads arm's first build with the first arm's, of the same run.
"""

import argparse
import gc
import json
import os
import resource
import subprocess
import sys
import time
from tsp_build import distances

HERE = os.path.dirname(os.path.abspath(__file__))
clock = time.perf_counter  # wall: the build may use several threads


def peak_bytes():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024  # KiB on Linux


def reset_peak():
    """Lowers the recorded peak to the present resident size where Linux allows it, so that the
    making of the inputs (lists, numpy vectors) does not hide a smaller build's peak. Returns the
    peak to measure from."""
    gc.collect()
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        pass
    return peak_bytes()


def point_ririr(n, repeat, program, threads):
    import ririr.asm
    import ririr.vm

    with open(program) as f:
        code = ririr.asm.assemble_source(f.read())
    flat = [w for row in distances(n, 1) for w in row]
    vm = ririr.vm.Vm()
    if hasattr(vm, "set_threads"):
        vm.set_threads(None if threads == "all" else int(threads))
    vm.set_step_limit(0)
    vm.set_output_slots(1)
    vm.set_calldata([n, flat, 10 * max(flat)])
    before = reset_peak()
    t0 = clock()
    vm.run(code)
    best = first = clock() - t0
    added = peak_bytes() - before
    terms = len(vm.outputs()[0].quadratic_arrays()[0]) if repeat >= 0 else 0
    for _ in range(repeat - 1):
        t0 = clock()
        vm.run(code)
        best = min(best, clock() - t0)
    return {"terms": terms, "seconds": best, "first": first, "added_peak": added}


def tsp_vectors(n, d, a):
    """The model of bench/tsp.krasm as dimod's numpy vectors (linear, rows, cols, biases)."""
    import numpy as np

    cells = np.arange(n * n).reshape(n, n)  # cells[p, u] = p * n + u
    iu, ju = np.triu_indices(n, 1)
    rows, cols, vals = [], [], []
    for grid in (cells, cells.T):  # one-hot rows (positions), then columns (cities)
        rows.append(grid[:, iu].ravel())
        cols.append(grid[:, ju].ravel())
        vals.append(np.full(n * len(iu), 2 * a, dtype=np.int64))
    dist = np.asarray(d, dtype=np.int64)
    u, v = np.nonzero(dist)  # the diagonal is 0
    for p in range(n):
        q = (p + 1) % n
        rows.append(cells[p, u])
        cols.append(cells[q, v])
        vals.append(dist[u, v])
    linear = np.full(n * n, -2 * a, dtype=np.int64)
    return linear, np.concatenate(rows), np.concatenate(cols), np.concatenate(vals)


def point_dimod(n, repeat):
    import dimod
    import numpy as np

    d = distances(n, 1)
    a = 10 * max(max(row) for row in d)
    linear, rows, cols, vals = tsp_vectors(n, d, a)
    linear, vals = linear.astype(np.float64), vals.astype(np.float64)
    before = reset_peak()
    t0 = clock()
    bqm = dimod.BinaryQuadraticModel.from_numpy_vectors(linear, (rows, cols, vals), 0.0, "BINARY")
    best = clock() - t0
    added = peak_bytes() - before
    terms = bqm.num_interactions
    del bqm
    for _ in range(repeat - 1):
        gc.collect()
        t0 = clock()
        bqm = dimod.BinaryQuadraticModel.from_numpy_vectors(linear, (rows, cols, vals), 0.0, "BINARY")
        best = min(best, clock() - t0)
        del bqm
    return {"terms": terms, "seconds": best, "added_peak": added}


def child(args):
    if args.point == "ririr":
        out = point_ririr(args.n, args.repeat, args.program, args.point_threads)
    else:
        out = point_dimod(args.n, args.repeat)
    print(json.dumps(out))


def run_point(kind, n, args, threads="1"):
    # Small models are built more often: their times are short next to the machine's noise.
    repeat = max(args.repeat, (args.repeat * 4_000_000) // (n ** 3))
    cmd = [sys.executable, os.path.abspath(__file__), "--point", kind, "--n", str(n), "--repeat", str(repeat),
           "--program", args.program, "--point-threads", threads]
    res = subprocess.run(cmd, capture_output=True, text=True)
    if res.returncode != 0:
        sys.stderr.write(res.stderr)
        raise SystemExit(f"{kind} n={n} failed")
    return json.loads(res.stdout.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--sizes", default="60,100,150,200")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--program", default=os.path.join(HERE, "tsp.krasm"))
    ap.add_argument("--no-dimod", action="store_true")
    ap.add_argument("--threads", default="1,all", help="the machine's arms: thread counts, or all")
    ap.add_argument("--point-threads", default="1", help=argparse.SUPPRESS)
    ap.add_argument("--point", choices=["ririr", "dimod"], help=argparse.SUPPRESS)
    ap.add_argument("--n", type=int, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.point:
        child(args)
        return
    try:
        import dimod  # noqa: F401
    except ImportError:
        args.no_dimod = True
    sizes = [int(s) for s in args.sizes.split(",")]
    arms = args.threads.split(",")
    print(f"program {os.path.relpath(args.program)}; best of {args.repeat} builds or more (smaller models more); "
          f"one process per figure; {len(os.sched_getaffinity(0))} cores")
    print(f"{'n':>4} {'threads':>7} {'terms':>11} {'first':>9} {'best':>9} {'ns/term':>8} {'peak B/term':>11}"
          f" {'first vs threads=' + arms[0]:>20}")
    first = None
    for n in sizes:
        base = None
        for arm in arms:
            r = run_point("ririr", n, args, arm)
            ns = r["seconds"] * 1e9 / r["terms"]
            first = first or ns
            base = base or r["first"]
            print(f"{n:>4} {arm:>7} {r['terms']:>11,} {r['first'] * 1e3:>7.1f}ms {r['seconds'] * 1e3:>7.1f}ms {ns:>8.1f} "
                  f"{r['added_peak'] / r['terms']:>11.1f} {base / r['first']:>19.2f}x"
                  f"   (ns/term {ns / first:.2f}x that of n={sizes[0]})", flush=True)
        if not args.no_dimod:
            dm = run_point("dimod", n, args)
            print(f"{n:>4} {'dimod':>7} {dm['terms']:>11,} {'':>9} {dm['seconds'] * 1e3:>7.1f}ms "
                  f"{dm['seconds'] * 1e9 / dm['terms']:>8.1f} {dm['added_peak'] / dm['terms']:>11.1f}", flush=True)


if __name__ == "__main__":
    main()
