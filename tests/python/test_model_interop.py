"""Models and samples in and out in bulk: arrays, buffers, energies, equality, copies, pickling."""
import copy
import os
import pickle
import random

import pytest

from ririr.asm import assemble_source
from ririr.vm import KrmxModel, KrmxSample, Vm

BENCH = os.path.join(os.environ.get("RIRIR_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", "..")), "bench")
U64 = 2**64
I64_MIN, I64_MAX = -(2**63), 2**63 - 1


def program(name):
    with open(os.path.join(BENCH, name)) as f:
        return assemble_source(f.read())


def wrap(v):
    v %= U64
    return v - U64 if v > I64_MAX else v


def tsp_model(n, seed=0, records=True):
    rng = random.Random(seed)
    d = [0 if u == v else rng.randint(1, 9) for u in range(n) for v in range(n)]
    vm = Vm()
    vm.set_constraint_records(records)
    vm.set_calldata([n, d, 50])
    vm.set_output_slots(1)
    vm.run(program("tsp.krasm"))
    return vm.outputs()[0]


def random_model(rng, domain="binary", size=12, terms=40, k=None, wide=False, big=False, rows=0, cols=0):
    m = KrmxModel(domain, size, rows=rows, cols=cols, k=k)
    coeff = (lambda: rng.randint(I64_MIN, I64_MAX)) if big else (lambda: rng.randint(-9, 9))
    for _ in range(terms):
        m.set_linear(rng.randrange(size), coeff())
        i, j = rng.randrange(size), rng.randrange(size)
        if wide and rng.random() < 0.2:
            j = 2**40 + rng.randrange(5)
        m.set_quad(i, j, coeff())
    return m


def models():
    """Machine-built and hand-built models: packed and full-width keys, every domain, grids."""
    rng = random.Random(1)
    return [
        tsp_model(4, records=False),
        KrmxModel("spin", 0),
        random_model(rng),
        random_model(rng, "spin", big=True, rows=3, cols=4),
        random_model(rng, "discrete", k=5, rows=2, cols=6),
        random_model(rng, "discrete", k=I64_MAX, wide=True),
        random_model(rng, wide=True, big=True),
    ]


def samples():
    return [
        KrmxSample("binary", []),
        KrmxSample("spin", [1, -1, 1], rows=1, cols=3),
        KrmxSample("discrete", [0, 4, 2, I64_MIN, I64_MAX], k=5),
        KrmxSample("binary", [1, 0] * 500, rows=10, cols=100),
    ]


# ---- arrays out and in ------------------------------------------------------------------------


@pytest.mark.parametrize("m", models(), ids=repr)
def test_arrays_round_trip(m):
    np = pytest.importorskip("numpy")
    idx, lv = m.linear_arrays()
    r, c, qv = m.quadratic_arrays()
    assert (idx.dtype, lv.dtype, r.dtype, c.dtype, qv.dtype) == (np.uint64, np.int64, np.uint64, np.uint64, np.int64)
    assert list(zip(idx.tolist(), lv.tolist())) == m.linear_items()
    assert list(zip(zip(r.tolist(), c.tolist()), qv.tolist())) == m.quadratic_items()
    if m.linear_items() and max(i for i, _ in m.linear_items()) >= m.size:
        return  # beyond the size: from_arrays refuses such linear terms, as ADDLINE does
    back = KrmxModel.from_arrays(m.domain, m.size, (idx, lv), (r, c, qv), rows=m.rows, cols=m.cols, k=m.k,
                                 offset=m.offset)
    assert back == m
    # Lists do the same; reversed pairs land on the same keys.
    assert KrmxModel.from_arrays(m.domain, m.size, (idx.tolist(), lv.tolist()), (c.tolist(), r.tolist(), qv.tolist()),
                                 rows=m.rows, cols=m.cols, k=m.k, offset=m.offset) == m


