"""Where the user's code is: the Python file and line that called into the front end, and the
error a misuse raises there."""

from __future__ import annotations

import linecache
import os
import sys
from types import FrameType
from typing import NamedTuple

# Frames inside these files are the front end's own; the first frame outside them is the user's.
_OWN = (os.path.dirname(os.path.abspath(__file__)), os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "program.py"))


class Where(NamedTuple):
    """A place in the user's source: file, line (from 1) and that line's text, stripped."""

    filename: str
    line: int
    text: str

    def __str__(self) -> str:
        return f"{self.filename}:{self.line}: {self.text}" if self.text else f"{self.filename}:{self.line}"


def _own(filename: str) -> bool:
    path = os.path.abspath(filename)
    return path.startswith(_OWN[0] + os.sep) or path == _OWN[1]


def caller_frame() -> FrameType:
    """The innermost frame of the call stack that is not the front end's own."""
    frame = sys._getframe(1)
    while _own(frame.f_code.co_filename):
        back = frame.f_back
        if back is None:
            break
        frame = back
    return frame


def caller() -> Where:
    """Where the user's code is: the file and line of `caller_frame()`."""
    frame = caller_frame()
    filename = frame.f_code.co_filename
    line = frame.f_lineno or 0
    return Where(filename, line, linecache.getline(filename, line).strip())


class CompileError(Exception):
    """A misuse of the front end, found while the program is traced: the message starts with
    the file and line of the user's code that made it."""

    def __init__(self, message: str, where: Where | None = None) -> None:
        self.where = where if where is not None else caller()
        self.filename = self.where.filename
        self.line = self.where.line
        super().__init__(f"{self.where.filename}:{self.where.line}: {message}")
