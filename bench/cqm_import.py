"""A dimod ConstrainedQuadraticModel brought in: KrmxModel.from_dimod(cqm) against dimod.cqm_to_bqm.

Two parts, each arm of each measured in the same run:

1. Conversion: a random CQM of 10**4 binary variables and 10**3 linear constraints (a third each
   "==", "<=", ">="; 40 variables a constraint, integer coefficients), converted by each arm
   in a child process of its own: the time of the call, the peak of the child's resident memory
   above what it held before the call (ru_maxrss), and the peak Python allocation during the
   call (tracemalloc).
2. Answers: small public instances, GLPK's own MathProg examples written as LP files by
   `glpsol --wlp` (Debian's glpk-utils), loaded with dimod.lp.load. Arm "ririr":
   from_dimod + tune_weights with simulated annealing; arm "dimod": cqm_to_bqm at its default
   Lagrange multiplier, sampled as many times as the tuner sampled, with the same settings and
   the same seed on each call k. Each arm's figure is the best objective among the feasible
   reads of all its calls.

    python3 bench/cqm_import.py [--quick]
"""

from __future__ import annotations

import argparse
import gzip
import json
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time

EXAMPLES = "/usr/share/doc/glpk-utils/examples"
INSTANCES = ["queens", "gap", "mvcp", "color", "bpp"]  # 0/1 models among GLPK's examples


def build_cqm(n: int, m: int, per: int, seed: int):
    import dimod
    import numpy as np

    rng = np.random.default_rng(seed)
    cqm = dimod.ConstrainedQuadraticModel()
    labels = [f"x{i}" for i in range(n)]
    rows = rng.integers(0, n, 2 * n)
    cols = rng.integers(0, n, 2 * n)
    keep = rows != cols
    obj = dimod.BinaryQuadraticModel.from_numpy_vectors(
        rng.integers(-20, 20, n).astype(float),
        (rows[keep], cols[keep], rng.integers(-5, 5, int(keep.sum())).astype(float)), 0.0, "BINARY")
    obj.relabel_variables(dict(enumerate(labels)))
    cqm.set_objective(obj)
    for c in range(m):
        vs = rng.choice(n, per, replace=False)
        cf = rng.integers(1, 10, per)
        total = int(cf.sum())
        sense = ("==", "<=", ">=")[c % 3]
        rhs = total // 2 if sense == "==" else total // 3 if sense == "<=" else total // 4
        cqm.add_constraint_from_iterable([(labels[int(v)], int(k)) for v, k in zip(vs, cf)], sense, rhs=rhs,
                                         label=f"c{c}")
    return cqm


def status_kb(field: str) -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


def reset_peak() -> None:
    """The peak resident size (VmHWM) starts again from the current one (Linux 4.0+)."""
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")