def test_from_arrays_adds_as_one_by_one():
    rng = random.Random(7)
    size = 9
    lin = [(rng.randrange(size), rng.choice([0, 1, -1, I64_MAX, I64_MIN, rng.randint(-5, 5)])) for _ in range(300)]
    quad = [(rng.randrange(size), rng.randrange(size), rng.choice([0, 2, -2, I64_MAX, I64_MIN])) for _ in range(300)]
    expect_lin, expect_quad = {}, {}
    for i, v in lin:
        expect_lin[i] = wrap(expect_lin.get(i, 0) + v)
    for i, j, v in quad:
        key = (min(i, j), max(i, j))
        expect_quad[key] = wrap(expect_quad.get(key, 0) + v)
    m = KrmxModel.from_arrays("binary", size, ([i for i, _ in lin], [v for _, v in lin]),
                              ([i for i, _, _ in quad], [j for _, j, _ in quad], [v for _, _, v in quad]))
    assert m.linear_items() == sorted((k, v) for k, v in expect_lin.items() if v)
    assert m.quadratic_items() == sorted((k, v) for k, v in expect_quad.items() if v)
    # The same through the machine, ADDLINE and ADDQUAD one term at a time.
    src = ["PUSH 0", "INPUT r0"]
    for i, v in lin:
        src += [f"PUSH {i}", f"PUSH {v}", "ADDLINE r0"]
    for i, j, v in quad:
        src += [f"PUSH {i}", f"PUSH {j}", f"PUSH {v}", "ADDQUAD r0"]
    src += ["PUSH 0", "OUTPUT r0", "HALT"]
    vm = Vm()
    vm.set_calldata([KrmxModel("binary", size)])
    vm.set_output_slots(1)
    vm.run(assemble_source("\n".join(src) + "\n"))
    assert vm.outputs()[0] == m


@pytest.mark.parametrize("dtype", ["int8", "uint8", "int16", "uint16", "int32", "uint32", "int64", "uint64", ">i4"])
def test_from_arrays_reads_every_integer_dtype(dtype):
    np = pytest.importorskip("numpy")
    idx = np.array([3, 1, 3, 0, 2, 9], dtype=dtype)[::2]  # strided: 3, 3, 2
    val = np.array([5, 6, 7, 8, 9, 10], dtype=dtype)[::2]  # 5, 7, 9
    if dtype == ">i4":
        with pytest.raises(TypeError, match="linear indices must be an array of integers"):
            KrmxModel.from_arrays("binary", 4, (idx, val))
        return
    m = KrmxModel.from_arrays("binary", 4, (idx, val), (idx, idx[::-1], val))
    assert m.linear_items() == [(2, 9), (3, 12)]
    assert m.quadratic_items() == [((2, 3), 14), ((3, 3), 7)]
    s = KrmxSample.from_array("spin", val)
    assert s.values == [5, 7, 9]


ERRORS = [
    (dict(linear=([0, 1], [1])), ValueError, "linear: values has length 1, expected 2"),
    (dict(quadratic=([0], [0, 1], [1])), ValueError, "quadratic: cols has length 2, expected 1"),
    (dict(linear=([0, -1], [1, 1])), ValueError, "linear indices[1] = -1 is negative"),
    (dict(linear=([0, 4], [1, 1])), ValueError, "linear indices[1] = 4 is not below the model's size 4"),
    (dict(quadratic=([0, 0, -3], [1, 1, 1], [1, 1, 1])), ValueError, "quadratic rows[2] = -3 is negative"),
    (dict(quadratic=([0], [-1], [1])), ValueError, "quadratic cols[0] = -1 is negative"),
    (dict(quadratic=([0], [U64], [1])), ValueError, "quadratic cols[0] = 18446744073709551616 does not fit uint64"),
    (dict(linear=([0], [2**63])), ValueError, "linear values[0] = 9223372036854775808 does not fit int64"),
    (dict(linear=([0, 1.0], [1, 1])), TypeError, "linear indices[1] must be an integer, not float"),
    (dict(linear=([0], ["1"])), TypeError, "linear values[0] must be an integer, not str"),
    (dict(linear=("01", [1, 1])), TypeError, "linear indices must be an integer array or a sequence of int, not str"),
    (dict(linear=([0], [1], [2])), TypeError, "argument 'linear' must be a tuple (indices, values), not tuple"),
    (dict(quadratic=[0, 1]), TypeError, "argument 'quadratic' must be a tuple (rows, cols, values), not list"),
    (dict(linear=3), TypeError, "argument 'linear' must be a tuple (indices, values), not int"),
    (dict(domain="binary", k=3), ValueError, 'domain="binary" does not take k'),
    (dict(domain="discrete"), ValueError, "discrete domain requires k argument"),
    (dict(domain="bogus"), ValueError, 'unknown domain "bogus"; expected "binary", "spin", or "discrete"'),
    (dict(size=-1), OverflowError, None),
]


