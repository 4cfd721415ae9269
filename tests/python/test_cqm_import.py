"""A dimod ConstrainedQuadraticModel brought in as the penalty form: records against dimod's own
readings on random CQMs, the round trip, the optimum under safe weights, LP files, refusals."""

import itertools
import pickle
import random
import textwrap

import pytest

np = pytest.importorskip("numpy")
dimod = pytest.importorskip("dimod")

from ririr.vm import KrmxModel  # noqa: E402

LABELS = ["a", "b", ("t", 1), ("t", 2), "x y", 7, ("u", ("v", 3))]


def random_cqm(rng, nvars, ncons, spins=True, soft=True, discrete=True, labels=None):
    labels = list(labels or LABELS)[:nvars]
    cqm = dimod.ConstrainedQuadraticModel()
    kinds = {}
    for v in labels:
        kinds[v] = "SPIN" if spins and rng.random() < 0.3 else "BINARY"
        cqm.add_variable(kinds[v], v)
    obj = dimod.QuadraticModel()
    for v in labels:
        obj.add_variable(kinds[v], v)
        obj.set_linear(v, rng.randint(-5, 5))
    for u, v in itertools.combinations(labels, 2):
        if rng.random() < 0.4:
            obj.set_quadratic(u, v, rng.randint(-4, 4))
    obj.offset = rng.randint(-3, 3)
    cqm.set_objective(obj)
    binaries = [v for v in labels if kinds[v] == "BINARY"]
    if discrete and len(binaries) >= 2 and rng.random() < 0.5:
        cqm.add_discrete(rng.sample(binaries, 2), label=("hot", 0))
    for c in range(ncons):
        vs = rng.sample(labels, rng.randint(1, min(3, len(labels))))
        terms = [(v, rng.choice([-3, -2, -1, 1, 2, 3])) for v in vs]
        sense = rng.choice(["==", "<=", ">="])
        kw = {}
        if soft and rng.random() < 0.25:
            kw = {"weight": rng.randint(1, 4)}
        cqm.add_constraint_from_iterable(terms, sense, rhs=rng.randint(-3, 3), label=f"c{c}", **kw)
    return cqm


def random_samples(rng, cqm, count):
    rows = []
    for _ in range(count):
        rows.append({v: (rng.choice([-1, 1]) if cqm.vartype(v) is dimod.SPIN else rng.randint(0, 1))
                     for v in cqm.variables})
    return rows


def as_sampleset(rows, variables):
    variables = list(variables)
    arr = np.array([[r[v] for v in variables] for r in rows], dtype=np.int64)
    return dimod.SampleSet.from_samples((arr, variables), "INTEGER", np.zeros(len(rows)))


def normal_form(cqm):
    """What a CQM says, independent of dimod's orderings and of where a constraint keeps its
    constant."""
    def qm_form(qm):
        lin = {v: float(b) for v, b in qm.linear.items() if b}
        quad = {frozenset((u, v)): float(b) for (u, v), b in qm.quadratic.items() if b}
        return lin, quad
    obj = qm_form(cqm.objective)
    cons = {}
    for label, comp in cqm.constraints.items():
        lin, quad = qm_form(comp.lhs)
        cons[label] = (comp.sense.value, lin, quad, float(comp.rhs) - float(comp.lhs.offset))
    soft = {label: float(s.weight) for label, s in cqm._soft.items()}
    return ({v: (cqm.vartype(v).name, cqm.lower_bound(v), cqm.upper_bound(v)) for v in cqm.variables},
            obj, float(cqm.objective.offset), cons, set(cqm.discrete), soft)


@pytest.mark.parametrize("seed", range(12))
def test_records_read_samples_as_dimod_does_and_the_round_trip_holds(seed):
    rng = random.Random(seed)
    cqm = random_cqm(rng, rng.randint(3, 7), rng.randint(1, 5))
    model = KrmxModel.from_dimod(cqm)
    assert [r.pos for r in model.constraints] == list(range(len(cqm.constraints)))
    rows = random_samples(rng, cqm, 40)
    ss = as_sampleset(rows, cqm.variables)
    assert model.feasible(ss).tolist() == [cqm.check_feasible(r) for r in rows]
    got = model.violations(ss)
    for k, r in enumerate(rows):
        want = cqm.violations(r, clip=True)
        assert got[k].tolist() == [round(abs(want[c])) for c in cqm.constraints]
    assert normal_form(model.to_dimod(form="cqm")) == normal_form(cqm)
    # The model keeps its labels through pickling, copies and re-weighting.
    for other in (pickle.loads(pickle.dumps(model)), KrmxModel.from_bytes(model.to_bytes())):
        assert normal_form(other.to_dimod(form="cqm")) == normal_form(cqm)
    reweighted = normal_form(model.with_weights(3).to_dimod(form="cqm"))
    assert reweighted[:5] == normal_form(cqm)[:5]
    assert reweighted[5] == {label: 3.0 for label in cqm._soft}  # a soft constraint's weight is its record's
    assert pickle.loads(pickle.dumps(model)) == model
    decoded = model.decode(ss)
    assert set(decoded) == set(cqm.variables)
    for v in cqm.variables:
        assert decoded[v].dtype == np.int64
        assert decoded[v].tolist() == [r[v] for r in rows]


