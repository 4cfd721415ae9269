import struct
import zlib

import pytest


def krbc(code: bytes, inputs: int = 0, outputs: int = 0) -> bytes:
    """A KRBC container around `code`, built independently of the module."""
    return b"KRBC" + bytes([1, inputs, outputs]) + struct.pack(">II", len(code), zlib.crc32(code)) + code


@pytest.fixture
def container():
    return krbc
