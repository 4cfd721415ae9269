#!/usr/bin/env python3
"""Going wide, measured in one run: threads, processes and a Dask cluster, and what the stop
check costs the machine's loop.

Usage: PYTHONPATH=build/python bench/threads.py [--base OLD/bench_vm_loop] [--new build/bench_vm_loop]
       [--rounds N] [--skip-dask]

1. threads  The loop benchmark's program (bench_vm_loop.cpp) through Vm.run: one thread running
            its runs one after another, then two threads each running as many on its own Vm.
            Figure: runs per second with two threads over one thread (want >= 1.8 on two cores).
   stop     How long a run without a step limit takes to end after Vm.interrupt() from another
            thread, and after SIGINT (Ctrl-C) in the main thread (a child interpreter).
2. loop     The C++ loop benchmark without and with the poll hook the binding installs, and,
            given --base, the same benchmark built from a commit before the hook existed, the
            binaries taking turns. Figure: ns per step, and each over the base (want <= 1.0
            within noise).
3. sweep    examples/sweep.py with tasks of about 50 ms: serially in this process, on a
            ProcessPoolExecutor of 2 and on a Dask LocalCluster of 2 worker processes (both
            warmed up first, so start-up is not counted). Figure: speed-up over serial (want
            >= 1.6 for the cluster).

Ratios come from the same run; every figure is the median of --rounds rounds (best in brackets).
"""
import argparse
import json
import os
import pathlib
import statistics
import subprocess
import sys
import threading
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "examples"))

LOOP = """
    PUSH 0
    STOW r0
    PUSH 0
    PUSH {n}
    RANGE
    LIDX r1
    LOAD r1
    SQR
    PUSH 7
    MOD
    LOAD r0
    ADD
    STOW r0
    NEXT
    LOAD r0
    HALT
"""


def summary(values, fmt="{:.2f}", best=max):
    return f"{fmt.format(statistics.median(values))} [{fmt.format(best(values))}]"


# ---- 1. threads ------------------------------------------------------------------------------

def thread_scaling(rounds, iterations=2_000_000, runs=12):
    from ririr.asm import assemble_source
    from ririr.vm import Vm

    bytecode = assemble_source(LOOP.format(n=iterations))

    def worker(count, barrier):
        vm = Vm()
        vm.set_step_limit(0)
        barrier.wait()
        for _ in range(count):
            vm.run(bytecode)

    def timed(threads):
        barrier = threading.Barrier(threads + 1)
        pool = [threading.Thread(target=worker, args=(runs, barrier)) for _ in range(threads)]
        for t in pool:
            t.start()
        barrier.wait()
        began, cpu = time.perf_counter(), time.process_time()
        for t in pool:
            t.join()
        wall, cpu = time.perf_counter() - began, time.process_time() - cpu
        return threads * runs / wall, cpu / wall

    timed(1)  # warm-up
    one, two, ratios, busy = [], [], [], []
    for _ in range(rounds):
        a, _ = timed(1)
        b, cores = timed(2)
        one.append(a)
        two.append(b)
        ratios.append(b / a)
        busy.append(cores)
    steps = 9 * iterations + 8
    print(f"threads: one thread {summary(one, '{:.1f}')} runs/s, two threads {summary(two, '{:.1f}')} runs/s "
          f"({steps:,} steps a run)")
    # CPU seconds per wall second while two threads run: near 2 when they really run at once
    # (and the machine has two cores free); a busy machine shows here, not as a fault of ours.
    print(f"threads: CPU use with two threads = {summary(busy)} cores")
    print(f"threads: two threads / one thread = {summary(ratios)}   (want >= 1.8)")
    control = hashlib_scaling(rounds)
    print(f"threads: control, hashlib.sha256 of 64 MiB (CPython releases the lock too): "
          f"two threads / one thread = {summary(control)}: the most this machine gives right now")
    return ratios


def hashlib_scaling(rounds, count=3):
    import hashlib

    data = b"x" * (64 << 20)

    def timed(threads):
        pool = [threading.Thread(target=lambda: [hashlib.sha256(data).digest() for _ in range(count)])
                for _ in range(threads)]
        began = time.perf_counter()
        for t in pool:
            t.start()
        for t in pool:
            t.join()
        return threads * count / (time.perf_counter() - began)

    return [timed(2) / timed(1) for _ in range(rounds)]


# ---- stopping ------------------------------------------------------------------------------------

SIGINT_CHILD = r"""
import os, signal, threading, time
from ririr.asm import assemble_source
from ririr.vm import Vm
vm = Vm()
vm.set_step_limit(0)
bytecode = assemble_source({source!r})
threading.Timer(0.2, os.kill, (os.getpid(), signal.SIGINT)).start()
began = time.monotonic()
try:
    vm.run(bytecode)
except KeyboardInterrupt:
    print(time.monotonic() - began - 0.2)
"""

STOP_PROGRAMS = {
    "count": "PUSH 0\n.0:\nINC\nJUMP .0\n",
    "model": "PUSH 1000\nBQMX r1\nPUSH 0\n.0:\nINC\nCOPY\nPUSH 1000\nMOD\nPUSH 1\nADDLINE r1\nJUMP .0\n",
}


