"""KrmxModel.to_dimod() and from_dimod(): same energies for every assignment, exact round trips,
no silent rounding, and no import of numpy or dimod before they are needed."""
import itertools
import os
import random
import subprocess
import sys

import pytest

from ririr.vm import KrmxModel

np = pytest.importorskip("numpy")
dimod = pytest.importorskip("dimod")

from test_model_interop import tsp_model  # noqa: E402

DOMAINS = [("binary", None, (0, 1)), ("spin", None, (-1, 1)), ("discrete", 3, (0, 1, 2))]


def random_model(rng, domain, k, size, terms, diagonal=True):
    lin = [(rng.randrange(size), rng.randint(-9, 9)) for _ in range(terms)]
    quad = [(rng.randrange(size), rng.randrange(size), rng.randint(-9, 9)) for _ in range(terms)]
    if not diagonal:
        quad = [(i, j, v) for i, j, v in quad if i != j]
    return KrmxModel.from_arrays(domain, size, ([i for i, _ in lin], [v for _, v in lin]),
                                 ([i for i, _, _ in quad], [j for _, j, _ in quad], [v for _, _, v in quad]), k=k)


@pytest.mark.parametrize("domain, k, values", DOMAINS)
def test_energies_agree_on_every_assignment(domain, k, values):
    rng = random.Random(domain)
    for size in (1, 2, 5):
        m = random_model(rng, domain, k, size, 12)
        d = m.to_dimod()
        assert list(d.variables) == list(range(size))
        if domain == "discrete":
            assert isinstance(d, dimod.QuadraticModel)
            assert all(d.vartype(v) is dimod.INTEGER and (d.lower_bound(v), d.upper_bound(v)) == (0, k - 1) for v in d.variables)
        else:
            assert isinstance(d, dimod.BinaryQuadraticModel) and d.vartype is getattr(dimod, domain.upper())
        rows = np.array(list(itertools.product(values, repeat=size)), dtype=np.int64)
        ours = m.energies(rows)
        theirs = d.energies((rows, list(range(size))))
        assert ours.tolist() == theirs.astype(np.int64).tolist()


@pytest.mark.parametrize("domain, k, values", DOMAINS)
def test_round_trip_without_self_terms(domain, k, values):
    rng = random.Random(3)
    for size in (1, 7, 40):
        m = random_model(rng, domain, k, size, 3 * size, diagonal=False)
        assert KrmxModel.from_dimod(m.to_dimod()) == m
    # A BQM keeps its vartype without variables; a QuadraticModel keeps none, so comes back binary.
    back = KrmxModel.from_dimod(KrmxModel(domain, 0, k=k).to_dimod())
    assert back == (KrmxModel("binary", 0) if domain == "discrete" else KrmxModel(domain, 0))


def test_machine_built_model_round_trips_with_its_grid():
    m = tsp_model(5, records=False)  # a BinaryQuadraticModel carries the terms and the offset, not records
    bqm = m.to_dimod()
    assert bqm.num_variables == 25 and bqm.num_interactions == len(m.quadratic_items())
    assert KrmxModel.from_dimod(bqm, rows=5, cols=5) == m
    assert KrmxModel.from_dimod(bqm) != m  # the grid is not dimod's to carry


def test_self_terms_fold_exactly():
    m = KrmxModel.from_arrays("binary", 2, ([0], [3]), ([0, 1], [0, 1], [5, 7]))
    assert dict(m.to_dimod().linear) == {0: 8.0, 1: 7.0}
    s = KrmxModel.from_arrays("spin", 2, ([0], [3]), ([0, 1], [0, 1], [5, 7]))
    assert s.to_dimod().offset == 12.0 and dict(s.to_dimod().linear) == {0: 3.0, 1: 0.0}


TO_DIMOD_ERRORS = [
    (lambda: KrmxModel("binary", 2**40), {}, "size 1099511627776 exceeds 1048576 variables"),
    (lambda: KrmxModel("binary", 10), {"max_size": 9}, "size 10 exceeds 9 variables"),
    (lambda: KrmxModel.from_arrays("binary", 2, None, ([0], [5], [1])), {}, r"quadratic term \(0, 5\) lies beyond the model's size 2"),
    (lambda: KrmxModel.from_arrays("binary", 2, ([1], [2**53 + 1])), {}, r"linear coefficient 9007199254740993 at index 1 has no exact float64"),
    (lambda: KrmxModel.from_arrays("binary", 2, None, ([0], [1], [-(2**60)])), {}, r"quadratic coefficient -1152921504606846976 at \(0, 1\)"),
    (lambda: KrmxModel.from_arrays("binary", 2, ([0], [2**53]), ([0], [0], [1])), {}, "folded linear coefficient 9007199254740993 at index 0"),
]


