"""The travelling salesman over integer positions: city[t] is the city visited at step t, a
one-hot integer whose own penalty keeps one city a step; each city is visited once (a
constraint over indicators), and the tour's length is a sum of products of indicators. The
same model as the grid form of tsp_program.py, written in the problem's own terms.

Needs dimod and dwave-samplers (pip install dimod dwave-samplers)."""

from __future__ import annotations

import importlib
from itertools import permutations
from typing import Any

from ririr.program import Program


def program() -> Program:
    p = Program()
    n = p.input("n")
    dist, P = p.input("dist", cols=n), p.input("P")
    x = p.binary_model(0)
    city = x.integers(n, 0, n - 1, encoding="one_hot", name="city", penalty=P)
    for c in p.range(n):  # every city once
        x.constrain(p.sum(city.indicator(t, c) for t in p.range(n)) == 1, P, label="visited once")
    for t in p.range(n):
        nxt = p.let((t + 1) % n)
        for a in p.range(n):
            for b in p.range(n):
                with p.when(a != b):
                    x.add_product(city.indicator(t, a), city.indicator(nxt, b), dist[a, b])
    p.output(0, x)
    return p


def main() -> None:
    dist = [[0, 3, 9, 4, 7], [3, 0, 5, 8, 6], [9, 5, 0, 2, 4], [4, 8, 2, 0, 5], [7, 6, 4, 5, 0]]
    n = len(dist)
    model, = program().run(n=n, dist=dist, P=30)
    samplers: Any = importlib.import_module("dwave.samplers")
    result = samplers.SimulatedAnnealingSampler().sample(model.to_dimod(), num_reads=100, num_sweeps=2000, seed=1)
    rows = [[s[v] for v in range(model.size)] for s in result.samples()]
    feasible = [r for r, ok in zip(rows, model.feasible(rows)) if ok]
    best = min(feasible, key=lambda r: model.energy(r, with_offset=True))
    tour = [int(c) for c in model.decode([best])["city"][0]]
    length = sum(dist[a][b] for a, b in zip(tour, tour[1:] + tour[:1]))
    shortest = min(sum(dist[a][b] for a, b in zip(t, t[1:] + t[:1])) for t in permutations(range(n)))
    print(f"tour {tour}: length {length} (shortest {shortest})")


if __name__ == "__main__":
    main()
