"""Travelling salesman: build the model on the machine from calldata, then find the shortest
tour by exhaustive search over the model's energy."""

from __future__ import annotations

import itertools
import pathlib

from exhaustive import minimisers
from ririr.asm import assemble_source
from ririr.verifier import verify
from ririr.vm import KrmxModel, Vm

HERE = pathlib.Path(__file__).resolve().parent

# Four cities; asymmetric distances, so direction matters.
DISTANCES = [
    [0, 3, 9, 4],
    [2, 0, 5, 8],
    [7, 6, 0, 1],
    [3, 9, 2, 0],
]


def build_model(distances: list[list[int]], penalty: int) -> KrmxModel:
    bytecode = assemble_source((HERE / "tsp.krasm").read_text())
    verify(bytecode)
    vm = Vm()
    vm.set_calldata([len(distances), [d for row in distances for d in row], penalty])
    vm.set_output_slots(1)
    vm.run(bytecode)
    model = vm.outputs()[0]
    assert isinstance(model, KrmxModel)
    return model


def decode(x: tuple[int, ...], n: int) -> list[int] | None:
    """The city at each step, or None when the assignment is not a permutation."""
    tour = []
    for t in range(n):
        row = x[t * n : (t + 1) * n]
        if sum(row) != 1:
            return None
        tour.append(row.index(1))
    return tour if sorted(tour) == list(range(n)) else None


def tour_length(distances: list[list[int]], tour: list[int]) -> int:
    return sum(distances[a][b] for a, b in zip(tour, tour[1:] + tour[:1]))


def shortest_tour(distances: list[list[int]]) -> int:
    n = len(distances)
    return min(tour_length(distances, [0, *rest]) for rest in itertools.permutations(range(1, n)))


def main() -> None:
    penalty = sum(map(sum, DISTANCES)) + 1
    model = build_model(DISTANCES, penalty)
    n = len(DISTANCES)
    print(f"model: {model!r}, {len(model.linear_items())} linear and {len(model.quadratic_items())} quadratic terms")
    best, found = minimisers(model)
    x = list(found[0])
    # The model keeps its one-hot rows and columns as constraint records, and the constant
    # their penalties drop as its offset: for a feasible sample, energy plus offset is the length.
    assert model.feasible([x]).all()
    tour = decode(found[0], n)
    assert tour is not None
    length = tour_length(DISTANCES, tour)
    assert length == shortest_tour(DISTANCES) == model.energy(x, with_offset=True)
    print(f"shortest tour {tour} of length {length}, found at energy {best} (offset {model.offset})")


if __name__ == "__main__":
    main()
