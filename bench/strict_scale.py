#!/usr/bin/env python3
"""The strict verifier against the default one on the shapes of tests/python/strict_shapes.py
at 0.25, 1 and 4 MiB: processor seconds (wall clock says less on a busy machine), seconds per
byte against the 0.25 MiB figure (growth; 1.0 is linear), and the peak resident memory a call
adds, each call in a fresh child process.

    PYTHONPATH=build/python python3 bench/strict_scale.py [SHAPE ...]

verify_strict runs the default verifier first, so its figures include the default's. Needs about
5 GB of free memory: the default verifier takes about 2 GB on the largest chains."""

import json
import pathlib
import subprocess
import sys

HERE = pathlib.Path(__file__).resolve().parent
SIZES = [1 << 18, 1 << 20, 1 << 22]

CHILD = r"""
import json, sys, time
sys.path.insert(0, sys.argv[1])
from strict_shapes import build
from ririr.verifier import VerifyError, verify, verify_strict
blob = build(sys.argv[2], int(sys.argv[3]))
call = verify if sys.argv[4] == "default" else verify_strict

def status(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field):
                return int(line.split()[1]) * 1024

with open("/proc/self/clear_refs", "w") as f:  # the high-water mark starts again from here
    f.write("5")
before = status("VmRSS:")
began, cpu = time.perf_counter(), time.process_time()
try:
    call(blob)
except VerifyError:  # staircase: the strict verifier gives up (KindsUnsettled)
    pass
took, cpu = time.perf_counter() - began, time.process_time() - cpu
print(json.dumps({"seconds": took, "cpu": cpu, "peak": status("VmHWM:") - before}))
"""


def measure(shape, size, which):
    done = subprocess.run([sys.executable, "-c", CHILD, str(HERE.parent / "tests" / "python"), shape, str(size), which],
                          capture_output=True, text=True, check=True)
    return json.loads(done.stdout)


def main():
    sys.path.insert(0, str(HERE.parent / "tests" / "python"))
    from strict_shapes import SHAPES

    shapes = sys.argv[1:] or list(SHAPES)
    print(f"{'shape':15} {'MiB':>5} {'default s':>10} {'strict s':>10} {'growth d':>9} {'growth s':>9} "
          f"{'default MB':>11} {'strict MB':>10} {'mem ratio':>9}")
    for shape in shapes:
        first = {}
        for size in SIZES:
            d, s = measure(shape, size, "default"), measure(shape, size, "strict")
            per = {k: v["cpu"] / size for k, v in (("d", d), ("s", s))}
            first = first or per
            ratio = s["peak"] / max(d["peak"], 1 << 20)
            print(f"{shape:15} {size / (1 << 20):5.2f} {d['cpu']:10.3f} {s['cpu']:10.3f} "
                  f"{per['d'] / first['d']:9.2f} {per['s'] / first['s']:9.2f} {d['peak'] / 1e6:11.1f} "
                  f"{s['peak'] / 1e6:10.1f} {ratio:9.2f}", flush=True)


if __name__ == "__main__":
    main()
