"""0/1 knapsack, the Python form of knapsack.krasm: the same calldata, the same model.

calldata: slot 0 = item weights, slot 1 = item values, slot 2 = capacity C;
          output: slot 0 = the model. Variable i is 1 when item i is LEFT OUT (see knapsack.krasm).
"""

from __future__ import annotations

from ririr.program import Program


def program() -> Program:
    p = Program()
    weights, values, C = p.input(0), p.input(1), p.input(2)
    n = p.let(p.len(weights))
    x = p.binary_model(n)
    items = p.vector()
    total = p.var(0)  # total weight
    P = p.var(1)  # total value + 1, the penalty weight
    for i in p.range(n):
        items.append(i)
        x.add_linear(i, values[i])  # leaving item i out costs its value
        total += weights[i]
        P += values[i]
    W = p.let(total - C)  # the weight to leave out
    with p.when(W >= 1):  # otherwise everything fits: no constraint
        x.at_least_weighted(items, weights, W, P)
    p.output(0, x)
    return p


if __name__ == "__main__":
    print(program().krasm())