@pytest.mark.parametrize("make, kwargs, message", TO_DIMOD_ERRORS)
def test_to_dimod_refuses(make, kwargs, message):
    with pytest.raises(ValueError, match=message):
        make().to_dimod(**kwargs)


def test_to_dimod_size_cap_can_be_raised():
    m = KrmxModel("spin", 2**20 + 1)
    assert m.to_dimod(max_size=2**21).num_variables == 2**20 + 1
    with pytest.raises(TypeError):
        m.to_dimod(2**21)  # keyword only


FROM_DIMOD_ERRORS = [
    (lambda: dimod.BinaryQuadraticModel({"a": 1}, {}, 0, "BINARY"), ValueError, "variable 'a' is not a non-negative integer label"),
    (lambda: dimod.BinaryQuadraticModel({-1: 1}, {}, 0, "BINARY"), ValueError, "variable -1 is not"),
    (lambda: dimod.BinaryQuadraticModel({0: 1.5}, {}, 0, "BINARY"), ValueError, "linear bias 1.5 is not an int64 integer"),
    (lambda: dimod.BinaryQuadraticModel({}, {(0, 1): 0.25}, 0, "SPIN"), ValueError, "quadratic bias 0.25 is not"),
    (lambda: dimod.BinaryQuadraticModel({0: 1}, {}, 2.5, "BINARY"), ValueError, "offset 2.5 is not an int64 integer"),
    (lambda: dimod.Integer(0, upper_bound=3) + dimod.Integer(1, upper_bound=4), ValueError, "different bounds"),
    (lambda: dimod.Integer(0, lower_bound=1, upper_bound=3), ValueError, r"integer bounds \[1.0, 3.0\]"),
    (lambda: dimod.Integer(0, upper_bound=3) + dimod.Binary(1), ValueError, "several types"),
    (lambda: dimod.Real(0), ValueError, "variables of type REAL have no KrmxModel domain"),
    (lambda: {0: 1}, TypeError, "takes a dimod BinaryQuadraticModel or QuadraticModel, not dict"),
]


@pytest.mark.parametrize("make, exc, message", FROM_DIMOD_ERRORS)
def test_from_dimod_refuses(make, exc, message):
    with pytest.raises(exc, match=message):
        KrmxModel.from_dimod(make())


def test_from_dimod_offset_only_with_the_keyword_and_sparse_labels():
    bqm = dimod.BinaryQuadraticModel({0: 2, 6: -1}, {(6, 0): 3}, 5.0, "SPIN")
    m = KrmxModel.from_dimod(bqm, ignore_offset=True)
    assert (m.domain, m.size, m.linear_items(), m.quadratic_items()) == ("spin", 7, [(0, 2), (6, -1)], [((0, 6), 3)])
    qm = dimod.Integer(0, upper_bound=4) * dimod.Integer(0, upper_bound=4) * 3 + dimod.Integer(2, upper_bound=4)
    m = KrmxModel.from_dimod(qm)
    assert (m.domain, m.k, m.size, m.linear_items(), m.quadratic_items()) == ("discrete", 5, 3, [(2, 1)], [((0, 0), 3)])


@pytest.mark.parametrize("missing, call", [
    ("numpy", "KrmxModel('binary', 2).linear_arrays()"),
    ("numpy", "KrmxModel('binary', 2).energies([[0, 1]])"),
    ("dimod", "KrmxModel('binary', 2).to_dimod()"),
    ("dimod", "KrmxModel.from_dimod(None)"),
])
def test_optional_packages_are_imported_late_and_named_when_missing(missing, call):
    method = call.split("(")[0] if call.startswith("KrmxModel.") else "KrmxModel." + call.split(".")[1].split("(")[0]
    script = (
        "import sys\n"
        "import ririr, ririr.vm\n"
        "assert 'numpy' not in sys.modules and 'dimod' not in sys.modules\n"
        f"sys.modules[{missing!r}] = None\n"
        "from ririr.vm import KrmxModel\n"
        "try:\n"
        f"    {call}\n"
        "except ImportError as e:\n"
        "    print(e)\n"
    )
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=os.environ, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == f"{method}() needs {missing}: pip install {missing}"
