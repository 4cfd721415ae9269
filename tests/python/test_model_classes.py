import inspect
import pickle
import threading

import pytest

import ririr.vm
from ririr.vm import KrmxModel, KrmxSample

U64_MAX = 2**64 - 1
I64_MIN = -(2**63)
I64_MAX = 2**63 - 1
UNKNOWN = '; expected "binary", "spin", or "discrete"'


def test_class_metadata():
    assert ririr.vm.__all__[-2:] == ["KrmxModel", "KrmxSample"]
    for cls, sig in ((KrmxModel, "(domain, size, rows=0, cols=0, k=None)"), (KrmxSample, "(domain, values, rows=0, cols=0, k=None)")):
        assert cls.__module__ == "ririr.vm"
        assert cls.__text_signature__ == sig
        assert cls.__doc__ == f"Python wrapper around [`rida::{cls.__name__}`]."
        assert str(inspect.signature(cls)) == sig
    methods = {
        "set_linear": ("($self, i, value)", None),
        "get_linear": ("($self, i)", None),
        "set_quad": ("($self, i, j, value)", None),
        "get_quad": ("($self, i, j)", None),
        "linear_items": ("($self)", "Return the sparse linear terms as `list[(index, coefficient)]`."),
        "quadratic_items": (
            "($self)",
            "Return the sparse quadratic terms as `list[((i, j), coefficient)]`\nwith `i <= j`.",
        ),
    }
    for name, (sig, doc) in methods.items():
        f = getattr(KrmxModel, name)
        assert f.__text_signature__ == sig
        assert f.__doc__ == doc
    for name in ("domain", "k", "size", "rows", "cols"):
        assert getattr(KrmxModel, name).__doc__ is None
    for name in ("domain", "k", "values", "rows", "cols"):
        assert isinstance(getattr(KrmxSample, name), type(KrmxModel.size))


def test_model_fields():
    m = KrmxModel("discrete", 12, 3, 4, 5)
    assert (m.domain, m.k, m.size, m.rows, m.cols) == ("discrete", 5, 12, 3, 4)
    m = KrmxModel(domain="spin", size=U64_MAX, cols=7)
    assert (m.domain, m.k, m.size, m.rows, m.cols) == ("spin", None, U64_MAX, 0, 7)
    assert KrmxModel("binary", 4).k is None
    assert KrmxModel("discrete", 4, k=3).k == 3
    assert KrmxModel("discrete", 4, k=I64_MAX).k == I64_MAX
    assert KrmxModel("binary", 2, rows=5, cols=5).size == 2  # the grid is not checked
    assert KrmxModel("binary", 4, k=None).k is None


@pytest.mark.parametrize(
    "domain, k, message",
    [
        ("discrete", None, "discrete domain requires k argument"),
        ("discrete", 1, "discrete domain requires k >= 2, got k=1"),
        ("discrete", I64_MIN, f"discrete domain requires k >= 2, got k={I64_MIN}"),
        ("spin", 2, 'domain="spin" does not take k'),
        ("binary", 0, 'domain="binary" does not take k'),
        ("qubo", None, 'unknown domain "qubo"' + UNKNOWN),
        ("Binary", 3, 'unknown domain "Binary"' + UNKNOWN),
        ("binary ", None, 'unknown domain "binary "' + UNKNOWN),
        ("it's\n\"\\\t\x00\x7f\u200b\ud800é", None, 'unknown domain "it\'s\\n\\"\\\\\\t\\0\\u{7f}\\u{200b}\\u{d800}é"' + UNKNOWN),
    ],
)
def test_domain_errors(domain, k, message):
    for make in (lambda: KrmxModel(domain, 4, k=k), lambda: KrmxSample(domain, [0], k=k)):
        with pytest.raises(ValueError) as info:
            make()
        assert str(info.value) == message


