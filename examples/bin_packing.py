"""Bin packing over integer variables: bin[i] is the bin of item i, a one-hot integer; bin b's
load is a linear expression of indicators, at most its capacity when the bin is used; the
objective counts the bins used. Sampled with dwave-samplers' simulated annealing, answered in
the model's own terms with `decode`.

Needs dimod and dwave-samplers (pip install dimod dwave-samplers)."""

from __future__ import annotations

import importlib
from typing import Any

from ririr.program import Program


def program(bins: int) -> Program:
    p = Program()
    sizes, C, P = p.input("sizes"), p.input("capacity"), p.input("P")
    n = p.let(p.len(sizes))
    x = p.binary_model(0)
    where = x.integers(n, 0, bins - 1, encoding="one_hot", name="bin", penalty=P)
    used = x.integers(bins, 0, 1, name="used")  # a 0/1 integer: one bit
    for b in range(bins):  # a Python loop: one constraint per bin, written out
        load = p.sum(sizes[i] * where.indicator(i, b) for i in p.range(n))
        x.constrain(load - C * used[b] <= 0, P, label=f"bin {b}")
        x.add(used[b])
    p.output(0, x)
    return p


def main() -> None:
    sizes, capacity, bins = [4, 8, 1, 4, 2, 1], 10, 3
    model, = program(bins).run(sizes=sizes, capacity=capacity, P=20)
    samplers: Any = importlib.import_module("dwave.samplers")
    result = samplers.SimulatedAnnealingSampler().sample(model.to_dimod(), num_reads=50, num_sweeps=2000, seed=3)
    best = min((s for s in result.samples() if model.feasible([[s[v] for v in range(model.size)]])[0]),
               key=lambda s: model.energy([s[v] for v in range(model.size)], with_offset=True))
    answer = model.decode([[best[v] for v in range(model.size)]])
    placed = [int(b) for b in answer["bin"][0]]
    loads = [sum(s for s, b in zip(sizes, placed) if b == k) for k in range(bins)]
    assert all(load <= capacity for load in loads)
    print(f"bins {placed}: loads {loads}, {sum(1 for load in loads if load)} bins used")


if __name__ == "__main__":
    main()