@pytest.mark.parametrize("seed", range(8))
def test_with_safe_weights_the_least_energy_is_the_cqm_optimum(seed):
    rng = random.Random(100 + seed)
    cqm = random_cqm(rng, rng.randint(3, 5), rng.randint(1, 3), soft=False)
    model = KrmxModel.from_dimod(cqm)  # the safe weights by default
    if model.size > 16:
        pytest.skip("too much slack to enumerate")
    feasible = []
    for values in itertools.product(*[(-1, 1) if cqm.vartype(v) is dimod.SPIN else (0, 1) for v in cqm.variables]):
        sample = dict(zip(cqm.variables, values))
        if cqm.check_feasible(sample):
            feasible.append(cqm.objective.energy(sample))
    grid = np.array(list(itertools.product((0, 1), repeat=model.size)), dtype=np.int64)
    energies = model.energies(grid, with_offset=True)
    best = grid[int(np.argmin(energies))]
    if feasible:
        assert int(energies.min()) == round(min(feasible))
        assert model.feasible(best[None, :]).all()
    else:
        assert not model.feasible(grid).any()


def test_the_penalty_form_answers_in_the_cqm_labels():
    a, b, t = dimod.Binaries(["a", "b", ("t", 1)])
    s = dimod.Spin("s")
    cqm = dimod.ConstrainedQuadraticModel()
    cqm.set_objective(2 * a - 3 * a * b + s * t)
    cqm.add_constraint(a + b + t <= 2, label="cap")
    cqm.add_constraint(a - s >= 0, label=("pair", 1))
    model = KrmxModel.from_dimod(cqm)
    bqm = model.to_dimod()
    assert list(bqm.variables)[:4] == list(cqm.variables)
    assert all(isinstance(v, tuple) and v[0] == "slack" for v in list(bqm.variables)[4:])
    ss = dimod.ExactSolver().sample(bqm)
    assert model.energies(ss).tolist() == [round(e - bqm.offset) for e in ss.record.energy]
    best = model.decode(ss.lowest())
    assert cqm.check_feasible({v: int(x[0]) for v, x in best.items()})


def test_integer_labels_and_binary_variables_keep_their_indices():
    cqm = dimod.ConstrainedQuadraticModel()
    x = [dimod.Binary(i) for i in range(4)]
    cqm.set_objective(x[0] + 2 * x[3] - x[1] * x[2])
    cqm.add_constraint(x[0] + x[1] + x[2] + x[3] >= 2, label="two")
    model = KrmxModel.from_dimod(cqm)
    assert model.linear_items()[:1] == [(0, model.get_linear(0))]
    assert list(model.to_dimod().variables) == list(range(model.size))
    assert model.constraints[0].variables == (0, 1, 2, 3)


def test_weights_as_for_with_weights():
    a, b = dimod.Binaries("ab")
    cqm = dimod.ConstrainedQuadraticModel()
    cqm.set_objective(a - b)
    cqm.add_constraint(a + b == 1, label="one")
    cqm.add_constraint(a - b <= 0, label="le")
    assert [r.weight for r in KrmxModel.from_dimod(cqm, weights=7).constraints] == [7, 7]
    assert [r.weight for r in KrmxModel.from_dimod(cqm, weights={"le": 3}).constraints] == [1, 3]
    assert [r.weight for r in KrmxModel.from_dimod(cqm, weights=[4, 5]).constraints] == [4, 5]
    ones = KrmxModel.from_dimod(cqm, weights=1)
    safe, _ = ones.weight_bounds()
    assert [r.weight for r in KrmxModel.from_dimod(cqm).constraints] == safe.tolist()
    assert KrmxModel.from_dimod(cqm) == ones.with_weights(safe)  # built at them, as re-weighting would
    with pytest.raises(ValueError, match="names 'nope', which is no constraint"):
        KrmxModel.from_dimod(cqm, weights={"nope": 1})
    model = KrmxModel.from_dimod(cqm)
    tuned, report = model.tune_weights(dimod.ExactSolver(), rounds=2)
    assert tuned._labels_text() == model._labels_text()