@pytest.mark.parametrize(
    "args, kwargs, exc",
    [
        (("binary", -1), {}, OverflowError),
        (("binary", 2**64), {}, OverflowError),
        (("binary", 1, -1), {}, OverflowError),
        (("binary", 1), {"cols": 2**64}, OverflowError),
        (("discrete", 1), {"k": 2**63}, OverflowError),
        (("binary", 1.0), {}, TypeError),
        ((b"binary", 1), {}, TypeError),
        (("binary",), {}, TypeError),
        (("binary", 1, 0, 0, None, 1), {}, TypeError),
        (("binary", 1), {"size": 1}, TypeError),
        (("binary", 1), {"bogus": 1}, TypeError),
        (("discrete", 1), {"k": "3"}, TypeError),
    ],
)
def test_model_argument_errors(args, kwargs, exc):
    with pytest.raises(exc):
        KrmxModel(*args, **kwargs)


def test_conversion_precedes_domain_parsing():
    # A bad size is reported even when the domain is unknown too.
    with pytest.raises(OverflowError):
        KrmxModel("qubo", -1)
    with pytest.raises(TypeError):
        KrmxSample("qubo", "01")


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


def test_terms():
    m = KrmxModel("binary", 3)
    m.set_quad(3, 1, 5)
    assert m.get_quad(1, 3) == 5
    assert m.get_quad(3, 1) == 5
    assert m.quadratic_items() == [((1, 3), 5)]
    m.set_quad(1, 3, 0)
    assert m.quadratic_items() == []
    for i in (7, 2, 5):
        m.set_linear(i, i * 10)
    assert m.linear_items() == [(2, 20), (5, 50), (7, 70)]  # beyond size, in key order
    assert m.get_linear(10) == 0
    m.set_linear(5, 0)
    assert m.linear_items() == [(2, 20), (7, 70)]
    m.set_quad(4, 4, -1)  # diagonal term, never folded into the linear one
    m.set_quad(U64_MAX, 0, I64_MIN)
    assert m.quadratic_items() == [((0, U64_MAX), I64_MIN), ((4, 4), -1)]
    assert m.get_linear(4) == 0
    m.set_linear(i=Index(1), value=Index(-3))
    assert m.get_linear(i=1) == -3
    assert m.get_quad(j=0, i=U64_MAX) == I64_MIN
    items = m.linear_items()
    items.clear()
    assert m.linear_items() == [(1, -3), (2, 20), (7, 70)]


@pytest.mark.parametrize(
    "call, exc",
    [
        (lambda m: m.set_linear(-1, 1), OverflowError),
        (lambda m: m.set_linear(2**64, 1), OverflowError),
        (lambda m: m.set_linear(0, 2**63), OverflowError),
        (lambda m: m.set_linear(0, I64_MIN - 1), OverflowError),
        (lambda m: m.set_quad(0, -1, 1), OverflowError),
        (lambda m: m.get_quad(2**64, 0), OverflowError),
        (lambda m: m.get_linear(-1), OverflowError),
        (lambda m: m.set_linear(0, 1.5), TypeError),
        (lambda m: m.set_linear("0", 1), TypeError),
        (lambda m: m.set_linear(0), TypeError),
        (lambda m: m.get_quad(0), TypeError),
        (lambda m: m.set_quad(0, 1, 2, 3), TypeError),
        (lambda m: m.linear_items(0), TypeError),
        (lambda m: m.get_linear(j=0), TypeError),
    ],
)
def test_method_argument_errors(call, exc):
    m = KrmxModel("binary", 2)
    m.set_linear(0, 9)
    with pytest.raises(exc):
        call(m)
    assert m.linear_items() == [(0, 9)]  # nothing changed


def test_reentrant_index_conversion_is_safe():
    m = KrmxModel("binary", 2)

    class Sneaky:
        def __index__(self):
            m.set_linear(0, m.get_linear(0) + 1)
            m.linear_items()
            return 1

    m.set_linear(Sneaky(), Sneaky())
    assert m.linear_items() == [(0, 2), (1, 1)]
    assert m.get_quad(Sneaky(), Sneaky()) == 0
    assert m.get_linear(0) == 4


def test_repr_and_len():
    assert repr(KrmxModel("binary", 4, rows=2, cols=2)) == "KrmxModel(domain=binary, size=4)"
    assert repr(KrmxModel("discrete", 12, k=7)) == "KrmxModel(domain=discrete, size=12)"
    s = KrmxSample("spin", [1, -1, 1])
    assert repr(s) == "KrmxSample(domain=spin, len=3)"
    assert len(s) == 3
    assert repr(KrmxSample("discrete", [], k=2)) == "KrmxSample(domain=discrete, len=0)"


