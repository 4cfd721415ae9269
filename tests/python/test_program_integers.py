"""Integer variables, linear expressions and constraints written in Python models: every
assignment of every small model is checked against definitions computed here, independently."""

from __future__ import annotations

import random
from itertools import product

import pytest

from ririr.program import CompileError, Program

ENCODINGS = ("binary", "unary", "one_hot", "domain_wall")


def bits_of(encoding: str, lo: int, hi: int) -> int:
    r = hi - lo
    return {"binary": r.bit_length(), "unary": r, "one_hot": r + 1, "domain_wall": r}[encoding]


def value_of(encoding: str, lo: int, hi: int, bits: tuple[int, ...]) -> int | None:
    """The integer the bits stand for, None when they are not a consistent encoding."""
    r = hi - lo
    if encoding == "binary":
        b = len(bits)
        weights = [1 << k for k in range(b - 1)] + ([r - ((1 << (b - 1)) - 1)] if b else [])
        return lo + sum(w * x for w, x in zip(weights, bits))
    if encoding == "unary":
        return lo + sum(bits)
    if encoding == "one_hot":
        return lo + bits.index(1) if sum(bits) == 1 else None
    ones = sum(bits)
    return lo + ones if all(bits[k] >= bits[k + 1] for k in range(len(bits) - 1)) else None


def broken_value(encoding: str, lo: int, bits: tuple[int, ...]) -> int:
    if encoding == "one_hot":
        return lo + bits.index(1) if 1 in bits else lo
    return lo + sum(bits)


def knapsack_like(encoding: str, lo: int, hi: int, sense: str) -> Program:
    p = Program()
    c, a, t, P = p.input("c"), p.input("a"), p.input("t"), p.input("P")
    x = p.binary_model(0)
    penalty = {"penalty": P} if encoding in ("one_hot", "domain_wall") else {}
    y = x.integers(2, lo, hi, encoding=encoding, name="y", **penalty)
    x.add(p.sum(c[i] * y[i] for i in p.range(2)))
    lhs = p.sum(a[i] * y[i] for i in p.range(2))
    x.constrain({"<=": lhs <= t, ">=": lhs >= t, "==": lhs == t}[sense], P, label="cap")
    p.output(0, x)
    return p


CASES = [(enc, lo, hi, sense) for enc in ENCODINGS for (lo, hi) in ((-1, 1), (2, 7), (3, 3)) for sense in ("<=", ">=", "==")]


@pytest.mark.parametrize("encoding,lo,hi,sense", CASES)
def test_every_assignment_against_the_definitions(encoding: str, lo: int, hi: int, sense: str) -> None:
    pytest.importorskip("numpy")  # weight_bounds() and feasible() read through numpy
    rng = random.Random(f"{encoding}{lo}{hi}{sense}")
    c = [rng.randint(-5, 5) for _ in range(2)]
    a = [rng.choice([-3, -2, 1, 2, 3]) for _ in range(2)]
    values = [lo + k for k in range(hi - lo + 1)]
    sums = sorted({a[0] * u + a[1] * v for u in values for v in values})
    t = rng.choice(sums)
    model, = knapsack_like(encoding, lo, hi, sense).run(c=c, a=a, t=t, P=1)
    nb = bits_of(encoding, lo, hi)
    safe, _ = model.weight_bounds()
    model = model.with_weights(safe)
    holds = {"<=": lambda s: s <= t, ">=": lambda s: s >= t, "==": lambda s: s == t}[sense]
    always = all(holds(a[0] * u + a[1] * v) for u in values for v in values)
    if nb and not (always and sense != "=="):  # a bound that always holds adds nothing
        cap = model.constraints[-1]  # the constraint itself, over the integers' bits
        assert (cap.sense, cap.rhs) == (sense, t - (a[0] + a[1]) * lo)  # the bounds move to the right
        assert list(cap.coefficients) == [a[k] * w for k in range(2) for w in _weights(encoding, lo, hi)]
    samples = list(product((0, 1), repeat=model.size))
    feasible = model.feasible(samples)
    energies = model.energies(samples, with_offset=True)
    decoded = model.decode(samples)["y"]
    assert [(v.name, v.index, v.lo, v.hi, v.encoding) for v in model.integer_variables] == [
        ("y", k, lo, hi, encoding) for k in range(2)]
    best = None
    for s, ok, e, got in zip(samples, feasible, energies, decoded):
        ys = [value_of(encoding, lo, hi, tuple(s[k * nb:(k + 1) * nb])) for k in range(2)]
        # A broken encoding decodes as documented: one-hot to its first set bit (lo for none),
        # a broken wall to lo + its number of ones.
        want = [y if y is not None else broken_value(encoding, lo, tuple(s[k * nb:(k + 1) * nb]))
                for k, y in enumerate(ys)]
        assert list(got) == want, (s, ys)
        consistent = all(v is not None for v in ys)
        meets = consistent and holds(a[0] * ys[0] + a[1] * ys[1])  # type: ignore[operator]
        assert ok == meets, (s, ys)  # the record judges the constraint itself, whatever the slack
        if ok:  # the penalties are 0 for the right slack and positive otherwise
            objective = c[0] * ys[0] + c[1] * ys[1]  # type: ignore[operator]
            assert e >= objective, (s, ys)
            best = e if best is None else min(best, e)
    optimum = min(c[0] * u + c[1] * v for u in values for v in values if holds(a[0] * u + a[1] * v))
    assert best == optimum
    assert min(energies) == optimum  # the safe weights make the least energy the constrained optimum


