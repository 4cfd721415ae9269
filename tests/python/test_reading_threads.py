"""The bulk readings split their rows over threads: the same results at 1, 2 and every core,
whatever the samples' layout, and the same errors."""

import pytest

from ririr.asm import assemble_source
from ririr.vm import Vm

np = pytest.importorskip("numpy")

WIDTH, ROWS = 64, 16_000  # about 2,100 units of work a row: enough rows for every core


@pytest.fixture(scope="module")
def model():
    # 24 equalities over all 64 variables (dense terms, 1,560 record entries) and 64 exclusions.
    body = "".join(f"PUSH {k % 5}\nPUSH {1 + k % 3}\nEQUALITY r0 r1 r2\n" for k in range(24))
    body += "".join(f"PUSH {k}\nPUSH {(k * 7 + 1) % WIDTH}\nPUSH 2\nEXCLUDE r0\n" for k in range(WIDTH))
    vm = Vm()
    vm.set_constraint_records(True)
    vm.set_calldata([list(range(WIDTH)), [1 + k % 4 for k in range(WIDTH)]])
    vm.set_output_slots(1)
    vm.run(assemble_source(f"PUSH {WIDTH}\nBQMX r0\nPUSH 0\nINPUT r1\nPUSH 1\nINPUT r2\n" + body
                           + "PUSH 0\nOUTPUT r0\nHALT\n"))
    return vm.outputs()[0]


@pytest.fixture(scope="module")
def samples():
    rng = np.random.default_rng(5)
    return (rng.random((ROWS, WIDTH)) < 0.1).astype(np.int64)


LAYOUTS = {
    "int64": lambda x: x,
    "int8": lambda x: x.astype(np.int8),
    "strided": lambda x: np.repeat(x, 2, axis=1)[:, ::2],
    "fortran": lambda x: np.asfortranarray(x),
    "list": lambda x: x[:3000].tolist(),
}

READINGS = {
    "energies": lambda m, x, t: m.energies(x, threads=t),
    "energies+offset": lambda m, x, t: m.energies(x, with_offset=True, threads=t),
    "violations": lambda m, x, t: m.violations(x, threads=t),
    "feasible": lambda m, x, t: m.feasible(x, threads=t),
    "penalty_energies": lambda m, x, t: m.penalty_energies(x, threads=t),
    "constraint_stats": lambda m, x, t: tuple(m.constraint_stats(x, threads=t)),
    "constraint_stats weighted": lambda m, x, t: tuple(
        m.constraint_stats(x, (np.arange(len(x)) % 7) * 1_000_003, threads=t)),
}


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("reading", READINGS)
def test_results_are_the_same_at_one_two_and_every_core(model, samples, reading, layout):
    x = LAYOUTS[layout](samples)
    read = READINGS[reading]
    one = read(model, x, 1)
    for threads in (2, None, 300):
        other = read(model, x, threads)
        if isinstance(one, tuple):
            for a, b in zip(one, other):
                assert a.dtype == b.dtype and a.tobytes() == b.tobytes(), threads
        else:
            assert one.dtype == other.dtype and one.tobytes() == other.tobytes(), threads
    if layout == "int64" and reading == "energies":
        assert one[:50].tolist() == [model.energy(r) for r in samples[:50].tolist()]


def test_the_first_value_beyond_int64_is_named_whatever_the_threads(model, samples):
    big = samples.astype(np.uint64)
    big[12_000, 1] = big[9_000, 5] = 2**64 - 1
    for threads in (1, 2, None):
        for call in (model.energies, model.violations, model.feasible, model.constraint_stats):
            with pytest.raises(ValueError, match=r"^samples\[9000\]\[5\] = 18446744073709551615 does not fit int64$"):
                call(big, threads=threads)


@pytest.mark.parametrize("threads, error, text", [
    (0, ValueError, "threads must be at least 1"),
    (-3, ValueError, "threads must be at least 1"),
    (-2**70, ValueError, "threads must be at least 1"),
    (True, TypeError, "threads must be None or an int, not bool"),
    (2.0, TypeError, "threads must be None or an int, not float"),
    ("4", TypeError, "threads must be None or an int, not str"),
])
def test_threads_must_be_none_or_a_positive_int(model, samples, threads, error, text):
    for call in (model.energies, model.violations, model.feasible, model.penalty_energies, model.constraint_stats):
        with pytest.raises(error, match=f"^{text}$"):
            call(samples[:4], threads=threads)
    assert model.energies(samples[:4], threads=2**70).tolist() == model.energies(samples[:4]).tolist()
