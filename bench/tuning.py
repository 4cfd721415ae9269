"""The weight tuner against uniform weights, on public and random instances, as same-run figures.

Every arm samples with dwave-samplers' simulated annealing at the same reads, sweeps and seed.
Instances (data in bench/data, or generated from their public definition):
  - TSPLIB ulysses16, distances by TSPLIB's GEO formula (optimum 6859), tsp_program.py;
  - DIMACS myciel3 coloured with 4 colours, colour c costing c + 1 a vertex (colouring_program.py
    and the costs; optimum by exhaustive search);
  - the maximum independent set of 1dc.128 (binary words of length 7, adjacent when one deletion
    from each gives the same word; 1,471 edges; optimum 16);
  - knapsack P07 (Kreher and Stinson, 15 items, optimum 1458), AT_MOST_WEIGHTED over the items
    taken;
  - random: a 10-city tour (Held-Karp optimum) and a 24-item knapsack (knapsack_program.py, the
    items left out; optimum by dynamic programming).
Arms: tune_weights() (default rounds); a sweep of nine uniform weights, 0.3, 0.4, 0.5, 0.6, 0.7,
0.8, 1, 1.5 and 2 times the objective's largest coefficient (rounded, at least 1), one call each;
dimod's cqm_to_bqm of to_dimod(form="cqm") (its default multiplier). Targets, each instance: the
tuner's best feasible objective <= the sweep's best + 3% of the optimum, and <= both the 1x arm's
and cqm_to_bqm's; the tuner's wall time <= 1.5x the sweep's; a fresh run of the returned model
(the next seed) has a feasible share >= 0.3 and a best within 6% of the optimum.

Run from the repository root after building the module:
    pip install -r bench/requirements.txt
    PYTHONPATH=build/python python3 bench/tuning.py [--quick]
"""

import argparse
import itertools
import math
import os
import random
import sys
import time

import numpy as np
import dimod
from dwave.samplers import SimulatedAnnealingSampler

import ririr.vm
from ririr.program import Program

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "examples"))
import colouring_program  # noqa: E402
import knapsack_program  # noqa: E402
import tsp_program  # noqa: E402

SWEEP = [0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 1, 1.5, 2]


def run(program, calldata):
    vm = ririr.vm.Vm()
    vm.set_calldata(calldata)
    vm.set_output_slots(1)
    vm.run(program.assembled())
    return vm.outputs()[0]


# --- instances -----------------------------------------------------------------------------

def geo_distances(path):
    """TSPLIB's GEO distances: degrees.minutes to radians, the idealised earth's radius."""
    coords = []
    with open(path) as f:
        inside = False
        for line in f:
            if line.startswith("NODE_COORD_SECTION"):
                inside = True
            elif line.startswith("EOF"):
                break
            elif inside:
                _, x, y = line.split()
                coords.append((float(x), float(y)))

    def rad(v):
        deg = int(v)
        return 3.141592 * (deg + 5.0 * (v - deg) / 3.0) / 180.0

    n = len(coords)
    lat = [rad(x) for x, _ in coords]
    lon = [rad(y) for _, y in coords]
    d = [[0] * n for _ in range(n)]
    for i, j in itertools.permutations(range(n), 2):
        q1, q2, q3 = math.cos(lon[i] - lon[j]), math.cos(lat[i] - lat[j]), math.cos(lat[i] + lat[j])
        d[i][j] = int(6378.388 * math.acos(0.5 * ((1.0 + q1) * q2 - (1.0 - q1) * q3)) + 1.0)
    return d


def held_karp(d):
    """The shortest tour's length, by dynamic programming over subsets (numpy over the last city)."""
    n = len(d)
    D = np.array(d, dtype=np.int64)
    m = n - 1  # city 0 starts
    big = np.iinfo(np.int64).max // 4
    dp = np.full((1 << m, m), big, dtype=np.int64)
    for j in range(m):
        dp[1 << j, j] = D[0, j + 1]
    sub = D[1:, 1:]
    for mask in range(1, 1 << m):
        row = dp[mask]
        if row.min() >= big:
            continue
        out = [k for k in range(m) if not mask >> k & 1]
        if not out:
            continue
        via = (row[:, None] + sub[:, out]).min(axis=0)
        for k, v in zip(out, via):
            nxt = mask | 1 << k
            if v < dp[nxt, k]:
                dp[nxt, k] = v
    return int((dp[(1 << m) - 1] + D[1:, 0]).min())


def tsp_instance(d):
    n = len(d)
    return run(tsp_program.program(), [n, [x for row in d for x in row], 1])


def read_col(path):
    edges = []
    n = 0
    for line in open(path):
        if line.startswith("p "):
            n = int(line.split()[2])
        elif line.startswith("e "):
            _, u, v = line.split()
            edges.append((int(u) - 1, int(v) - 1))
    return n, edges


def colouring_instance(n, edges, k):
    model = run(colouring_program.program(), [n, k, [x for e in edges for x in e]])
    for v in range(n):  # colour c costs c + 1: the least colour sum
        for c in range(k):
            model.set_linear(v * k + c, model.get_linear(v * k + c) + c + 1)
    return model


