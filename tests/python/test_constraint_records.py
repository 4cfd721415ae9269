"""Constraint records and the offset: random programs using every penalty instruction and REDUCE,
read back against random binary samples and handed to dimod as a constrained model."""

import copy
import os
import pickle
import random
import warnings

import pytest

from ririr.asm import assemble_source
from ririr.vm import KrmxModel, KrmxSample, Vm

np = pytest.importorskip("numpy")

ROWS, COLS = 3, 4
N = ROWS * COLS


def random_program(rng):
    """(source, calldata, objective source): a model over a ROWS x COLS grid with objective terms
    and every penalty instruction, and the same program without the penalty instructions."""
    body, objective = [], []
    calldata = []

    def vector(values):
        calldata.append(values)
        return len(calldata) - 1

    regs = 3
    for _ in range(rng.randint(4, 12)):
        p = rng.randint(1, 9)
        kind = rng.choice(["line", "quad", "onehotr", "onehotc", "exclude", "implies", "equality", "atleast",
                           "atleastw", "reduce"])
        if kind == "line":
            text = f"PUSH {rng.randrange(N)}\nPUSH {rng.randint(-9, 9)}\nADDLINE r0"
            objective.append(text)
        elif kind == "quad":
            text = f"PUSH {rng.randrange(N)}\nPUSH {rng.randrange(N)}\nPUSH {rng.randint(-9, 9)}\nADDQUAD r0"
            objective.append(text)
        elif kind in ("onehotr", "onehotc"):
            line = rng.randrange(ROWS if kind == "onehotr" else COLS)
            text = f"PUSH {line}\nPUSH {p}\n{kind.upper()} r0"
        elif kind in ("exclude", "implies", "reduce"):
            i, j = rng.randrange(N), rng.randrange(N)
            text = f"PUSH {i}\nPUSH {j}\nPUSH {p}\n{kind.upper()} r0" + ("\nPOP" if kind == "reduce" else "")
        else:
            idx = rng.sample(range(N), rng.randint(1, 5))
            iv, ir = vector(idx), regs
            cv, cr = vector([rng.randint(-3, 4) or 1 for _ in idx]), regs + 1
            regs += 2
            load = f"PUSH {iv}\nINPUT r{ir}\nPUSH {cv}\nINPUT r{cr}\n"
            if kind == "equality":
                text = load + f"PUSH {rng.randint(-3, 5)}\nPUSH {p}\nEQUALITY r0 r{ir} r{cr}"
            elif kind == "atleast":
                text = load + f"PUSH {rng.randint(1, len(idx))}\nPUSH {p}\nATLEAST r0 r{ir}"
            else:
                text = load + f"PUSH {rng.randint(1, 6)}\nPUSH {p}\nATLEASTW r0 r{ir} r{cr}"
        body.append(text)
    head = f"PUSH {N}\nBQMX r0\nPUSH {ROWS}\nPUSH {COLS}\nRESIZE r0\n"
    tail = "\nPUSH 0\nOUTPUT r0\nHALT\n"
    return head + "\n".join(body) + tail, calldata, head + "\n".join(objective) + tail


def build(source, calldata, records=True):
    vm = Vm()
    vm.set_constraint_records(records)
    vm.set_calldata(calldata)
    vm.set_output_slots(1)
    vm.run(assemble_source(source))
    return vm.outputs()[0]


def added_penalty(record, x):
    """The penalty the record's instruction added at the binary sample x, from the record alone."""
    w, v = record.weight, record.variables
    if record.kind == "exclude":
        return w * x[v[0]] * x[v[1]]
    if record.kind == "implies":
        return w * x[v[0]] * (1 - x[v[1]])
    if record.kind == "product":
        i, j, y = (x[k] for k in v)
        return w * (i * j - 2 * i * y - 2 * j * y + 3 * y)
    lhs = sum(c * x[k] for k, c in zip(v, record.coefficients))
    slack = sum(x[s] << b for b, s in enumerate(record.slack))
    return w * (lhs - slack - record.rhs) ** 2 - record.offset


def fit_auxiliaries(model, x):
    """x with each product's y and each slack set to the values that fit, where they can (with
    negative weights an ATLEASTW surplus can pass what its slack covers)."""
    x = list(x)
    for r in model.constraints:
        if r.kind == "product":
            i, j, y = r.variables
            x[y] = x[i] * x[j]
        elif r.slack:
            surplus = sum(c * x[k] for k, c in zip(r.variables, r.coefficients)) - r.rhs
            if 0 <= surplus < 2 ** len(r.slack):
                for b, s in enumerate(r.slack):
                    x[s] = (surplus >> b) & 1
            else:
                x[r.slack[0]] = None
    return x


def fitted(model, x):
    return None not in x