@pytest.mark.parametrize("kwargs, exc, message", ERRORS)
def test_from_arrays_errors(kwargs, exc, message):
    args = dict(domain="binary", size=4)
    args.update(kwargs)
    with pytest.raises(exc) as info:
        KrmxModel.from_arrays(**args)
    if message is not None:
        assert str(info.value) == message


NUMPY_ERRORS = [
    (lambda np: dict(linear=(np.array([0.0, 1.0]), [1, 1])), TypeError, "linear indices must be an array of integers, not of format 'd'"),
    (lambda np: dict(linear=(np.zeros((2, 2), dtype=np.int64), [1, 1])), ValueError, "linear indices must be 1-dimensional, got shape (2, 2)"),
    (lambda np: dict(linear=(np.array([0, 1]), np.array([1, 2**63], dtype=np.uint64))), ValueError, "linear values[1] = 9223372036854775808 does not fit int64"),
    (lambda np: dict(quadratic=(np.array([1, -2], dtype=np.int8), [0, 0], [1, 1])), ValueError, "quadratic rows[1] = -2 is negative"),
    # bool arrays are integers (0 and 1, as bool is an int); a complex array is not.
    (lambda np: dict(linear=(np.array([1j]), [1])), TypeError, "linear indices must be an array of integers, not of format 'Zd'"),
]


@pytest.mark.parametrize("make, exc, message", NUMPY_ERRORS)
def test_from_arrays_numpy_errors(make, exc, message):
    np = pytest.importorskip("numpy")
    with pytest.raises(exc) as info:
        KrmxModel.from_arrays("binary", 4, **make(np))
    assert str(info.value) == message


def test_full_width_quadratic_indices_are_accepted():
    m = KrmxModel.from_arrays("binary", 3, None, ([2**64 - 1, 0], [5, 2**40], [3, 4]))
    assert m.quadratic_items() == [((0, 2**40), 4), ((5, 2**64 - 1), 3)]


# ---- samples as buffers -----------------------------------------------------------------------


@pytest.mark.parametrize("s", samples(), ids=repr)
def test_sample_buffer(s):
    view = memoryview(s)
    assert (view.format, view.itemsize, view.ndim, view.shape, view.readonly) == ("q", 8, 1, (len(s),), True)
    assert view.tolist() == s.values
    with pytest.raises(TypeError):
        view[0:0] = b""
    view.release()
    np = pytest.importorskip("numpy")
    a = np.asarray(s)
    assert a.dtype == np.int64 and a.tolist() == s.values and not a.flags.writeable
    assert KrmxSample.from_array(s.domain, a, rows=s.rows, cols=s.cols, k=s.k) == s


def test_sample_buffer_is_read_only_and_released():
    s = KrmxSample("binary", [1, 2, 3])
    import ctypes

    with pytest.raises((BufferError, TypeError)):
        (ctypes.c_int64 * 3).from_buffer(s)
    views = [memoryview(s) for _ in range(5)]
    for v in views:
        v.release()
    assert pickle.loads(pickle.dumps(s)) == s


def test_set_calldata_takes_integer_arrays():
    np = pytest.importorskip("numpy")
    code = assemble_source("PUSH 0\nINPUT r0\nPUSH 0\nOUTPUT r0\nHALT\n")
    vm = Vm()
    vm.set_output_slots(1)
    for arr, expect in (
        (np.arange(5, dtype=np.int16), [0, 1, 2, 3, 4]),
        (np.array([2**63 - 1, -(2**63)]), [2**63 - 1, -(2**63)]),
        (np.arange(10, dtype=np.uint32)[::3], [0, 3, 6, 9]),
        (np.array([], dtype=np.int64), []),
        (bytearray(b"\x01\xff"), [1, 255]),
    ):
        vm.set_calldata([arr])
        vm.run(code)
        assert vm.outputs()[0] == expect
    with pytest.raises(TypeError, match="unsupported calldata element type"):
        vm.set_calldata([np.array([1.5])])
    with pytest.raises(TypeError, match="unsupported calldata element type"):
        vm.set_calldata([np.array([2**63], dtype=np.uint64)])


# ---- energies ---------------------------------------------------------------------------------


def machine_energies(model, rows):
    vm = Vm()
    vm.set_calldata([len(rows), model] + [KrmxSample(model.domain, r, k=model.k) for r in rows])
    vm.set_output_slots(1)
    vm.run(program("energy.krasm"))
    return vm.outputs()[0]


