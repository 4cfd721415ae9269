"""Help beside the fixed messages: the notes of assembler, verifier and run errors name the place
and the likely fix, and leave the message itself exactly as it was."""

import pytest

from conftest import krbc
from ririr.asm import AsmError, assemble_source, parse_krasm
from ririr.verifier import VerifyError, verify, verify_source
from ririr.vm import Vm, VmError

# The mistakes people make: source, the message (unchanged), where the note places it, and what
# the hint must say (what was found and the fix).
ASM_MISTAKES = [
    ("ADDQUAD r1, r2", "parsing error: expected EOI or operand", (1, 11), ["found a comma", "`ADDQUAD r1 r2`"]),
    ("NOP\nINPUT R0", "parsing error: expected EOI or operand", (2, 7), ["found `R0`", "lower-case r", "`r0`"]),
    ("JUMP .loop", "parsing error: expected EOI or operand", (1, 6), ["found `.loop`", "labels are numbers", "`JUMP .0`"]),
    ("loop:", "parsing error: expected EOI or operand", (1, 5), ["found a colon after `loop`", "`.0:`"]),
    ("PUSH 1.5", "'PUSH' expects 1 operand(s), got 2", (1, 1), ["found `1.5`", "constants are integers", "the label .5"]),
    ("LOAD r256", "register index 256 is out of range [0, 255]", (1, 6), ["found the register `r256`", "r0 to r255"]),
    ("JUMP .70000", "label index '.70000' is not a valid u16", (1, 6), ["found the label `.70000`", ".0 to .65535"]),
    ("PUSH 9223372036854775808", "integer literal '9223372036854775808' overflows i64", (1, 6),
     ["found the integer `9223372036854775808`", "signed 64-bit", "9223372036854775807"]),
    ("PUSH 0X10", "parsing error: expected EOI or operand", (1, 7), ["found `0X`", "lower-case `0x`"]),
    ("PUSH - 5", "parsing error: expected EOI or operand", (1, 6), ["sign apart from its digits", "`-5`"]),
    (" 5", "parsing error: expected EOI, label_id, or mnemonic", (1, 2), ["found the integer `5`", "`PUSH 5`"]),
    ("ADD SUB", "parsing error: expected EOI or operand", (1, 5), ["found the instruction `SUB`", "one instruction per line"]),
    ("EQUALITY r1 r2", "'EQUALITY' expects 3 operand(s), got 2", (1, 1),
     ["missing operand", "model, indices, coeffs", "`EQUALITY r0 r1 r2`"]),
    ("PUSH", "'PUSH' expects 1 operand(s), got 0", (1, 1), ["missing operand", "`PUSH 5`"]),
    ("NOP\n  ADD r1", "'ADD' expects 0 operand(s), got 1", (2, 3), ["`ADD` takes no operands", "a b → a+b", "`ADD` alone"]),
    ("frob r1", "unknown mnemonic `FROB`", (1, 1), ["`FROB` is no instruction", "did you mean `DROP`?"]),
    ("JMP .0", "unknown mnemonic `JMP`", (1, 1), ["did you mean `JUMP`?"]),
    ("ADDQAUD", "unknown mnemonic `ADDQAUD`", (1, 1), ["did you mean `ADDQUAD`?"]),
    ("PUSH1 5", "unknown mnemonic `PUSH1`", (1, 1), ["`PUSH 5`", "chooses the narrowest"]),
    ("LOAD 5", "operand 'reg' of 'LOAD' must be a register (e.g. r0)", (1, 1),
     ["found the integer `5`", "needs a register", "`PUSH 5`"]),
    ("PUSH r1", "operand 'imm' of 'PUSH' must be a integer literal", (1, 1), ["found the register `r1`", "`LOAD r1`"]),
    ("JUMP1 .300", "operand 'label' of 'JUMP1' must be a u8 label reference (id < 256, e.g. .0)", (1, 1),
     ["below 256", "`JUMP .300`"]),
    ("TARGET r1", "operand 'label' of 'TARGET' must be a label reference (e.g. .0)", (1, 1), ["found the register `r1`", "`TARGET .0`"]),
    ("NOP\nJUMP .5", "undefined label '.5'", (2, 1), ["no line defines `.5:`"]),
    ("NOP\n.3:", "label '.3' is defined but never used", (2, 1), ["no JUMP or JUMPI names `.3`"]),
    (".7:\nNOP\n.7:\nJUMP .7", "label '.7' is defined more than once", (3, 1), ["first defined at line 1"]),
    ("ADD # sum", "parsing error: expected EOI or operand", (1, 5), ["comments start with `;`"]),
]


