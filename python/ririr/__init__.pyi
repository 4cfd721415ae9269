"""RIDA: a bytecode machine whose programs build quadratic optimisation models, with its tool chain."""

from . import asm as asm
from . import verifier as verifier
from . import vm as vm

__all__ = ["asm", "vm", "verifier"]

# The package version, as its metadata says.
__version__: str

class InternalFault(BaseException):
    """A broken internal invariant of ririr (a bug, not bad input). Derived from BaseException."""
