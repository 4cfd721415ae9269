"""Travelling salesman, the Python form of tsp.krasm: the same calldata, the same model.

calldata: n = number of cities (slot 0), dist = the n-by-n distances (slot 1: a matrix, or its
          rows one after another), P = penalty weight (slot 2); output: slot 0 = the model.
"""

from __future__ import annotations

from ririr.program import Program


def program() -> Program:
    p = Program()
    n = p.input("n")
    dist, P = p.input("dist", cols=n), p.input("P")
    x = p.binary_model(n * n, rows=n, cols=n)  # cell (t, c): city c at step t
    for i in p.range(n):  # one city per step, one step per city
        x.onehot_row(i, P)
        x.onehot_col(i, P)
    for t in p.range(n):
        nxt = p.let((t + 1) % n)  # the next step, wrapping round
        for a in p.range(n):
            for b in p.range(n):
                with p.when(a != b):  # a city does not follow itself
                    x.add_quad(x.cell(t, a), x.cell(nxt, b), dist[a, b])
    p.output(0, x)
    return p


if __name__ == "__main__":
    print(program().krasm())
