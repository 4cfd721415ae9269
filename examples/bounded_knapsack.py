"""A bounded knapsack over integer variables: item i is taken 0 to 3 times, each count its own
binary-encoded integer; the objective and the capacity are linear expressions over them, and
the answer comes back as the counts, not as bits.

The search below is exhaustive over the model's 13 variables (8 bits of counts, 5 of slack);
for larger models hand `model.to_dimod()` to a sampler, or `model.to_dimod(form="cqm")` (dimod
Integer variables and the capacity constraint) to a constrained solver."""

from __future__ import annotations

from itertools import product

from ririr.program import Program


def program() -> Program:
    p = Program()
    w, v, C, P = p.input("weights"), p.input("values"), p.input("capacity"), p.input("P")
    n = p.let(p.len(w))
    x = p.binary_model(0)  # grows as variables are added
    take = x.integers(n, 0, 3, encoding="binary", name="take")  # take[i] in 0..3
    x.add(p.sum(-v[i] * take[i] for i in p.range(n)))  # the objective: the value, negated
    x.constrain(p.sum(w[i] * take[i] for i in p.range(n)) <= C, P, label="capacity")
    p.output(0, x)
    return p


def main() -> None:
    weights, values, capacity = [12, 7, 11, 8], [24, 13, 23, 15], 26
    model, = program().run(weights=weights, values=values, capacity=capacity, P=100)
    best = min(product((0, 1), repeat=model.size), key=lambda s: model.energy(s, with_offset=True))
    counts = [int(c) for c in model.decode([best])["take"][0]]
    assert model.feasible([best])[0] and sum(w * c for w, c in zip(weights, counts)) <= capacity
    print(f"take {counts}: value {sum(v * c for v, c in zip(values, counts))}, "
          f"weight {sum(w * c for w, c in zip(weights, counts))} of {capacity}")


if __name__ == "__main__":
    main()
