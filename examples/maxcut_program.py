"""Max-cut, the Python form of maxcut.krasm: the same calldata, the same model.

calldata: n = number of vertices (slot 0), edges = one (i, j, weight) row per edge (slot 1: a
          matrix of three columns, or [i0, j0, w0, ...]); output: slot 0 = the model.
"""

from __future__ import annotations

from ririr.program import Program


def program() -> Program:
    p = Program()
    n, edges = p.input("n"), p.input("edges", cols=3)
    x = p.binary_model(n)
    for e in p.range(p.len(edges) // 3):
        i, j, w = p.let(edges[e, 0]), p.let(edges[e, 1]), p.let(edges[e, 2])
        # An edge is cut when exactly one end is 1: minimise -w * (x_i + x_j - 2 x_i x_j).
        x.add_linear(i, -w)
        x.add_linear(j, -w)
        x.add_quad(i, j, w * 2)
    p.output(0, x)
    return p


if __name__ == "__main__":
    print(program().krasm())
