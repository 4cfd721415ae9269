#!/usr/bin/env python3
"""Runs the machine's loop benchmark and the same loop in Lua 5.4 and CPython, in one go.

    acc = 0; for i in 0 .. n-1: acc = acc + (i*i mod 7)

Usage: bench/vm_loop_peers.py [path/to/bench_vm_loop]   (default: build/bench_vm_loop)
Prints ns per iteration for each, ns per machine step, and the ratios to the machine.
"""
import json
import os
import shutil
import subprocess
import sys
import time

N = 10_000_000
HERE = os.path.dirname(os.path.abspath(__file__))

LUA = f"""
local best = math.huge
for rep = 1, 5 do
  local t0 = os.clock()
  local acc = 0
  for i = 0, {N} - 1 do acc = acc + (i * i) % 7 end
  local dt = os.clock() - t0
  if dt < best then best = dt end
  assert(acc == 19999999)
end
print(best)
"""


def machine(bench):
    out = subprocess.run([bench, "--benchmark_filter=^BM_VmLoop/", "--benchmark_format=json", "--benchmark_repetitions=5",
                          "--benchmark_report_aggregates_only=true"],
                         check=True, capture_output=True, text=True).stdout
    rows = json.loads(out)["benchmarks"]
    best = min((r for r in rows if r.get("aggregate_name") in ("min", "mean", "median")),
               key=lambda r: r["cpu_time"])
    ms = best["cpu_time"]
    return ms * 1e6 / N, ms * 1e6 / best["steps"]


def lua():
    exe = shutil.which("lua5.4")
    if not exe:
        return None
    out = subprocess.run([exe, "-e", LUA], check=True, capture_output=True, text=True).stdout
    return float(out.split()[-1]) * 1e9 / N


def cpython():
    def loop():
        acc = 0
        for i in range(N):
            acc = acc + (i * i) % 7
        return acc

    best = float("inf")
    for _ in range(2):
        t0 = time.process_time()
        loop()
        best = min(best, time.process_time() - t0)
    return best * 1e9 / N


def main():
    bench = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build", "bench_vm_loop")
    per_iter, per_step = machine(bench)
    print(f"machine : {per_iter:7.2f} ns/iter  {per_step:5.2f} ns/step")
    lua_ns = lua()
    if lua_ns is None:
        print("lua5.4  : not installed")
    else:
        print(f"lua5.4  : {lua_ns:7.2f} ns/iter  machine/lua = {per_iter / lua_ns:.2f}")
    py_ns = cpython()
    print(f"cpython : {py_ns:7.2f} ns/iter  machine/cpython = {per_iter / py_ns:.2f}")


if __name__ == "__main__":
    main()
