"""Model-building programs end to end: assembled source, calldata in, models and energies out."""
import os
import random

import pytest

from conftest import krbc
from ririr.asm import assemble_source
from ririr.vm import KrmxModel, KrmxSample, Vm

BENCH = os.path.join(os.environ.get("RIRIR_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", "..")), "bench")


def program(name):
    with open(os.path.join(BENCH, name)) as f:
        return assemble_source(f.read())


def tsp_terms(n, d, a):
    """The travelling-salesman model of bench/tsp.krasm, built term by term in dictionaries."""
    lin, quad = {}, {}

    def add(table, key, v):
        table[key] = table.get(key, 0) + v
        if table[key] == 0:
            del table[key]

    for k in range(n):
        for cells in ([k * n + c for c in range(n)], [r * n + k for r in range(n)]):
            for x, i in enumerate(cells):
                add(lin, i, -a)
                for j in cells[x + 1:]:
                    add(quad, (i, j), 2 * a)
    for p in range(n):
        q = (p + 1) % n
        for u in range(n):
            for v in range(n):
                if d[u * n + v]:
                    i, j = p * n + u, q * n + v
                    add(quad, (min(i, j), max(i, j)), d[u * n + v])
    return lin, quad


@pytest.mark.parametrize("n", [2, 3, 6])
def test_tsp_program_builds_the_expected_model(n):
    rng = random.Random(n)
    d = [0 if u == v else rng.randint(1, 9) for u in range(n) for v in range(n)]
    vm = Vm()
    vm.set_calldata([n, d, 50])
    vm.set_output_slots(1)
    vm.run(program("tsp.krasm"))
    model = vm.outputs()[0]
    assert isinstance(model, KrmxModel)
    assert (model.size, model.rows, model.cols, model.domain) == (n * n, n, n, "binary")
    lin, quad = tsp_terms(n, d, 50)
    assert model.linear_items() == sorted(lin.items())
    assert model.quadratic_items() == sorted(quad.items())


def test_energy_program_matches_the_definition():
    rng = random.Random(5)
    model = KrmxModel("spin", 6)
    for _ in range(20):
        model.set_quad(rng.randrange(6), rng.randrange(6), rng.randint(-9, 9))
        model.set_linear(rng.randrange(6), rng.randint(-9, 9))
    samples = [[rng.choice((-1, 1)) for _ in range(6)] for _ in range(30)]
    vm = Vm()
    vm.set_calldata([len(samples), model] + [KrmxSample("spin", s) for s in samples])
    vm.set_output_slots(1)
    vm.run(program("energy.krasm"))
    expected = [
        sum(h * s[i] for i, h in model.linear_items()) + sum(c * s[i] * s[j] for (i, j), c in model.quadratic_items())
        for s in samples
    ]
    assert vm.outputs()[0] == expected


def test_model_errors_reach_python_with_their_messages():
    vm = Vm()
    vm.set_output_slots(1)
    # PUSH1 4, BQMX r0, PUSH1 -1, PUSH1 1, ONEHOTR r0
    code = bytes([0x11, 4, 0x40, 0, 0x11, 0xFF, 0x11, 1, 0x70, 0])
    with pytest.raises(RuntimeError) as e:
        vm.run(krbc(code))
    assert str(e.value) == "IndexOutOfBounds { pos: 8, index: -1, len: 0 }"
