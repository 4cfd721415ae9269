#!/usr/bin/env python3
"""Runs the machine's loop benchmarks and the same loop in Lua 5.4 and CPython, in one go.

    acc = 0; for i in 0 .. n-1: acc = acc + (i*i mod 7)

The machine runs it counted (RANGE ... NEXT) and with jumps (a backward JUMPI); Lua as a numeric
for and as a while loop; CPython as a for over range.

Usage: bench/vm_loop_peers.py [path/to/bench_vm_loop]   (default: build/bench_vm_loop)
Prints ns per iteration for each, ns per machine step, and the machine's ratios to Lua.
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
local best, best_while = math.huge, math.huge
for rep = 1, 5 do
  local t0 = os.clock()
  local acc = 0
  for i = 0, {N} - 1 do acc = acc + (i * i) % 7 end
  local dt = os.clock() - t0
  if dt < best then best = dt end
  assert(acc == 19999999)
  t0 = os.clock()
  acc = 0
  local i = 0
  while i < {N} do acc = acc + (i * i) % 7; i = i + 1 end
  dt = os.clock() - t0
  if dt < best_while then best_while = dt end
  assert(acc == 19999999)
end
print(best, best_while)
"""


def machine(bench):
    """ns per iteration and per step of each loop benchmark, by name (BM_VmLoop, BM_VmLoopJump)."""
    out = subprocess.run([bench, "--benchmark_filter=^BM_VmLoop(Jump)?/", "--benchmark_format=json", "--benchmark_repetitions=5"],
                         check=True, capture_output=True, text=True).stdout
    best = {}
    for r in json.loads(out)["benchmarks"]:
        if r.get("run_type") != "iteration":
            continue
        name = r["run_name"].split("/")[0]
        if name not in best or r["cpu_time"] < best[name]["cpu_time"]:
            best[name] = r
    return {name: (r["cpu_time"] * 1e6 / N, r["cpu_time"] * 1e6 / r["steps"]) for name, r in best.items()}


def lua():
    exe = shutil.which("lua5.4")
    if not exe:
        return None
    out = subprocess.run([exe, "-e", LUA], check=True, capture_output=True, text=True).stdout
    return [float(x) * 1e9 / N for x in out.split()]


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
    rows = machine(bench)
    counted, counted_step = rows["BM_VmLoop"]
    jumps, jumps_step = rows["BM_VmLoopJump"]
    print(f"machine, counted   : {counted:7.2f} ns/iter  {counted_step:5.2f} ns/step")
    print(f"machine, jumps     : {jumps:7.2f} ns/iter  {jumps_step:5.2f} ns/step")
    lua_ns = lua()
    if lua_ns is None:
        print("lua5.4             : not installed")
    else:
        lua_for, lua_while = lua_ns
        print(f"lua5.4, for        : {lua_for:7.2f} ns/iter")
        print(f"lua5.4, while      : {lua_while:7.2f} ns/iter")
        print(f"counted / lua for  : {counted / lua_for:.2f}")
        print(f"jumps / lua for    : {jumps / lua_for:.2f}   jumps / lua while: {jumps / lua_while:.2f}")
    py_ns = cpython()
    print(f"cpython            : {py_ns:7.2f} ns/iter  counted / cpython = {counted / py_ns:.2f}")


if __name__ == "__main__":
    main()
