"""The Python front end: what it compiles builds what the hand-written programs build, computes
what the machine's arithmetic computes, and refuses misuse at the line that made it."""

import itertools
import os
import pathlib
import random
import sys

import pytest

from ririr.asm import assemble_source
from ririr.program import CompileError, Program
from ririr.verifier import verify
from ririr.vm import Vm, VmError

SOURCE_DIR = pathlib.Path(os.environ.get("RIRIR_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))
sys.path.insert(0, str(SOURCE_DIR / "examples"))

import colouring_program  # noqa: E402
import cubic_program  # noqa: E402
import knapsack_program  # noqa: E402
import maxcut_program  # noqa: E402
import tsp_program  # noqa: E402


def run_bytes(code, calldata, outputs=1):
    vm = Vm()
    vm.set_calldata(calldata)
    vm.set_output_slots(outputs)
    vm.run(code)
    return vm.outputs()


def snapshot(model):
    return (model.domain, model.size, model.rows, model.cols, model.offset, model.linear_items(),
            model.quadratic_items(), [tuple(r)[:1] + tuple(r)[2:] for r in model.constraints])


def example_cases():
    rng = random.Random(3)
    cases = []
    for n in (1, 3, 5):
        d = [0 if a == b else rng.randint(1, 9) for a in range(n) for b in range(n)]
        cases.append(("tsp", tsp_program, [n, d, 50]))
    for n, k, e in ((4, 3, [0, 1, 1, 2, 2, 3, 3, 0]), (3, 2, [0, 1]), (2, 2, [])):
        cases.append(("colouring", colouring_program, [n, k, e]))
    for n, e in ((3, [0, 1, 5, 1, 2, 7]), (4, [0, 3, -2, 1, 2, 4, 2, 3, 1]), (2, [])):
        cases.append(("maxcut", maxcut_program, [n, e]))
    for w, v, c in (([2, 3, 4, 5], [3, 4, 5, 6], 5), ([2, 3], [1, 1], 10), ([5, 5, 5], [1, 2, 3], 0)):
        cases.append(("knapsack", knapsack_program, [w, v, c]))
    for n, lin, cub in ((4, [0, 2, 3, -1], [0, 1, 2, 5, 1, 2, 3, -4]), (3, [], [0, 0, 1, 3]), (2, [1, 1], [])):
        cases.append(("cubic", cubic_program, [n, lin, cub, 30]))
    return cases


@pytest.mark.parametrize("name, module, calldata", example_cases())
def test_python_forms_build_what_the_krasm_forms_build(name, module, calldata):
    p = module.program()
    code = p.bytecode()
    assert assemble_source(p.krasm()) == code  # the text is the program
    verify(code)
    expected = run_bytes(assemble_source((SOURCE_DIR / "examples" / f"{name}.krasm").read_text()), calldata)[0]
    (model,) = p.run(calldata)
    assert snapshot(model) == snapshot(expected)
    assert module.program().bytecode() == code  # deterministic


# ---- arithmetic: random expression trees against a Python model of the machine -----------------

EDGES = [0, 1, -1, 2, -2, 63, 64, 2**31, -(2**31), 2**62, 2**63 - 1, -(2**63), -(2**63) + 1, 7, -7, 12345]


def wrap(v):
    v &= (1 << 64) - 1
    return v - (1 << 64) if v >> 63 else v


def floor_div(a, b):
    return wrap(a // b)


MACHINE = {
    "+": lambda a, b: wrap(a + b), "-": lambda a, b: wrap(a - b), "*": lambda a, b: wrap(a * b),
    "//": floor_div, "%": lambda a, b: wrap(a - b * (a // b)), "&": lambda a, b: a & b,
    "|": lambda a, b: a | b, "^": lambda a, b: a ^ b, "<<": lambda a, b: wrap(a << b), ">>": lambda a, b: a >> b,
    "==": lambda a, b: int(a == b), "!=": lambda a, b: int(a != b), "<": lambda a, b: int(a < b),
    "<=": lambda a, b: int(a <= b), ">": lambda a, b: int(a > b), ">=": lambda a, b: int(a >= b),
    "min": min, "max": max,
}
UNARY = {"neg": lambda a: wrap(-a), "abs": lambda a: wrap(abs(a)), "~": lambda a: ~a}


def apply(p, op, a, b):
    if op == "min":
        return p.min(a, b)
    if op == "max":
        return p.max(a, b)
    return {"+": a.__add__, "-": a.__sub__, "*": a.__mul__, "//": a.__floordiv__, "%": a.__mod__,
            "&": a.__and__, "|": a.__or__, "^": a.__xor__, "<<": a.__lshift__, ">>": a.__rshift__,
            "==": a.__eq__, "!=": a.__ne__, "<": a.__lt__, "<=": a.__le__, ">": a.__gt__,
            ">=": a.__ge__}[op](b) if not isinstance(a, int) else {
            "+": b.__radd__, "-": b.__rsub__, "*": b.__rmul__, "//": b.__rfloordiv__, "%": b.__rmod__,
            "&": b.__rand__, "|": b.__ror__, "^": b.__rxor__, "<<": b.__rlshift__, ">>": b.__rrshift__,
            "==": b.__eq__, "!=": b.__ne__, "<": b.__gt__, "<=": b.__ge__, ">": b.__lt__,
            ">=": b.__le__}[op](a)


def tree(rng, p, leaves, depth):
    """(program value or int, its value under the machine's arithmetic)."""
    if depth == 0 or rng.random() < 0.2:
        if rng.random() < 0.5:
            return rng.choice(leaves)
        c = rng.choice(EDGES)
        return c, c
    if rng.random() < 0.15:
        (a, va) = tree(rng, p, leaves, depth - 1)
        op = rng.choice(list(UNARY))
        if isinstance(a, int):
            return UNARY[op](va), UNARY[op](va)
        return {"neg": a.__neg__, "abs": a.__abs__, "~": a.__invert__}[op](), UNARY[op](va)
    op = rng.choice(list(MACHINE))
    (a, va), (b, vb) = tree(rng, p, leaves, depth - 1), tree(rng, p, leaves, depth - 1)
    if op in ("//", "%") and vb == 0:
        b, vb = b | 1, vb | 1
    if op in ("<<", ">>"):
        b, vb = b & 63, vb & 63
    value = MACHINE[op](va, vb)
    if isinstance(a, int) and isinstance(b, int):
        return value, value
    return apply(p, op, a, b), value


@pytest.mark.parametrize("seed", range(6))
def test_expressions_compute_the_machines_arithmetic(seed):
    rng = random.Random(seed)
    p = Program()
    inputs = [rng.choice(EDGES) for _ in range(4)]
    leaves = [(p.input(k), v) for k, v in enumerate(inputs)]
    expected = []
    for slot in range(500):
        e, v = tree(rng, p, leaves, rng.randint(1, 5))
        p.output(slot, e)
        expected.append(v)
    assert p.run(inputs) == expected


# ---- loops and when blocks against the same nests written by hand --------------------------------


def random_nest(rng, depth=0):
    """A nest: a list of ("range", start, stop, body) / ("when", k, m, body, otherwise) / ("note", c)."""
    items = []
    for _ in range(rng.randint(1, 3)):
        kind = rng.choice(["range", "when", "note"] if depth < 3 else ["note"])
        if kind == "range":
            items.append(("range", rng.randint(-1, 2), rng.randint(0, 3), random_nest(rng, depth + 1)))
        elif kind == "when":
            other = random_nest(rng, depth + 1) if rng.random() < 0.5 else None
            items.append(("when", rng.randint(1, 3), rng.randint(0, 2), random_nest(rng, depth + 1), other))
        else:
            items.append(("note", rng.randint(0, 9)))
    return items


def traced(p, out, items, indices):
    # A note appends c + 10 * (sum of the open loops' indices); a when tests that sum mod k == m.
    total = sum(indices, 0)
    for item in items:
        if item[0] == "note":
            out.append(item[1] + total * 10)
        elif item[0] == "range":
            for i in p.range(item[1], item[2]):
                traced(p, out, item[3], indices + [i])
        else:
            with p.when(total % item[1] == item[2]):
                traced(p, out, item[3], indices)
            if item[4] is not None:
                with p.otherwise():
                    traced(p, out, item[4], indices)


def by_hand(items, regs, lines, labels):
    total = [f"LOAD r{r}" for r in regs] + ["ADD"] * (len(regs) - 1) if regs else ["PUSH 0"]
    for item in items:
        if item[0] == "note":
            lines += [f"PUSH {item[1]}", *total, "PUSH 10", "MUL", "ADD", "VECPUSH r0"]
        elif item[0] == "range":
            reg = 1 + len(regs)
            lines += [f"PUSH {item[1]}", f"PUSH {item[2] - item[1]}", "RANGE", f"LIDX r{reg}"]
            by_hand(item[3], regs + [reg], lines, labels)
            lines.append("NEXT")
        else:
            skip, end = next(labels), next(labels)
            lines += [*total, f"PUSH {item[1]}", "MOD", f"PUSH {item[2]}", "EQ", "NOT", f"JUMPI .{skip}"]
            by_hand(item[3], regs, lines, labels)
            if item[4] is not None:
                lines.append(f"JUMP .{end}")
            lines.append(f".{skip}:")
            if item[4] is not None:
                by_hand(item[4], regs, lines, labels)
                lines.append(f".{end}:")


def test_loop_and_when_nests_run_as_written_by_hand():
    for seed in range(40):
        nest = random_nest(random.Random(seed))
        p = Program()
        out = p.vector()
        traced(p, out, nest, [])
        p.output(0, out)
        lines = ["VEC r0"]
        by_hand(nest, [], lines, itertools.count())
        source = "\n".join(lines + ["PUSH 0", "OUTPUT r0"])
        assert p.run([]) == run_bytes(assemble_source(source), []), (seed, p.krasm())


# ---- at_most_weighted: exact records ------------------------------------------------------------


def test_at_most_weighted_is_exact_for_every_assignment():
    numpy = pytest.importorskip("numpy")
    rng = random.Random(5)
    for _ in range(12):
        n = rng.randint(1, 4)
        weights = [rng.randint(-4, 6) for _ in range(n)]
        c = rng.randint(-3, 10)
        p = Program()
        x = p.binary_model(n)
        x.at_most_weighted(list(range(n)), weights, c, 3)
        p.output(0, x)
        (model,) = p.run([])
        (record,) = model.constraints
        # With no room at all (c at or below the least sum) there is no slack, and == is the bound.
        sense = "<=" if c - sum(min(w, 0) for w in weights) > 0 else "=="
        assert (record.kind, record.sense, record.rhs, record.coefficients) == ("equality", sense, c, tuple(weights))
        samples = numpy.array(list(itertools.product((0, 1), repeat=model.size)), dtype=numpy.int64)
        holds = samples[:, :n] @ numpy.array(weights, dtype=numpy.int64) <= c
        assert (model.feasible(samples) == holds).all()  # whatever the slack variables hold
        # The penalty vanishes, for some slack values, exactly on the assignments that meet it.
        penalty = model.energies(samples, with_offset=True)
        least = {}
        for row, e in zip(samples[:, :n].tolist(), penalty.tolist()):
            least[tuple(row)] = min(least.get(tuple(row), e), e)
        for row, e in least.items():
            assert (e == 0) == (sum(w * v for w, v in zip(weights, row)) <= c)


# ---- misuse and run errors name the user's line --------------------------------------------------


def _vector_as_model(p):
    p.vector().add_linear(0, 1)


def _index_after_loop(p):
    for i in p.range(3):
        pass
    p.output(0, i)


def _output_slot(p):
    p.output(p.input(0), p.binary_model(2))


def _branch(p):
    if p.input(0) > 1:
        pass


def _break(p):
    for i in p.range(3):
        break


def _continue(p):
    for i in p.range(3):
        continue


def _two_kinds(p):
    n = p.input(0)
    p.binary_model(n)
    n.add_linear(0, 1)


def _registers(p):
    # Registers go by liveness when the program is finished: 257 values all used at the end.
    values = [p.let(k) for k in range(257)]
    p.output(0, sum(values))
    p.bytecode()


def _stale(p):
    v = p.vector([1])
    first = v[0]
    v[0] = 2
    p.output(0, first)


@pytest.mark.parametrize("build, error, text", [
    (_vector_as_model, CompileError, "add_linear() is a method of models"),
    (_index_after_loop, CompileError, "used after it ended"),
    (_output_slot, CompileError, "an output slot is a Python int"),
    (_branch, TypeError, "p.when"),
    (_break, CompileError, "`break` inside the body"),
    (_continue, CompileError, "`continue` inside the body"),
    (_two_kinds, CompileError, "add_linear needs a model"),
    (_registers, CompileError, "out of registers"),
    (_stale, CompileError, "changed after this value was read"),
])
def test_misuse_is_refused_at_its_line(build, error, text):
    import inspect

    lines, first = inspect.getsourcelines(build)
    with pytest.raises(error) as caught:
        build(Program())
    message = str(caught.value)
    assert text in message
    line = int(message.split(":")[1])
    assert first < line < first + len(lines)
    if error is CompileError:
        assert caught.value.line == line and caught.value.where.text == lines[line - first].strip()


def test_run_errors_name_the_python_line():
    p = Program()
    v = p.input(0)
    p.output(0, v[5])
    with pytest.raises(VmError) as caught:
        p.run([[1, 2]])
    assert caught.value.kind == "IndexOutOfBounds"
    assert caught.value.__notes__[0] == f"{__file__}:{p.positions()[-1][2]}: p.output(0, v[5])"


def test_assembled_program_carries_the_python_lines():
    asm = pytest.importorskip("ririr.asm")
    if not hasattr(asm, "AssembledProgram"):
        pytest.skip("this build has no ririr.asm.AssembledProgram")
    p = Program()
    v = p.input(0)
    p.output(0, v[5])
    vm = Vm()
    vm.set_calldata([[1]])
    vm.set_output_slots(1)
    with pytest.raises(VmError) as caught:
        vm.run(p.assembled())
    assert caught.value.__notes__[0].endswith("p.output(0, v[5])")
