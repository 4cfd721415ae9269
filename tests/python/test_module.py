import subprocess
import sys

import pytest

import ririr
import ririr.asm
from conftest import krbc
from ririr.asm import instruction_count


def test_submodules_are_attributes_and_in_sys_modules():
    for name in ("asm", "vm", "verifier"):
        sub = getattr(ririr, name)
        assert sub.__name__ == "ririr." + name
        assert sys.modules["ririr." + name] is sub
    assert ririr.__all__ == ["asm", "vm", "verifier"]
    assert ririr.__name__ == "ririr"
    assert "sys.modules" in ririr.__doc__


def test_fresh_interpreter_imports_by_dotted_name():
    code = "from ririr.asm import instruction_count; import ririr.verifier, ririr.vm; print(instruction_count.__module__)"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "ririr.asm"


def test_instruction_count_metadata():
    f = ririr.asm.instruction_count
    assert f.__module__ == "ririr.asm"
    assert f.__text_signature__ == "(bytecode)"
    assert f.__doc__ == (
        "Count decoded instructions in raw wire-format bytecode.\n\n# Errors\n\n"
        "Raises `ValueError` if the bytecode cannot be decoded."
    )
    assert "instruction_count" in ririr.asm.__all__


@pytest.mark.parametrize(
    "code, count",
    [
        (b"", 0),
        (b"\x0d", 1),
        (b"\x03\x00", 2),
        (b"\x11\x05\x01\x00\xff", 3),
        (b"\x18\x01\x02", 2),  # PUSH8 cut short; the walk resumes at 01 02 (JUMP1 .2)
    ],
)
def test_instruction_count(code, count):
    assert instruction_count(krbc(code)) == count
    assert instruction_count(bytecode=krbc(code)) == count


@pytest.mark.parametrize(
    "data, message",
    [
        (b"", "decode error: TruncatedHeader"),
        (b"XXXX" + bytes(10), "decode error: TruncatedHeader"),
        (b"XXXX" + bytes(11), "decode error: BadMagic"),
        (b"KRBC\x02" + bytes(10), "decode error: UnsupportedVersion { found: 2, expected: 1 }"),
        (krbc(b"\xf0\xf0") + b"\x00", "decode error: LengthMismatch { expected: 2, got: 3 }"),
        (krbc(b"\xf0")[:-1] + b"\xff", "decode error: ChecksumMismatch { expected: 1874795921, got: 4278190080 }"),
    ],
)
def test_instruction_count_decode_errors(data, message):
    with pytest.raises(ValueError) as e:
        instruction_count(data)
    assert str(e.value) == message


def test_instruction_count_argument_errors():
    for bad in (bytearray(krbc(b"")), memoryview(krbc(b"")), "KRBC", None):
        with pytest.raises(TypeError):
            instruction_count(bad)
    with pytest.raises(TypeError):
        instruction_count()
    with pytest.raises(TypeError):
        instruction_count(krbc(b""), krbc(b""))
    with pytest.raises(TypeError):
        instruction_count(data=krbc(b""))

    class Sub(bytes):
        pass

    assert instruction_count(Sub(krbc(b"\xf0"))) == 1


SECOND_IMPORT = r"""
import importlib.util
import ririr, ririr.vm
from ririr.asm import assemble_source

found = importlib.util.find_spec("ririr")
again = importlib.util.module_from_spec(found)
found.loader.exec_module(again)
assert again is not ririr
for name in ("Vm", "KrmxModel", "KrmxSample"):
    assert getattr(again.vm, name) is getattr(ririr.vm, name), name
program = assemble_source("PUSH 3\nBQMX r0\nPUSH 0\nOUTPUT r0\nPUSH 3\nSSMX r1\nPUSH 1\nOUTPUT r1\nHALT\n")
for make in (ririr.vm.Vm, again.vm.Vm):
    vm = make()
    vm.set_output_slots(2)
    vm.run(program)
    model, sample = vm.outputs()
    for module in (ririr, again):
        assert isinstance(model, module.vm.KrmxModel) and isinstance(sample, module.vm.KrmxSample)
    vm.set_calldata([again.vm.KrmxModel("spin", 2), ririr.vm.KrmxModel("binary", 1)])
print("ok")
"""


def test_a_second_import_shares_the_classes():
    out = subprocess.run([sys.executable, "-c", SECOND_IMPORT], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "ok"


SUB_INTERPRETER = r"""
import sys
try:
    import _interpreters as interpreters
except ImportError:
    try:
        import _xxsubinterpreters as interpreters
    except ImportError:
        print("none")
        sys.exit(0)
import ririr
interp = interpreters.create()
code = "import ririr"
try:
    failure = interpreters.run_string(interp, code)
except Exception as e:
    failure = e
print("refused" if failure is not None else "imported")
print(failure)
"""


def test_sub_interpreters_are_refused():
    out = subprocess.run([sys.executable, "-c", SUB_INTERPRETER], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    if lines[0] == "none":
        pytest.skip("no sub-interpreter module in this Python")
    assert lines[0] == "refused"
    assert "ImportError" in out.stdout
