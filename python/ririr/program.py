"""Models written in Python, compiled to verified RIDA programs.

A `Program` is traced: Python runs the model's code once, and every value, loop and model
operation emits the RIDA instructions it stands for. The result is a compact program whose
size does not grow with the data: `bytecode()` gives its verified KRBC bytes, `krasm()` the
equivalent `.krasm` text, and `run(calldata)` runs it on a fresh `Vm`. See docs/program.md.
"""

from __future__ import annotations

from ._program.core import IntLike
from ._program.front import Input, Program, When
from ._program.integers import IntegerFamily
from ._program.linear import Constraint, Expr
from ._program.handles import Sample, Vector
from ._program.models import Model
from ._program.source import CompileError, Where
from ._program.values import Int, Var

__all__ = ["Program", "CompileError", "Int", "Var", "Input", "Vector", "Model", "Sample", "When", "Where", "IntLike",
           "Expr", "Constraint", "IntegerFamily"]