@pytest.mark.parametrize("source, message, where, fix", ASM_MISTAKES)
@pytest.mark.parametrize("function", [assemble_source, parse_krasm, verify_source])
def test_assembler_mistakes_get_a_hint(source, message, where, fix, function):
    with pytest.raises(AsmError) as e:
        function(source)
    assert str(e.value) == message
    line, column = where
    assert (e.value.line, e.value.column) == (line, column)
    position, hint = e.value.__notes__
    assert position == f"at line {line}, column {column}"
    for part in fix:
        assert part in hint, (part, hint)
    assert hint not in message


# ---- verifier findings point at the instruction ---------------------------------------------

# Source, the finding's message, instruction_pc, (line, column) of that instruction, and what
# the note must say.
FINDINGS = [
    ("NOP\nNOP\nPOP\nHALT", "StackUnderflow: stack underflow at byte 0x0000", 2, (3, 1),
     ["the stack runs out at `POP` at byte 0x0002", "holds 0 values there"]),
    ("PUSH 1\n.0:\nPOP\nPOP\nJUMP .0", "StackUnderflow: stack underflow at byte 0x0002", 4, (4, 1),
     ["`POP` at byte 0x0004"]),
    ("PUSH 0\nPUSH 3\nRANGE\n  PUSH 1\n  NEXT", "LoopStackImbalance: loop starting at byte 0x0004 has non-zero stack "
     "effect (entry depth 0, exit depth 1)", 7, (5, 3), ["`NEXT` at byte 0x0007 is reached with depth 1", "began with 0"]),
    ("PUSH 1\nPUSH 0\nJUMPI .0\nPUSH 5\n.0:\nHALT", "StackDepthMismatch: stack depth mismatch at join point byte 0x0008: "
     "one path has depth 1, another has depth 2", 6, (4, 1), ["through `PUSH1 5` at byte 0x0006 arrives with depth 2"]),
    # The reported block is entered with the stack already run out; the POP is in another block.
    ("JUMP .1\n.0:\nHALT\n.1:\nPOP\nJUMP .0", "StackUnderflow: stack underflow at byte 0x0002", 5, (5, 1),
     ["the stack runs out earlier, at `POP` at byte 0x0005 (block at byte 0x0004), on a path that leads to byte 0x0002"]),
    ("PUSH 1\nSTOW r1\nVECLEN r1", "RegisterTypeMismatch: register r1 at byte 0x0004: expected vec, got int", 4, (3, 1), None),
    ("NOP\nLOAD r5", "ReadUnsetRegister: register r5 read at byte 0x0001 before being written", 1, (2, 1), None),
]


@pytest.mark.parametrize("source, message, at, where, note", FINDINGS)
def test_findings_name_the_instruction(source, message, at, where, note):
    with pytest.raises(VerifyError) as e:
        verify_source(source)
    assert str(e.value) == message
    assert e.value.instruction_pc == at
    assert (e.value.line, e.value.column) == where
    assert e.value.__notes__[0] == f"at line {where[0]}, column {where[1]}"
    if note is None:
        assert len(e.value.__notes__) == 1
    else:
        [hint] = e.value.__notes__[1:]
        for part in note:
            assert part in hint, (part, hint)
    # The same from bytes: the instruction and its note, without a place in source.
    with pytest.raises(VerifyError) as b:
        verify(assemble_source(source))
    assert (str(b.value), b.value.instruction_pc, b.value.line, b.value.column) == (message, at, None, None)
    assert getattr(b.value, "__notes__", []) == e.value.__notes__[1:]


