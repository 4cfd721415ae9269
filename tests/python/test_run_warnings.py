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

# Source, the line of the instruction the warning is about, and what its text must say.
FIXTURES = [
    (MODEL + "PUSH 0\nPUSH 1\nONEHOTR r0", 5, "added nothing: the model has no grid"),
    (MODEL + "PUSH 0\nPUSH 1\nONEHOTC r0", 5, "added nothing: the model has no grid"),
    (GRID + "PUSH 2\nPUSH 1\nONEHOTR r0", 8, "used line 2 of a grid with 2; the terms it added lie at or beyond"),
    (GRID + "PUSH 3\nPUSH 1\nONEHOTC r0", 8, "used line 3 of a grid with 2"),
    (MODEL + "PUSH 1\nPUSH 4\nPUSH 1\nADDQUAD r0", 6, "wrote a term at variable 4, at or beyond the model's size 4"),
    (MODEL + "PUSH 9\nPUSH 0\nPUSH 1\nSETQUAD r0", 6, "wrote a term at variable 9"),
    (MODEL + "PUSH 0\nPUSH 7\nPUSH 1\nEXCLUDE r0", 6, "wrote a term at variable 7"),
    (MODEL + "PUSH 5\nPUSH 0\nPUSH 1\nIMPLIES r0", 6, "wrote a term at variable 5"),
    (MODEL + "PUSH 0\nPUSH 4\nGETQUAD r0", 5, "read variable 4, at or beyond the model's size 4, and got 0"),
    (GRID + "PUSH 2\nROWSUM r0", 7, "read cells outside the grid"),
    (GRID + "PUSH 5\nPUSH 0\nCOLFIND r0", 8, "used line 5 of a grid with 2"),
]


def run_warned(program, vm=None):
    vm = vm or Vm()
    vm.set_output_slots(1)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        vm.run(program)
    return vm, [w for w in caught if issubclass(w.category, RunWarning)]


@pytest.mark.parametrize("source, line, says", FIXTURES)
def test_each_warning_fires_with_its_place(source, line, says):
    text = source.split("\n")[line - 1]
    looped = f"PUSH 0\nPUSH 3\nRANGE\n{source}\nNEXT"  # three passes, one warning
    _, [plain] = run_warned(assemble_source(source))
    assert says in str(plain.message) and f"`{text.replace('PUSH', 'PUSH1')}`" in str(plain.message)
    _, [placed] = run_warned(assemble(looped, "w.krasm"))
    assert str(placed.message).startswith(f"w.krasm:{line + 3}:1: {text}: ")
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
