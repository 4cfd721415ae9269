"""Loops: a Python `for` over `p.range` or `p.enumerate` runs its body once, between the loop's
opening instruction and its NEXT. A `break`, `continue` or `return` in that body would trace
something else than the loop the program runs, so the body is checked first: in the syntax
tree of the user's file, read and walked once per file (cached), whatever the statement looks
like (`if stop: break` on one line too)."""

from __future__ import annotations

import ast
import linecache
from typing import Any

from .core import Core
from .source import CompileError, Where, caller_frame, line_of
from .values import Int, Reg

# file name -> (the lines it was parsed from, for-statement line -> first early exit in its body)
_EXITS: dict[str, tuple[list[str], dict[int, tuple[str, int]]]] = {}
_NAMES: dict[type[ast.AST], str] = {ast.Break: "break", ast.Continue: "continue", ast.Return: "return"}


_BLOCKS = ("body", "orelse", "finalbody", "handlers", "cases")


def _statements(node: ast.AST) -> list[ast.AST]:
    """The statements directly inside a statement (or module, handler, case): the walk never
    enters expressions, where no loop and no early exit can be (lambdas and comprehensions
    hold neither statements nor a `for` statement)."""
    out: list[ast.AST] = []
    for name in _BLOCKS:
        items = getattr(node, name, None)
        if isinstance(items, list):
            out.extend(items)
    return out


def _exits(tree: ast.AST) -> dict[int, tuple[str, int]]:
    """For each `for` statement (by every line its header spans), the first statement of its
    body that leaves it early: a `break` or `continue` of this loop, or any `return`."""
    out: dict[int, tuple[str, int]] = {}
    todo: list[ast.AST] = [tree]
    while todo:
        node = todo.pop()
        todo.extend(_statements(node))
        if not isinstance(node, (ast.For, ast.AsyncFor)):
            continue
        found = _first_exit(node)
        if found is None:
            continue
        header_end = getattr(node.iter, "end_lineno", None) or node.iter.lineno
        for line in range(node.lineno, header_end + 1):
            out.setdefault(line, found)
    return out


def _first_exit(loop: ast.For | ast.AsyncFor) -> tuple[str, int] | None:
    best: tuple[str, int] | None = None
    todo: list[tuple[ast.AST, bool]] = [(s, True) for s in loop.body]
    while todo:
        node, own = todo.pop()
        name = _NAMES.get(type(node))
        if name is not None and (own or name == "return"):
            line = getattr(node, "lineno", 0)
            if best is None or line < best[1]:
                best = (name, line)
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
            continue  # its returns are its own
        inner = isinstance(node, (ast.For, ast.AsyncFor, ast.While))
        body = {id(b) for b in getattr(node, "body", ())} if inner else set()
        for child in _statements(node):
            # break and continue in a nested loop's body (not its else) leave that loop only.
            todo.append((child, own and id(child) not in body))
    return best


def _file_exits(filename: str) -> dict[int, tuple[str, int]] | None:
    lines = linecache.getlines(filename)
    if not lines:
        return None
    cached = _EXITS.get(filename)
    if cached is not None and cached[0] is lines:
        return cached[1]
    source = "".join(lines)
    if not any(word in source for word in ("break", "continue", "return")):
        exits: dict[int, tuple[str, int]] = {}  # nothing to find: no need for the tree
    else:
        try:
            exits = _exits(ast.parse(source, filename))
        except (SyntaxError, ValueError):
            return None
    _EXITS[filename] = (lines, exits)
    return exits


def loop_checked(where: Where) -> None:
    """Refuses a `break`, `continue` or `return` that would leave the body of the `for`
    statement at `where` (the user's frame is about to run it)."""
    frame = caller_frame()
    filename = frame.f_code.co_filename
    exits = _file_exits(filename)
    if not exits:
        return
    found = exits.get(line_of(frame) or where.line)
    if found is None:
        return
    bad, line = found
    raise CompileError(f"`{bad}` inside the body of a program loop: the body is traced once, so it "
                       "cannot leave early; use `with p.when(...)` around the part to skip",
                       Where(filename, line, linecache.getline(filename, line).strip()))


class Loop:
    """The iterator of a program loop: the first step opens the body, the second closes it."""

    def __init__(self, core: Core, values: bool, setup_at: int | None = None, skip: Any = None) -> None:
        self.core = core
        self.values = values
        self.skip = skip  # the label past the loop that an empty vector jumps to
        # The first line of the loop's set-up (what a value made before the loop goes before)
        # and the block around the loop.
        code = core.trace.code
        self.setup_line = code[setup_at] if setup_at is not None and setup_at < len(code) else None
        self.outer = core.blocks[-1] if core.blocks else None
        self.block = core.open_block(True)
        self.index: Reg | None = None
        self.steps = 0

    def __iter__(self) -> Loop:
        return self

    def __next__(self) -> Any:
        core = self.core
        self.steps += 1
        if self.steps == 1:
            index = core.reg("index", "a loop index")
            core.emit("LIDX", index)
            self.index = Reg(core, index)
            if not self.values:
                return self.index
            value = core.reg("index", "a loop value")
            core.emit("LVAL", value)
            return self.index, Reg(core, value)
        if self.steps == 2:
            core.at()
            core.emit("NEXT")
            core.close_block(self.block)
            if self.skip is not None:
                core.place(self.skip)
        raise StopIteration


__all__ = ["Loop", "loop_checked", "Int"]
