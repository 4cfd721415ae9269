"""Property tests of the decoders and bulk constructors on hostile input: every outcome is a
clean error or a value that round-trips; nothing crashes or allocates beyond its input."""
import pytest

hypothesis = pytest.importorskip("hypothesis")
from hypothesis import given, settings, strategies as st  # noqa: E402

from ririr.vm import KrmxModel, KrmxSample  # noqa: E402

I64_MIN, I64_MAX = -(2**63), 2**63 - 1
U64 = 2**64


def wrap(v):
    v %= U64
    return v - U64 if v > I64_MAX else v


SEED_MODEL = KrmxModel("discrete", 9, rows=3, cols=3, k=4)
for i in range(9):
    SEED_MODEL.set_linear(i, i - 4)
    SEED_MODEL.set_quad(i, (i * 5) % 9, I64_MIN + i)
SEED_MODEL.set_quad(3, 2**40, 7)
SEEDS = [SEED_MODEL.to_bytes(), KrmxModel("spin", 0).to_bytes(), KrmxSample("binary", [1, 0, 1], rows=1, cols=3).to_bytes()]


@st.composite
def payloads(draw):
    """Random bytes, or a valid payload cut, extended or with bytes overwritten."""
    if draw(st.booleans()):
        return draw(st.binary(max_size=64))
    data = bytearray(draw(st.sampled_from(SEEDS)))
    for _ in range(draw(st.integers(0, 4))):
        pos = draw(st.integers(0, len(data)))
        data[pos:pos + 1] = draw(st.binary(min_size=0, max_size=10))
    return bytes(data)


@settings(max_examples=400, deadline=None, database=None)
@given(payloads())
def test_decoders_refuse_or_round_trip(data):
    for cls in (KrmxModel, KrmxSample):
        try:
            value = cls.from_bytes(data)
        except ValueError:
            continue
        assert cls.from_bytes(value.to_bytes()) == value


indices = st.one_of(st.integers(-3, 12), st.integers(-(2**70), 2**70))
values = st.one_of(st.integers(-5, 5), st.integers(I64_MIN - 3, I64_MAX + 3), st.sampled_from([I64_MIN, I64_MAX, 0]))


@settings(max_examples=300, deadline=None, database=None)
@given(st.lists(st.tuples(indices, values), max_size=20), st.lists(st.tuples(indices, indices, values), max_size=20))
def test_from_arrays_refuses_or_matches_one_by_one(lin, quad):
    size = 10
    try:
        m = KrmxModel.from_arrays("binary", size, ([i for i, _ in lin], [v for _, v in lin]),
                                  ([i for i, _, _ in quad], [j for _, j, _ in quad], [v for _, _, v in quad]))
    except ValueError as e:
        bad_lin = any(not (0 <= i < size) or not (I64_MIN <= v <= I64_MAX) for i, v in lin)
        bad_quad = any(not (0 <= i < U64 and 0 <= j < U64) or not (I64_MIN <= v <= I64_MAX) for i, j, v in quad)
        assert bad_lin or bad_quad, str(e)
        assert "[" in str(e) or "length" in str(e)
        return
    expect_lin, expect_quad = {}, {}
    for i, v in lin:
        expect_lin[i] = wrap(expect_lin.get(i, 0) + v)
    for i, j, v in quad:
        key = (min(i, j), max(i, j))
        expect_quad[key] = wrap(expect_quad.get(key, 0) + v)
    assert m.linear_items() == sorted((k, v) for k, v in expect_lin.items() if v)
    assert m.quadratic_items() == sorted((k, v) for k, v in expect_quad.items() if v)
    assert KrmxModel.from_bytes(m.to_bytes()) == m


@settings(max_examples=200, deadline=None, database=None)
@given(st.lists(values, max_size=30))
def test_sample_from_array_refuses_or_keeps_values(vals):
    try:
        s = KrmxSample.from_array("spin", vals)
    except ValueError:
        assert any(not (I64_MIN <= v <= I64_MAX) for v in vals)
        return
    assert s.values == vals and KrmxSample.from_bytes(s.to_bytes()) == s
