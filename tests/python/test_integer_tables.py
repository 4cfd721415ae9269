"""Integer variables and record labels attached to a model after its run: the flat layouts,
decode() against each encoding's definition on every assignment, the tables through copies,
pickles, with_weights and ==, the layouts' validation and hostile binary forms."""

import copy
import itertools
import pickle

import pytest

from ririr.asm import assemble_source
from ririr.vm import KrmxModel, Vm

np = pytest.importorskip("numpy")

ENCODINGS = {"binary": 0, "unary": 1, "one_hot": 2, "domain_wall": 3}
LO, HI = -2, 3  # lo != 0, hi - lo = 5 not a power of two


def coefficients(encoding, lo, hi):
    r = hi - lo
    if encoding == "binary":
        c, p = [], 1
        while sum(c) + p <= r:
            c.append(p)
            p *= 2
        return c + ([r - sum(c)] if sum(c) < r else [])
    if encoding == "one_hot":
        return list(range(r + 1))
    return [1] * r


def definition(encoding, lo, coefs, bits):
    """The encoding's value of its bits, written out apart from the implementation."""
    if encoding in ("binary", "unary"):
        return lo + sum(c for c, b in zip(coefs, bits) if b)
    if encoding == "one_hot":
        return lo + (bits.index(1) if 1 in bits else 0)
    return lo + sum(bits)


def consistent(encoding, bits):
    if encoding == "one_hot":
        return sum(bits) == 1
    if encoding == "domain_wall":
        return all(a >= b for a, b in zip(bits, bits[1:]))
    return True


def build(size, equalities=(), implications=()):
    """A binary model of `size` variables with an EQUALITY per (vars, coefs, rhs) and an IMPLIES
    per (i, j) pair, weight 5, built by a program."""
    calldata, body = [], []
    for vars_, coefs, rhs in equalities:
        calldata += [list(vars_), list(coefs)]
        a, b = len(calldata) - 2, len(calldata) - 1
        body.append(f"PUSH {a}\nINPUT r1\nPUSH {b}\nINPUT r2\nPUSH {rhs}\nPUSH 5\nEQUALITY r0 r1 r2")
    for i, j in implications:
        body.append(f"PUSH {i}\nPUSH {j}\nPUSH 5\nIMPLIES r0")
    source = f"PUSH {size}\nBQMX r0\n" + "\n".join(body) + "\nPUSH 0\nOUTPUT r0\nHALT\n"
    vm = Vm()
    vm.set_calldata(calldata)
    vm.set_output_slots(1)
    vm.run(assemble_source(source))
    return vm.outputs()[0]


def encoded(encodings, lo=LO, hi=HI, name="v"):
    """A model with one integer per encoding (family `name`, index in order), bits laid out one
    after another, each encoding's consistency records made by the program and grouped apart:
    (model, [(encoding, bits, coefs)])."""
    layout, parts, eqs, imps, groups = [len(encodings)], [], [], [], []
    at = 0
    for k, e in enumerate(encodings):
        c = coefficients(e, lo, hi)
        bits = list(range(at, at + len(c)))
        at += len(c)
        layout += [0, k, lo, hi, ENCODINGS[e], len(c)] + bits + c
        parts.append((e, bits, c))
        if e == "one_hot":
            eqs.append((bits, [1] * len(bits), 1))
        if e == "domain_wall":
            imps += list(zip(bits[1:], bits))  # a set bit implies the one before it
    model = build(at, eqs, imps)
    model = model.with_integers(layout, [name])
    labels = [len(model.constraints)] + [x for n in range(len(model.constraints)) for x in (n, 0, 1)]
    return model.with_labels(labels, [f"{name}:consistency"], by="index"), parts


@pytest.mark.parametrize("encoding", list(ENCODINGS))
def test_decode_is_the_definition_on_every_assignment(encoding):
    model, [(e, bits, coefs)] = encoded([encoding])
    rows = np.array(list(itertools.product([0, 1], repeat=model.size)), dtype=np.int64)
    got = model.decode(rows)["v"]
    assert got.shape == (len(rows), 1) and got.dtype == np.int64
    for row, value in zip(rows.tolist(), got[:, 0].tolist()):
        assert value == definition(e, LO, coefs, [row[b] for b in bits])
    # Its consistency records say exactly when the bits are broken; the others need none.
    assert model.feasible(rows).tolist() == [consistent(e, [r[b] for b in bits]) for r in rows.tolist()]
    assert all(r.group == "encoding" for r in model.constraints)
    # Every value lo..hi is reached by a consistent assignment.
    ok = model.feasible(rows)
    assert sorted(set(got[ok, 0].tolist())) == list(range(LO, HI + 1))