def wrap(v):
    return (v + 2**63) % 2**64 - 2**63


@pytest.mark.parametrize("seed", range(12))
def test_random_programs_read_back_exactly(seed):
    rng = random.Random(seed)
    source, calldata, objective_source = random_program(rng)
    model = build(source, calldata)
    objective = build(objective_source, calldata)
    kinds = {r.kind for r in model.constraints}
    assert model.offset == sum(r.offset for r in model.constraints)
    rows, fits = [], []
    for k in range(300):
        x = [rng.randint(0, 1) for _ in range(model.size)]
        if k % 2:
            x = fit_auxiliaries(model, x)
        fits.append(fitted(model, x))
        rows.append([0 if v is None else v for v in x])
    samples = np.array(rows, dtype=np.int64)
    penalty = model.penalty_energies(samples)
    energies = model.energies(samples)
    for x, pen in zip(samples.tolist(), penalty.tolist()):
        assert pen == sum(added_penalty(r, x) for r in model.constraints)
    # What is left is the objective, built without the penalty instructions.
    assert (energies - penalty).tolist() == objective.energies(samples[:, :N]).tolist()
    violations = model.violations(samples)
    feasible = model.feasible(samples)
    assert violations.shape == (len(samples), len(model.constraints)) and violations.dtype == np.int64
    assert feasible.dtype == np.bool_ and feasible.tolist() == (violations == 0).all(axis=1).tolist()
    # A feasible sample with its auxiliaries fitted costs its objective, offset included.
    with_offset = model.energies(samples, with_offset=True)
    for k in range(1, len(samples), 2):  # the odd samples have their auxiliaries fitted
        if feasible[k] and fits[k]:
            assert with_offset[k] == objective.energy(samples[k, :N].tolist())
    # Round trips keep records and offset.
    for back in (copy.copy(model), copy.deepcopy(model), pickle.loads(pickle.dumps(model)),
                 KrmxModel.from_bytes(model.to_bytes())):
        assert back == model and back.constraints == model.constraints and back.offset == model.offset
    assert kinds  # every program records something
    dimod = pytest.importorskip("dimod")
    cqm = model.to_dimod(form="cqm")
    assert len(cqm.constraints) == len(model.constraints)
    slack = {s for r in model.constraints for s in r.slack}
    for x, ok in zip(samples.tolist()[:60], feasible.tolist()):
        assignment = {v: x[v] for v in cqm.variables}
        assert cqm.check_feasible(assignment) == ok
        assert cqm.objective.energy(assignment) == objective.energy(x[:N])
    assert not slack & set(cqm.variables)
    bqm = model.to_dimod()
    assert bqm.offset == model.offset
    back = KrmxModel.from_dimod(bqm, rows=ROWS, cols=COLS)
    assert back.offset == model.offset  # (i, i) terms fold into the linear ones: compare energies
    assert back.energies(samples, with_offset=True).tolist() == with_offset.tolist()


def test_every_kind_is_covered_by_the_random_programs():
    kinds = set()
    for seed in range(12):
        source, calldata, _ = random_program(random.Random(seed))
        kinds |= {r.kind for r in build(source, calldata).constraints}
    assert kinds == {"onehot", "exclude", "implies", "equality", "atleast", "atleastw", "product"}


def test_one_hot_row_worked_example():
    model = build(f"PUSH 3\nBQMX r0\nPUSH 1\nPUSH 3\nRESIZE r0\nPUSH 0\nPUSH 5\nONEHOTR r0\nPUSH 0\nOUTPUT r0\nHALT\n", [])
    (record,) = model.constraints
    assert tuple(record) == ("onehot", 14, 5, (0, 1, 2), (1, 1, 1), "==", 1, (), 5)
    assert (record.kind, record.sense, record.rhs) == ("onehot", "==", 1)
    assert model.offset == 5
    assert model.energies([[1, 0, 0], [1, 1, 0]]).tolist() == [-5, 0]
    assert model.energies([[1, 0, 0], [1, 1, 0]], with_offset=True).tolist() == [0, 5]
    assert model.energy(KrmxSample("binary", [0, 0, 0]), with_offset=True) == 5
    assert model.violations([[1, 0, 0], [1, 1, 0], [0, 0, 0]]).tolist() == [[0], [1], [1]]
    assert model.penalty_energies([[1, 1, 0]]).tolist() == [0]


def test_records_are_off_when_asked_and_read_only():
    source = "PUSH 4\nBQMX r0\nPUSH 0\nPUSH 1\nPUSH 2\nEXCLUDE r0\nPUSH 0\nOUTPUT r0\nHALT\n"
    assert build(source, [], records=False).constraints == ()
    model = build(source, [])
    with pytest.raises(AttributeError):
        model.constraints = ()
    with pytest.raises((AttributeError, TypeError)):
        model.constraints[0].weight = 3