def test_refusals_name_the_place():
    cqm = dimod.ConstrainedQuadraticModel()
    cqm.add_variable("REAL", "r")
    with pytest.raises(ValueError, match="variable 'r' is REAL"):
        KrmxModel.from_dimod(cqm)
    a, b = dimod.Binaries("ab")
    cqm = dimod.ConstrainedQuadraticModel()
    cqm.set_objective(a + b)
    cqm.add_constraint(a * b + a <= 1, label="quad")
    with pytest.raises(ValueError, match="constraint 'quad' is quadratic"):
        KrmxModel.from_dimod(cqm)
    cqm = dimod.ConstrainedQuadraticModel()
    cqm.set_objective(a + 0.5 * b)
    with pytest.raises(ValueError, match=r"the linear bias of 'b' 0.5 is not an integer \(scale="):
        KrmxModel.from_dimod(cqm)
    cqm.add_constraint(a + b <= 1.25, label="frac")
    with pytest.warns(RuntimeWarning, match=r"rounding moved constraint 'frac': the right-hand side by 0.5"):
        model = KrmxModel.from_dimod(cqm, scale=2)
    assert model.constraints[0].coefficients == (2, 2) and model.constraints[0].rhs == 2
    cqm = dimod.ConstrainedQuadraticModel()
    cqm.add_variable("BINARY", frozenset({1}))
    with pytest.raises(ValueError, match="variable label frozenset"):
        KrmxModel.from_dimod(cqm)
    with pytest.raises(ValueError, match="encoding, weights and scale are for a ConstrainedQuadraticModel"):
        KrmxModel.from_dimod(dimod.BQM({0: 1}, {}, 0, "BINARY"), weights=2)
    with pytest.raises(ValueError, match="keeps no labels"):
        KrmxModel("binary", 2).decode(np.zeros((1, 2), dtype=np.int64))


# An LP file as a MIP modeller writes one (GLPK's glpsol --wlp layout): a small assignment with a
# capacity and a cover constraint.
LP_ASSIGN = textwrap.dedent("""\
    \\* Problem: assign *\\

    Minimize
     cost: + 4 x_1_1 + 2 x_1_2 + 3 x_2_1 + 5 x_2_2 + 1 y

    Subject To
     row_1: + x_1_1 + x_1_2 = 1
     row_2: + x_2_1 + x_2_2 = 1
     cap: + x_1_1 + x_2_1 + 2 y <= 2
     cover: + x_1_2 + x_2_2 + y >= 1

    Bounds
     0 <= x_1_1 <= 1
     0 <= x_1_2 <= 1
     0 <= x_2_1 <= 1
     0 <= x_2_2 <= 1
     0 <= y <= 1

    Generals
     x_1_1
     x_1_2
     x_2_1
     x_2_2
     y

    End
    """)
LP_KNAP = textwrap.dedent("""\
    Maximize
     obj: 6 a + 5 b + 4 c + 3 d
    Subject To
     weight: 5 a + 4 b + 3 c + 2 d <= 9
     pick: a + b + c + d >= 2
    Binary
     a b c d
    End
    """)


@pytest.mark.parametrize("text, best", [(LP_ASSIGN, 5), (LP_KNAP, -12)])
def test_lp_files_load_and_convert(tmp_path, text, best):
    path = tmp_path / "model.lp"
    path.write_text(text)
    cqm = dimod.lp.load(str(path))
    model = KrmxModel.from_dimod(cqm)  # GLPK's 0..1 Generals are bits, INTEGER again on the way out
    assert normal_form(model.to_dimod(form="cqm")) == normal_form(cqm)
    grid = np.array(list(itertools.product((0, 1), repeat=model.size)), dtype=np.int64)
    e = model.energies(grid, with_offset=True)
    assert int(e.min()) == best
    answer = model.decode(grid[int(np.argmin(e))][None, :])
    assert cqm.check_feasible({v: int(x[0]) for v, x in answer.items()})


def _varint(n):
    out = bytearray()
    while True:
        out.append((n & 0x7F) | (0x80 if n > 0x7F else 0))
        n >>= 7
        if not n:
            return bytes(out)


def _labelled(integer=False):
    cqm = dimod.ConstrainedQuadraticModel()
    cqm.add_variables("BINARY", ["a", ("t", 1)])
    if integer:
        cqm.add_variable("INTEGER", "n", lower_bound=-1, upper_bound=4)
        cqm.add_constraint([("n", 1), ("a", 2)], ">=", 1, label="n")
    cqm.add_variable("SPIN", 2)
    cqm.set_objective([("a", 1), (2, -1)])
    cqm.add_constraint([("a", 1), (("t", 1), 1), (2, 1)], "<=", 1, label=("c", 0), weight=2, penalty="linear")
    cqm.add_constraint([("a", 1), (("t", 1), 1)], "==", 1, label="one")
    model = KrmxModel.from_dimod(cqm)
    text = model._labels_text().encode()
    data = model.to_bytes()
    at = data.find(text)
    assert at > 0 and data.count(text) == 1
    head = at - len(_varint(len(text)))

    def with_text(new):
        return data[:head] + _varint(len(new)) + new + data[at + len(text):]
    return model, data, (at, at + len(text)), with_text


