"""Where the user's code is: the Python file and line that called into the front end, and the
error a misuse raises there."""

from __future__ import annotations

import bisect
import linecache
import os
import sys
from types import CodeType, FrameType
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


_SEEN: dict[str, bool] = {}


def _own(filename: str) -> bool:
    known = _SEEN.get(filename)
    if known is None:
        path = os.path.abspath(filename)
        known = _SEEN[filename] = path.startswith(_OWN[0] + os.sep) or path == _OWN[1]
    return known


def caller_frame() -> FrameType:
    """The innermost frame of the call stack that is not the front end's own."""
    frame = sys._getframe(1)
    while _own(frame.f_code.co_filename):
        back = frame.f_back
        if back is None:
            break
        frame = back
    return frame


# Large code objects (a module of many statements): instruction offset -> line, read once. The
# interpreter finds a frame's line by reading the code's line table from its start, which costs
# a module-level program time quadratic in its length.
_LARGE = 4096
# Keyed by id (a code object's hash reads all of it), the code kept with its table.
_LINE_TABLES: dict[int, tuple[CodeType, list[int], list[int]]] = {}


def line_of(frame: FrameType) -> int:
    """The line the frame is at."""
    code = frame.f_code
    if len(code.co_code) < _LARGE or not hasattr(code, "co_lines"):
        return frame.f_lineno or 0
    table = _LINE_TABLES.get(id(code))
    if table is None or table[0] is not code:
        starts: list[int] = []
        lines: list[int] = []
        for start, _end, line in code.co_lines():
            starts.append(start)
            lines.append(line if line is not None else -1)
        table = _LINE_TABLES[id(code)] = (code, starts, lines)
    k = bisect.bisect_right(table[1], frame.f_lasti) - 1
    line = table[2][k] if k >= 0 else -1
    return line if line >= 0 else (frame.f_lineno or 0)


def caller() -> Where:
    """Where the user's code is: the file and line of `caller_frame()`."""
    frame = caller_frame()
    filename = frame.f_code.co_filename
    line = line_of(frame)
    return Where(filename, line, linecache.getline(filename, line).strip())


class CompileError(Exception):
    """A misuse of the front end, found while the program is traced: the message starts with
    the file and line of the user's code that made it."""

    def __init__(self, message: str, where: Where | None = None) -> None:
        self.where = where if where is not None else caller()
        self.filename = self.where.filename
        self.line = self.where.line
        super().__init__(f"{self.where.filename}:{self.where.line}: {message}")
