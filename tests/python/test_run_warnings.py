"""Warnings for runs that do something defined but almost always wrong: each fires once per
instruction and run, names the position, leaves the results alone, and never fires on the
examples."""

import os
import pathlib
import sys
import warnings

import pytest

from ririr.asm import assemble, assemble_source
from ririr.vm import KrmxModel, RunWarning, Vm

SOURCE_DIR = pathlib.Path(os.environ.get("RIRIR_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))

MODEL = "PUSH 4\nBQMX r0\n"
GRID = MODEL + "PUSH 2\nPUSH 2\nRESIZE r0\n"

# Source, the line of the instruction the warning is about, what its text must say, its kind and
# its figures (index, bound), which krelt prints beside the text.
FIXTURES = [
    (MODEL + "PUSH 0\nPUSH 1\nONEHOTR r0", 5, "added nothing: the model has no grid", "OneHotWithoutGrid", 0, None),
    (MODEL + "PUSH 0\nPUSH 1\nONEHOTC r0", 5, "added nothing: the model has no grid", "OneHotWithoutGrid", 0, None),
    (GRID + "PUSH 2\nPUSH 1\nONEHOTR r0", 8, "used a line beyond the grid; the terms it added lie at or beyond",
     "LineBeyondGrid", 2, 2),
    (GRID + "PUSH 3\nPUSH 1\nONEHOTC r0", 8, "used a line beyond the grid", "LineBeyondGrid", 3, 2),
    (MODEL + "PUSH 1\nPUSH 4\nPUSH 1\nADDQUAD r0", 6, "wrote a term at a variable at or beyond the model's size",
     "TermBeyondSize", 4, 4),
    (MODEL + "PUSH 9\nPUSH 0\nPUSH 1\nSETQUAD r0", 6, "wrote a term at a variable", "TermBeyondSize", 9, 4),
    (MODEL + "PUSH 0\nPUSH 7\nPUSH 1\nEXCLUDE r0", 6, "wrote a term at a variable", "TermBeyondSize", 7, 4),
    (MODEL + "PUSH 5\nPUSH 0\nPUSH 1\nIMPLIES r0", 6, "wrote a term at a variable", "TermBeyondSize", 5, 4),
    (MODEL + "PUSH 0\nPUSH 4\nGETQUAD r0", 5, "read a variable at or beyond the model's size, and got 0",
     "ReadBeyondSize", 4, 4),
    (GRID + "PUSH 2\nROWSUM r0", 7, "read cells outside the grid", "LineBeyondGrid", 2, 2),
    (GRID + "PUSH 5\nPUSH 0\nCOLFIND r0", 8, "used a line beyond the grid", "LineBeyondGrid", 5, 2),
]


def figures(kind, index, bound):
    """What krelt prints beside a warning's text."""
    if kind == "OneHotWithoutGrid":
        return f"line {index}"
    if kind == "LineBeyondGrid":
        return f"line {index} of a grid with {bound}"
    return f"variable {index}, model size {bound}"


def run_warned(program, vm=None):
    vm = vm or Vm()
    vm.set_output_slots(1)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        vm.run(program)
    return vm, [w for w in caught if issubclass(w.category, RunWarning)]


@pytest.mark.parametrize("source, line, says, kind, index, bound", FIXTURES)
def test_each_warning_fires_with_its_place(source, line, says, kind, index, bound):
    text = source.split("\n")[line - 1]
    looped = f"PUSH 0\nPUSH 3\nRANGE\n{source}\nNEXT"  # three passes, one warning
    _, [plain] = run_warned(assemble_source(source))
    assert says in str(plain.message) and f"`{text.replace('PUSH', 'PUSH1')}`" in str(plain.message)
    found = plain.message
    assert (found.kind, found.index, found.bound, found.weight) == (kind, index, bound, None)
    assert found.pc == int(str(found).split(" at byte ")[1].split(" ")[0])
    _, [placed] = run_warned(assemble(looped, "w.krasm"))
    assert str(placed.message).startswith(f"w.krasm:{line + 3}:1: {text}: ")
    assert (placed.filename, placed.lineno) == ("w.krasm", line + 3)
    assert issubclass(RunWarning, RuntimeWarning)


def test_results_are_unchanged_and_errors_still_raise():
    source = MODEL + "PUSH 1\nPUSH 6\nPUSH 3\nADDQUAD r0\nPUSH 0\nOUTPUT r0"
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        vm = Vm()
        vm.set_output_slots(1)
        vm.run(assemble_source(source))
    model = vm.outputs()[0]
    assert isinstance(model, KrmxModel) and model.size == 4
    with warnings.catch_warnings():
        warnings.simplefilter("error", RunWarning)
        with pytest.raises(RunWarning):
            Vm().run(assemble_source(MODEL + "PUSH 0\nPUSH 1\nONEHOTR r0"))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with pytest.raises(RuntimeError, match="StackUnderflow"):
            Vm().run(assemble_source(MODEL + "PUSH 0\nPUSH 1\nONEHOTR r0\nADD"))
    assert [w.category for w in caught] == [RunWarning]


try:
    import numpy  # noqa: F401
except ImportError:
    numpy = None


@pytest.mark.parametrize("name", ["maxcut", "colouring", "cubic", "tsp", "knapsack"])
def test_the_examples_warn_of_nothing(name, capsys):
    if name in ("tsp", "knapsack") and numpy is None:
        pytest.skip("the driver needs numpy")
    sys.path.insert(0, str(SOURCE_DIR / "examples"))
    try:
        driver = __import__(name)
    finally:
        sys.path.pop(0)
    with warnings.catch_warnings():
        warnings.simplefilter("error", RunWarning)
        driver.main()



# Runs one program with a different figure each run: the index past the size comes from calldata.
REPEATED = r"""
import sys, warnings
from ririr.asm import assemble, assemble_source
from ririr.vm import Vm
source = "PUSH 4\nBQMX r0\nPUSH 0\nINPUT r1\nPUSH 0\nLOAD r1\nPUSH 1\nADDQUAD r0\nPUSH 0\nLOAD r1\nGETQUAD r0\nPOP"
programs = [assemble(source, "w.krasm"), assemble_source(source)]
vm = Vm()
for run in range(400):
    vm.set_calldata([run + 4])
    for program in programs:
        vm.run(program)
print(len(globals().get("__warningregistry__", {})))
"""


def test_the_text_is_the_same_every_run_and_the_default_filter_shows_each_place_once():
    """The run's figures are attributes, so Python's registry keeps one entry per place and the
    default filter prints each place once, however many runs there are."""
    import subprocess

    env = dict(os.environ, PYTHONWARNINGS="default")
    out = subprocess.run([sys.executable, "-c", REPEATED], capture_output=True, text=True, env=env, timeout=120)
    assert out.returncode == 0, out.stderr
    shown = [line for line in out.stderr.splitlines() if "RunWarning" in line]
    assert len(shown) == 4, out.stderr  # two instructions, placed in w.krasm and at the caller's line
    assert int(out.stdout) <= 3  # the registry's version entry and the two unplaced texts
    vm, found = run_warned(assemble_source("PUSH 4\nBQMX r0\nPUSH 9\nPUSH 0\nPUSH 1\nADDQUAD r0"))
    _, again = run_warned(assemble_source("PUSH 4\nBQMX r0\nPUSH 5\nPUSH 0\nPUSH 1\nADDQUAD r0"))
    assert str(found[0].message) == str(again[0].message)
    assert (found[0].message.index, again[0].message.index) == (9, 5)


# EQUALITY over [0, 1] with coefficients [100000, 200000], T = 100000 and P from calldata: at
# P = 10^10 the amounts pass int64 and wrap around, as the machine defines.
WRAPPING = ("PUSH 0\nINPUT r1\nPUSH 1\nINPUT r2\nPUSH 2\nINPUT r3\nPUSH 2\nBQMX r0\n"
            "PUSH 0\nPUSH 2\nRANGE\nPUSH 100000\nLOAD r3\nEQUALITY r0 r1 r2\nNEXT\nPUSH 0\nOUTPUT r0")


def wrapped_run(weight, program=None):
    vm = Vm()
    vm.set_calldata([[0, 1], [100000, 200000], weight])
    vm, found = run_warned(program or assemble(WRAPPING, "p.krasm"), vm)
    return vm.outputs()[0], found


def test_a_penalty_that_wraps_names_its_instruction_once_and_keeps_the_wrapped_result():
    model, [found] = wrapped_run(10**10)
    w = found.message
    assert (w.kind, w.weight, w.index, w.bound) == ("PenaltyWraps", 10**10, None, None)
    assert (found.filename, found.lineno) == ("p.krasm", 14) and "`EQUALITY r0 r1 r2`" in str(w)
    assert "wrapped around" in str(w)
    # Twice the wrapped amounts: the machine's results, unchanged by the warning.
    mask = (1 << 64) - 1
    offset = (2 * 10**10 * 100000**2) & mask
    assert model.offset == (offset - (1 << 64) if offset >> 63 else offset)
    fine, none = wrapped_run(10**4)
    assert none == [] and fine.offset == 2 * 10**4 * 100000**2


def test_a_penalty_of_the_front_end_that_wraps_names_the_python_line():
    from ririr.program import Program

    p = Program()
    x = p.binary_model(2)
    x.equality(p.vector([0, 1]), p.vector([100000, 200000]), 100000, p.input(0)); line = sys._getframe().f_lineno  # noqa: E702
    p.output(0, x)
    program = p.assembled()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        for weight in (10**10, 7):
            vm = Vm()
            vm.set_calldata([weight])
            vm.set_output_slots(1)
            vm.run(program)
    [found] = [w for w in caught if issubclass(w.category, RunWarning)]
    assert (found.filename, found.lineno, found.message.kind) == (__file__, line, "PenaltyWraps")