def child_convert(arm: str, n: int, m: int, per: int) -> None:
    """One arm's conversion, in this process alone; prints its figures as JSON."""
    import gc
    import tracemalloc

    import dimod

    from ririr.vm import KrmxModel

    cqm = build_cqm(n, m, per, seed=45)
    gc.collect()
    rss_now = status_kb("VmRSS")
    reset_peak()
    tracemalloc.start()
    t0 = time.perf_counter()
    if arm == "ririr":
        result = KrmxModel.from_dimod(cqm)
    else:
        result, _ = dimod.cqm_to_bqm(cqm)
    seconds = time.perf_counter() - t0
    _, py_peak = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    peak = status_kb("VmHWM")
    if arm == "ririr":
        size, terms = result.size, len(result.linear_arrays()[0]) + len(result.quadratic_arrays()[0])
    else:
        size, terms = result.num_variables, result.num_variables + result.num_interactions
    print(json.dumps({"seconds": seconds, "rss_kb": peak - rss_now,
                      "py_peak_kb": py_peak // 1024, "size": size, "terms": terms}))


def conversion(quick: bool) -> None:
    n, m, per = (2000, 200, 40) if quick else (10_000, 1_000, 40)
    print(f"conversion: CQM of {n} variables, {m} constraints ({per} variables each, ==, <=, >= in turn)")
    figures = {}
    for arm in ("ririr", "dimod"):
        env = dict(os.environ, OPENBLAS_NUM_THREADS="1")
        out = subprocess.run([sys.executable, __file__, "--child", arm, str(n), str(m), str(per)], check=True,
                             capture_output=True, text=True, env=env).stdout
        figures[arm] = json.loads(out.strip().splitlines()[-1])
        f = figures[arm]
        print(f"  {arm:6} {f['seconds']:8.3f} s  peak RSS +{f['rss_kb'] / 1024:7.1f} MB  "
              f"peak Python +{f['py_peak_kb'] / 1024:7.1f} MB  ({f['size']} variables, {f['terms']} terms)")
    r, d = figures["ririr"], figures["dimod"]
    print(f"  ratio dimod/ririr: time {d['seconds'] / r['seconds']:.1f}x, peak RSS "
          f"{d['rss_kb'] / max(r['rss_kb'], 1):.1f}x, peak Python {d['py_peak_kb'] / max(r['py_peak_kb'], 1):.1f}x")


class SeededSampler:
    """Simulated annealing at fixed settings, call k seeded base + k: both arms see the same."""

    def __init__(self, base: int, **settings):
        from dwave.samplers import SimulatedAnnealingSampler

        self.sa = SimulatedAnnealingSampler()
        self.base = base
        self.calls = 0
        self.settings = settings

    def sample(self, bqm, **kwargs):
        seed = self.base + self.calls
        self.calls += 1
        return self.sa.sample(bqm, seed=seed, **self.settings, **kwargs)


def lp_file(name: str, folder: str) -> str | None:
    src = os.path.join(EXAMPLES, name + ".mod")
    if not os.path.exists(src) and os.path.exists(src + ".gz"):
        with gzip.open(src + ".gz", "rb") as f, open(os.path.join(folder, name + ".mod"), "wb") as g:
            g.write(f.read())
        src = os.path.join(folder, name + ".mod")
    if not os.path.exists(src) or shutil.which("glpsol") is None:
        return None
    out = os.path.join(folder, name + ".lp")
    # --check: translate the model and write it, solve nothing.
    subprocess.run(["glpsol", "-m", src, "--wlp", out, "--check"], check=True, capture_output=True)
    return out


def as_binary(cqm):
    import dimod

    out = dimod.ConstrainedQuadraticModel()
    for v in cqm.variables:
        assert cqm.lower_bound(v) == 0 and cqm.upper_bound(v) == 1
        out.add_variable("BINARY", v)
    obj = cqm.objective
    out.set_objective(dimod.BinaryQuadraticModel(dict(obj.linear), dict(obj.quadratic), obj.offset, "BINARY"))
    for label, comp in cqm.constraints.items():
        out.add_constraint_from_iterable(list(comp.lhs.linear.items()), comp.sense.value,
                                         rhs=comp.rhs - comp.lhs.offset, label=label)
    return out


def answers(quick: bool) -> None:
    import dimod
    import numpy as np

    from ririr.vm import KrmxModel

    settings = {"num_reads": 20 if quick else 50, "num_sweeps": 500 if quick else 1000}
    rounds = 4 if quick else 8
    print(f"answers: simulated annealing {settings}, tune_weights(rounds={rounds}); the same calls for cqm_to_bqm")
    with tempfile.TemporaryDirectory() as folder:
        for name in INSTANCES:
            path = lp_file(name, folder)
            if path is None:
                print(f"  {name}: skipped (needs glpk-utils' glpsol and its examples)")
                continue
            # cqm_to_bqm cannot take INTEGER variables of bounds 0 and 1 (what GLPK's 0/1
            # Generals become), so both arms get them as BINARY.
            cqm = as_binary(dimod.lp.load(path))
            sense = -1 if "Maximize" in open(path).read() else 1  # dimod minimises the negation
            t0 = time.perf_counter()
            model = KrmxModel.from_dimod(cqm)
            sampler = SeededSampler(1000, **settings)
            tuned, report = model.tune_weights(sampler, rounds=rounds)
            # The best feasible read of every round, the tuned model's among them.
            ours = [b for b in report.best_objective if b is not None]
            ours_best = min(ours) if ours else None
            t_ours = time.perf_counter() - t0
            calls = sampler.calls
            t0 = time.perf_counter()
            bqm, invert = dimod.cqm_to_bqm(cqm)
            base = SeededSampler(1000, **settings)
            theirs = []
            for _ in range(calls):
                ss = base.sample(bqm)
                for row in ss.samples():
                    s = invert(dict(row))
                    if cqm.check_feasible(s):
                        theirs.append(cqm.objective.energy(s))
            theirs_best = min(theirs) if theirs else None
            t_theirs = time.perf_counter() - t0

            def show(v):
                return "none feasible" if v is None else f"{sense * round(v)}"

            verdict = ("=" if ours_best == (None if theirs_best is None else round(theirs_best)) else
                       "better" if theirs_best is None or (ours_best is not None and ours_best < theirs_best) else
                       "worse")
            print(f"  {name:7} {cqm.num_variables():3} vars {len(cqm.constraints):4} constraints  calls {calls}: "
                  f"ririr {show(ours_best):>14} ({t_ours:5.1f} s)  cqm_to_bqm {show(theirs_best):>14} "
                  f"({t_theirs:5.1f} s)  ririr {verdict}")


def main() -> None:
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child_convert(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]))
        return
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--part", choices=["conversion", "answers", "both"], default="both")
    args = ap.parse_args()
    if args.part in ("conversion", "both"):
        conversion(args.quick)
    if args.part in ("answers", "both"):
        answers(args.quick)


if __name__ == "__main__":
    main()
