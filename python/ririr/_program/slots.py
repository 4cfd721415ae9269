"""Registers as the front end hands them out: a slot is one register and what it may hold, with
a version that every change bumps, so a value read from it earlier can be told apart from the
value it holds now."""

from __future__ import annotations

from typing import TYPE_CHECKING

if TYPE_CHECKING:
    from .core import Core

# What a register holds. "any" is an input whose use decides; "index" a loop index or value.
KINDS = ("int", "vec", "model", "sample", "any", "index")


class Slot:
    """One register of the program, released when nothing refers to it any more."""

    __slots__ = ("core", "reg", "kind", "version", "born", "loop", "what", "__weakref__")

    def __init__(self, core: Core, reg: int, kind: str, what: str) -> None:
        self.core = core
        self.reg = reg
        self.kind = kind
        self.version = 0
        self.born = core.loops_opened
        self.loop: object | None = None  # for a loop index: the loop it belongs to
        self.what = what

    def __repr__(self) -> str:
        return f"r{self.reg}"

    def __del__(self) -> None:
        try:
            self.core.release(self)
        except Exception:  # interpreter shutdown: nothing to give back
            pass