@pytest.mark.parametrize("encoding", ["binary", "unary"])
def test_the_constrained_form_is_the_cqm_written_by_hand(encoding: str) -> None:
    dimod = pytest.importorskip("dimod")
    p = Program()
    x = p.binary_model(0)
    u = x.integers(3, -2, 4, encoding=encoding, name="u")
    v = x.integer(1, 6, encoding=encoding, name="v")
    x.add(3 * u[0] - 2 * u[1] + u[2] + 5 * v + 7)
    x.constrain(u[0] + 2 * u[1] - v <= 3, 9, label="first")
    x.constrain(2 * u[2] + v >= 2, 9, label="second")
    x.constrain(u[0] - u[2] == 0, 9, label="third")
    p.output(0, x)
    model, = p.run()
    cqm = model.to_dimod(form="cqm")
    U = [dimod.Integer(f"u[{k}]", lower_bound=-2, upper_bound=4) for k in range(3)]
    V = dimod.Integer("v", lower_bound=1, upper_bound=6)
    hand = dimod.ConstrainedQuadraticModel()
    hand.set_objective(3 * U[0] - 2 * U[1] + U[2] + 5 * V + 7)
    hand.add_constraint(U[0] + 2 * U[1] - V <= 3, label="first")
    hand.add_constraint(2 * U[2] + V >= 2, label="second")
    hand.add_constraint(U[0] - U[2] == 0, label="third")
    assert set(cqm.variables) == set(hand.variables) and set(cqm.constraints) == set(hand.constraints)
    rng = random.Random(5)
    for _ in range(200):
        point = {f"u[{k}]": rng.randint(-2, 4) for k in range(3)} | {"v": rng.randint(1, 6)}
        assert cqm.objective.energy(point) == hand.objective.energy(point)
        for label, c in hand.constraints.items():
            mine = cqm.constraints[label]
            assert mine.lhs.energy(point) - mine.rhs == pytest.approx(c.lhs.energy(point) - c.rhs)
            assert mine.sense == c.sense
    import pickle

    again = pickle.loads(pickle.dumps(model))
    samples = [[rng.randint(0, 1) for _ in range(model.size)] for _ in range(50)]
    assert again == model
    assert all((again.decode(samples)[k] == model.decode(samples)[k]).all() for k in ("u", "v"))


def _weights(encoding: str, lo: int, hi: int) -> list[int]:
    r = hi - lo
    if encoding == "binary":
        b = r.bit_length()
        return [1 << k for k in range(b - 1)] + ([r - ((1 << (b - 1)) - 1)] if b else [])
    if encoding == "one_hot":
        return list(range(r + 1))
    return [1] * r


def _build(sum_form: str, named: bool, matrix: bool):
    p = Program()
    if named:
        n, d = p.input("n"), (p.input("d", cols=p.input("n")) if matrix else p.input("d"))
    else:
        n, d = p.input(0), p.input(1)
    x = p.binary_model(0)
    y = x.integers(n, 0, 5, name="y")
    if sum_form == "sum":
        e = p.sum(d[i, j] * y[j] if matrix else d[i * n + j] * y[j] for i in p.range(n) for j in p.range(n))
    else:
        e = p.expr()
        for i in p.range(n):
            for j in p.range(n):
                e += (d[i, j] if matrix else d[i * n + j]) * y[j]
    x.add_square(e - 3)
    x.constrain(y[0] + 2 * y[1] >= 4, 7, label="low")
    p.output(0, x)
    return p


def test_sum_and_accumulator_named_and_positional_matrix_and_flat_build_equal_models() -> None:
    d = [[1, -2, 0], [3, 1, 1], [0, 2, -1]]
    flat = [v for row in d for v in row]
    models = [
        _build("sum", False, False).run([3, flat])[0],
        _build("acc", False, False).run([3, flat])[0],
        _build("sum", True, False).run(n=3, d=flat)[0],
        _build("sum", True, True).run(n=3, d=d)[0],
        _build("acc", True, True).run([3, d])[0],
    ]
    numpy = pytest.importorskip("numpy")
    models.append(_build("sum", True, True).run(n=3, d=numpy.array(d, dtype=numpy.int32))[0])
    def content(m):  # the model but its records' positions, which differ with the bytes
        return (m.size, m.offset, m.linear_items(), m.quadratic_items(),
                [r[:1] + r[2:] for r in m.constraints])

    assert all(content(m) == content(models[0]) for m in models[1:])
    record = models[0].constraints[-1]
    assert (record.sense, record.rhs, record.coefficients[:3]) == (">=", 4, (1, 2, 2))