def test_offset_is_settable_and_travels():
    m = KrmxModel.from_arrays("spin", 2, ([0], [3]), offset=-7)
    assert m.offset == -7 and m != KrmxModel.from_arrays("spin", 2, ([0], [3]))
    m.offset = 2**63 - 1
    assert m.energy([1, 1], with_offset=True) == -(2**63) + 2  # wraps like the terms
    with pytest.raises(OverflowError):
        m.offset = 2**63
    with pytest.raises(TypeError):
        del m.offset
    assert pickle.loads(pickle.dumps(m)).offset == 2**63 - 1


def test_errors_name_the_record_and_the_value():
    # ONEHOTR past the grid records cells beyond the size.
    model = build("PUSH 4\nBQMX r0\nPUSH 2\nPUSH 2\nRESIZE r0\nPUSH 5\nPUSH 1\nONEHOTR r0\nPUSH 0\nOUTPUT r0\nHALT\n", [])
    for call in (model.violations, model.feasible, model.penalty_energies):
        with pytest.raises(ValueError, match=r"constraint record 0 \(onehot at pos \d+\) names variable 10, but the "
                                             r"model's size is 4"):
            call([[0, 0, 0, 0]])
    ok = build("PUSH 4\nBQMX r0\nPUSH 0\nPUSH 1\nPUSH 2\nEXCLUDE r0\nPUSH 0\nOUTPUT r0\nHALT\n", [])
    with pytest.raises(ValueError, match=r"samples must have shape \(m, 4\)"):
        ok.violations(np.zeros((2, 3), dtype=np.int64))
    with pytest.raises(ValueError, match=r"samples\[0\] has 2 values, expected 4"):
        ok.feasible([[0, 1]])
    # A stride-0 view claiming more samples than memory holds: MemoryError, never a fault. The
    # sanitizers' allocator aborts where the plain one refuses, so this part runs without them.
    if not os.environ.get("RIRIR_SANITIZED"):
        huge = np.broadcast_to(np.int64(0), (2**40, 4))
        for call in (ok.violations, ok.feasible, ok.penalty_energies):
            with pytest.raises(MemoryError):
                call(huge)


def test_cqm_refuses_what_dimod_cannot_hold():
    pytest.importorskip("dimod")
    source = "PUSH 0\nINPUT r1\nPUSH 1\nINPUT r2\nPUSH 3\nBQMX r0\nPUSH 1\nPUSH 1\nEQUALITY r0 r1 r2\nPUSH 0\nOUTPUT r0\nHALT\n"
    model = build(source, [[0, 1], [1, 2**53 + 1]])
    with pytest.raises(ValueError, match=r"record 0 \(equality at pos \d+\) has coefficient 9007199254740993"):
        model.to_dimod(form="cqm")
    with pytest.raises(ValueError, match='form must be "bqm" or "cqm"'):
        model.to_dimod(form="dqm")


def test_cqm_of_spin_and_discrete_models():
    dimod = pytest.importorskip("dimod")
    for domain, k in (("spin", None), ("discrete", 3)):
        m = KrmxModel(domain, 4, rows=2, cols=2, k=k)
        vm = Vm()
        vm.set_calldata([m])
        vm.set_output_slots(1)
        vm.run(assemble_source("PUSH 0\nINPUT r0\nPUSH 0\nPUSH 2\nONEHOTR r0\nPUSH 1\nPUSH 1\nPUSH 3\nREDUCE r0\n"
                               "PUSH 0\nOUTPUT r0\nHALT\n"))
        model = vm.outputs()[0]
        cqm = model.to_dimod(form="cqm")
        kind = dimod.SPIN if domain == "spin" else dimod.INTEGER
        assert {cqm.vartype(v) for v in cqm.variables} == {kind}
        # The records read raw values: exact where the penalty form (x * x = x) is not.
        x = [1, 1, 0, 0, 1] if domain == "spin" else [2, 0, 0, 0, 0]
        assert model.feasible([x]).tolist() == [cqm.check_feasible(dict(enumerate(x)))]


