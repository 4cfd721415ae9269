"""examples/annealing.py: machine-built models sampled by dwave-samplers through to_dimod(),
decoded through the grid and checked; small instances reach the exhaustive optimum."""

import itertools
import os
import pathlib
import sys

import pytest

pytest.importorskip("numpy")
pytest.importorskip("dimod")
pytest.importorskip("dwave.samplers")

SOURCE_DIR = pathlib.Path(os.environ.get("RIRIR_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))
sys.path.insert(0, str(SOURCE_DIR / "examples"))

import annealing  # noqa: E402


def test_example_runs(capsys):
    annealing.main()
    out = capsys.readouterr().out
    assert "12 cities: tour" in out and "40 vertices" in out


@pytest.mark.parametrize("n, seed", [(4, 1), (5, 2), (6, 3)])
def test_small_tours_are_optimal(n, seed):
    d = annealing.random_distances(n, seed)
    tour, length = annealing.solve_tsp(d, reads=30, sweeps=2000, seed=seed)
    assert sorted(tour) == list(range(n)) and annealing.tour_length(d, tour) == length
    best = min(annealing.tour_length(d, [0, *rest]) for rest in itertools.permutations(range(1, n)))
    assert length == best


def test_large_instances_are_valid():
    d = annealing.random_distances(12, 4)
    tour, length = annealing.solve_tsp(d)
    assert sorted(tour) == list(range(12)) and length == annealing.tour_length(d, tour)
    edges = annealing.random_graph(40, 60, 2)
    colours = annealing.solve_colouring(40, 4, edges)
    assert len(colours) == 40 and all(0 <= c < 4 for c in colours)
    assert all(colours[u] != colours[v] for u, v in edges)
    # A triangle with a pendant needs three colours and gets them.
    small = [(0, 1), (1, 2), (0, 2), (2, 3)]
    colours = annealing.solve_colouring(4, 3, small, reads=10, sweeps=500)
    assert all(colours[u] != colours[v] for u, v in small)