def test_the_objectives_constant_and_products_are_exact() -> None:
    p = Program()
    x = p.binary_model(0)
    u = x.integer(-2, 3, name="u")
    v = x.integer(1, 4, encoding="unary", name="v")
    x.add_product(u + 1, v - 5, 3)
    x.add(2 * u - v + 11)
    p.output(0, x)
    model, = p.run()
    for s in product((0, 1), repeat=model.size):
        uu = -2 + s[0] + 2 * s[1] + 2 * s[2]
        vv = 1 + sum(s[3:6])
        assert model.energy(s, with_offset=True) == 3 * (uu + 1) * (vv - 5) + 2 * uu - vv + 11


@pytest.mark.parametrize("encoding", ["one_hot", "domain_wall"])
def test_indicators_are_one_exactly_at_their_value(encoding: str) -> None:
    pytest.importorskip("numpy")  # feasible() reads through numpy
    p = Program()
    x = p.binary_model(0)
    k = x.integer(2, 5, encoding=encoding, name="k", penalty=10)
    want = p.input("want")
    x.add(k.indicator(want), -1)
    p.output(0, x)
    for target in range(2, 6):
        model, = p.run(want=target)
        feasible = [s for s in product((0, 1), repeat=model.size) if model.feasible([s])[0]]
        for s in feasible:
            value = value_of(encoding, 2, 5, s)
            assert model.energy(s, with_offset=True) == (-1 if value == target else 0)


@pytest.mark.parametrize("source,message", [
    ("for i in p.range(2):\n    x.integers(2, 0, 3, name='z')", "top level"),
    ("e = x.var(0)\nfor i in p.range(2):\n    e += x.var(i)", "p.expr()"),
    ("x.integers(2, 3, 1, name='z')", "below lo"),
    ("x.integers(2, 0, 3, encoding='one_hot', name='z')", "penalty="),
    ("x.integers(2, 0, 3, encoding='gray', name='z')", "unknown encoding"),
    ("x.add(x.var(0) * x.var(1))", "add_product"),
    ("x.constrain(x.var(0), 1)", "comparison"),
    ("x.add(x.var(0) + 0.5)", "not float"),
    ("x.add(x.var(0), 2.0)", "must be an int"),
])
def test_misuse_is_a_compile_error_naming_the_line(source: str, message: str) -> None:
    p = Program()
    x = p.binary_model(2)
    with pytest.raises(CompileError, match=message) as caught:
        exec(compile(source, "model.py", "exec"), {"p": p, "x": x})
    assert caught.value.filename == "model.py"


def test_named_inputs_report_their_slots_and_refuse_bad_calldata() -> None:
    p = Program()
    a, m = p.input("a"), p.input("m", cols=2)
    p.output(0, p.let(a + m[1, 0]))
    assert p.inputs() == {"a": 0, "m": 1}
    assert p.run(a=1, m=[[1, 2], [30, 4]]) == [31]
    with pytest.raises(TypeError, match="'m'"):
        p.run(a=1, m=[[1.5, 2]])
    with pytest.raises(ValueError, match="row 1"):
        p.run(a=1, m=[[1, 2], [3]])
    with pytest.raises(TypeError, match="missing input 'm'"):
        p.run(a=1)
    with pytest.raises(TypeError, match="no input named 'b'"):
        p.run(a=1, m=[[1, 2]], b=2)
    q = Program()
    q.input(0)
    with pytest.raises(CompileError, match="not both"):
        q.input("a")


def test_loops_over_an_empty_vector_run_no_pass() -> None:
    # ITER over an empty slice runs its body once; the front end jumps past such a loop.
    p = Program()
    v = p.input(0)
    x = p.binary_model(3)
    for _, e in p.enumerate(v):
        x.add_linear(e, 1)
    x.add(p.sum(v[i] * x.var(i) for i in p.range(p.len(v))))
    p.output(0, x)
    assert p.run([[]])[0].linear_items() == []
    assert p.run([[0, 2, 2]])[0].linear_items() == [(0, 1), (1, 2), (2, 4)]


def test_the_integer_examples_answer_in_their_own_terms(capsys: pytest.CaptureFixture[str]) -> None:
    import os
    import pathlib
    import sys

    pytest.importorskip("numpy")
    source = pathlib.Path(os.environ.get("RIRIR_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))
    sys.path.insert(0, str(source / "examples"))
    import bounded_knapsack

    bounded_knapsack.main()
    assert "take [0, 1, 1, 1]: value 51" in capsys.readouterr().out
    pytest.importorskip("dimod")
    pytest.importorskip("dwave.samplers")
    import bin_packing
    import tsp_integers

    bin_packing.main()
    tsp_integers.main()
    out = capsys.readouterr().out
    assert "2 bins used" in out and "length 19 (shortest 19)" in out
