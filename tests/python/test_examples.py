"""The example programs: each builds its model on the machine from calldata, and for small
instances every least-energy assignment is an optimum of the original problem, checked here
by brute force on the problem itself."""

import itertools
import os
import pathlib
import random
import sys

import pytest

SOURCE_DIR = pathlib.Path(os.environ.get("RIRIR_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))
sys.path.insert(0, str(SOURCE_DIR / "examples"))

import colouring  # noqa: E402
import cubic  # noqa: E402
import knapsack  # noqa: E402
import maxcut  # noqa: E402
import tsp  # noqa: E402
from exhaustive import energy, minimisers  # noqa: E402


try:
    import numpy  # noqa: F401
except ImportError:
    numpy = None
# tsp and knapsack check their optimum with KrmxModel.feasible(), which returns a numpy array.
needs_numpy = pytest.mark.skipif(numpy is None, reason="the driver calls KrmxModel.feasible(), which needs numpy")


@pytest.mark.parametrize(
    "driver", [maxcut, colouring, pytest.param(tsp, marks=needs_numpy), pytest.param(knapsack, marks=needs_numpy), cubic]
)
def test_driver_runs(driver, capsys):
    driver.main()
    assert capsys.readouterr().out


def test_exhaustive_search_matches_the_direct_energy():
    model = cubic.build_model(cubic.VARIABLES, cubic.LINEAR, cubic.CUBIC)
    best, found = minimisers(model)
    everything = {x: energy(model, x) for x in itertools.product((0, 1), repeat=model.size)}
    assert best == min(everything.values())
    assert sorted(found) == sorted(x for x, e in everything.items() if e == best)


def proper_colourings(n, k, edges):
    return [c for c in itertools.product(range(k), repeat=n) if all(c[u] != c[v] for u, v in edges)]


@pytest.mark.parametrize(
    "n, k, edges",
    [
        (4, 3, colouring.EDGES),
        (3, 2, [(0, 1), (1, 2)]),
        (5, 2, [(0, 1), (1, 2), (2, 3), (3, 4)]),
        (4, 2, [(0, 1), (1, 2), (2, 3), (3, 0)]),
        (3, 2, [(0, 1), (1, 2), (2, 0)]),  # an odd cycle: no 2-colouring
        (4, 3, [(0, 1), (0, 2), (0, 3), (1, 2), (1, 3), (2, 3)]),  # K4: no 3-colouring
    ],
)
def test_colouring_optima_are_proper_colourings(n, k, edges):
    model = colouring.build_model(n, k, edges)
    assert (model.size, model.rows, model.cols) == (n * k, n, k)
    best, found = minimisers(model)
    exists = bool(proper_colourings(n, k, edges))
    assert (best == -n) == exists
    if exists:
        decoded = [colouring.decode(x, n, k) for x in found]
        assert all(c is not None and colouring.is_proper(c, edges) for c in decoded)
        assert sorted(map(tuple, decoded)) == sorted(proper_colourings(n, k, edges))
    else:
        assert best > -n


def random_distances(rng, n):
    return [[0 if a == b else rng.randint(1, 9) for b in range(n)] for a in range(n)]


@pytest.mark.parametrize("distances", [tsp.DISTANCES, random_distances(random.Random(7), 4),
                                       random_distances(random.Random(8), 3), [[0, 5], [1, 0]]])
def test_tsp_optima_are_shortest_tours(distances):
    n = len(distances)
    penalty = sum(map(sum, distances)) + 1
    model = tsp.build_model(distances, penalty)
    best, found = minimisers(model)
    shortest = tsp.shortest_tour(distances)
    assert best == shortest - 2 * n * penalty
    for x in found:
        tour = tsp.decode(x, n)
        assert tour is not None and tsp.tour_length(distances, tour) == shortest


def knapsack_instances():
    rng = random.Random(11)
    cases = [(knapsack.WEIGHTS, knapsack.VALUES, knapsack.CAPACITY),
             ([2, 3, 4], [3, 4, 5], 20),  # everything fits: no constraint, no slack
             ([2, 3, 4], [3, 4, 5], 0),  # nothing fits
             ([5, 5, 5, 5], [1, 2, 3, 4], 10)]
    for _ in range(3):
        n = rng.randint(3, 5)
        w = [rng.randint(1, 7) for _ in range(n)]
        cases.append((w, [rng.randint(1, 9) for _ in range(n)], rng.randint(1, sum(w))))
    return cases


@pytest.mark.parametrize("weights, values, capacity", knapsack_instances())
def test_knapsack_optima_are_best_packings(weights, values, capacity):
    model = knapsack.build_model(weights, values, capacity)
    n = len(weights)
    # The slack variables cover the surplus weight left out, 0 .. capacity, in binary.
    assert model.size == n + (capacity.bit_length() if capacity < sum(weights) else 0)
    best, found = minimisers(model)
    optimum = knapsack.best_value(weights, values, capacity)
    for x in found:
        items = knapsack.packed(x, n)
        assert sum(weights[i] for i in items) <= capacity
        assert sum(values[i] for i in items) == optimum


def cubic_instances():
    rng = random.Random(5)
    cases = [(cubic.VARIABLES, cubic.LINEAR, cubic.CUBIC), (3, [], [(0, 1, 2, -1)]), (3, [(0, 1)], [(0, 0, 1, 3)])]
    for _ in range(3):
        n = rng.randint(3, 5)
        lin = [(i, rng.randint(-4, 4)) for i in range(n)]
        terms = [(*rng.sample(range(n), 3), rng.randint(-6, 6)) for _ in range(rng.randint(1, 3))]
        cases.append((n, lin, terms))
    return cases


@pytest.mark.parametrize("n, linear, terms", cubic_instances())
def test_cubic_optima_minimise_the_cubic_objective(n, linear, terms):
    model = cubic.build_model(n, linear, terms)
    assert model.size == n + len(terms)
    best, found = minimisers(model)
    direct = min(cubic.objective(y, linear, terms) for y in itertools.product((0, 1), repeat=n))
    assert best == direct
    for x in found:
        assert cubic.objective(x[:n], linear, terms) == direct
        # Each auxiliary variable stands for its product (REDUCE's penalty is positive otherwise).
        assert all(x[n + t] == x[i] * x[j] for t, (i, j, _, _) in enumerate(terms))
