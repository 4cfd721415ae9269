"""0/1 knapsack: build the model on the machine from calldata (ATLEASTW with slack variables),
then find the best packing by exhaustive search over the model's energy."""

from __future__ import annotations

import itertools
import pathlib

from exhaustive import minimisers
from ririr.asm import assemble_source
from ririr.verifier import verify
from ririr.vm import KrmxModel, Vm

HERE = pathlib.Path(__file__).resolve().parent

WEIGHTS = [4, 3, 5, 2, 6]
VALUES = [7, 4, 9, 3, 8]
CAPACITY = 11


def build_model(weights: list[int], values: list[int], capacity: int) -> KrmxModel:
    bytecode = assemble_source((HERE / "knapsack.krasm").read_text())
    verify(bytecode)
    vm = Vm()
    vm.set_calldata([weights, values, capacity])
    vm.set_output_slots(1)
    vm.run(bytecode)
    model = vm.outputs()[0]
    assert isinstance(model, KrmxModel)
    return model


def packed(x: tuple[int, ...], n: int) -> list[int]:
    """The items taken: variable i is 1 when item i is left out; slack variables follow."""
    return [i for i in range(n) if x[i] == 0]


def best_value(weights: list[int], values: list[int], capacity: int) -> int:
    n = len(weights)
    return max(
        sum(values[i] for i in range(n) if take[i])
        for take in itertools.product((0, 1), repeat=n)
        if sum(weights[i] for i in range(n) if take[i]) <= capacity
    )


def main() -> None:
    model = build_model(WEIGHTS, VALUES, CAPACITY)
    n = len(WEIGHTS)
    print(f"model: {model!r} ({model.size - n} slack variables)")
    best, found = minimisers(model)
    items = packed(found[0], n)
    weight = sum(WEIGHTS[i] for i in items)
    value = sum(VALUES[i] for i in items)
    assert weight <= CAPACITY and value == best_value(WEIGHTS, VALUES, CAPACITY)
    # The capacity is the model's ATLEASTW record; with the constant its penalty drops (the
    # offset) added back, the energy of a feasible packing is the value left out.
    assert model.feasible([list(found[0])]).all()
    assert model.energy(list(found[0]), with_offset=True) == sum(VALUES) - value
    print(f"take items {items}: weight {weight} of {CAPACITY}, value {value} (energy {best})")


if __name__ == "__main__":
    main()