def test_table_read_back_and_kept_through_copies_pickles_and_weights():
    model, parts = encoded(list(ENCODINGS))
    iv = model.integer_variables
    assert [(v.name, v.index, v.lo, v.hi, v.encoding) for v in iv] == [("v", k, LO, HI, e) for k, e in
                                                                       enumerate(ENCODINGS)]
    assert [(list(v.bits), list(v.coefficients)) for v in iv] == [(b, c) for _, b, c in parts]
    rng = np.random.default_rng(1)
    samples = rng.integers(0, 2, size=(50, model.size))
    want = model.decode(samples)["v"]
    assert want.shape == (50, 4)
    for other in (pickle.loads(pickle.dumps(model)), KrmxModel.from_bytes(model.to_bytes()), copy.copy(model),
                  copy.deepcopy(model), model.with_weights(7)):
        assert other.integer_variables == iv
        assert [(r.label, r.group) for r in other.constraints] == [("v:consistency", "encoding")] * 5
        assert (other.decode(samples)["v"] == want).all()
    assert pickle.loads(pickle.dumps(model)) == model
    # The tables take part in ==, and a model without them keeps its version-2 bytes.
    bare = build(model.size)
    assert bare.to_bytes()[4] == 2 and model.to_bytes()[4] == 3
    assert bare.with_integers([0], []) == bare  # an empty table is none
    assert model != model.with_labels([0], [])
    assert model.with_labels([0], []).constraints[0].label is None


def test_records_unpack_as_before_and_label_by_position():
    model = build(6, [([0, 1, 2], [1, 1, 1], 1)], [(3, 4), (4, 5)])
    kind, pos, *_ = model.constraints[0]
    assert len(model.constraints[0]) == 9 and kind == "equality"
    poses = [r.pos for r in model.constraints]
    # Every record of a position takes its entry; a position without records (an instruction
    # that never ran) names none.
    labelled = model.with_labels([3, poses[0], 0, 0, poses[1], 1, 1, 99999, 0, 0], ["cap", "wall"])
    assert [(r.label, r.group) for r in labelled.constraints] == [("cap", "constraint"), ("wall", "encoding"),
                                                                  (None, "constraint")]
    # Attached after the run, the labels survive another attach of integers.
    both = labelled.with_integers([1, 0, -1, 1, 3, 2, 3, 0, 1, 2, 0, 1, 2], ["pos"])
    assert [r.label for r in both.constraints] == ["cap", "wall", None]
    assert both.decode([[0, 0, 0, 0, 0, 1]]) == {"pos": pytest.approx(np.array([1]))}
    assert both.decode(np.zeros((2, 6), dtype=np.int8))["pos"].shape == (2,)


def test_decode_reads_a_sampleset():
    dimod = pytest.importorskip("dimod")
    model, _ = encoded(["binary", "one_hot"])
    rows = np.random.default_rng(3).integers(0, 2, size=(20, model.size))
    order = list(reversed(range(model.size)))
    ss = dimod.SampleSet.from_samples((rows[:, order], order), "BINARY", energy=np.zeros(20))
    assert (model.decode(ss)["v"] == model.decode(rows)["v"]).all()
    many = np.random.default_rng(4).integers(0, 2, size=(5000, model.size))
    assert (model.decode(many)["v"] == model.decode(many)["v"]).all()


