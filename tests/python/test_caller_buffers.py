"""Caller arrays handed to the binding: read once, whatever other threads do to them meanwhile;
arrays that claim more elements than memory holds (stride-0 views) refused with MemoryError; and
the integer sequences every array argument accepts (bool and object arrays, range)."""

import os
import subprocess
import sys

import pytest

np = pytest.importorskip("numpy")

from ririr.vm import KrmxModel, KrmxSample, Vm  # noqa: E402

# Another thread rewrites the columns while from_arrays sorts them (numpy copies large arrays
# without the interpreter lock, so even reads made with it held may see the change). Each call
# must end with a model built from some mix of the old and new values, never a crash.
RACE_CHILD = r"""
import sys, threading
import numpy as np
from ririr.vm import KrmxModel, KrmxSample, Vm

n, size, rounds = int(sys.argv[1]), 1 << 20, int(sys.argv[2])
a = np.random.default_rng(1).integers(0, 16, n)
b = np.full(n, size - 1, np.int64)
idx, vals = a.copy(), np.ones(n, np.int64)
samples = np.ones((64, 16), np.int64)
stop = False

def flip():
    while not stop:
        idx[:] = b
        idx[:] = a
        samples[:] = 2
        samples[:] = 1

thread = threading.Thread(target=flip)
thread.start()
try:
    for _ in range(rounds):
        m = KrmxModel.from_arrays("binary", size, (idx, vals))
        assert sum(v for _, v in m.linear_items()) == n
        q = KrmxModel.from_arrays("binary", 16, None, (idx, idx, vals))
        assert sum(v for _, v in q.quadratic_items()) == n
        small = KrmxModel.from_arrays("binary", 16, ([0, 15], [1, 1]))
        e = small.energies(samples)
        assert all(x in (2, 3, 4) for x in e.tolist()), e
        s = KrmxSample.from_array("binary", idx)
        assert len(s) == n
        Vm().set_calldata([idx])
finally:
    stop = True
    thread.join()
print("done")
"""


def test_arrays_written_by_another_thread_meanwhile_never_crash():
    # Smaller under the sanitizers, which slow every access of the module down several times.
    n, rounds = (250_000, 10) if os.environ.get("RIRIR_SANITIZED") else (1_000_000, 30)
    try:
        done = subprocess.run([sys.executable, "-c", RACE_CHILD, str(n), str(rounds)], capture_output=True,
                              text=True, timeout=300, env=os.environ.copy())
    except subprocess.TimeoutExpired:
        pytest.fail("the child did not end")
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.strip() == "done"


def huge(shape, dtype=np.int8):
    """A view of one element that claims `shape` elements (stride 0)."""
    return np.broadcast_to(np.array(1, dtype), shape)


# Under the sanitizers an allocation the allocator refuses ends the process instead of throwing
# std::bad_alloc: those cases run only without them (the others are refused before allocating).
REACHES_THE_ALLOCATOR = pytest.mark.skipif(bool(os.environ.get("RIRIR_SANITIZED")),
                                           reason="the sanitizer's allocator aborts instead of throwing")


@pytest.mark.parametrize(
    "call",
    [
        lambda: KrmxSample.from_array("binary", huge((2**62,))),
        pytest.param(lambda: KrmxSample.from_array("binary", huge((2**59,), np.int64)), marks=REACHES_THE_ALLOCATOR),
        pytest.param(lambda: KrmxSample.from_array("binary", huge((2**40,))), marks=REACHES_THE_ALLOCATOR),
        lambda: KrmxModel.from_arrays("binary", 4, (huge((2**62,)), huge((2**62,)))),
        pytest.param(lambda: KrmxModel.from_arrays("binary", 4, (huge((2**59,), np.int64), huge((2**59,), np.int64))),
                     marks=REACHES_THE_ALLOCATOR),
        lambda: KrmxModel.from_arrays("binary", 4, None, (huge((2**62,)), huge((2**62,)), huge((2**62,)))),
        lambda: KrmxModel("binary", 4).energy(huge((2**62,))),
        lambda: KrmxModel("binary", 2**22).energies(huge((2**40, 2**22))),
        pytest.param(lambda: KrmxModel("binary", 4).energies(huge((2**40, 4), np.int64)), marks=REACHES_THE_ALLOCATOR),
        lambda: Vm().set_calldata([huge((2**62,))]),
        pytest.param(lambda: Vm().set_calldata([huge((2**59,), np.uint64)]), marks=REACHES_THE_ALLOCATOR),
    ],
)
def test_views_claiming_more_elements_than_memory_raise_memory_error(call):
    with pytest.raises(MemoryError):
        call()


def test_the_memory_error_names_the_argument():
    with pytest.raises(MemoryError, match="^values: 4611686018427387904 elements"):
        KrmxSample.from_array("binary", huge((2**62,)))
    with pytest.raises(MemoryError, match="^samples: "):
        KrmxModel("binary", 2**22).energies(huge((2**40, 2**22)))
    with pytest.raises(MemoryError, match="^calldata: "):
        Vm().set_calldata([huge((2**62,))])


def test_numpy_empty_returning_another_size_is_refused(monkeypatch):
    m = KrmxModel.from_arrays("binary", 4, ([0, 1], [5, 6]))
    monkeypatch.setattr(np, "empty", lambda n, dtype: np.zeros(1, dtype))
    with pytest.raises(RuntimeError, match=r"numpy.empty\(2, 'uint64'\) returned an array of another size"):
        m.linear_arrays()
    with pytest.raises(RuntimeError, match="returned an array of another size"):
        m.energies(np.zeros((5, 4), np.int64))


# Integer sequences of every kind: bool arrays as 0/1 (bool is an int in Python), object arrays
# and ranges converted element by element.
SEQUENCES = [
    (np.array([True, False, True]), [1, 0, 1]),
    (np.array([1, 0, 2], dtype=object), [1, 0, 2]),
    (range(3), [0, 1, 2]),
    (np.arange(3, dtype=np.int8)[::-1], [2, 1, 0]),
]


@pytest.mark.parametrize("seq, ints", SEQUENCES)
def test_every_integer_sequence_converts_element_by_element(seq, ints):
    assert KrmxSample.from_array("binary", seq).values == ints
    assert KrmxModel.from_arrays("binary", 3, (seq, seq), (seq, seq, seq)) == KrmxModel.from_arrays(
        "binary", 3, (ints, ints), (ints, ints, ints)
    )
    m = KrmxModel.from_arrays("binary", 3, ([0, 1, 2], [1, 10, 100]), ([0, 1], [1, 2], [7, 9]))
    assert m.energy(seq) == m.energy(ints)
    assert m.energies([seq, seq]).tolist() == [m.energy(ints)] * 2


def test_calldata_of_bool_and_object_arrays_and_ranges():
    from ririr.asm import assemble_source

    vm = Vm()
    vm.set_output_slots(3)
    vm.set_calldata([np.array([True, False, True]), np.array([4, 5], dtype=object), range(2, 5)])
    program = "".join(f"PUSH {k}\nINPUT r{k + 1}\nPUSH {k}\nOUTPUT r{k + 1}\n" for k in range(3)) + "HALT\n"
    vm.run(assemble_source(program))
    assert vm.outputs() == [[1, 0, 1], [4, 5], [2, 3, 4]]
