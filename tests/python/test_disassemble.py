import pytest

import ririr.asm
from conftest import krbc
from ririr.asm import disassemble


def test_metadata_and_registration_order():
    assert disassemble.__module__ == "ririr.asm"
    assert disassemble.__text_signature__ == "(bytecode)"
    assert disassemble.__doc__ == (
        "Disassemble RIDA bytecode into a human-readable listing.\n\n"
        "The listing format matches `krelt dsm`: one instruction per line\n"
        "with pc offsets and `.N` labels for jump targets. It is **not**\n"
        "round-trippable through [`parse_krasm`] \u2014 use it for display only.\n\n"
        "# Errors\n\n"
        "Raises `ValueError` if `bytecode` is not a valid KRBC file, or on any\n"
        "write error (which should not occur as the underlying writer is an\n"
        "in-memory buffer)."
    )
    assert ririr.asm.__all__ == ["parse_krasm", "assemble_source", "disassemble", "instruction_count"]


@pytest.mark.parametrize(
    "code, text",
    [
        (b"", ""),
        (
            b"\x00\x11\x05\x01\x00",
            "  0x0000:  .0:  TARGET  \n  0x0001:       PUSH1   5\n  0x0003:       JUMP1   .0\n",
        ),
        (b"\x11\x05", "  0x0000:  PUSH1   5\n"),
        (b"\x00\x0d\x00", "  0x0000:  .0:  TARGET  \n  0x0001:       .byte    0x0D\n  0x0002:       TARGET  \n"),
        (b"\x03\x00", "  0x0000:  .byte    0x03\n  0x0001:  TARGET  \n"),
    ],
)
def test_listing(code, text):
    assert disassemble(krbc(code)) == text


def test_container_errors_use_the_display_form():
    with pytest.raises(ValueError) as e:
        disassemble(b"")
    assert str(e.value) == "decode error: KRBC header is truncated"
    with pytest.raises(ValueError) as e:
        disassemble(b"XRBC" + krbc(b"")[4:])
    assert str(e.value) == "decode error: not an KRBC file (wrong magic bytes)"
    bad = bytearray(krbc(b"\xff"))
    bad[14] ^= 1
    with pytest.raises(ValueError) as e:
        disassemble(bytes(bad))
    assert str(e.value).startswith("decode error: CRC-32 mismatch: expected 0x")
    assert str(e.value).count("0x") == 2


def test_listing_of_assembled_source():
    code = ririr.asm.assemble_source(".0:\nPUSH 5\nJUMP .0\n")
    assert disassemble(code) == "  0x0000:  .0:  TARGET  \n  0x0001:       PUSH1   5\n  0x0003:       JUMP1   .0\n"


def test_only_bytes_are_accepted():
    with pytest.raises(TypeError):
        disassemble(bytearray(krbc(b"")))
    assert disassemble(bytecode=krbc(b"\xff")) == "  0x0000:  HALT    \n"
