"""INTEGER variables of a CQM brought in as bits of each encoding: readings against dimod's on
integer assignments put into bits and on bit samples decoded, the round trip, the optimum."""

import itertools
import pickle
import random

import pytest

np = pytest.importorskip("numpy")
dimod = pytest.importorskip("dimod")

from ririr.vm import KrmxModel  # noqa: E402

from test_cqm_import import normal_form  # noqa: E402

ENCODINGS = ["binary", "unary", "one_hot", "domain_wall"]


def integer_cqm(rng, nint, nbin, ncons, width=6):
    """Integers of lo != 0 and ranges that are no power of two, binaries, a spin; linear and
    quadratic objective terms between all of them, x * x among them."""
    cqm = dimod.ConstrainedQuadraticModel()
    variables = []
    for k in range(nint):
        lo = rng.choice([-3, -2, -1, 1, 2])
        hi = lo + rng.choice([r for r in range(2, width + 1) if r & (r - 1)])
        variables.append(dimod.Integer(("i", k), lower_bound=lo, upper_bound=hi))
    variables += [dimod.Binary(f"b{k}") for k in range(nbin)]
    variables.append(dimod.Spin("s"))
    obj = rng.randint(-3, 3) + sum(rng.randint(-4, 4) * v for v in variables)
    for u, v in itertools.combinations(variables, 2):
        if rng.random() < 0.4:
            obj += rng.randint(-3, 3) * u * v
    for v in variables[:nint]:
        obj += rng.randint(-2, 2) * v * v
    cqm.set_objective(obj)
    for c in range(ncons):
        vs = rng.sample(variables, rng.randint(1, 3))
        lhs = sum(rng.choice([-3, -2, -1, 1, 2, 3]) * v for v in vs)
        sense = rng.choice(["==", "<=", ">="])
        cqm.add_constraint_from_model(lhs, sense, rhs=rng.randint(-4, 4), label=f"c{c}")
    return cqm


def encode(model, cqm, assignments):
    """Rows of bits holding the assignments (slack 0: the readings of records do not look at it)."""
    where = {v.name: v for v in model.integer_variables}
    rows = np.zeros((len(assignments), model.size), dtype=np.int64)
    cols = {v: k for k, v in enumerate(cqm.variables)}
    for r, sample in enumerate(assignments):
        for label, value in sample.items():
            iv = where.get(repr(label))
            if iv is None:
                rows[r, cols[label]] = max(value, 0)  # a spin's -1 is its binary 0
                continue
            rest = value - iv.lo
            if iv.encoding == "one_hot":
                rows[r, iv.bits[rest]] = 1
                continue
            for b, c in sorted(zip(iv.bits, iv.coefficients), key=lambda t: -t[1]):
                if c <= rest:
                    rows[r, b], rest = 1, rest - c
            assert rest == 0
    return rows


def consistent(model, rows):
    ok = np.ones(len(rows), dtype=bool)
    for iv in model.integer_variables:
        bits = rows[:, list(iv.bits)]
        if iv.encoding == "one_hot":
            ok &= bits.sum(axis=1) == 1
        elif iv.encoding == "domain_wall":
            ok &= (np.diff(bits, axis=1) <= 0).all(axis=1)
    return ok


@pytest.mark.parametrize("encoding", ENCODINGS)
@pytest.mark.parametrize("seed", range(4))
def test_readings_agree_with_dimod_and_the_round_trip_holds(encoding, seed):
    rng = random.Random(seed)
    cqm = integer_cqm(rng, rng.randint(1, 3), rng.randint(1, 2), rng.randint(2, 4))
    model = KrmxModel.from_dimod(cqm, encoding=encoding)
    ints = model.integer_variables
    assert [v.encoding for v in ints] == [encoding] * len(ints)
    assert all(v.lo == cqm.lower_bound(("i", k)) and v.hi == cqm.upper_bound(("i", k)) for k, v in enumerate(ints))
    assert {r.group for r in model.constraints[len(cqm.constraints):]} <= {"encoding"}
    assert normal_form(model.to_dimod(form="cqm")) == normal_form(cqm)
    assignments = [{v: (rng.randint(int(cqm.lower_bound(v)), int(cqm.upper_bound(v))) if cqm.vartype(v) is dimod.INTEGER
                        else rng.choice([-1, 1]) if cqm.vartype(v) is dimod.SPIN else rng.randint(0, 1))
                    for v in cqm.variables} for _ in range(60)]
    rows = encode(model, cqm, assignments)
    assert model.feasible(rows).tolist() == [cqm.check_feasible(a) for a in assignments]
    decoded = model.decode(rows)
    assert set(decoded) == set(cqm.variables)
    assert all(decoded[v].tolist() == [a[v] for a in assignments] for v in cqm.variables)
    # Any bits at all: feasible exactly when the encodings hold and the values they give are.
    bits = np.array([[rng.randint(0, 1) for _ in range(model.size)] for _ in range(60)], dtype=np.int64)
    decoded = model.decode(bits)
    want = [bool(ok) and cqm.check_feasible({v: int(decoded[v][r]) for v in cqm.variables})
            for r, ok in enumerate(consistent(model, bits))]
    assert model.feasible(bits).tolist() == want