@pytest.mark.parametrize("seed", range(4))
def test_energies_equal_energy_instruction(seed):
    np = pytest.importorskip("numpy")
    rng = random.Random(seed)
    size = rng.randint(1, 30)
    m = KrmxModel("discrete", size, k=4)
    for _ in range(rng.randint(0, 80)):
        m.set_quad(rng.randrange(size), rng.randrange(size), rng.randint(I64_MIN, I64_MAX) if seed % 2 else rng.randint(-9, 9))
        m.set_linear(rng.randrange(size), rng.randint(I64_MIN, I64_MAX))
    count = rng.choice([0, 1, 7, 8, 9, 33])
    # Values outside the domain too: ENERGY reads them raw.
    rows = [[rng.choice([0, 1, 3, -7, I64_MAX, I64_MIN]) for _ in range(size)] for _ in range(count)]
    expect = machine_energies(m, rows)
    assert m.energies(np.array(rows, dtype=np.int64).reshape(count, size)).tolist() == expect
    assert m.energies(rows).tolist() == expect
    assert m.energies([KrmxSample("binary", r) for r in rows]).tolist() == expect
    assert [m.energy(r) for r in rows] == expect
    assert [m.energy(KrmxSample("binary", r)) for r in rows] == expect
    if count:
        # Fortran order, a strided view and a narrower dtype take the converting path.
        small = [[v % 4 for v in r] for r in rows]
        arr = np.asfortranarray(np.array(small, dtype=np.int8))
        assert m.energies(arr).tolist() == machine_energies(m, small)
        wide = np.zeros((count, 2 * size), dtype=np.int64)
        wide[:, ::2] = rows
        assert m.energies(wide[:, ::2]).tolist() == expect


SHAPE_ERRORS = [
    (lambda np: np.zeros((2, 4), dtype=np.int64), ValueError, "samples must have shape (m, 3), got shape (2, 4)"),
    (lambda np: np.zeros(3, dtype=np.int64), ValueError, "samples must have shape (m, 3), got shape (3,)"),
    (lambda np: np.zeros((1, 1, 3), dtype=np.int64), ValueError, "samples must have shape (m, 3), got shape (1, 1, 3)"),
    (lambda np: np.zeros((2, 3)), TypeError, "samples must be an array of integers, not of format 'd'"),
    (lambda np: [[0, 1, 0], [1, 1]], ValueError, "samples[1] has 2 values, expected 3 (the model's size)"),
    (lambda np: [KrmxSample("binary", [1, 0])], ValueError, "samples[0] has 2 values, expected 3 (the model's size)"),
    (lambda np: 5, TypeError, "samples must be a 2-D integer array or a sequence of samples, not int"),
    (lambda np: [[0, 1, 0.5]], TypeError, "samples[0][2] must be an integer, not float"),
]


@pytest.mark.parametrize("make, exc, message", SHAPE_ERRORS)
def test_energies_errors(make, exc, message):
    np = pytest.importorskip("numpy")
    m = KrmxModel("binary", 3)
    with pytest.raises(exc) as info:
        m.energies(make(np))
    assert str(info.value) == message


def test_energy_of_a_term_beyond_the_size():
    np = pytest.importorskip("numpy")
    m = KrmxModel("binary", 2)
    m.set_quad(0, 6, 1)
    for call in (lambda: m.energies(np.zeros((0, 2), dtype=np.int64)), lambda: m.energy([0, 1])):
        with pytest.raises(ValueError, match="a term of the model needs 7 values, but the model's size is 2"):
            call()
    with pytest.raises(ValueError, match=r"sample has 3 values, expected 2 \(the model's size\)"):
        m.energy([0, 1, 1])


# ---- equality, copies, pickling ---------------------------------------------------------------


