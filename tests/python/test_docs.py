"""The guides' code samples do what the guides say."""

import os
import pathlib
import re

from conftest import krbc
from ririr.asm import assemble_source, disassemble
from ririr.verifier import verify_source
from ririr.vm import Vm

SOURCE_DIR = pathlib.Path(os.environ.get("RIRIR_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))
GUIDE = (SOURCE_DIR / "docs" / "krasm.md").read_text()


def blocks():
    return re.findall(r"```(\w*)\n(.*?)```", GUIDE, flags=re.S)


def test_first_program_sums_its_range():
    source = blocks()[0][1]
    verify_source(source)
    vm = Vm()
    vm.set_calldata([10])
    vm.set_output_slots(1)
    vm.run(assemble_source(source))
    assert vm.outputs() == [45]


def test_listing_sample_is_what_disassemble_prints():
    listing = next(text for _, text in blocks() if text.lstrip().startswith("0x0000:"))
    assert disassemble(krbc(b"\x00\x11\x05\x01\x00")) == listing


def test_error_samples_are_real_messages():
    messages = next(text for _, text in blocks() if text.startswith("unknown mnemonic")).splitlines()
    sources = ["frob", "ADD r1", "LOAD 5", "JUMP .5", "NOP\n.3:", ".7:\n.7:\nJUMP .7", "ADD ,"]
    produced = []
    for source in sources:
        try:
            assemble_source(source)
        except ValueError as e:
            produced.append(str(e))
    assert produced == messages
