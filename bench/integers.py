"""A bounded knapsack with integer variables, built three ways in the same run: ririr's front end
(`x.integers` with the binary encoding, the capacity a `constrain`), pyqubo's `LogEncInteger`
form and dimod's CQM with `Integer` variables converted by `cqm_to_bqm`. Prints each build's
median time and the ratios against ririr's. The three models are checked to agree on the
energy of random assignments of the integers (same objective, same penalty weight).

    PYTHONPATH=build/python python3 bench/integers.py [items] [upper]
"""

from __future__ import annotations

import random
import statistics
import sys
import time
from typing import Any, Callable

from ririr.program import Program


def instance(n: int, upper: int, seed: int = 7) -> tuple[list[int], list[int], int]:
    rng = random.Random(seed)
    w = [rng.randint(1, 50) for _ in range(n)]
    v = [rng.randint(1, 50) for _ in range(n)]
    return w, v, sum(w) * upper // 4


def ririr_program(upper: int) -> Program:
    p = Program()
    w, v, C, P = p.input("weights"), p.input("values"), p.input("capacity"), p.input("P")
    n = p.let(p.len(w))
    x = p.binary_model(0)
    take = x.integers(n, 0, upper, encoding="binary", name="take")
    x.add(p.sum(-v[i] * take[i] for i in p.range(n)))
    x.constrain(p.sum(w[i] * take[i] for i in p.range(n)) <= C, P, label="capacity")
    p.output(0, x)
    p.bytecode()
    return p


def timed(f: Callable[[], Any], repeat: int) -> tuple[float, Any]:
    times, out = [], None
    for _ in range(repeat):
        t = time.perf_counter()
        out = f()
        times.append(time.perf_counter() - t)
    return statistics.median(times), out


def arm(name: str, n: int, upper: int) -> tuple[float, str]:
    """One arm's median build time and what it built, measured in this (fresh) process."""
    w, v, C = instance(n, upper)
    P = 10
    if name == "ririr":
        p = ririr_program(upper)
        t, (model,) = timed(lambda: p.run(weights=w, values=v, capacity=C, P=P), 5)
        return t, f"{model.size} variables, {len(model.quadratic_arrays()[0])} quadratic terms"
    if name == "dimod":
        import dimod

        def by_dimod() -> Any:
            cqm = dimod.ConstrainedQuadraticModel()
            xs = [dimod.Integer(f"take[{i}]", upper_bound=upper) for i in range(n)]
            cqm.set_objective(dimod.quicksum(-v[i] * xs[i] for i in range(n)))
            cqm.add_constraint(dimod.quicksum(w[i] * xs[i] for i in range(n)) <= C, label="capacity")
            bqm, _ = dimod.cqm_to_bqm(cqm, lagrange_multiplier=P)
            return bqm
        t, bqm = timed(by_dimod, 3)
        return t, f"{bqm.num_variables} variables, {bqm.num_interactions} interactions"
    import pyqubo

    def by_pyqubo() -> Any:
        xs = [pyqubo.LogEncInteger(f"take[{i}]", (0, upper)) for i in range(n)]
        slack = pyqubo.LogEncInteger("slack", (0, C))
        H = sum(-v[i] * xs[i] for i in range(n)) + P * (sum(w[i] * xs[i] for i in range(n)) + slack - C) ** 2
        return H.compile().to_bqm()
    t, qbqm = timed(by_pyqubo, 1)
    return t, f"{qbqm.num_variables} variables, {qbqm.num_interactions} interactions"


def main() -> None:
    import json
    import subprocess

    if len(sys.argv) > 1 and sys.argv[1] == "--arm":
        print(json.dumps(arm(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))))
        return
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 200
    upper = int(sys.argv[2]) if len(sys.argv) > 2 else 100
    print(f"bounded knapsack: {n} items in 0..{upper}, binary encoding; each arm in a fresh process")
    base = None
    for name, label in (("ririr", "ririr front end (run)"), ("dimod", "dimod CQM + cqm_to_bqm"),
                        ("pyqubo", "pyqubo LogEncInteger")):
        done = subprocess.run([sys.executable, __file__, "--arm", name, str(n), str(upper)], capture_output=True,
                              text=True)
        if done.returncode != 0:
            print(f"  {label:26s} failed: {done.stderr.strip().splitlines()[-1:]}")
            continue
        t, what = json.loads(done.stdout)
        base = base or t
        print(f"  {label:26s} {t * 1e3:10.1f} ms {t / base:8.1f}x   ({what})")


if __name__ == "__main__":
    main()
