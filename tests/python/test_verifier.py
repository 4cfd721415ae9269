import pytest

import ririr.verifier
from conftest import krbc
from ririr.verifier import verify, verify_source


def test_registration_and_metadata():
    assert ririr.verifier.__all__ == ["verify", "verify_source"]
    assert verify.__module__ == "ririr.verifier"
    assert verify.__text_signature__ == "(bytecode)"
    assert verify.__doc__ == (
        "Run the default bytecode verifier over pre-assembled bytecode bytes.\n\n"
        "Decodes *bytecode* into a [`Program`] and runs all verification phases\n"
        "(structural, jump-target, loop-nesting, register type-state, stack depth).\n\n"
        "# Errors\n\n"
        "Raises ``ValueError`` if the bytecode cannot be decoded, or on the first\n"
        "violation found.  The message starts with the variant name for\n"
        'programmatic dispatch: ``"<Variant>: <description>"``.'
    )
    assert verify_source.__module__ == "ririr.verifier"
    assert verify_source.__text_signature__ == "(source)"
    assert verify_source.__doc__ == (
        "Assemble `.krasm` source and run the default bytecode verifier.\n\n"
        "Equivalent to assembling with ``ririr.asm.assemble_source`` and then\n"
        "calling :func:`verify`, but in a single round-trip.\n\n"
        "# Errors\n\n"
        "Raises ``ValueError`` on assembly failure or any verification violation."
    )


@pytest.mark.parametrize(
    "code",
    [b"", b"\x11\x01\x20\xff", b"\x01\x00\x00", b"\x11\x03\x11\x00\x08\x11\x01\x10\x07"],
)
def test_accepted(code):
    assert verify(krbc(code)) is None
    assert verify(bytecode=krbc(code)) is None


@pytest.mark.parametrize(
    "code, message",
    [
        (b"\x0d", "BadOpcode: unknown opcode 0x0d at byte 0x0000"),
        (b"\x11", "TruncatedInstruction: truncated instruction at byte 0x0000"),
        (b"\x07", "NoActiveLoop: loop instruction at byte 0x0000 executed outside any active loop"),
        (
            b"\x09\x01",
            "UnmatchedLoop: unmatched loop: RANGE/ITER at byte 0x0000 has no corresponding NEXT "
            "(1 loop(s) still open at end of program)",
        ),
        (
            b"\x01\x00",
            "UndefinedJumpTarget: jump at byte 0x0000 references undefined target label 0 (program has 0 targets)",
        ),
        (b"\x0a\x05", "ReadUnsetRegister: register r5 read at byte 0x0000 before being written"),
        (b"\x11\x01\x0b\x01\x53\x01", "RegisterTypeMismatch: register r1 at byte 0x0004: expected vec, got int"),
        (b"\x10", "StackUnderflow: stack underflow at byte 0x0000"),
        (b"\x11\x01" * 8193, "StackOverflowRisk: potential stack overflow at byte 0x0000 (depth 8193)"),
        (
            b"\x11\x03\x11\x00\x08\x11\x01\x07",
            "LoopStackImbalance: loop starting at byte 0x0004 has non-zero stack effect (entry depth 0, exit depth 1)",
        ),
        (
            b"\x11\x01\x11\x00\x02\x00\x11\x05\x00\xff",
            "StackDepthMismatch: stack depth mismatch at join point byte 0x0008: one path has depth 1, "
            "another has depth 2",
        ),
    ],
)
def test_violations(code, message):
    with pytest.raises(ValueError) as e:
        verify(krbc(code))
    assert str(e.value) == message


def test_decode_errors_use_the_debug_form():
    with pytest.raises(ValueError) as e:
        verify(b"")
    assert str(e.value) == "decode error: TruncatedHeader"
    with pytest.raises(ValueError) as e:
        verify(b"XRBC" + krbc(b"")[4:])
    assert str(e.value) == "decode error: BadMagic"
    bad = bytearray(krbc(b"\xff"))
    bad[14] ^= 1
    with pytest.raises(ValueError) as e:
        verify(bytes(bad))
    assert str(e.value).startswith("decode error: ChecksumMismatch")


def test_argument_types():
    with pytest.raises(TypeError):
        verify(bytearray(krbc(b"")))
    with pytest.raises(TypeError):
        verify_source(b"NEXT\n")


def test_verify_source():
    assert verify_source("PUSH 1\nPOP\nHALT\n") is None
    assert verify_source(source="HALT\n") is None
    with pytest.raises(ValueError) as e:
        verify_source("NEXT\n")
    assert str(e.value) == "NoActiveLoop: loop instruction at byte 0x0000 executed outside any active loop"
    with pytest.raises(ValueError) as e:
        verify_source("LOAD r5\n")
    assert str(e.value) == "ReadUnsetRegister: register r5 read at byte 0x0000 before being written"


def test_verify_source_reports_assembly_errors_unchanged():
    import ririr.asm

    for source in ("PUSH 1 2 3 (\n", "FROB r1\n"):
        with pytest.raises(ValueError) as expected:
            ririr.asm.assemble_source(source)
        with pytest.raises(ValueError) as got:
            verify_source(source)
        assert str(got.value) == str(expected.value)
        assert not str(got.value).startswith("decode error: ")
