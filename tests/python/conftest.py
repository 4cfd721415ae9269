import signal
import struct
import zlib

import pytest

# A shell without job control starts background commands with SIGINT ignored, and the children
# these tests start would inherit that: the Ctrl-C tests need the interpreter's own handler.
if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)


def krbc(code: bytes, inputs: int = 0, outputs: int = 0) -> bytes:
    """A KRBC container around `code`, built independently of the module."""
    return b"KRBC" + bytes([1, inputs, outputs]) + struct.pack(">II", len(code), zlib.crc32(code)) + code


@pytest.fixture
def container():
    return krbc
