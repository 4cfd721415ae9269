"""The strict verifier: exact depths at every instruction, register kinds at every read, loop
balance and jumps that stay in their loop; the default verifier's verdicts first and unchanged."""

import os
import pathlib

import pytest

from strict_programs import check
from ririr.asm import assemble, assemble_source
from ririr.verifier import VerifyError, verify, verify_source, verify_source_strict, verify_strict

# Programs the default verifier passes and the strict one rejects: the finding, where, the note.
STRICT_ONLY = [
    ("PUSH 1\nADD\nHALT", "StackUnderflow: stack underflow at byte 0x0002", (2, 1),
     "`ADD` at byte 0x0002 takes 2 value(s) (a b → a+b), and the stack holds 1"),
    ("PUSH 1\nSTOW r1\nPUSH 0\nJUMPI .0\nVECI r1\n.0:\nLOAD r1", "RegisterTypeMismatch: register r1 at byte 0x000b: expected int, got vec<int>",
     (7, 1), "r1 holds a value of kind vec<int>"),
    ("PUSH 1\nSTOW r2\nPUSH 0\nJUMPI .0\nVECI r2\n.0:\nPUSH 0\nPUSH 0\nITER r2\nNEXT",
     "RegisterTypeMismatch: register r2 at byte 0x000f: expected vec, got int", (9, 1), "r2 holds a value of kind int"),
    ("PUSH 0\nPUSH 2\nRANGE\n.0:\nNEXT\nJUMP .0", "JumpAcrossLoop: jump at byte 0x0007 to target label 0 crosses a loop boundary "
     "(a strictly verified jump stays inside its loop)", (6, 1), "leave a loop through its NEXT"),
    ("PUSH 1\nPUSH 2\nSWAP\nADD\nADD", "StackUnderflow: stack underflow at byte 0x0006", (5, 1), "the stack holds 1"),
    ("VECI r1\nPUSH 0\nJUMPI .0\nPUSH 1\nBQMX r1\n.0:\nVECLEN r1",
     "RegisterTypeMismatch: register r1 at byte 0x000b: expected vec, got model", (7, 1), "give it a value of kind vec on every path"),
]


@pytest.mark.parametrize("source, message, where, note", STRICT_ONLY)
def test_strict_findings_the_default_passes(source, message, where, note):
    verify_source(source)
    verify(assemble_source(source))
    for call in (lambda: verify_source_strict(source), lambda: verify_strict(assemble(source, "s.krasm"))):
        with pytest.raises(VerifyError) as e:
            call()
        assert str(e.value) == message
        assert (e.value.line, e.value.column) == where
        assert any(note in n for n in e.value.__notes__), e.value.__notes__
    with pytest.raises(VerifyError):
        verify_strict(assemble_source(source))


def test_default_findings_come_first_and_unchanged():
    for source in ("POP", "NEXT", "PUSH 1\nSTOW r1\nVECLEN r1", "PUSH 0\nPUSH 1\nRANGE\nPUSH 1\nNEXT"):
        with pytest.raises(VerifyError) as d:
            verify_source(source)
        with pytest.raises(VerifyError) as s:
            verify_source_strict(source)
        assert str(d.value) == str(s.value) and d.value.__notes__ == s.value.__notes__


def test_sound_programs_pass():
    for source in ("", "HALT", "PUSH 0\nPUSH 3\nRANGE\nLIDX r1\nLOAD r1\nPOP\nNEXT",
                   "PUSH 0\nINPUT r1\nLOAD r1\nPOP", "PUSH 1\nJUMPI .0\nPUSH 2\nPOP\n.0:\nSCLR\nPUSH 1"):
        verify_source_strict(source)
        verify_strict(assemble_source(source))


def test_the_examples_pass():
    root = pathlib.Path(os.environ.get("RIRIR_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))
    sources = sorted((root / "examples").glob("*.krasm")) + sorted((root / "bench").glob("*.krasm"))
    assert sources
    for path in sources:
        verify_source_strict(path.read_text())


def test_arguments_are_those_of_verify():
    with pytest.raises(TypeError):
        verify_strict("PUSH 1")  # type: ignore[arg-type]
    with pytest.raises(ValueError, match="^decode error: "):
        verify_strict(b"nope")
    with pytest.raises(ValueError, match="unknown mnemonic"):
        verify_source_strict("FROB")


def test_random_programs_keep_the_promise():
    tally = check(10_000, seed=36)
    # The generator must give both verdicts often enough to mean something.
    assert tally["strict_accepts"] > 1000 and tally["strict_only_rejects"] > 500 and tally["default_rejects"] > 500, tally