BAD_INTEGERS = [
    ([], "missing the variable count"),
    ([2, 0, 0, 0, 1, 0, 1, 0, 1], "does not fit the layout"),
    ([1, 1, 0, 0, 1, 0, 1, 0, 1], "name 1 is not an index"),
    ([1, 0, -2, 0, 1, 0, 1, 0, 1], "index -2 is below -1"),
    ([1, 0, 0, 2, 1, 0, 1, 0, 1], "lo 2 is above hi 1"),
    ([1, 0, 0, 0, 1, 7, 1, 0, 1], "unknown encoding 7"),
    ([1, 0, 0, 0, 1, 0, 1, 9, 1], "bit 9 is not a variable of the model's 4"),
    ([1, 0, 0, 0, 5, 0, 2, 0, 1, 1, 1], "binary coefficients reach 2, not hi - lo = 5"),
    ([1, 0, 0, 0, 5, 0, 2, 0, 1, 1, 3], "binary coefficients leave a gap: 3 after a reach of 1"),
    ([1, 0, 0, 0, 1, 0, 1, 0, 0], "binary coefficient 0 is not positive"),
    ([1, 0, 0, 0, 3, 1, 2, 0, 1, 1, 1], "unary takes hi - lo = 3 bits, not 2"),
    ([1, 0, 0, 0, 1, 2, 2, 0, 1, 1, 0], "one_hot coefficient 0 is 1, not 0"),
    ([1, 0, 0, 0, 2, 3, 2, 0, 1, 1, 2], "domain_wall coefficient 2 is not 1"),
    ([2, 0, 0, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1], "layout.15.: bit 0 is also at layout.7."),
    ([2, 0, 0, 0, 1, 0, 1, 0, 1, 0, 0, 0, 1, 0, 1, 1, 1], "index 0 appears twice"),
    ([1, 0, 1, 0, 1, 0, 1, 0, 1], "has 1 variables, but one has index 1"),
    ([2, 0, -1, 0, 1, 0, 1, 0, 1, 0, 0, 0, 1, 0, 1, 1, 1], "both a single variable"),
    ([1, 0, 0, 0, 1, 0, 1, 0, 1, 5], "1 entries after the last variable"),
]


@pytest.mark.parametrize("layout, message", BAD_INTEGERS)
def test_bad_integer_layouts_are_refused_naming_the_fault(layout, message):
    model = build(4)
    with pytest.raises(ValueError, match="KrmxModel.with_integers\\(\\): .*" + message.replace("(", ".").replace(")", ".")):
        model.with_integers(layout, ["x"])
    assert model.integer_variables == ()


def test_bad_names_labels_and_domains():
    model = build(4, [([0, 1], [1, 1], 1)])
    with pytest.raises(ValueError, match='names\\[1\\] "x" repeats names\\[0\\]'):
        model.with_integers([0], ["x", "x"])
    with pytest.raises(TypeError, match="names"):
        model.with_integers([0], "x")
    with pytest.raises(TypeError, match="names\\[0\\] is int"):
        model.with_integers([0], [3])
    with pytest.raises(ValueError, match="integer variables need a binary model"):
        KrmxModel("spin", 2).with_integers([0], [])
    for layout, by, message in [([1, 1, -1, 0], "index", "record 1 is not one of the model's 1 records"),
                                ([1, 0, 2, 0], "index", "name 2 is neither -1 nor an index"),
                                ([1, 0, -1, 2], "index", "unknown group 2"),
                                ([2, 0, -1, 0, 0, -1, 1], "index", "layout\\[4\\]: record 0 is also at layout\\[1\\]"),
                                ([2, 0, -1, 0], "pos", "entry count 2 does not match"),
                                ([1, -3, -1, 0], "pos", "position -3 is negative")]:
        with pytest.raises(ValueError, match="KrmxModel.with_labels\\(\\): " + ".*" + message):
            model.with_labels(layout, ["a"], by=by)
    with pytest.raises(ValueError, match='by must be "pos" or "index"'):
        model.with_labels([0], [], by="record")


def test_hostile_binary_forms_are_refused_or_valid():
    model, _ = encoded(["binary", "one_hot", "domain_wall"])
    data = model.to_bytes()
    for n in range(len(data)):
        with pytest.raises(ValueError, match="invalid KrmxModel data"):
            KrmxModel.from_bytes(data[:n])
    # Every one-byte change is refused or gives a model whose tables pass the layout checks.
    for at in range(5, len(data)):
        for value in (0x00, 0x01, 0x7F, 0x80, 0xFF, data[at] ^ 0x04):
            forged = data[:at] + bytes([value]) + data[at + 1:]
            try:
                m = KrmxModel.from_bytes(forged)
            except ValueError as e:
                assert "invalid KrmxModel data" in str(e)
                continue
            assert KrmxModel.from_bytes(m.to_bytes()) == m
            assert [r.label for r in m.constraints] is not None
            for v in m.integer_variables:
                assert all(b < m.size for b in v.bits)
            if m.integer_variables:
                m.decode(np.zeros((1, m.size), dtype=np.int64))
    # A tables section claims tables: one without any is refused (it would encode back shorter).
    bare = build(2).to_bytes()
    with pytest.raises(ValueError, match="empty tables section"):
        KrmxModel.from_bytes(bare[:4] + b"\x03" + bare[5:] + b"\x01\x02\x02\x00\x00")