def test_equality_by_value():
    a, b = KrmxModel("binary", 3), KrmxModel("binary", 3)
    assert a == b and not a != b
    cases = [
        lambda m: m.set_linear(1, 2),
        lambda m: m.set_quad(0, 2, 2),
        lambda m: m.set_quad(2**40, 0, 1),
    ]
    for change in cases:
        c = copy.copy(a)
        change(c)
        assert c != a and a == b
    differing = [KrmxModel("spin", 3), KrmxModel("binary", 4), KrmxModel("binary", 3, rows=1, cols=3),
                 KrmxModel("discrete", 3, k=2), KrmxModel("discrete", 3, k=3)]
    for i, x in enumerate(differing):
        assert x != a
        for j, y in enumerate(differing):
            assert (x == y) == (i == j)
    assert a != KrmxSample("binary", [0, 0, 0]) and a != 3 and a is not None
    with pytest.raises(TypeError):
        a < b  # noqa: B015
    with pytest.raises(TypeError):
        hash(a)  # models change through set_linear and set_quad
    s = KrmxSample("spin", [1, -1])
    assert s == KrmxSample("spin", [1, -1]) and hash(s) == hash(KrmxSample("spin", [1, -1]))
    assert s != KrmxSample("binary", [1, -1]) and s != KrmxSample("spin", [1, -1], rows=1, cols=2)
    assert len({s, KrmxSample("spin", [1, -1]), KrmxSample("spin", [1])}) == 2


@pytest.mark.parametrize("m", models(), ids=repr)
def test_model_copies_and_pickles(m):
    for c in [copy.copy(m), copy.deepcopy(m)] + [pickle.loads(pickle.dumps(m, protocol=p)) for p in range(pickle.HIGHEST_PROTOCOL + 1)]:
        assert c == m and c is not m and type(c) is KrmxModel
        assert (c.domain, c.k, c.size, c.rows, c.cols) == (m.domain, m.k, m.size, m.rows, m.cols)
    c = copy.copy(m)
    c.set_linear(0, c.get_linear(0) + 1)
    assert c != m  # the copy is independent
    assert KrmxModel.from_bytes(m.to_bytes()) == m
    assert KrmxModel.from_bytes(bytearray(m.to_bytes())) == m


@pytest.mark.parametrize("s", samples(), ids=repr)
def test_sample_copies_and_pickles(s):
    for c in [copy.copy(s), copy.deepcopy(s)] + [pickle.loads(pickle.dumps(s, protocol=p)) for p in range(pickle.HIGHEST_PROTOCOL + 1)]:
        assert c == s and type(c) is KrmxSample
        assert (c.domain, c.k, c.values, c.rows, c.cols) == (s.domain, s.k, s.values, s.rows, s.cols)
    assert KrmxSample.from_bytes(s.to_bytes()) == s


def test_binary_form_is_compact():
    m = tsp_model(6)
    terms = len(m.linear_items()) + len(m.quadratic_items())
    assert len(m.to_bytes()) < 5 * terms
    assert m.to_bytes()[:5] == b"KRMX\x02"
    assert KrmxSample("binary", [1, 0]).to_bytes()[:5] == b"KRSX\x01"


@pytest.mark.parametrize("m", models()[:5], ids=repr)
def test_every_truncation_and_byte_flip_is_refused_or_consistent(m):
    data = m.to_bytes()
    for n in range(len(data)):
        with pytest.raises(ValueError):
            KrmxModel.from_bytes(data[:n])
    with pytest.raises(ValueError, match="trailing bytes"):
        KrmxModel.from_bytes(data + b"\0")
    for pos in range(len(data)):
        for flip in (0x01, 0x80, 0xFF):
            bad = bytearray(data)
            bad[pos] ^= flip
            try:
                back = KrmxModel.from_bytes(bytes(bad))
            except ValueError:
                continue
            assert KrmxModel.from_bytes(back.to_bytes()) == back


HOSTILE = [
    (b"", "bad magic"),
    (b"KRSX\x01\x00\x00\x00\x00", "bad magic"),
    (b"KRMX\x04\x00", "unsupported version 4"),
    (b"KRMX\x01\x03", "unknown domain 3"),
    (b"KRMX\x01\x02\x02", "discrete k 1 below 2"),
    (b"KRMX\x01\x00\x00\x00\x05" + b"\xff\xff\xff\xff\xff\xff\xff\xff\x7f" + b"\x00", "term counts exceed the data"),
    (b"KRMX\x01\x00\x00\x00\x05\x00" + b"\xff" * 9 + b"\x01", "term counts exceed the data"),
    (b"KRMX\x01\x00" + b"\xff" * 11, "truncated or overlong grid"),
    (b"KRMX\x01\x00\x00\x00\x05\x01\x00\x00\x00", "zero linear coefficient"),
    (b"KRMX\x01\x00\x00\x00\x05\x02\x00\x03\x02\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01\x02", "linear index overflows"),
]


