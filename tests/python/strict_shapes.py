"""Programs shaped to make a register-kind analysis revisit blocks, or to reach few of many
blocks, of about a given size in bytes, as KRBC containers. Every one passes both verifiers.
Shared by tests/python/test_strict_scale.py (in a child process with time and memory limits)
and bench/strict_scale.py (growth from 0.25 MB to 4 MB, both verifiers).

- spine_chain: 1,536 writes (each of the 256 registers with six kinds in turn), each followed by
  a conditional jump into one chain of bare TARGETs that fills the rest.
- halt: nothing but HALT.
- loop_nest: counted loops nested as deep as the size allows, each body writing its register an
  int (LIDX) and, after its inner loop, a vector.
- many_labels: 65,536 labels (fewer when small), each block writing registers of every kind
  and jumping to a random label, forward or back.
- register_kinds: the spine of spine_chain after the chain, each write jumping back to the
  chain's head: every register with every kind, each brought round the loop on its own."""

from __future__ import annotations

import random
import struct
import zlib

TARGET, JUMP1, JUMPI1, JUMP2, JUMPI2 = 0x00, 0x01, 0x02, 0x03, 0x04
LIDX, NEXT, RANGE, LOAD, STOW, DROP = 0x05, 0x07, 0x08, 0x0A, 0x0B, 0x0C
POP, PUSH1, BQMX, BSMX, VECI, VECX, VECLEN, NOP, HALT = 0x10, 0x11, 0x40, 0x43, 0x4B, 0x4C, 0x53, 0xF0, 0xFF

# Six writes, one per kind a program decides: int, vec<int>, vec<krmx>, model, sample, unset.
WRITES = [bytes([PUSH1, 1, STOW]), bytes([VECI]), bytes([VECX]), bytes([PUSH1, 1, BQMX]), bytes([PUSH1, 1, BSMX]),
          bytes([DROP])]


def krbc(code: bytes) -> bytes:
    return b"KRBC" + bytes([1, 0, 0]) + struct.pack(">II", len(code), zlib.crc32(code)) + code


def write(kind: int, reg: int) -> bytes:
    return WRITES[kind] + bytes([reg])


def jumpi(label: int) -> bytes:
    return bytes([PUSH1, 0, JUMPI2, label >> 8, label & 0xFF])


def spine_chain(size: int) -> bytes:
    spine = b"".join(write(k, r) + jumpi(0) for k in range(6) for r in range(256))
    return spine + bytes([TARGET]) * max(size - len(spine) - 1, 1) + bytes([HALT])


def halt(size: int) -> bytes:
    return bytes([HALT]) * size


def loop_nest(size: int) -> bytes:
    # Per level: PUSH1 0, PUSH1 1, RANGE, LIDX r (7 bytes) and after the inner loop VECI r, NEXT
    # (3 bytes).
    depth = max(size // 10, 1)
    opening = b"".join(bytes([PUSH1, 0, PUSH1, 1, RANGE, LIDX, d % 256]) for d in range(depth))
    closing = b"".join(bytes([VECI, d % 256, NEXT]) for d in reversed(range(depth)))
    return opening + closing + bytes([HALT])


def many_labels(size: int, seed: int = 40) -> bytes:
    rng = random.Random(seed)
    segment = 64
    labels = max(min(size // segment, 65536), 2)
    out = bytearray()
    for _ in range(labels):
        begin = len(out)
        out.append(TARGET)
        while len(out) - begin + 4 + 5 <= segment:
            out += write(rng.randrange(6), rng.randrange(256))
        out += bytes([NOP]) * (segment - 5 - (len(out) - begin))
        out += jumpi(rng.randrange(labels))
    while len(out) < size:  # fill up with more blocks into the labels above
        out += write(rng.randrange(6), rng.randrange(256)) + jumpi(rng.randrange(labels))
    return bytes(out) + bytes([HALT])


def register_kinds(size: int) -> bytes:
    spine = b"".join(write(k, r) + jumpi(0) for k in range(6) for r in range(256))
    return bytes([TARGET]) * max(size - len(spine) - 1, 1) + spine + bytes([HALT])


def staircase(size: int) -> bytes:
    """1,536 steps, step k (label k) writing a register a kind and jumping back to step k - 1
    (step 0 to the chain), then a chain (label 1536 its head) filling the rest, whose end jumps
    to step 0: each kind needs its own round to come back to the chain. The chain's links are
    branches to the next link while labels last (each a join), then bare TARGETs. The strict
    verifier gives up on it (KindsUnsettled) once the rounds pass its bound; the default
    verifier accepts it."""
    steps = b""
    for k in range(1536):
        steps += bytes([TARGET]) + write(k // 256, k % 256) + jumpi(k - 1 if k else 1536)
    head = bytes([JUMP2, 1536 >> 8, 1536 & 0xFF])
    tail = jumpi(0) + bytes([HALT])
    room = max(size - len(head) - len(steps) - len(tail), 1)
    links = min(room // 6, 65536 - 1537)
    chain = b"".join(bytes([TARGET]) + jumpi(1537 + i) for i in range(links))
    return head + steps + chain + bytes([TARGET]) * max(room - len(chain), 1) + tail


SHAPES = {"spine_chain": spine_chain, "halt": halt, "loop_nest": loop_nest, "many_labels": many_labels,
          "register_kinds": register_kinds, "staircase": staircase}


def build(shape: str, size: int) -> bytes:
    return krbc(SHAPES[shape](size))