def test_constrained_form_has_integers_and_equals_a_hand_built_cqm():
    dimod = pytest.importorskip("dimod")
    # t[0], t[1] binary in 1..6 (1, 2, 2) over bits 0-2 and 3-5; y one_hot in -1..1 over 6-8; z a bit.
    c = [1, 2, 2]
    t0, t1, yb, z = [0, 1, 2], [3, 4, 5], [6, 7, 8], 9
    cap = ([*t0, *t1, z], [3 * k for k in c] + [5 * k for k in c] + [2], 14)  # 3 t0 + 5 t1 + 2 z == 14 + 3 + 5
    model = build(10, [cap, (yb, [1, 1, 1], 1)])
    # objective: -4 t0 + 2 (t1 - 1)^2 + 3 (t0 - 1)(t1 - 1) + 7 (t1 - 1) z, over the bits
    for k, b in enumerate(t0):
        model.set_linear(b, model.get_linear(b) - 4 * c[k])
    for k, b in enumerate(t1):
        model.set_linear(b, model.get_linear(b) + 2 * c[k] * c[k])
        model.set_quad(b, z, model.get_quad(b, z) + 7 * c[k])
        for j in range(k + 1, 3):
            model.set_quad(b, t1[j], model.get_quad(b, t1[j]) + 4 * c[k] * c[j])
        for j, a in enumerate(t0):
            model.set_quad(a, b, model.get_quad(a, b) + 3 * c[j] * c[k])
    model = model.with_integers([3, 0, 0, 1, 6, 0, 3, *t0, *c, 0, 1, 1, 6, 0, 3, *t1, *c,
                                 1, -1, -1, 1, 2, 3, *yb, 0, 1, 2], ["t", "y"])
    poses = [r.pos for r in model.constraints]
    model = model.with_labels([2, poses[0], 0, 0, poses[1], -1, 1], ["capacity"])
    cqm = model.to_dimod(form="cqm")
    assert list(cqm.constraints) == ["capacity"]  # the one-hot's own record left
    assert cqm.vartype("t[0]") is dimod.INTEGER and (cqm.lower_bound("y"), cqm.upper_bound("y")) == (-1, 1)
    assert not any(v in cqm.variables for v in range(9))
    # Built by hand: the same objective and constraint over Integers.
    T0, T1 = dimod.Integer("t[0]", lower_bound=1, upper_bound=6), dimod.Integer("t[1]", lower_bound=1, upper_bound=6)
    Z = dimod.Binary(9)
    want = dimod.ConstrainedQuadraticModel()
    want.set_objective(-4 * (T0 - 1) + 2 * (T1 - 1) * (T1 - 1) + 3 * (T0 - 1) * (T1 - 1) + 7 * (T1 - 1) * Z)
    want.add_constraint(3 * T0 + 5 * T1 + 2 * Z == 22, label="capacity")
    rng = np.random.default_rng(5)
    for _ in range(40):
        s = {"t[0]": int(rng.integers(1, 7)), "t[1]": int(rng.integers(1, 7)), "y": int(rng.integers(-1, 2)),
             9: int(rng.integers(0, 2))}
        assert cqm.objective.energy(s) == want.objective.energy({k: s[k] for k in ("t[0]", "t[1]", 9)})
        got = cqm.constraints["capacity"].lhs.energy(s) - cqm.constraints["capacity"].rhs
        ref = want.constraints["capacity"].lhs.energy(s) - want.constraints["capacity"].rhs
        assert got == ref
    # The penalty form keeps the bits.
    assert set(model.to_dimod().variables) == set(range(10))
    # An objective that is no function of the integer's value is refused, naming the integer.
    bad = copy.copy(model)
    bad.set_linear(0, bad.get_linear(0) + 1)
    with pytest.raises(ValueError, match=r"t\[0\] is not a multiple of its value"):
        bad.to_dimod(form="cqm")
