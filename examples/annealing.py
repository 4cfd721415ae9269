"""Models built on the machine, solved elsewhere: a 12-city tour and a 40-vertex colouring go to
dimod with `to_dimod()`, are sampled with dwave-samplers' simulated annealing, and the samples
come back through the model's grid (cell (r, c) is variable r * cols + c); the model's own
constraint records say which samples are feasible.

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


def grid_rows(model: KrmxModel, x: list[int]) -> list[list[int]]:
    """The sample as the model's grid, one list per row."""
    return [x[r * model.cols:(r + 1) * model.cols] for r in range(model.rows)]


def anneal(model: KrmxModel, reads: int, sweeps: int, seed: int) -> list[list[int]]:
    """The samples that meet every constraint the model recorded, lowest energy first. dimod's
    energy includes the model's offset (the constant its penalties drop), so for these it is
    the objective."""
    samplers: Any = importlib.import_module("dwave.samplers")
    np: Any = importlib.import_module("numpy")  # comes with dimod

    bqm = model.to_dimod()
    result = samplers.SimulatedAnnealingSampler().sample(bqm, num_reads=reads, num_sweeps=sweeps, seed=seed)
    samples = result.record.sample[:, [result.variables.index(v) for v in range(model.size)]].astype(np.int64)
    assert (model.energies(samples, with_offset=True) == result.record.energy).all()
    keep = model.feasible(samples)
    order = np.argsort(result.record.energy[keep], kind="stable")
    return [list(map(int, row)) for row in samples[keep][order]]


def random_distances(n: int, seed: int) -> list[list[int]]:
    rng = random.Random(seed)
    points = [(rng.uniform(0, 100), rng.uniform(0, 100)) for _ in range(n)]
    return [[0 if a == b else round(((pa[0] - pb[0]) ** 2 + (pa[1] - pb[1]) ** 2) ** 0.5) + 1
             for b, pb in enumerate(points)] for a, pa in enumerate(points)]


def tour_length(distances: list[list[int]], tour: list[int]) -> int:
    return sum(distances[a][b] for a, b in zip(tour, tour[1:] + tour[:1]))


def solve_tsp(distances: list[list[int]], reads: int = 40, sweeps: int = 4000, seed: int = 1) -> tuple[list[int], int]:
    """The shortest tour among the annealer's feasible samples, and its length: for a sample that
    visits every city once, the model's energy with its offset is the tour's length."""
    n = len(distances)
    penalty = 2 * max(max(row) for row in distances)
    model = machine_model("tsp.krasm", [n, [d for row in distances for d in row], penalty])
    assert (model.rows, model.cols) == (n, n)
    tours = anneal(model, reads, sweeps, seed)
    if not tours:
        raise RuntimeError("no sample was a valid tour")
    x = tours[0]
    tour = [row.index(1) for row in grid_rows(model, x)]  # row = step, column = city
    return tour, model.energy(x, with_offset=True)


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
    """A proper colouring from the annealer's feasible samples (one colour a vertex, no edge
    with both ends in one colour: the one-hot and exclusion records)."""
    model = machine_model("colouring.krasm", [n, k, [end for edge in edges for end in edge]])
    assert (model.rows, model.cols) == (n, k)
    for x in anneal(model, reads, sweeps, seed):
        assert model.energy(x, with_offset=True) == 0
        return [row.index(1) for row in grid_rows(model, x)]  # row = vertex, column = colour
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
