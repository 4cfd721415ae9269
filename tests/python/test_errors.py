"""The exception classes with fields: kind and fields against the message they came with, the
notes, the version and the fault class."""

import importlib.metadata
import os
import pathlib
import re
import subprocess
import sys

import pytest

import ririr
from conftest import krbc
from ririr.asm import AsmError, DecodeError, assemble_source, disassemble, instruction_count, parse_krasm
from ririr.verifier import VerifyError, verify, verify_source
from ririr.vm import Vm, VmError

SOURCE_DIR = pathlib.Path(os.environ.get("RIRIR_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))


def field_names(cls):
    """The fields a class knows: its class attributes that default to None."""
    return {name for name, value in vars(cls).items() if not name.startswith("_") and value is None}


def debug_fields(message):
    """Variant name and fields of a debug form such as 'Name { a: 1, b: "x" }'."""
    m = re.fullmatch(r"(\w+)(?: \{ (.*) \})?", message)
    assert m, message
    fields = {}
    for part in re.findall(r'(\w+): ("(?:[^"\\]|\\.)*"|-?\d+)', m.group(2) or ""):
        name, value = part
        fields[name] = value[1:-1] if value.startswith('"') else int(value)
    return m.group(1), fields


def check_fields(e, cls, kind, fields, beside=()):
    """kind and fields against the message's; `beside` names attributes that are not fields of
    the variant (VmError.pc)."""
    assert type(e) is cls
    assert e.kind == kind
    for name in field_names(cls) - set(beside):
        assert getattr(e, name) == fields.get(name), name
    assert set(fields) <= field_names(cls)


# ---- machine errors -----------------------------------------------------------------------

VM_CASES = [
    ("POP", "StackUnderflow { pos: 0 }"),
    ("PUSH 1\n.0:\nCOPY\nJUMP .0", "StackOverflow { pos: 3 }"),
    ("PUSH 0\nSTOW r1\nPUSH 0\nPUSH 1\nITER r1", 'RegisterType { reg: 1, expected: "vec", got: "int" }'),
    ("LOAD r5", "UnsetRegister { pos: 0, reg: 5 }"),
    ("PUSH 1\nPUSH 0\nDIV", "DivisionByZero { pos: 4 }"),
    ("VECI r1\nPUSH 3\nVECGET r1", "IndexOutOfBounds { pos: 4, index: 3, len: 0 }"),
    ("LIDX r1", "NoActiveLoop { pos: 0 }"),
    (b"\x00\x01\x01", "InvalidLabel { pos: 1, label: 1 }"),
    (b"\x0d", "BadOpcode { pos: 0, byte: 13 }"),
    (b"\x18\x01", "TruncatedInstruction { pos: 0 }"),
    ("PUSH -1\nINPUT r1", "CallDataIndex { index: -1, len: 0 }"),
    ("PUSH 1\nSTOW r1\nPUSH 2\nOUTPUT r1", "OutputIndex { index: 2, len: 0 }"),
    ("PUSH 3\nBQMX r1\nPUSH 2\nBSMX r2\nENERGY r1 r2", "SizeMismatch { model_size: 3, sample_len: 2 }"),
    (
        "PUSH 3\nBQMX r1\nVECI r2\nVECI r3\nPUSH 0\nVECPUSH r2\nPUSH 0\nPUSH 1\nEQUALITY r1 r2 r3",
        'VecLengthMismatch { what: "indices", a: 1, other: "coeffs", b: 0 }',
    ),
    (b"\x00\x01\x00", "StepLimitExceeded { limit: 10000000 }"),
    ("PUSH 1\nPUSH 64\nSHL", "InvalidShift { pos: 4, amount: 64 }"),
    ("PUSH 2\nBQMX r1\nPUSH 0\nPUSH -2\nRESIZE r1", "InvalidGridDimensions { pos: 8, rows: 0, cols: -2 }"),
    ("PUSH 2\nPUSH 1\nKRMX r1", "InvalidDiscreteK { pos: 4, k: 1 }"),
    ("PUSH 0\nPUSH 0\nRANGE", "UnmatchedLoop { pos: 4 }"),
    ("PUSH 0x40000000\nBSMX r1", "MemoryLimitExceeded { pos: 5, bytes: 8589934592, limit: 4294967296 }"),
    # One row of 25000 cells: its one-hot penalty needs more term updates than a run may make.
    (
        "PUSH 25000\nBQMX r1\nPUSH 1\nPUSH 25000\nRESIZE r1\nPUSH 0\nPUSH 1\nONEHOTR r1",
        re.compile(r"WorkLimitExceeded \{ pos: 16, work: \d+, limit: 268435456 \}"),
    ),
]


def run_failing(program):
    vm = Vm()
    with pytest.raises(RuntimeError) as e:
        vm.run(krbc(program) if isinstance(program, bytes) else assemble_source(program))
    return e.value


@pytest.mark.parametrize("program, message", VM_CASES)
def test_machine_error_fields_match_the_message(program, message):
    e = run_failing(program)
    if isinstance(message, str):
        assert str(e) == message
    else:
        assert message.fullmatch(str(e)), str(e)
    kind, fields = debug_fields(str(e))
    check_fields(e, VmError, kind, fields, beside=("pc",))
    assert e.args == (str(e),)


def test_every_field_of_the_machine_catalogue_is_exposed():
    # Every field name any case's message shows is a field of the class, and the class has no
    # field no variant uses.
    shown = set()
    for program, _ in VM_CASES:
        shown |= set(debug_fields(str(run_failing(program)))[1])
    # BadJumpTarget's field: no program reaches it; pc is beside the variants' fields.
    assert shown == field_names(VmError) - {"target", "pc"}


# Each reachable variant raised by the instruction marked `; <-`, whose offset `pc` must be:
# inside loops, after jumps, in fused sequences and straight runs alike, and for the variants
# whose message has no position. Calldata, output slots and the step limit set before the run.
PC_CASES = [
    ("StackUnderflow", "PUSH 1\nSTOW r1\nPOP ; <-", {}),
    ("StackOverflow", "PUSH 1\n.0:\nCOPY ; <-\nJUMP .0", {}),
    ("RegisterType", "PUSH 0\nSTOW r1\nPUSH 0\nPUSH 1\nITER r1 ; <-\nNEXT", {}),
    ("RegisterType", "PUSH 0\nINPUT r1\nPUSH 0\nVECGET r1 ; <-", {"calldata": [5]}),
    ("RegisterType", "PUSH 2\nSTOW r1\nPUSH 0\nPUSH 3\nRANGE\nLOAD r1\nPUSH 1\nADDLINE r1 ; <-\nNEXT", {}),
    ("UnsetRegister", "NOP\nPUSH 1\nLOAD r5 ; <-", {}),
    ("DivisionByZero", "PUSH 0\nPUSH 4\nRANGE\nLIDX r1\nPUSH 10\nLOAD r1\nPUSH 3\nSUB\nDIV ; <-\nPOP\nNEXT", {}),
    ("IndexOutOfBounds", "VECI r1\nPUSH 3\nVECGET r1 ; <-", {}),
    ("NoActiveLoop", "PUSH 1\nPOP\nLIDX r1 ; <-", {}),
    ("CallDataIndex", "PUSH 0\nINPUT r1\nPUSH 3\nINPUT r2 ; <-", {"calldata": [1, 2]}),
    ("CallDataIndex", "PUSH -1\nINPUT r1 ; <-", {}),
    ("OutputIndex", "PUSH 1\nSTOW r1\nPUSH 0\nOUTPUT r1\nPUSH 2\nOUTPUT r1 ; <-", {"outputs": 1}),
    ("SizeMismatch", "PUSH 3\nBQMX r1\nPUSH 2\nBSMX r2\nENERGY r1 r2 ; <-", {}),
    (
        "VecLengthMismatch",
        "PUSH 3\nBQMX r1\nVECI r2\nVECI r3\nPUSH 0\nVECPUSH r2\nPUSH 0\nPUSH 1\nEQUALITY r1 r2 r3 ; <-",
        {},
    ),
    ("StepLimitExceeded", "NOP\nNOP\nNOP ; <-\nNOP", {"step_limit": 2}),
    ("StepLimitExceeded", ".0:\nNOP\nJUMP .0 ; <-", {"step_limit": 5}),
    ("InvalidShift", "PUSH 1\nPUSH 64\nSHL ; <-", {}),
    ("InvalidGridDimensions", "PUSH 2\nBQMX r1\nPUSH 0\nPUSH -2\nRESIZE r1 ; <-", {}),
    ("InvalidDiscreteK", "PUSH 2\nPUSH 1\nKRMX r1 ; <-", {}),
    ("UnmatchedLoop", "PUSH 0\nPUSH 0\nRANGE ; <-", {}),
    ("MemoryLimitExceeded", "PUSH 1\nPOP\nPUSH 0x40000000\nBSMX r1 ; <-", {}),
    (
        "WorkLimitExceeded",
        "PUSH 25000\nBQMX r1\nPUSH 1\nPUSH 25000\nRESIZE r1\nPUSH 0\nPUSH 1\nONEHOTR r1 ; <-",
        {},
    ),
    ("SizeOverflow", "PUSH 0\nINPUT r1\nPUSH 0\nPUSH 1\nPUSH 5\nREDUCE r1 ; <-", {"calldata": ["top"]}),
]


def marked_pc(program, source):
    """The offset of the instruction on the line marked `; <-`, from the program's positions."""
    [line] = [n for n, text in enumerate(source.splitlines(), 1) if text.endswith("; <-")]
    [pc] = [pc for pc, at, _, _ in program.positions if at == line]
    return pc


@pytest.mark.parametrize("kind, source, setup", PC_CASES, ids=[f"{c[0]}-{i}" for i, c in enumerate(PC_CASES)])
def test_every_machine_error_carries_the_offset_of_its_instruction(kind, source, setup):
    from ririr.asm import assemble
    from ririr.vm import KrmxModel

    program = assemble(source, "case.krasm")
    vm = Vm()
    calldata = [KrmxModel("binary", 2**64 - 1) if c == "top" else c for c in setup.get("calldata", [])]
    if calldata:
        vm.set_calldata(calldata)
    vm.set_output_slots(setup.get("outputs", 0))
    if "step_limit" in setup:
        vm.set_step_limit(setup["step_limit"])
    with pytest.raises(VmError) as info:
        vm.run(program)
    e = info.value
    assert e.kind == kind
    assert e.pc == marked_pc(program, source)
    if e.pos is not None:
        assert e.pc == e.pos  # the same instruction the message names
    # The first note names the same instruction's line; the message is the variant's own.
    assert e.__notes__[0].startswith(f"case.krasm:{program.position(e.pc)[0]}:")
    assert "pc" not in str(e)
    # From the bytes alone the offset is the same.
    with pytest.raises(VmError) as again:
        vm.reset()
        if calldata:
            vm.set_calldata(calldata)
        vm.run(program.bytecode)
    assert again.value.pc == e.pc


@pytest.mark.parametrize("program, pc", [(b"\x00\x01\x01", 1), (b"\x0d", 0), (b"\x00\x18\x01", 1)])
def test_undecodable_code_carries_the_offset_too(program, pc):
    # InvalidLabel, BadOpcode, TruncatedInstruction: no source makes these bytes.
    assert run_failing(program).pc == pc


NOTE_CASES = [
    ("StepLimitExceeded", b"\x00\x01\x00", "Vm.set_step_limit(n) raises the limit of 10000000 steps for later runs; 0 removes it"),
    ("MemoryLimitExceeded", "PUSH 0x40000000\nBSMX r1", "budget of 4294967296 bytes; Vm.reset() unsets the registers"),
    (
        "WorkLimitExceeded",
        "PUSH 25000\nBQMX r1\nPUSH 1\nPUSH 25000\nRESIZE r1\nPUSH 0\nPUSH 1\nONEHOTR r1",
        "at most 268435456 term updates; the budget starts afresh with every run",
    ),
    ("StackUnderflow", "POP", None),
]


@pytest.mark.parametrize("kind, program, note", NOTE_CASES)
def test_limit_errors_carry_a_hint(kind, program, note):
    e = run_failing(program)
    assert e.kind == kind
    if note is None:
        assert not hasattr(e, "__notes__")
    else:
        [text] = e.__notes__
        assert note in text
        assert note not in str(e)


def test_step_limit_hint_is_what_raises_it():
    vm = Vm()
    vm.set_step_limit(5)
    loop = krbc(b"\x00\x01\x00")
    with pytest.raises(VmError) as e:
        vm.run(loop)
    assert e.value.limit == 5 and "Vm.set_step_limit" in e.value.__notes__[0]
    vm.set_step_limit(e.value.limit * 2)
    with pytest.raises(VmError) as again:
        vm.run(loop)
    assert again.value.limit == 10


@pytest.mark.parametrize(
    "data, note",
    [
        ([1, [2, "x"]], "calldata element 1 was refused: item 1 inside it (str) is not an integer"),
        ([(1, 2**63)], "calldata element 0 was refused: item 1 inside it (int) does not fit in signed 64 bits"),
        ([None, -(2**63) - 1], "calldata element 1 was refused: the integer does not fit in signed 64 bits"),
        ([0, 1, 2.5], "calldata element 2 was refused"),
        (["12"], "calldata element 0 was refused"),
    ],
)
def test_refused_calldata_says_which_element(data, note):
    vm = Vm()
    with pytest.raises(TypeError) as e:
        vm.set_calldata(data)
    assert str(e.value).startswith("unsupported calldata element type: ")
    assert e.value.__notes__ == [note]


def test_errors_raised_by_calldata_code_get_no_note():
    class Bad:
        def __index__(self):
            raise KeyError("mine")

    with pytest.raises(KeyError) as e:
        Vm().set_calldata([Bad()])
    assert not hasattr(e.value, "__notes__")


# ---- container errors ---------------------------------------------------------------------

CONTAINER_CASES = [
    (b"", "TruncatedHeader", {}),
    (b"XXXX" + bytes(11), "BadMagic", {}),
    (b"KRBC\x02" + bytes(10), "UnsupportedVersion", {"found": 2, "expected": 1}),
    (krbc(b"\xf0\xf0") + b"\x00", "LengthMismatch", {"expected": 2, "got": 3}),
    (krbc(b"\xf0")[:-1] + b"\xff", "ChecksumMismatch", {"expected": 1874795921, "got": 4278190080}),
]


def raise_from(function, data):
    with pytest.raises(Exception) as e:
        function(data)
    return e.value


@pytest.mark.parametrize("data, kind, fields", CONTAINER_CASES)
@pytest.mark.parametrize(
    "function, cls, base",
    [(instruction_count, DecodeError, ValueError), (verify, DecodeError, ValueError), (Vm().run, ririr.vm.DecodeError, RuntimeError)],
)
def test_container_error_fields_match_the_message(data, kind, fields, function, cls, base):
    e = raise_from(function, data)
    assert isinstance(e, base)
    assert str(e).startswith("decode error: ")
    assert debug_fields(str(e)[len("decode error: "):]) == (kind, fields)
    check_fields(e, cls, kind, fields)


@pytest.mark.parametrize("data, kind, fields", CONTAINER_CASES)
def test_disassemble_gives_the_sentence_and_the_same_fields(data, kind, fields):
    e = raise_from(disassemble, data)
    sentence = str(e)[len("decode error: "):]
    assert str(e).startswith("decode error: ") and not sentence.startswith(kind)
    check_fields(e, DecodeError, kind, fields)
    for value in fields.values():
        assert str(value) in sentence or f"{value:08X}" in sentence


def test_decode_error_classes_are_shared_where_the_base_allows():
    assert ririr.verifier.DecodeError is DecodeError
    assert ririr.verifier.AsmError is AsmError
    assert ririr.vm.DecodeError is not DecodeError
    assert issubclass(ririr.vm.DecodeError, RuntimeError) and not issubclass(ririr.vm.DecodeError, ValueError)
    assert issubclass(DecodeError, ValueError) and not issubclass(DecodeError, RuntimeError)


# ---- verifier findings --------------------------------------------------------------------

# Code, variant, fields, and the instruction the finding is about (instruction_pc): the pc
# itself, or inside the reported block for the stack-depth findings.
VERIFY_CASES = [
    (b"\x0d", "BadOpcode", {"pc": 0, "opcode": 0x0D}, 0),
    (b"\x11", "TruncatedInstruction", {"pc": 0}, 0),
    (b"\x07", "NoActiveLoop", {"pc": 0}, 0),
    (b"\x09\x01", "UnmatchedLoop", {"pc": 0, "open_loops": 1}, 0),
    (b"\x01\x00", "UndefinedJumpTarget", {"pc": 0, "target": 0, "targets": 0}, 0),
    (b"\x00\x03\x00\x05", "UndefinedJumpTarget", {"pc": 1, "target": 5, "targets": 1}, 1),
    (b"\x0a\x05", "ReadUnsetRegister", {"pc": 0, "reg": 5}, 0),
    (b"\x11\x01\x0b\x01\x53\x01", "RegisterTypeMismatch", {"pc": 4, "reg": 1, "expected": "vec", "got": "int"}, 4),
    (b"\x10", "StackUnderflow", {"pc": 0}, 0),
    (b"\xf0\xf0\x10\xff", "StackUnderflow", {"pc": 0}, 2),  # NOP, NOP, POP, HALT: the block starts at 0
    (b"\x11\x01" * 8193, "StackOverflowRisk", {"pc": 0, "depth": 8193}, 2 * 8192),
    (b"\x11\x03\x11\x00\x08\x11\x01\x07", "LoopStackImbalance", {"pc": 4, "entry_depth": 0, "exit_depth": 1}, 7),
    (b"\x11\x01\x11\x00\x02\x00\x11\x05\x00\xff", "StackDepthMismatch", {"pc": 8, "depth": 1, "other_depth": 2}, 6),
]


@pytest.mark.parametrize("code, kind, fields, at", VERIFY_CASES)
def test_verifier_fields_match_the_message(code, kind, fields, at):
    with pytest.raises(ValueError) as e:
        verify(krbc(code))
    check_fields(e.value, VerifyError, kind, {**fields, "instruction_pc": at})
    message = str(e.value)
    assert message.startswith(kind + ": ")
    assert f"byte 0x{fields['pc']:04x}" in message
    # Every number of the sentence is one of the fields (the pc in hex), in the order listed.
    numbers = [int(n, 16) if n.startswith("0x") else int(n) for n in re.findall(r"0x[0-9a-f]+|\d+", message.split(": ", 1)[1])]
    ints = [v for v in fields.values() if isinstance(v, int)]
    assert sorted(numbers) == sorted(ints)


def test_verify_source_raises_the_same_classes():
    with pytest.raises(VerifyError) as e:
        verify_source("PUSH 1\nNEXT")
    assert (e.value.kind, e.value.pc) == ("NoActiveLoop", 2)
    with pytest.raises(AsmError) as a:
        verify_source("NOP\nFROB")
    assert (a.value.kind, a.value.line, a.value.column) == ("UnknownMnemonic", 2, 1)


# ---- assembler errors ---------------------------------------------------------------------

ASM_CASES = [
    ("frob", "unknown mnemonic `FROB`", "UnknownMnemonic", {"mnemonic": "FROB"}, (1, 1)),
    ("NOP\n  ADD r1", "'ADD' expects 0 operand(s), got 1", "OperandCount", {"mnemonic": "ADD", "expected": 0, "actual": 1}, (2, 3)),
    ("NOP\n  \tLOAD 5", "operand 'reg' of 'LOAD' must be a register (e.g. r0)", "OperandKind",
     {"mnemonic": "LOAD", "field": "reg", "description": "register (e.g. r0)"}, (2, 4)),
    ("NOP\nNOP\nJUMP .5", "undefined label '.5'", "UndefinedLabel", {"label": 5}, (3, 1)),
    ("NOP\n.3:", "label '.3' is defined but never used", "LabelNeverUsed", {"label": 3}, (2, 1)),
    (".7:\n.7:\nJUMP .7", "label '.7' is defined more than once", "LabelDefinedTwice", {"label": 7}, (2, 1)),
    ("ADD ,", "parsing error: expected EOI or operand", "Parse", {"message": "parsing error: expected EOI or operand"}, (1, 5)),
    ("; \u00e9\u00e9\nNOP\nPUSH 99999999999999999999", None, "Parse", None, (3, 6)),
    ("NOP\nLOAD r256", "register index 256 is out of range [0, 255]", "Parse",
     {"message": "register index 256 is out of range [0, 255]"}, (2, 6)),
]


@pytest.mark.parametrize("source, message, kind, fields, where", ASM_CASES)
@pytest.mark.parametrize("function", [assemble_source, parse_krasm, verify_source])
def test_assembler_error_fields_match_the_message(source, message, kind, fields, where, function):
    with pytest.raises(ValueError) as e:
        function(source)
    err = e.value
    if message is not None:
        assert str(err) == message
    if fields is None:
        fields = {"message": str(err)}
    line, column = where if where else (None, None)
    check_fields(err, AsmError, kind, {**fields, **({"line": line, "column": column} if where else {})})
    for name, value in fields.items():
        assert str(value) in str(err), name
    if where:
        assert err.__notes__[0] == f"at line {line}, column {column}"
        assert source.splitlines()[line - 1][column - 1:].strip()  # the position is on some text


def test_assembler_positions_restart_on_each_line():
    # Two-byte characters on line 1 do not move the column on line 2: the refusal is after "NOP ".
    with pytest.raises(AsmError) as e:
        assemble_source("NOP ; \u00e9\u00e9\u00e9\nNOP \u00e9")
    assert (e.value.line, e.value.column) == (2, 5)


# ---- version and fault class --------------------------------------------------------------


def pyproject_version():
    text = (SOURCE_DIR / "pyproject.toml").read_text()
    project = text.split("[project]", 1)[1].split("\n[", 1)[0]
    return re.search(r'^version\s*=\s*"([^"]+)"', project, flags=re.M).group(1)


def test_version_is_the_one_in_pyproject():
    assert ririr.__version__ == pyproject_version()
    assert "__version__" not in ririr.__all__


def test_version_is_the_installed_metadata():
    try:
        dist = importlib.metadata.distribution("ririr")
    except importlib.metadata.PackageNotFoundError:
        pytest.skip("ririr is not installed")
    here = pathlib.Path(ririr.__file__).resolve()
    if not any(pathlib.Path(dist.locate_file(f)).resolve() == here for f in dist.files or []):
        pytest.skip("the imported ririr is not the installed one")
    assert ririr.__version__ == importlib.metadata.version("ririr")


def test_internal_fault_is_exposed_and_not_an_exception():
    fault = ririr.InternalFault
    assert issubclass(fault, BaseException) and not issubclass(fault, Exception)
    assert fault.__module__ == "ririr" and fault.__name__ == "InternalFault"
    assert "InternalFault" not in ririr.__all__


def test_classes_keep_their_bases_and_names():
    for cls, module, base in [
        (VmError, "ririr.vm", RuntimeError),
        (ririr.vm.DecodeError, "ririr.vm", RuntimeError),
        (DecodeError, "ririr.asm", ValueError),
        (VerifyError, "ririr.verifier", ValueError),
        (AsmError, "ririr.asm", ValueError),
    ]:
        assert cls.__module__ == module and cls.__bases__ == (base,)
        assert cls.__doc__
    assert ririr.vm.__all__ == ["Vm", "VmError", "DecodeError", "KrmxModel", "KrmxSample"]


def test_second_module_execution_reuses_the_classes():
    code = """
import importlib.util, sys
import ririr
first = (ririr.vm.VmError, ririr.asm.AsmError, ririr.verifier.VerifyError, ririr.InternalFault)
found = importlib.util.find_spec("ririr")
again = importlib.util.module_from_spec(found)
found.loader.exec_module(again)
assert (again.vm.VmError, again.asm.AsmError, again.verifier.VerifyError, again.InternalFault) == first
assert again.__version__ == ririr.__version__
try:
    again.vm.Vm().run(b"")
except first[0].__mro__[0] as e:
    raise SystemExit("a container error is no VmError")
except RuntimeError as e:
    assert type(e) is ririr.vm.DecodeError, type(e)
print("ok")
"""
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "ok"