@pytest.mark.parametrize("encoding", ENCODINGS)
@pytest.mark.parametrize("seed", range(3))
def test_with_safe_weights_the_least_energy_is_the_cqm_optimum(encoding, seed):
    rng = random.Random(50 + seed)
    cqm = integer_cqm(rng, 1, 1, 1, width=3)
    model = KrmxModel.from_dimod(cqm, encoding=encoding)
    if model.size > 17:
        pytest.skip("too many bits to enumerate")
    domains = [range(int(cqm.lower_bound(v)), int(cqm.upper_bound(v)) + 1) if cqm.vartype(v) is dimod.INTEGER
               else (-1, 1) if cqm.vartype(v) is dimod.SPIN else (0, 1) for v in cqm.variables]
    feasible = [cqm.objective.energy(s) for s in (dict(zip(cqm.variables, vs)) for vs in itertools.product(*domains))
                if cqm.check_feasible(s)]
    grid = np.array(list(itertools.product((0, 1), repeat=model.size)), dtype=np.int64)
    energies = model.energies(grid, with_offset=True)
    if feasible:
        assert int(energies.min()) == round(min(feasible))
        assert model.feasible(grid[int(np.argmin(energies))][None, :]).all()
    else:
        assert not model.feasible(grid).any()


def test_encodings_per_variable_and_refusals():
    x = dimod.Integer("x", lower_bound=2, upper_bound=7)
    y = dimod.Integer("y", lower_bound=-1, upper_bound=1)
    cqm = dimod.ConstrainedQuadraticModel()
    cqm.set_objective(x * y - x)
    cqm.add_constraint(x + y <= 6, label="cap")
    model = KrmxModel.from_dimod(cqm, encoding={"y": "one_hot"})
    assert [(v.name, v.encoding, v.coefficients) for v in model.integer_variables] == [
        ("x", "binary", (1, 2, 2)), ("y", "one_hot", (0, 1, 2))]
    hot = model.constraints[1]
    assert (hot.kind, hot.sense, hot.rhs, hot.label, hot.group) == ("equality", "==", 1, None, "encoding")
    safe, _ = model.weight_bounds()
    assert [r.weight for r in model.constraints] == safe.tolist()
    walls = KrmxModel.from_dimod(cqm, encoding={"x": "domain_wall"}).constraints[1:]
    assert [(r.kind, r.coefficients) for r in walls] == [("implies", (1, -1))] * 4
    with pytest.raises(ValueError, match="encoding 'gray' is not one of"):
        KrmxModel.from_dimod(cqm, encoding="gray")
    with pytest.raises(ValueError, match="encoding names 'z', which is no INTEGER variable"):
        KrmxModel.from_dimod(cqm, encoding={"z": "unary"})
    wide = dimod.ConstrainedQuadraticModel()
    wide.add_variable("INTEGER", "w", lower_bound=0, upper_bound=10**7)
    with pytest.raises(ValueError, match="integer w: its range 10000000 is too wide for its encoding \\(unary\\)"):
        KrmxModel.from_dimod(wide, encoding="unary")
    assert KrmxModel.from_dimod(wide).integer_variables[0].coefficients[-1] == 10**7 - (2**23 - 1)


@pytest.mark.parametrize("encoding", ENCODINGS)
def test_index_labels_copies_and_samplesets(encoding):
    # Labels 0 .. n - 1 in another order are the model's indices; an integer keeps its own.
    b, x, s = dimod.Binary(2), dimod.Integer(0, lower_bound=1, upper_bound=4), dimod.Spin(1)
    cqm = dimod.ConstrainedQuadraticModel()
    cqm.set_objective(3 * x * b - x + 2 * s * x + x * x)
    cqm.add_constraint(x + b - s <= 4, label="c")
    model = KrmxModel.from_dimod(cqm, encoding=encoding)
    assert model.integer_variables[0].name == "0" and model.integer_variables[0].bits[0] == 3
    for other in (pickle.loads(pickle.dumps(model)), KrmxModel.from_bytes(model.to_bytes())):
        assert other == model and normal_form(other.to_dimod(form="cqm")) == normal_form(cqm)
    ss = dimod.ExactSolver().sample(model.to_dimod())
    best = model.decode(ss.lowest())
    assert {v: int(a[0]) for v, a in best.items()} in ({0: 1, 1: -1, 2: 0}, {0: 2, 1: -1, 2: 0})
    assert model.energies(ss.lowest(), with_offset=True)[0] == -2


def test_a_brought_in_model_keeps_its_integer_table():
    # Its labels name the integers by their place in the table: another table would decode
    # and convert the wrong bits, so attaching one is refused.
    cqm = dimod.ConstrainedQuadraticModel()
    x = [dimod.Integer(f"x{i}", lower_bound=1, upper_bound=5) for i in range(3)]
    cqm.set_objective(x[0] + 2 * x[1] - x[2])
    cqm.add_constraint(x[0] + x[1] + x[2] <= 9, label="c")
    model = KrmxModel.from_dimod(cqm)
    v = model.integer_variables[0]
    layout = [1, 0, -1, v.lo, v.hi, 0, len(v.bits), *v.bits, *v.coefficients]
    with pytest.raises(ValueError, match="keeps the integer variables"):
        model.with_integers(layout, ["only"])
    assert model.to_dimod(form="cqm").variables == cqm.variables