def test_python_api_worked_example_runs(monkeypatch):
    """The guide's travelling-salesman example does what it says."""
    import os
    import pathlib
    import re

    pytest.importorskip("dimod")
    pytest.importorskip("dwave.samplers")
    source_dir = pathlib.Path(os.environ.get("RIRIR_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))
    text = (source_dir / "docs" / "python-api.md").read_text()
    (block,) = [b for b in re.findall(r"```python\n(.*?)```", text, flags=re.S) if "ExactCQMSolver" in b]
    monkeypatch.chdir(source_dir)
    scope = {}
    exec(block, scope)
    assert scope["model"].offset == 1600 and scope["ok"].any()
    assert scope["exact"].first.energy == min(
        scope["small"].energies(np.array([s for s in all_tours(4)]), with_offset=True))


def all_tours(n):
    import itertools

    for perm in itertools.permutations(range(n)):
        x = [0] * (n * n)
        for step, city in enumerate(perm):
            x[step * n + city] = 1
        yield x


@pytest.mark.parametrize("tail, why", [
    (b"\x00\xff\xff\xff\xff\x0f", "record count exceeds the data"),
    (b"\x00\x01\x07" + bytes(9), "unknown constraint kind 7"),
    (b"\x00\x01\x01\x00" + bytes(4) + b"\x01" + bytes(3), "exclude record of 1 variables"),
    (b"\x00\x01\x00\x00" + bytes(4) + b"\xff\xff\x7f\x00\x00", "record length exceeds the data"),
])
def test_hostile_record_data_is_refused(tail, why):
    with pytest.raises(ValueError, match=why):
        KrmxModel.from_bytes(b"KRMX\x02\x00\x00\x00\x03\x00\x00" + tail)
    with pytest.raises(ValueError, match=why):
        pickle.loads(pickle.dumps(KrmxModel.from_bytes))(b"KRMX\x02\x00\x00\x00\x03\x00\x00" + tail)


def test_version_one_data_still_loads_as_offset_zero():
    m = KrmxModel.from_bytes(b"KRMX\x01\x00\x00\x00\x03\x01\x00\x02\x04")
    assert (m.linear_items(), m.offset, m.constraints) == ([(2, 2)], 0, ())
    assert m.to_bytes()[:5] == b"KRMX\x02" and KrmxModel.from_bytes(m.to_bytes()) == m


def test_a_constraint_over_no_variables_is_a_record_like_any_other():
    """0 == 3 never holds and 0 == 0 always does; an at-least over nothing never holds. No term is
    added (the machine's results are unchanged), but every reading judges the record."""
    source = ("PUSH 0\nINPUT r1\nPUSH 0\nINPUT r2\nPUSH 3\nBQMX r0\nPUSH 3\nPUSH 2\nEQUALITY r0 r1 r2\n"
              "PUSH 0\nPUSH 5\nEQUALITY r0 r1 r2\nPUSH 2\nPUSH 7\nATLEASTW r0 r1 r2\nPUSH 0\nOUTPUT r0\nHALT\n")
    model = build(source, [[]])
    assert model.linear_items() == [] and model.quadratic_items() == []
    assert [(r.kind, r.variables, r.rhs, r.weight) for r in model.constraints] == [
        ("equality", (), 3, 2), ("equality", (), 0, 5), ("atleastw", (), 2, 7)]
    assert model.offset == 2 * 9 + 7 * 4  # the constants the penalties drop, as for every record
    samples = np.array([[0, 0, 0], [1, 1, 1]], dtype=np.int64)
    assert model.violations(samples).tolist() == [[3, 0, 2], [3, 0, 2]]
    assert model.feasible(samples).tolist() == [False, False]
    assert model.energies(samples, with_offset=True).tolist() == [46, 46]  # each penalty at 0
    stats = model.constraint_stats(samples)
    assert stats.broken.tolist() == [1.0, 0.0, 1.0] and stats.max_violation.tolist() == [3, 0, 2]
    heavier = model.with_weights([4, 5, 1])
    assert [r.weight for r in heavier.constraints] == [4, 5, 1] and heavier.offset == 4 * 9 + 4
    assert heavier.energies(samples, with_offset=True).tolist() == [40, 40]
    dimod = pytest.importorskip("dimod")
    cqm = model.to_dimod(form="cqm")
    assert len(cqm.constraints) == 3
    assert not cqm.check_feasible({v: 0 for v in cqm.variables})
    only_true = build(source.replace("PUSH 3\nPUSH 2\nEQUALITY", "PUSH 0\nPUSH 2\nEQUALITY").replace(
        "PUSH 2\nPUSH 7\nATLEASTW r0 r1 r2\n", ""), [[]])
    assert only_true.feasible(samples).tolist() == [True, True]
    assert only_true.to_dimod(form="cqm").check_feasible({v: 0 for v in range(3)})
    # A one-hot over a model without a grid adds nothing (RunWarning) and records 0 == 1.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        gridless = build("PUSH 3\nBQMX r0\nPUSH 0\nPUSH 1\nONEHOTR r0\nPUSH 0\nOUTPUT r0\nHALT\n", [])
    assert [(r.kind, r.variables, r.rhs) for r in gridless.constraints] == [("onehot", (), 1)]
    assert gridless.feasible(samples).tolist() == [False, False] and gridless.linear_items() == []