def stop_latency(rounds):
    from ririr.asm import assemble_source
    from ririr.vm import Vm

    for name, source in STOP_PROGRAMS.items():
        bytecode = assemble_source(source)
        interrupts, sigints = [], []
        for _ in range(rounds):
            vm = Vm()
            vm.set_step_limit(0)
            thread = threading.Thread(target=lambda: _swallow(vm.run, bytecode))
            thread.start()
            time.sleep(0.2)
            began = time.perf_counter()
            while not vm.interrupt():
                time.sleep(0)
            thread.join()
            interrupts.append((time.perf_counter() - began) * 1000)
            out = subprocess.run([sys.executable, "-c", SIGINT_CHILD.format(source=source)], check=True,
                                 capture_output=True, text=True, timeout=120).stdout
            sigints.append(float(out) * 1000)
        print(f"stop ({name} loop, no step limit): Vm.interrupt() from another thread {summary(interrupts, '{:.1f}', max)} ms, "
              f"Ctrl-C in the main thread {summary(sigints, '{:.1f}', max)} ms   (median [worst]; want ~100 ms or less)")


def _swallow(f, *args):
    try:
        f(*args)
    except RuntimeError:
        pass


# ---- 2. the loop with and without the stop check ---------------------------------------------

def loop_benchmark(binary, name):
    out = subprocess.run([binary, f"--benchmark_filter=^{name}/", "--benchmark_format=json",
                          "--benchmark_repetitions=3", "--benchmark_report_aggregates_only=true"],
                         check=True, capture_output=True, text=True).stdout
    rows = [r for r in json.loads(out)["benchmarks"] if r.get("aggregate_name") == "min" or
            r.get("aggregate_name") == "median"]
    best = min(rows, key=lambda r: r["cpu_time"])
    return best["cpu_time"] * 1e6 / best["steps"]  # ns per step (cpu_time in ms)


def loop_ab(rounds, new, base):
    if not os.path.exists(new):
        print(f"loop: {new} not built; skipped")
        return None
    plain, polled, old = [], [], []
    for _ in range(rounds):
        if base:
            old.append(loop_benchmark(base, "BM_VmLoop"))
        plain.append(loop_benchmark(new, "BM_VmLoop"))
        polled.append(loop_benchmark(new, "BM_VmLoopPolled"))
    fmt = "{:.3f}"
    print(f"loop: ns/step without hook {summary(plain, fmt, min)}, with the binding's hook {summary(polled, fmt, min)}")
    print(f"loop: with hook / without = {statistics.median(polled) / statistics.median(plain):.3f}")
    if base:
        print(f"loop: base build (no hook in the loop) {summary(old, fmt, min)} ns/step")
        print(f"loop: without hook / base = {statistics.median(plain) / statistics.median(old):.3f}, "
              f"with hook / base = {statistics.median(polled) / statistics.median(old):.3f}   (want <= 1.0 within noise)")
    return polled, old


# ---- 3. the sweep: serial, processes, cluster --------------------------------------------------

def sweep_scaling(rounds, skip_dask):
    try:
        import sweep
    except ImportError as e:
        print(f"sweep: skipped ({e})")
        return None
    work = sweep.tasks(instances=12, cities=6)  # 48 tasks
    sweep.solve(work[0])  # imports and warms this process
    began = time.perf_counter()
    sweep.run_serial(work[:8])
    per_task = (time.perf_counter() - began) / 8
    print(f"sweep: {len(work)} tasks of about {per_task * 1000:.0f} ms each")

    import concurrent.futures
    import multiprocessing

    serial_times, process_times, dask_times = [], [], []
    with concurrent.futures.ProcessPoolExecutor(2, mp_context=multiprocessing.get_context("spawn")) as pool:
        list(pool.map(sweep.solve, work[:4]))  # start and warm both workers
        client = cluster = None
        if not skip_dask:
            from dask.distributed import Client, LocalCluster
            import cloudpickle

            cloudpickle.register_pickle_by_value(sweep)
            cluster = LocalCluster(n_workers=2, processes=True, threads_per_worker=1, host="127.0.0.1",
                                   dashboard_address=None)
            client = Client(cluster)
            client.gather(client.map(sweep.solve, work[:4], pure=False))
        try:
            for _ in range(rounds):
                began = time.perf_counter()
                expected = sweep.run_serial(work)
                serial_times.append(time.perf_counter() - began)
                began = time.perf_counter()
                assert list(pool.map(sweep.solve, work)) == expected
                process_times.append(time.perf_counter() - began)
                if client is not None:
                    began = time.perf_counter()
                    assert client.gather(client.map(sweep.solve, work, pure=False)) == expected
                    dask_times.append(time.perf_counter() - began)
        finally:
            if client is not None:
                client.close()
                cluster.close()
    speedup = lambda times: [s / t for s, t in zip(serial_times, times)]  # noqa: E731
    print(f"sweep: serial {summary(serial_times, '{:.2f}', min)} s, process pool of 2 "
          f"{summary(process_times, '{:.2f}', min)} s, Dask LocalCluster of 2 "
          f"{summary(dask_times, '{:.2f}', min) if dask_times else 'skipped'} s")
    print(f"sweep: process pool / serial speed-up = {summary(speedup(process_times))}")
    if dask_times:
        print(f"sweep: Dask cluster / serial speed-up = {summary(speedup(dask_times))}   (want >= 1.6)")
    return dask_times


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--new", default=str(HERE.parent / "build" / "bench_vm_loop"))
    parser.add_argument("--base", help="bench_vm_loop built from a commit before the poll hook")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--skip-dask", action="store_true")
    parser.add_argument("--only", choices=["threads", "stop", "loop", "sweep"])
    args = parser.parse_args()
    print(f"{os.cpu_count()} CPUs; Python {sys.version.split()[0]}")
    if args.only in (None, "threads"):
        thread_scaling(args.rounds)
    if args.only in (None, "stop"):
        stop_latency(args.rounds)
    if args.only in (None, "loop"):
        loop_ab(args.rounds, args.new, args.base)
    if args.only in (None, "sweep"):
        sweep_scaling(args.rounds, args.skip_dask)


if __name__ == "__main__":
    main()