def test_overflow_names_the_push_that_passes_the_capacity():
    with pytest.raises(VerifyError) as e:
        verify(krbc(b"\x11\x01" * 8193))
    assert e.value.instruction_pc == 2 * 8192
    assert "the depth passes 8192" in e.value.__notes__[0] and "`PUSH1 1` at byte 0x4000" in e.value.__notes__[0]


# ---- run errors without a position ---------------------------------------------------------


def failing_run(source, calldata=(), slots=0, limit=None):
    vm = Vm()
    vm.set_calldata(list(calldata))
    vm.set_output_slots(slots)
    if limit is not None:
        vm.set_step_limit(limit)
    with pytest.raises(VmError) as e:
        vm.run(assemble_source(source))
    return e.value


RUN_NOTES = [
    ("PUSH 0\nPUSH 0\nOUTPUT r0", [], 0, "OutputIndex { index: 0, len: 0 }",
     "raised by `OUTPUT r0` at byte 4: the machine has 0 output slots: call `Vm.set_output_slots(n)` before `run`"),
    ("PUSH 0\nPUSH 2\nOUTPUT r0", [], 2, "OutputIndex { index: 2, len: 2 }",
     "raised by `OUTPUT r0` at byte 4: the machine has 2 output slots (0 to 1), and the program writes slot 2: "
     "call `Vm.set_output_slots(n)` with n > 2 before `run`"),
    ("PUSH 2\nINPUT r1", [1, 2], 0, "CallDataIndex { index: 2, len: 2 }",
     "raised by `INPUT r1` at byte 2: the calldata has 2 slots (0 to 1), and the program reads slot 2: "
     "call `Vm.set_calldata(data)` with at least 3 entries before `run`"),
    ("NOP\nPUSH 0\nINPUT r1", [], 0, "CallDataIndex { index: 0, len: 0 }",
     "raised by `INPUT r1` at byte 3: no calldata was set, and the program reads slot 0: "
     "call `Vm.set_calldata(data)` with at least 1 entries before `run`"),
    ("PUSH 1\nSTOW r1\nVECLEN r1", [], 0, 'RegisterType { reg: 1, expected: "vec", got: "int" }',
     "raised by `VECLEN r1` at byte 4"),
    ("PUSH 0\nINPUT r0\nPUSH 1\nINPUT r1\nENERGY r0 r1", [None, None], 0, None, "raised by `ENERGY r0 r1` at byte 8"),
    (".0:\nNOP\nJUMP .0", [], 0, "StepLimitExceeded { limit: 7 }",
     "stopped before `NOP` at byte 1; Vm.set_step_limit(n) raises the limit of 7 steps for later runs; 0 removes it"),
]


@pytest.mark.parametrize("source, calldata, slots, message, note", RUN_NOTES)
def test_run_errors_name_the_instruction_and_the_fix(source, calldata, slots, message, note):
    e = failing_run(source, calldata, slots, limit=7 if "StepLimit" in (message or "") else None)
    if message is not None:
        assert str(e) == message
    assert e.__notes__ == [note]


def test_run_errors_with_a_position_keep_their_message_alone():
    e = failing_run("PUSH 1\nADD")
    assert str(e) == "StackUnderflow { pos: 2 }"
    assert not hasattr(e, "__notes__")


# ---- bytes that are no KRBC file --------------------------------------------------------------

CONTAINER_NOTES = [
    (b"PUSH 1\nHALT\n\x00\x00\x00\x00", "starts with the bytes `KRBC`; assemble .krasm source first"),
    (b"KRBC\x01", "15-byte header"),
    (b"KRBC\x02" + bytes(10), "reads KRBC version 1"),
    (krbc(b"\xf0") + b"\x00", "declares 1 bytes of code, and 2 follow it"),
    (krbc(b"\xf0")[:-1] + b"\xff", "does not match the CRC-32"),
]


@pytest.mark.parametrize("data, note", CONTAINER_NOTES)
def test_container_errors_say_what_the_bytes_are(data, note):
    from ririr.asm import disassemble, instruction_count

    for call in (lambda: verify(data), lambda: instruction_count(data), lambda: disassemble(data), lambda: Vm().run(data)):
        with pytest.raises((ValueError, RuntimeError)) as e:
            call()
        assert str(e.value).startswith("decode error: ")
        [text] = e.value.__notes__
        assert note in text
