"""Additions in key order (a dense model's usual order) land at the end of the terms in place:
the same model as in any other order, terms summed to 0 dropped, leaves split as they fill."""

import random

from ririr.asm import assemble_source
from ririr.program import Program
from ririr.vm import Vm


def partition(n, s):
    p = Program()
    size, values, total = p.input(0), p.input(1), p.input(2)
    x = p.binary_model(size)
    for i in p.range(size):
        si = p.let(values[i])
        x.add_linear(i, 4 * si * (si - total))
        for j in p.range(i + 1, size):
            x.add_quad(i, j, 8 * si * values[j])
    p.output(0, x)
    model, = p.run([n, s, sum(s)])
    return model


def test_number_partitioning_in_key_order_gives_every_term():
    rng = random.Random(3)
    n = 90  # thousands of terms: many leaves filled and split at the end
    s = [rng.randint(-9, 9) for _ in range(n)]
    model = partition(n, s)
    total = sum(s)
    expected = {(i, j): 8 * s[i] * s[j] for i in range(n) for j in range(i + 1, n) if s[i] * s[j] != 0}
    assert dict(model.quadratic_items()) == expected
    assert dict(model.linear_items()) == {i: 4 * s[i] * (s[i] - total) for i in range(n) if s[i] * (s[i] - total)}


def test_an_addition_at_the_end_summing_to_zero_drops_the_term():
    vm = Vm()
    vm.set_output_slots(1)
    adds = [(0, 1, 5), (0, 2, 3), (0, 2, -3), (0, 3, 4), (1, 2, 7), (1, 2, -7), (1, 3, 2)]
    body = "".join(f"PUSH {i}\nPUSH {j}\nPUSH {d}\nADDQUAD r0\n" for i, j, d in adds)
    vm.run(assemble_source("PUSH 4\nBQMX r0\n" + body + "PUSH 0\nOUTPUT r0\nHALT\n"))
    assert vm.outputs()[0].quadratic_items() == [((0, 1), 5), ((0, 3), 4), ((1, 3), 2)]
