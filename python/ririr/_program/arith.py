"""The machine's 64-bit arithmetic on Python ints, for the values the front end folds itself."""

from __future__ import annotations

_MASK = (1 << 64) - 1


def wrap(v: int) -> int:
    """v reduced to a signed 64-bit integer, as the machine's arithmetic wraps."""
    v &= _MASK
    return v - (1 << 64) if v >> 63 else v


def neg(a: int) -> int:
    return wrap(-a)


def abs_(a: int) -> int:
    return wrap(abs(a))


def bnot(a: int) -> int:
    return ~a


def lnot(a: int) -> int:
    return int(a == 0)


def inc(a: int) -> int:
    return wrap(a + 1)


def dec(a: int) -> int:
    return wrap(a - 1)


def sqr(a: int) -> int:
    return wrap(a * a)


def bitlen(a: int) -> int:
    return a.bit_length() if a > 0 else 0
