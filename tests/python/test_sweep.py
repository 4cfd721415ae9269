"""examples/sweep.py on the two ways to go wide: a ProcessPoolExecutor and a Dask LocalCluster
of two worker processes on loopback. Both give exactly the serial results."""

import os
import pathlib
import sys

import pytest

pytest.importorskip("dimod")
pytest.importorskip("dwave.samplers")

SOURCE_DIR = pathlib.Path(os.environ.get("RIRIR_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))
sys.path.insert(0, str(SOURCE_DIR / "examples"))

import sweep  # noqa: E402


@pytest.fixture(scope="module")
def work_and_serial():
    work = sweep.tasks(instances=2, cities=5, strengths=(0.25, 1.0, 2.0))
    return work, sweep.run_serial(work)


def test_serial_results_are_plain_and_sound(work_and_serial):
    work, serial = work_and_serial
    assert [(r["seed"], r["strength"]) for r in serial] == [(t[0], t[2]) for t in work]
    for r in serial:
        assert set(map(type, r.values())) <= {int, float, bool, list, type(None)}
        if r["valid"]:
            assert sorted(r["tour"]) == list(range(5))
            # A tour of length L has energy L - 2nP.
            assert r["energy"] == r["length"] - 2 * 5 * r["penalty"]
    assert any(r["valid"] for r in serial)
    assert sweep.run_serial(work) == serial  # fixed seeds: deterministic


def test_process_pool_gives_the_serial_results(work_and_serial):
    work, serial = work_and_serial
    assert sweep.run_processes(work, 2) == serial


def test_dask_local_cluster_gives_the_serial_results(work_and_serial):
    pytest.importorskip("dask.distributed")
    work, serial = work_and_serial
    assert sweep.run_dask(work, workers=2, timeout=300) == serial


def test_example_runs_from_the_command_line(capsys):
    sweep.main(["--serial", "--instances", "1", "--cities", "4"])
    out = capsys.readouterr().out
    assert "4 tasks in" in out
