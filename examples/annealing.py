"""Models built on the machine, solved elsewhere: a 12-city tour and a 40-vertex colouring go to
dimod with `to_dimod()`, are sampled with dwave-samplers' simulated annealing, and the samples
come back through the model's grid (cell (r, c) is variable r * cols + c) to be checked.

Needs dimod and dwave-samplers (pip install dimod dwave-samplers)."""

from __future__ import annotations

import importlib
import pathlib
import random
from typing import Any

from ririr.asm import assemble_source
from ririr.vm import KrmxModel, Vm

HERE = pathlib.Path(__file__).resolve().parent


def machine_model(program: str, calldata: list[Any]) -> KrmxModel:
    vm = Vm()
    vm.set_calldata(calldata)
    vm.set_output_slots(1)
    vm.run(assemble_source((HERE / program).read_text()))
    model = vm.outputs()[0]
    assert isinstance(model, KrmxModel)
    return model


def grid_rows(model: KrmxModel, x: dict[int, int]) -> list[list[int]]:
    """The sample as the model's grid, one list per row."""
    return [[int(x[r * model.cols + c]) for c in range(model.cols)] for r in range(model.rows)]


def one_hot_rows(grid: list[list[int]]) -> list[int] | None:
    """The column of the single 1 in each row, or None when some row has not exactly one."""
    picks = []
    for row in grid:
        if sum(row) != 1:
            return None
        picks.append(row.index(1))
    return picks


def anneal(model: KrmxModel, reads: int, sweeps: int, seed: int) -> list[dict[int, int]]:
    """Samples, lowest energy first. Each is checked against the model's own energy."""
    samplers: Any = importlib.import_module("dwave.samplers")
    bqm = model.to_dimod()
    result = samplers.SimulatedAnnealingSampler().sample(bqm, num_reads=reads, num_sweeps=sweeps, seed=seed)
    out: list[dict[int, int]] = []
    for sample, energy in result.data(["sample", "energy"], sorted_by="energy"):
        x = {int(v): int(b) for v, b in sample.items()}
        assert model.energy([x[v] for v in range(model.size)]) == int(energy)
        out.append(x)
    return out


# ---- travelling salesman ----------------------------------------------------------------------


def random_distances(n: int, seed: int) -> list[list[int]]:
    rng = random.Random(seed)
    points = [(rng.uniform(0, 100), rng.uniform(0, 100)) for _ in range(n)]
    return [[0 if a == b else round(((pa[0] - pb[0]) ** 2 + (pa[1] - pb[1]) ** 2) ** 0.5) + 1
             for b, pb in enumerate(points)] for a, pa in enumerate(points)]


def tour_length(distances: list[list[int]], tour: list[int]) -> int:
    return sum(distances[a][b] for a, b in zip(tour, tour[1:] + tour[:1]))


def solve_tsp(distances: list[list[int]], reads: int = 40, sweeps: int = 4000, seed: int = 1) -> tuple[list[int], int]:
    """The shortest valid tour among the annealer's samples, and its length."""
    n = len(distances)
    penalty = 2 * max(max(row) for row in distances)
    model = machine_model("tsp.krasm", [n, [d for row in distances for d in row], penalty])
    assert (model.rows, model.cols) == (n, n)
    best: tuple[list[int], int] | None = None
    for x in anneal(model, reads, sweeps, seed):
        tour = one_hot_rows(grid_rows(model, x))  # row = step, column = city
        if tour is None or sorted(tour) != list(range(n)):
            continue
        length = tour_length(distances, tour)
        assert model.energy([x[v] for v in range(model.size)]) == length - 2 * n * penalty
        if best is None or length < best[1]:
            best = (tour, length)
    if best is None:
        raise RuntimeError("no sample was a valid tour")
    return best


# ---- graph colouring --------------------------------------------------------------------------


def random_graph(n: int, edges: int, seed: int) -> list[tuple[int, int]]:
    rng = random.Random(seed)
    found: set[tuple[int, int]] = set()
    while len(found) < edges:
        u, v = rng.sample(range(n), 2)
        found.add((min(u, v), max(u, v)))
    return sorted(found)


def solve_colouring(n: int, k: int, edges: list[tuple[int, int]], reads: int = 20, sweeps: int = 2000,
                    seed: int = 1) -> list[int]:
    """A proper colouring from the annealer's samples."""
    model = machine_model("colouring.krasm", [n, k, [end for edge in edges for end in edge]])
    assert (model.rows, model.cols) == (n, k)
    for x in anneal(model, reads, sweeps, seed):
        colours = one_hot_rows(grid_rows(model, x))  # row = vertex, column = colour
        if colours is not None and all(colours[u] != colours[v] for u, v in edges):
            assert model.energy([x[v] for v in range(model.size)]) == -n
            return colours
    raise RuntimeError("no sample was a proper colouring")


def main() -> None:
    distances = random_distances(12, seed=4)
    tour, length = solve_tsp(distances)
    print(f"12 cities: tour {tour} of length {length}")
    edges = random_graph(40, 60, seed=2)
    colours = solve_colouring(40, 4, edges)
    print(f"40 vertices, {len(edges)} edges, 4 colours: {colours}")


if __name__ == "__main__":
    main()
