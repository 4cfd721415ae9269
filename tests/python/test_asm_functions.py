import struct
import zlib

import pytest

import ririr.asm
from ririr.asm import assemble_source, parse_krasm


def test_registration_order_and_metadata():
    names = ririr.asm.__all__
    assert names.index("parse_krasm") < names.index("assemble_source") < names.index("instruction_count")
    assert parse_krasm.__module__ == "ririr.asm"
    assert assemble_source.__module__ == "ririr.asm"
    assert parse_krasm.__text_signature__ == "(source)"
    assert assemble_source.__text_signature__ == "(source)"
    assert assemble_source.__doc__ == (
        "Assemble `.krasm` source and return the raw wire-format bytes.\n\n# Errors\n\n"
        "Raises `ValueError` on any parse or assembly failure."
    )
    assert parse_krasm.__doc__ == (
        "Parse `.krasm` source and return a dict consumable by\n"
        "`zoza_ra.program.program_from_krasm`.\n\n# Errors\n\n"
        "Raises `ValueError` on any parse or assembly failure; the message\n"
        "includes the offending line/column."
    )


def test_empty_source():
    assert assemble_source("") == b"KRBC\x01\x00\x00" + bytes(8)
    result = parse_krasm("")
    assert result == {"instructions": [], "jump_targets": {}}
    assert list(result) == ["instructions", "jump_targets"]


def test_container_matches_independent_writer(container):
    source = ".0:\nINPUT r1\nPUSH 300\nOUTPUT r1\nJUMPI .0\nHALT"
    code = bytes([0x00, 0x0E, 0x01, 0x12, 0x01, 0x2C, 0x0F, 0x01, 0x02, 0x00, 0xFF])
    assert assemble_source(source) == container(code, inputs=1, outputs=1)
    assert assemble_source(source=source) == assemble_source(source)
    header = assemble_source(source)[:15]
    assert struct.unpack(">II", header[7:]) == (len(code), zlib.crc32(code))


@pytest.mark.parametrize(
    "source, instructions, targets",
    [
        (".0:\nJUMP .0", [(0, b"", 0), (1, b"\x00", 1)], {0: 0}),
        ("PUSH 300", [(0x12, b"\x01\x2c", 0)], {}),
        ("TARGET\nHALT", [(0, b"", 0), (0xFF, b"", 1)], {0: 0}),
        ("NOP\n.5:\nSLACK r1 r2\nJUMP2 .700\nJUMPI .5", [(0xF0, b"", 0), (0, b"", 1), (0x54, b"\x01\x02", 2),
                                                        (0x03, b"\x02\xbc", 5), (0x02, b"\x00", 8)], {0: 1}),
        ("TARGET\n.3:\nJUMP .3", [(0, b"", 0), (0, b"", 1), (1, b"\x00", 2)], {0: 0, 1: 1}),
    ],
)
def test_parse_krasm(source, instructions, targets):
    result = parse_krasm(source)
    assert result["instructions"] == instructions
    assert result["jump_targets"] == targets
    for opcode, operands, pc in result["instructions"]:
        assert type(opcode) is int and type(operands) is bytes and type(pc) is int


@pytest.mark.parametrize(
    "source, message",
    [
        ("ADD r1", "'ADD' expects 0 operand(s), got 1"),
        ("frob r1", "unknown mnemonic `FROB`"),
        ("ADD ,", "parsing error: expected EOI or operand"),
        (" 5", "parsing error: expected EOI, label_id, or mnemonic"),
        ("PUSH 9223372036854775808", "integer literal '9223372036854775808' overflows i64"),
        ("JUMP .5", "undefined label '.5'"),
        ("NOP\n.3:", "label '.3' is defined but never used"),
        ("; caf\u00e9 \u2014 comment\nLOAD r256", "register index 256 is out of range [0, 255]"),
    ],
)
def test_errors_are_value_errors_with_the_same_text(source, message):
    for function in (assemble_source, parse_krasm):
        with pytest.raises(ValueError) as info:
            function(source)
        assert str(info.value) == message


@pytest.mark.parametrize("bad", [b"NOP", bytearray(b"NOP"), None, 5])
def test_source_must_be_str(bad):
    for function in (assemble_source, parse_krasm):
        with pytest.raises(TypeError):
            function(bad)


def test_argument_errors():
    with pytest.raises(TypeError):
        assemble_source()
    with pytest.raises(TypeError):
        parse_krasm("NOP", "NOP")
    with pytest.raises(TypeError):
        parse_krasm(text="NOP")


def test_non_ascii_comments():
    assert parse_krasm(";\u00e9\u00e9\nHALT")["instructions"] == [(0xFF, b"", 0)]


def test_assembled_program_counts(container):
    data = assemble_source("PUSH 1\nPUSH 2\nADD\nHALT")
    assert ririr.asm.instruction_count(data) == 4
