"""A run sorts a large model's waiting terms on worker threads (Vm.set_threads): the same model,
steps and budget errors at 1, 2 and every core."""

import os
import random

import pytest

from ririr.asm import assemble_source
from ririr.vm import Vm

BENCH = os.path.join(os.environ.get("RIRIR_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", "..")), "bench")

# Adds d[k] at (i[k], j[k]) for every k: the additions wait and are settled in long batches.
SCATTER = """
    PUSH 0
    INPUT r1
    PUSH 1
    INPUT r2
    PUSH 2
    INPUT r3
    PUSH 3000
    BQMX r0
    PUSH 0
    PUSH {m}
    RANGE
    LIDX r4
    LOAD r4
    VECGET r1
    LOAD r4
    VECGET r2
    LOAD r4
    VECGET r3
    ADDQUAD r0
    NEXT
    PUSH 0
    OUTPUT r0
    HALT
"""
M = 700_000  # past the length from which a batch is sorted on threads


@pytest.fixture(scope="module")
def scatter():
    rng = random.Random(8)
    # Keys from a crowd of about 10^6 pairs: most come several times, some sum to 0.
    i = [rng.getrandbits(10) for _ in range(M)]
    j = [rng.getrandbits(10) + 1000 for _ in range(M)]
    d = [rng.choice((-1, 1, 2)) for _ in range(M)]
    return assemble_source(SCATTER.format(m=M)), [i, j, d]


def build(code, calldata, threads, **limits):
    vm = Vm()
    vm.set_threads(threads)
    vm.set_step_limit(0)
    vm.set_output_slots(1)
    for name, value in limits.items():
        getattr(vm, f"set_{name}_limit")(value)
    vm.set_calldata(calldata)
    try:
        vm.run(code)
    except RuntimeError as e:
        return str(e)
    model = vm.outputs()[0]
    return model.quadratic_items(), model.linear_items(), vm.steps()


def test_a_large_build_is_the_same_at_one_two_and_every_core(scatter):
    one = build(*scatter, 1)
    assert len(one[0]) > 300_000
    assert build(*scatter, 2) == one
    assert build(*scatter, None) == one


def test_the_tour_is_the_same_at_one_and_every_core():
    with open(os.path.join(BENCH, "tsp.krasm")) as f:
        code = assemble_source(f.read())
    n = 70  # 676,200 terms
    rng = random.Random(3)
    d = [0 if u == v else rng.randint(1, 99) for u in range(n) for v in range(n)]
    one = build(code, [n, d, 1000], 1)
    assert len(one[0]) == n * n * (n - 1) * 2
    assert build(code, [n, d, 1000], None) == one


@pytest.mark.parametrize("limit", [{"memory": 30_000_000}, {"step": 3_000_000}])
def test_budgets_stop_the_run_at_the_same_place(scatter, limit):
    # Part-way through the loop of additions, after several settles.
    one = build(*scatter, 1, **limit)
    assert isinstance(one, str) and one.split()[0] in ("MemoryLimitExceeded", "StepLimitExceeded"), one
    assert "pos: 43," in one or "limit: 3000000" in one
    assert build(*scatter, None, **limit) == one


def test_the_threads_setting():
    vm = Vm()
    assert vm.threads() is None
    vm.set_threads(3)
    assert vm.threads() == 3
    vm.reset()
    assert vm.threads() == 3
    vm.set_threads(None)
    assert vm.threads() is None
    with pytest.raises(ValueError, match="threads must be at least 1"):
        vm.set_threads(0)
    for bad in ("2", 2.0, True):
        with pytest.raises(TypeError, match="threads must be None or an int"):
            vm.set_threads(bad)
    assert vm.threads() is None