def colouring_optimum(n, edges, k):
    best = None
    cols = np.array(list(itertools.product(range(k), repeat=n)), dtype=np.int8)
    ok = np.ones(len(cols), dtype=bool)
    for u, v in edges:
        ok &= cols[:, u] != cols[:, v]
    return int((cols[ok].astype(np.int64) + 1).sum(axis=1).min()) if ok.any() else best


def one_deletion_graph(bits):
    """1dc.(2**bits): words adjacent when a deletion from each gives the same word."""
    words = range(1 << bits)
    shadows = []
    for w in words:
        s = format(w, f"0{bits}b")
        shadows.append({s[:i] + s[i + 1:] for i in range(bits)})
    return 1 << bits, [(u, v) for u, v in itertools.combinations(words, 2) if shadows[u] & shadows[v]]


def independent_set_program():
    p = Program()
    n, edges = p.input(0), p.input(1)
    x = p.binary_model(n)
    for v in p.range(n):
        x.add_linear(v, -1)  # a vertex in the set gains 1
    for e in p.range(p.len(edges) // 2):
        x.exclude(edges[e * 2], edges[e * 2 + 1], 1)
    p.output(0, x)
    return p


def knapsack_at_most_program():
    p = Program()
    weights, values, C = p.input(0), p.input(1), p.input(2)
    n = p.let(p.len(weights))
    x = p.binary_model(n)  # x[i] = 1: item i is taken
    items = p.vector()
    for i in p.range(n):
        items.append(i)
        x.add_linear(i, -values[i])
    x.at_most_weighted(items, weights, C, 1)
    p.output(0, x)
    return p


def knapsack_best(w, v, cap):
    best = [0] * (cap + 1)
    for wi, vi in zip(w, v):
        for c in range(cap, wi - 1, -1):
            best[c] = max(best[c], best[c - wi] + vi)
    return best[cap]


def instances(quick):
    out = []
    d = geo_distances(os.path.join(HERE, "data", "ulysses16.tsp"))
    out.append(("ulysses16 (TSPLIB)", tsp_instance(d), held_karp(d)))
    n, edges = read_col(os.path.join(HERE, "data", "myciel3.col"))
    out.append(("myciel3, 4 colours", colouring_instance(n, edges, 4), colouring_optimum(n, edges, 4)))
    n, edges = one_deletion_graph(7)
    assert len(edges) == 1471
    out.append(("1dc.128 independent set", run(independent_set_program(), [n, [x for e in edges for x in e]]), -16))
    lines = [l.split() for l in open(os.path.join(HERE, "data", "p07.txt")) if not l.startswith("#")]
    cap = int(lines[0][0])
    w, v = [int(a) for a, _ in lines[1:]], [int(b) for _, b in lines[1:]]
    out.append(("knapsack P07 (at_most)", run(knapsack_at_most_program(), [w, v, cap]), -knapsack_best(w, v, cap)))
    rng = random.Random(10)
    pts = [(rng.randint(0, 100), rng.randint(0, 100)) for _ in range(10)]
    d = [[round(math.dist(a, b)) for b in pts] for a in pts]
    out.append(("random tour, 10 cities", tsp_instance(d), held_karp(d)))
    rng = random.Random(4)
    w = [rng.randint(1, 30) for _ in range(24)]
    v = [rng.randint(1, 40) for _ in range(24)]
    cap = sum(w) // 2
    out.append(("random knapsack, 24 items", run(knapsack_program.program(), [w, v, cap]),
                sum(v) - knapsack_best(w, v, cap)))
    return out[:3] + out[4:5] if quick else out


# --- arms ----------------------------------------------------------------------------------

def objective_scale(model):
    """The largest magnitude among the objective's coefficients: the model's terms less what the
    penalties add (the difference of the model at weights 1 and 2)."""
    a, b = model.with_weights(1), model.with_weights(2)
    terms = []
    for m in (a, b):
        lin = dict(m.linear_items())
        quad = dict(m.quadratic_items())
        terms.append((lin, quad))
    (l1, q1), (l2, q2) = terms
    objective = [l1.get(k, 0) - (l2.get(k, 0) - l1.get(k, 0)) for k in set(l1) | set(l2)]
    objective += [q1.get(k, 0) - (q2.get(k, 0) - q1.get(k, 0)) for k in set(q1) | set(q2)]
    return max(abs(c) for c in objective)


def rows_of(sampleset, size):
    """The samples' values of variables 0 .. size - 1 (other labels dropped; a variable missing,
    a slack of ours, reads 0: the records do not read slack)."""
    labels = list(sampleset.variables)
    x = np.zeros((len(sampleset), size), dtype=np.int64)
    cols = [k for k, v in enumerate(labels) if isinstance(v, (int, np.integer)) and 0 <= v < size]
    x[:, [labels[k] for k in cols]] = sampleset.record.sample[:, cols]
    return x, sampleset.record.num_occurrences


def judge(model, x, occ):
    ok = model.feasible(x)
    objective = model.energies(x) - model.penalty_energies(x)
    objective = objective + model.offset - sum(r.offset for r in model.constraints)
    share = float(occ[ok].sum()) / float(occ.sum())
    return share, (int(objective[ok].min()) if ok.any() else None)


def better(a, b):
    """a at least as good as b (None: no feasible read, worst)."""
    return b is None or (a is not None and a <= b)


def one(name, model, opt, kwargs, tune):
    sampler = SimulatedAnnealingSampler()
    scale = objective_scale(model)
    t0 = time.perf_counter()
    sweep = []
    for f in SWEEP:
        w = max(1, round(f * scale))
        m = model.with_weights(w)
        sweep.append((f, w) + judge(model, *rows_of(sampler.sample(m.to_dimod(), **kwargs), model.size)))
    t_sweep = time.perf_counter() - t0
    t0 = time.perf_counter()
    tuned, report = model.tune_weights(sampler, **tune, **kwargs)
    t_tune = time.perf_counter() - t0
    bqm, _ = dimod.cqm_to_bqm(model.to_dimod(form="cqm"))
    cqm_arm = judge(model, *rows_of(sampler.sample(bqm, **kwargs), model.size))
    fresh = judge(model, *rows_of(sampler.sample(tuned.to_dimod(), **dict(kwargs, seed=kwargs["seed"] + 1)),
                                  model.size))
    tuned_best = report.best_objective[report.best_round] if report.best_round is not None else None
    sweep_best = min((b for *_, b in sweep if b is not None), default=None)
    one_x = next(b for f, _, _, b in sweep if f == 1)
    gap = abs(opt)

    def pct(b):
        return "-" if b is None else f"{100 * (b - opt) / gap:.1f}%"

    checks = {
        "<= sweep + 3%": tuned_best is not None and (sweep_best is None or tuned_best <= sweep_best + 0.03 * gap),
        "<= 1x": better(tuned_best, one_x),
        "<= cqm_to_bqm": better(tuned_best, cqm_arm[1]),
        "time <= 1.5x sweep": t_tune <= 1.5 * t_sweep,
        "fresh share >= 0.3": fresh[0] >= 0.3,
        "fresh within 6%": fresh[1] is not None and fresh[1] - opt <= 0.06 * gap,
    }
    print(f"\n### {name}: optimum {opt}, largest objective coefficient {scale}")
    print("| arm | weight | feasible share | best | above optimum |")
    print("|---|---|---|---|---|")
    for f, w, share, b in sweep:
        print(f"| {f}x | {w} | {share:.2f} | {b if b is not None else '-'} | {pct(b)} |")
    print(f"| cqm_to_bqm | default | {cqm_arm[0]:.2f} | {cqm_arm[1] if cqm_arm[1] is not None else '-'} | "
          f"{pct(cqm_arm[1])} |")
    share_t = report.feasible_fraction[report.best_round] if report.best_round is not None else 0.0
    print(f"| tuned, round {report.best_round} of {len(report.feasible_fraction)} | "
          f"{sorted(set(report.best_weights.tolist())) if report.best_weights is not None else '-'} | "
          f"{share_t:.2f} | {tuned_best} | {pct(tuned_best)} |")
    print(f"| tuned model, fresh seed | | {fresh[0]:.2f} | {fresh[1]} | {pct(fresh[1])} |")
    print(f"rounds (group weights, share, best): "
          + "; ".join(f"{sorted(set(w.tolist()))} {s:.2f} {b}" for w, s, b in
                      zip(report.weights, report.feasible_fraction, report.best_objective)))
    print(f"groups {report.group_keys}; time: tuner {t_tune:.2f} s, sweep {t_sweep:.2f} s, "
          f"ratio {t_tune / t_sweep:.2f}")
    print("checks: " + ", ".join(f"{k} {'ok' if v else 'FAIL'}" for k, v in checks.items()))
    return all(checks.values()), checks


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="fewer reads and instances (a smoke run)")
    parser.add_argument("--reads", type=int, default=None)
    parser.add_argument("--sweeps", type=int, default=1000)
    parser.add_argument("--seed", type=int, default=11)
    parser.add_argument("--only", default="", help="only the instances whose name contains this")
    parser.add_argument("--target", type=float, default=None, help="the tuner's target (default: its own)")
    args = parser.parse_args()
    reads = args.reads or (20 if args.quick else 100)
    kwargs = {"num_reads": reads, "num_sweeps": args.sweeps, "seed": args.seed}
    print(f"simulated annealing (dwave-samplers), {reads} reads of {args.sweeps} sweeps, seed {args.seed}, every arm")
    tune = {} if args.target is None else {"target": args.target}
    results = [one(name, model, opt, kwargs, tune) for name, model, opt in instances(args.quick)
               if args.only in name]
    passed = sum(ok for ok, _ in results)
    print(f"\n{passed} of {len(results)} instances meet every target")


if __name__ == "__main__":
    main()