def test_sample_fields():
    s = KrmxSample("binary", [0, 5, -2])
    assert s.values == [0, 5, -2]  # no domain check
    assert (s.domain, s.k, s.rows, s.cols) == ("binary", None, 0, 0)
    s.values.append(1)
    assert len(s) == 3
    assert s.values is not s.values
    t = KrmxSample("discrete", values=[I64_MIN, I64_MAX], rows=1, cols=9, k=3)
    assert (t.domain, t.k, t.values, t.rows, t.cols) == ("discrete", 3, [I64_MIN, I64_MAX], 1, 9)


@pytest.mark.parametrize(
    "values, expected",
    [
        ((1, 0), [1, 0]),
        (range(3), [0, 1, 2]),
        ([], []),
        ([True, Index(-4)], [1, -4]),
        (b"\x00\x07", [0, 7]),
    ],
)
def test_sample_accepts_sequences(values, expected):
    assert KrmxSample("binary", values).values == expected


@pytest.mark.parametrize(
    "values, exc",
    [
        ("01", TypeError),
        (iter([1, 2]), TypeError),
        ({1, 2}, TypeError),
        ({0: 1}, TypeError),
        (5, TypeError),
        (None, TypeError),
        ([1, "2"], TypeError),
        ([1.0], TypeError),
        ([2**63], OverflowError),
        ([I64_MIN - 1], OverflowError),
    ],
)
def test_sample_rejects(values, exc):
    with pytest.raises(exc):
        KrmxSample("binary", values)


def test_sample_sequence_errors_propagate():
    class Broken:
        def __len__(self):
            return 2

        def __getitem__(self, i):
            raise ZeroDivisionError

    with pytest.raises(ZeroDivisionError):
        KrmxSample("binary", Broken())


def test_sample_length_claims_are_not_trusted():
    class Liar:
        def __len__(self):
            return 2**62

        def __getitem__(self, i):
            if i < 3:
                return i
            raise IndexError

    assert KrmxSample("binary", Liar()).values == [0, 1, 2]


def test_read_only_and_identity():
    m = KrmxModel("binary", 2)
    s = KrmxSample("binary", [1])
    for obj, name in ((m, "size"), (m, "domain"), (m, "k"), (s, "values"), (s, "rows")):
        with pytest.raises(AttributeError):
            setattr(obj, name, 1)
    with pytest.raises(AttributeError):
        m.extra = 1
    with pytest.raises((TypeError, AttributeError)):
        KrmxModel.extra = 1
    # Equal by value; models change (set_linear, set_quad) so they have no hash, samples do not.
    assert KrmxModel("binary", 2) == KrmxModel("binary", 2)
    with pytest.raises(TypeError):
        hash(m)
    assert hash(s) == hash(KrmxSample("binary", [1]))
    for obj in (m, s):
        assert pickle.loads(pickle.dumps(obj)) == obj


def test_many_instances_are_freed():
    # Creating and dropping instances must not leak or crash; exercise the allocation paths.
    for n in range(2000):
        m = KrmxModel("binary", n)
        m.set_quad(n, n + 1, 1)
        KrmxSample("spin", [n])
    assert m.quadratic_items() == [((1999, 2000), 1)]


def test_concurrent_access_never_corrupts():
    m = KrmxModel("binary", 100)
    errors = []

    def writer(base):
        for i in range(3000):
            try:
                m.set_quad(base, i, 1)
            except RuntimeError as e:
                errors.append(str(e))

    def reader():
        for _ in range(300):
            try:
                items = m.quadratic_items()
                assert all(v == 1 for _, v in items)
            except RuntimeError as e:
                errors.append(str(e))

    threads = [threading.Thread(target=writer, args=(b,)) for b in (0, 1)] + [threading.Thread(target=reader)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    allowed = {"KrmxModel object is in use by another call", "KrmxModel object is in use by another call (being modified)"}
    assert set(errors) <= allowed
    assert len(m.quadratic_items()) <= 6000
