"""A parameter sweep over many machines: random travelling-salesman instances times penalty
strengths. Each task builds its model on the machine (tsp.krasm) and solves it with simulated
annealing (dwave-samplers, fixed seed, so results are deterministic) where it runs; only plain
Python data travel: the task's parameters in, energies, validity and the decoded tour out.

    python examples/sweep.py                      # a LocalCluster of 2 worker processes on loopback
    python examples/sweep.py --scheduler HOST:PORT  # an existing Dask cluster
    python examples/sweep.py --processes 2        # concurrent.futures.ProcessPoolExecutor
    python examples/sweep.py --serial             # one process, for reference

Needs dask[distributed] (for the cluster), dimod and dwave-samplers on every worker.
"""

from __future__ import annotations

import argparse
import concurrent.futures
import importlib
import itertools
import multiprocessing
import pathlib
import random
import sys
import time
from collections.abc import Callable, Iterable
from typing import Any

from ririr.asm import assemble_source
from ririr.vm import KrmxModel, Vm

HERE = pathlib.Path(__file__).resolve().parent

# One task: (instance seed, cities, penalty as a multiple of the largest distance, bytecode).
Task = tuple[int, int, float, bytes]


def optional(module: str) -> Any:
    """An optional dependency, imported where it is used (workers need it, the client may not).
    Typed loosely: not every environment that type-checks this file has it, and it is only
    partly typed."""
    return importlib.import_module(module)


def instance(seed: int, cities: int) -> list[list[int]]:
    """Asymmetric distances 1..20 between `cities` cities, from `seed`."""
    rng = random.Random(seed)
    return [[0 if a == b else rng.randint(1, 20) for b in range(cities)] for a in range(cities)]


def build_model(bytecode: bytes, distances: list[list[int]], penalty: int) -> KrmxModel:
    vm = Vm()
    vm.set_calldata([len(distances), [d for row in distances for d in row], penalty])
    vm.set_output_slots(1)
    vm.run(bytecode)
    model = vm.outputs()[0]
    assert isinstance(model, KrmxModel)
    return model


def decode(x: list[int], n: int) -> list[int] | None:
    """The city at each step, or None when the assignment is not a permutation."""
    tour = []
    for t in range(n):
        row = x[t * n : (t + 1) * n]
        if sum(row) != 1:
            return None
        tour.append(row.index(1))
    return tour if sorted(tour) == list(range(n)) else None


def solve(task: Task, reads: int = 16, sweeps: int = 2000) -> dict[str, Any]:
    """Builds the model of one task on the machine and anneals it; plain data back."""
    sampler = optional("dwave.samplers").SimulatedAnnealingSampler()
    seed, cities, strength, bytecode = task
    distances = instance(seed, cities)
    penalty = max(1, round(strength * max(map(max, distances))))
    model = build_model(bytecode, distances, penalty)
    qubo: dict[tuple[int, int], float] = {(i, i): float(h) for i, h in model.linear_items()}
    for (i, j), q in model.quadratic_items():
        qubo[(i, j)] = qubo.get((i, j), 0.0) + float(q)
    samples = sampler.sample_qubo(qubo, num_reads=reads, num_sweeps=sweeps, seed=seed)
    best = samples.first
    x = [int(best.sample.get(v, 0)) for v in range(model.size)]
    drawn = [[int(s.sample.get(v, 0)) for v in range(model.size)] for s in samples.data(["sample"])]
    feasible = model.feasible(drawn)  # the model's own one-hot records
    tour = decode(x, cities) if model.feasible([x]).all() else None
    # For a feasible read, the energy plus the offset the penalties dropped is the tour's length.
    length = model.energy(x, with_offset=True) if tour else None
    return {
        "seed": seed,
        "cities": cities,
        "strength": strength,
        "penalty": penalty,
        "energy": int(best.energy),
        "valid": tour is not None,
        "tour": tour,
        "length": length,
        "valid_reads": int(feasible.sum()),
    }


def tasks(instances: int = 6, cities: int = 6, strengths: Iterable[float] = (0.25, 0.5, 1.0, 2.0)) -> list[Task]:
    bytecode = assemble_source((HERE / "tsp.krasm").read_text())
    return [(seed, cities, s, bytecode) for seed, s in itertools.product(range(instances), strengths)]


def run_serial(work: list[Task]) -> list[dict[str, Any]]:
    return [solve(t) for t in work]


def run_processes(work: list[Task], workers: int) -> list[dict[str, Any]]:
    # spawn: a fresh interpreter per worker, safe whatever threads the caller has.
    context = multiprocessing.get_context("spawn")
    with concurrent.futures.ProcessPoolExecutor(max_workers=workers, mp_context=context) as pool:
        return list(pool.map(solve, work))


def run_dask(work: list[Task], scheduler: str | None = None, workers: int = 2,
             timeout: float | None = None) -> list[dict[str, Any]]:
    """The tasks on a Dask cluster: `scheduler`'s, or a LocalCluster of `workers` processes on
    loopback, closed at the end. `timeout` bounds the wait for the results (seconds)."""
    cloudpickle = optional("cloudpickle")
    distributed = optional("dask.distributed")

    # Workers need not find this file: the task function travels by value.
    module = sys.modules[solve.__module__]
    if module.__name__ != "__main__":
        cloudpickle.register_pickle_by_value(module)
    cluster = None
    if scheduler is None:
        cluster = distributed.LocalCluster(n_workers=workers, processes=True, threads_per_worker=1,
                                           host="127.0.0.1", dashboard_address=None)
        scheduler = cluster.scheduler_address
    try:
        with distributed.Client(scheduler) as client:
            futures = client.map(solve, work, pure=False)
            distributed.wait(futures, timeout=timeout)
            results: list[dict[str, Any]] = client.gather(futures)
            return results
    finally:
        if cluster is not None:
            cluster.close()
        if module.__name__ != "__main__":
            cloudpickle.unregister_pickle_by_value(module)


def report(results: list[dict[str, Any]], seconds: float, out: Callable[[str], None] = print) -> None:
    for r in results:
        shown = f"tour {r['tour']} length {r['length']}" if r["valid"] else "no tour"
        out(f"instance {r['seed']} penalty x{r['strength']:<4} energy {r['energy']:6d}  "
            f"{r['valid_reads']:2d} valid reads  {shown}")
    out(f"{len(results)} tasks in {seconds:.2f} s")


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0] if __doc__ else None)
    parser.add_argument("--scheduler", help="address of an existing Dask scheduler (default: a LocalCluster)")
    parser.add_argument("--workers", type=int, default=2, help="worker processes of the LocalCluster")
    parser.add_argument("--processes", type=int, help="use a ProcessPoolExecutor of this many processes")
    parser.add_argument("--serial", action="store_true", help="run every task in this process")
    parser.add_argument("--instances", type=int, default=6)
    parser.add_argument("--cities", type=int, default=6)
    args = parser.parse_args(argv)
    work = tasks(args.instances, args.cities)
    began = time.perf_counter()
    if args.serial:
        results = run_serial(work)
    elif args.processes:
        results = run_processes(work, args.processes)
    else:
        results = run_dask(work, args.scheduler, args.workers)
    report(results, time.perf_counter() - began)


if __name__ == "__main__":
    main()