def _readings_hold(model, integer):
    """Every reading of the labels answers or refuses with a ValueError."""
    rows = np.zeros((2, model.size), dtype=np.int64)
    sample = {"a": 0, ("t", 1): 1, 2: -1, **({"n": 3} if integer else {})}
    for read in (lambda: model.to_dimod(form="cqm"), lambda: model.to_dimod(), lambda: model.decode(rows),
                 lambda: model.violations(as_sampleset([sample], list(sample)))):
        try:
            read()
        except ValueError:
            pass


HOSTILE_LABELS = [
    (b"\xff\xfe", "not UTF-8"),
    (b'{"v":2,"c":[', "labels section"),
    (b"[1]", "not an object"),
    (b'{"v":2}', "no 'v' or no 'c'"),
    (b'{"v":2,"v":2,"c":[]}', "repeated key"),
    (b'{"v":2,"c":[],"x":1}', "unknown key 'x'"),
    (b'{"v":99,"c":[]}', "'v' is 99"),
    (b'{"v":-1,"c":[]}', "'v' is -1"),
    (b'{"v":["a","a"],"c":[],"s":"slack"}', "repeated in 'v'"),
    (b'{"v":["a",{"k":1}],"c":[],"s":"slack"}', "a label of type dict"),
    (b'{"v":["a"],"c":[]}', "'s' is not a str"),
    (b'{"v":2,"c":[],"spin":[2]}', "'spin'"),
    (b'{"v":2,"c":[],"spin":[0],"bit":[0]}', "two kinds"),
    (b'{"v":2,"c":[],"scale":0}', "'scale'"),
    (b'{"v":2,"c":[],"int":[0]}', "1 integers in 'int' for 0"),
    (b'{"v":2,"c":[],"scale":NaN}', "not a number"),
    (b'{"v":2,"c":["x"],"soft":{"1":[1,"linear"]}}', "no constraint"),
    (b'{"v":2,"c":["x"],"soft":{"0":[1,"cubic"]}}', "not \\[weight, penalty\\]"),
    (b'{"v":[' + b"[" * 5000 + b"]" * 5000 + b'],"c":[],"s":"slack"}', "nested"),
]


@pytest.mark.parametrize("text, message", HOSTILE_LABELS)
def test_a_hostile_labels_section_is_refused_on_loading(text, message):
    model, _, _, with_text = _labelled()
    forged = with_text(text)
    loader, _ = model.__reduce__()

    class Forged:  # pickles as the model does, with the forged bytes
        def __reduce__(self):
            return loader, (forged,)
    for load in (lambda: KrmxModel.from_bytes(forged), lambda: pickle.loads(pickle.dumps(Forged()))):
        with pytest.raises(ValueError, match="invalid KrmxModel data") as e:
            load()
        assert e.match(message)
    assert KrmxModel.from_bytes(with_text(model._labels_text().encode())) == model


@pytest.mark.parametrize("integer", [False, True])
def test_every_cut_or_changed_byte_of_the_labels_is_refused_or_readable(integer):
    model, data, (start, end), _ = _labelled(integer)
    for n in range(len(data)):
        with pytest.raises(ValueError, match="invalid KrmxModel data"):
            KrmxModel.from_bytes(data[:n])
    for at in range(start, end):
        for value in (0x00, 0x22, 0x5D, 0x80, 0xFF, data[at] ^ 0x01):
            forged = data[:at] + bytes([value]) + data[at + 1:]
            try:
                m = KrmxModel.from_bytes(forged)
            except ValueError as e:
                assert "invalid KrmxModel data" in str(e)
                continue
            _readings_hold(m, integer)
            assert pickle.loads(pickle.dumps(m)) == m


@pytest.mark.parametrize("integer", [False, True])
def test_decode_in_the_labels_takes_threads(integer):
    model, *_ = _labelled(integer)
    rows = np.random.default_rng(1).integers(0, 2, size=(50, model.size))
    want = model.decode(rows, threads=1)
    for threads in (2, None):
        got = model.decode(rows, threads=threads)
        assert got.keys() == want.keys() and all(np.array_equal(got[k], want[k]) for k in want)
    with pytest.raises(ValueError, match="threads must be at least 1"):
        model.decode(rows, threads=0)
