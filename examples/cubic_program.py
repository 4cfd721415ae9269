"""A cubic objective lowered with REDUCE, the Python form of cubic.krasm: the same calldata,
the same model.

calldata: slot 0 = number of variables n, slot 1 = linear terms [i0, h0, ...], slot 2 = cubic
          terms [i0, j0, k0, c0, ...], slot 3 = penalty weight P; output: slot 0 = the model.
"""

from __future__ import annotations

from ririr.program import Program


def program() -> Program:
    p = Program()
    n, linear, cubic, P = p.input(0), p.input(1), p.input(2), p.input(3)
    x = p.binary_model(n)  # REDUCE appends the auxiliary variables
    for t in p.range(p.len(linear) // 2):
        at = p.let(t * 2)
        x.add_linear(linear[at], linear[at + 1])
    for t in p.range(p.len(cubic) // 4):
        at = p.let(t * 4)
        y = x.product(cubic[at], cubic[at + 1], P)  # y = x_i * x_j at the optimum
        x.add_quad(y, cubic[at + 2], cubic[at + 3])  # c * y * x_k
    p.output(0, x)
    return p


if __name__ == "__main__":
    print(program().krasm())
