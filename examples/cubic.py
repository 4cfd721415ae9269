"""A cubic objective over binary variables, lowered to a quadratic model with REDUCE on the
machine; exhaustive search over the model's energy finds the cubic objective's minimum."""

from __future__ import annotations

import itertools
import pathlib

from exhaustive import minimisers
from ririr.asm import assemble_source
from ririr.verifier import verify
from ririr.vm import KrmxModel, Vm

HERE = pathlib.Path(__file__).resolve().parent

VARIABLES = 5
LINEAR = [(0, 2), (1, -1), (2, 3), (3, -2), (4, 1)]
CUBIC = [(0, 1, 2, -6), (1, 3, 4, -4), (0, 2, 4, 5), (2, 3, 4, -3)]


def build_model(n: int, linear: list[tuple[int, int]], cubic: list[tuple[int, int, int, int]]) -> KrmxModel:
    bytecode = assemble_source((HERE / "cubic.krasm").read_text())
    verify(bytecode)
    penalty = 1 + sum(abs(c) for *_, c in cubic)
    vm = Vm()
    vm.set_calldata([n, [v for term in linear for v in term], [v for term in cubic for v in term], penalty])
    vm.set_output_slots(1)
    vm.run(bytecode)
    model = vm.outputs()[0]
    assert isinstance(model, KrmxModel)
    return model


def objective(x: tuple[int, ...], linear: list[tuple[int, int]], cubic: list[tuple[int, int, int, int]]) -> int:
    return sum(h * x[i] for i, h in linear) + sum(c * x[i] * x[j] * x[k] for i, j, k, c in cubic)


def main() -> None:
    model = build_model(VARIABLES, LINEAR, CUBIC)
    print(f"model: {model!r} ({model.size - VARIABLES} auxiliary variables)")
    best, found = minimisers(model)
    x = found[0][:VARIABLES]
    direct = min(objective(y, LINEAR, CUBIC) for y in itertools.product((0, 1), repeat=VARIABLES))
    assert best == objective(x, LINEAR, CUBIC) == direct
    print(f"minimum {best} at x = {x}")


if __name__ == "__main__":
    main()
