"""A model's size never wraps past 2^64 - 1: REDUCE, ATLEAST and ATLEASTW fail with SizeOverflow
instead, and the model keeps its size and terms."""

import pytest

from ririr.asm import assemble_source
from ririr.vm import KrmxModel, Vm, VmError

TOP = 2**64 - 1

# Calldata: slot 0 the model, slot 1 the indices, slot 2 the weights; the model goes back out of
# slot 0 after the instruction, so an instruction that fails leaves it unwritten.
CASES = [
    ("REDUCE", TOP, "PUSH 0\nPUSH 1\nPUSH 5\nREDUCE r1\n"),
    ("ATLEAST", TOP - 1, "PUSH 1\nPUSH 1\nATLEAST r1 r2\n"),  # two slack variables
    ("ATLEASTW", TOP - 1, "PUSH 1\nPUSH 1\nATLEASTW r1 r2 r3\n"),
]
PROLOGUE = "PUSH 0\nINPUT r1\nPUSH 1\nINPUT r2\nPUSH 2\nINPUT r3\n"


@pytest.mark.parametrize("op, size, body", CASES, ids=[c[0] for c in CASES])
def test_a_size_that_would_pass_the_top_fails_the_instruction(op, size, body):
    model = KrmxModel.from_arrays("binary", size, ([0, 2], [3, 4]), ([0], [1], [7]))
    vm = Vm()
    vm.set_output_slots(1)
    vm.set_calldata([model, [0, 1, 2], [1, 1, 1]])
    code = assemble_source(PROLOGUE + body + "PUSH 0\nOUTPUT r1\nHALT\n")
    with pytest.raises(VmError) as info:
        vm.run(code)
    e = info.value
    assert (e.kind, e.model_size) == ("SizeOverflow", size)
    assert str(e) == f"SizeOverflow {{ pos: {e.pos}, model_size: {size} }}"
    assert vm.outputs() == [None]


def test_up_to_the_top_the_size_grows():
    vm = Vm()
    vm.set_output_slots(1)
    vm.set_calldata([KrmxModel("binary", TOP - 1), [0, 1, 2], [1, 1, 1]])
    vm.run(assemble_source(PROLOGUE + "PUSH 0\nPUSH 1\nPUSH 5\nREDUCE r1\nPUSH 0\nOUTPUT r1\nHALT\n"))
    (out,) = vm.outputs()
    assert out.size == TOP
    assert vm.stack() == [TOP - 1 - 2**64]
