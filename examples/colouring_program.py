"""Graph colouring, the Python form of colouring.krasm: the same calldata, the same model.

calldata: n = number of vertices (slot 0), k = number of colours (slot 1), edges = one (u, v) row
          per edge (slot 2: a matrix of two columns, or [u0, v0, u1, v1, ...]); output: slot 0.
"""

from __future__ import annotations

from ririr.program import Program


def program() -> Program:
    p = Program()
    n, k, edges = p.input("n"), p.input("k"), p.input("edges", cols=2)
    x = p.binary_model(n * k, rows=n, cols=k)  # cell (v, c): vertex v has colour c
    for v in p.range(n):
        x.onehot_row(v, 1)  # exactly one colour
    for e in p.range(p.len(edges) // 2):
        u, w = p.let(edges[e, 0]), p.let(edges[e, 1])
        for c in p.range(k):
            x.exclude(x.cell(u, c), x.cell(w, c), 1)  # the ends of an edge differ
    p.output(0, x)
    return p


if __name__ == "__main__":
    print(program().krasm())