@pytest.mark.parametrize("data, why", HOSTILE)
def test_hostile_payloads(data, why):
    with pytest.raises(ValueError, match=why):
        KrmxModel.from_bytes(data)
    with pytest.raises(ValueError, match="length exceeds the data"):
        KrmxSample.from_bytes(b"KRSX\x01\x00\x00\x00\xff\xff\xff\xff\x0f")
    with pytest.raises(TypeError):
        KrmxModel.from_bytes("KRMX")


def test_unpickling_a_tampered_stream_raises():
    m = tsp_model(3)
    blob = pickle.dumps(m)
    good = m.to_bytes()
    tampered = blob.replace(good, b"KRMY" + good[4:])
    assert tampered != blob
    with pytest.raises(ValueError, match="bad magic"):
        pickle.loads(tampered)


# ---- item lists -------------------------------------------------------------------------------


def test_item_lists_survive_collections_and_hold_plain_ints():
    import gc

    m = tsp_model(7)
    items = m.quadratic_items()
    gc.collect()
    assert items == sorted(items) and all(type(i) is int and type(j) is int for (i, j), _ in items)
    assert gc.is_tracked(items)
    # The collector is held off only while a list is filled, and left as it was found.
    assert gc.isenabled()
    gc.disable()
    try:
        m.linear_items()
        assert not gc.isenabled()
    finally:
        gc.enable()
    m.quadratic_items()
    assert gc.isenabled()
    big = KrmxModel("binary", 2**64 - 1)
    big.set_quad(2**64 - 2, 2**64 - 2, -1)
    big.set_linear(2**63, 3)
    assert big.quadratic_items() == [((2**64 - 2, 2**64 - 2), -1)] and big.linear_items() == [(2**63, 3)]


# ---- re-entrant and concurrent calls ----------------------------------------------------------


def test_reentrant_conversions_leave_objects_usable():
    np = pytest.importorskip("numpy")
    m = KrmxModel("binary", 3)
    m.set_linear(0, 5)

    class Sneaky:
        def __index__(self):
            m.set_linear(1, 7)  # the model's flag is not held while arguments convert
            m.energies([[1, 1, 1]])
            return 1

    assert m.energies([[Sneaky(), 1, 0]]).tolist() == [12]
    s = KrmxSample("binary", [1, 0])

    class Grabs:
        def __index__(self):
            memoryview(s).release()
            pickle.loads(pickle.dumps(s))
            return 0

    assert KrmxModel.from_arrays("binary", 3, ([Grabs()], [Grabs()])) == KrmxModel("binary", 3)

    # Conversions that drop the very lists being read: they stay alive until read.
    pair = [[0, 1], None]

    class Dropper:
        def __index__(self):
            pair[0] = pair[1] = None
            return 2

    class RowDropper:
        def __index__(self):
            rows[:] = []
            return 2

    pair[0] = [Dropper(), 1]
    pair[1] = [[4] * 1000, 3][0][:2]  # a list only `pair` holds, dropped while pair[0] converts
    assert KrmxModel.from_arrays("binary", 3, pair).linear_items() == [(1, 4), (2, 4)]
    rows = [[1, RowDropper(), 0], [0, 0, 1]]
    assert m.energies(rows).tolist() == [5 + 2 * 7]  # the rows left once the first is read
    with memoryview(s) as view:
        assert s == KrmxSample("binary", [1, 0]) and hash(s) and copy.copy(s) == s
        assert view.tolist() == [1, 0]
    assert np.asarray(s).tolist() == [1, 0]


def test_concurrent_readers_and_writers_never_corrupt():
    np = pytest.importorskip("numpy")
    import threading

    m = tsp_model(6)
    x = np.random.default_rng(0).integers(0, 2, size=(64, m.size))
    expect = m.energies(x).tolist()
    errors = []

    def read():
        for _ in range(30):
            try:
                assert m.energies(x).tolist() == expect
                assert KrmxModel.from_bytes(m.to_bytes()) == m
                r, c, v = m.quadratic_arrays()
                assert len(r) == len(m.quadratic_items())
            except RuntimeError:
                pass  # a writer held the flag: refused at once, never waited for
            except Exception as e:  # noqa: BLE001
                errors.append(e)

    def write():
        for k in range(300):
            try:
                m.set_quad(0, 1, m.get_quad(0, 1))  # the same value: energies stay as expected
            except RuntimeError:
                pass

    threads = [threading.Thread(target=read) for _ in range(3)] + [threading.Thread(target=write)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
