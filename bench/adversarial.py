#!/usr/bin/env python3
"""Runs the adversarial programs of bench/adversarial/ under the default limits and reports how
long each run takes (wall clock and processor time: on a busy machine the second says more)
and how it ends, and the longest run.

Each case is NAME.krasm, the run measured, optionally after NAME.setup.krasm, a run made first on
the same machine without a step limit (its registers stay for the measured run). Every case must
end with a budget error or finish, well inside the bound docs/design.md's "Limits" states.

Usage: bench/adversarial.py [NAME ...]   (the module on PYTHONPATH, e.g. build/python)
Needs about 8 GB of free memory: the largest cases fill the 4 GiB budget.
"""
import os
import sys
import time

from ririr.asm import assemble_source
from ririr.vm import KrmxModel, Vm

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "adversarial")
DEFAULT_STEP_LIMIT = 10_000_000


def linear_model(terms):
    """A binary model with `terms` linear terms, for the grid scans."""
    m = KrmxModel("binary", 1 << 28)
    for i in range(terms):
        m.set_linear(i * 64, 1)
    return m


def quad_model(n):
    """A binary model with n(n-1)/2 pair terms, built on a machine."""
    vm = Vm()
    vm.set_output_slots(1)
    vm.run(assemble_source(f"PUSH {n}\nBQMX r0\nPUSH 1\nPUSH {n}\nRESIZE r0\nPUSH 0\nPUSH 1\n"
                           "ONEHOTR r0\nPUSH 0\nOUTPUT r0\nHALT\n"))
    return vm.outputs()[0]


# name -> (calldata builder, output slots)
CALLDATA = {
    "cow_setquad": (lambda: [], 1),
    "cow_addquad": (lambda: [], 1),
    "cow_input_widen": (lambda: [quad_model(4000)], 0),
    "input_vector": (lambda: [list(range(1_000_000))], 0),
    "output_vector": (lambda: [list(range(1_000_000))], 1),
    "iter_frames": (lambda: [list(range(1_000_000))], 0),
    "colsum_model": (lambda: [linear_model(4_000_000)], 0),
    "vecpush_budget": (lambda: [[1] * 200_000_000], 0),
}


def source(name):
    with open(os.path.join(HERE, name)) as f:
        return f.read()


def run_case(name):
    calldata, slots = CALLDATA.get(name, (lambda: [], 0))
    vm = Vm()
    vm.set_calldata(calldata())
    vm.set_output_slots(slots)
    setup = name + ".setup.krasm"
    if os.path.exists(os.path.join(HERE, setup)):
        vm.set_step_limit(0)
        vm.run(assemble_source(source(setup)))
    vm.set_step_limit(DEFAULT_STEP_LIMIT)
    code = assemble_source(source(name + ".krasm"))
    start, cpu = time.perf_counter(), time.process_time()
    try:
        vm.run(code)
        outcome = "finished"
    except RuntimeError as e:
        outcome = str(e)
    return time.perf_counter() - start, time.process_time() - cpu, vm.steps(), outcome


def main(names):
    if not names:
        names = sorted(f[: -len(".krasm")] for f in os.listdir(HERE)
                       if f.endswith(".krasm") and not f.endswith(".setup.krasm"))
    longest = (0.0, 0.0, "")
    for name in names:
        elapsed, cpu, steps, outcome = run_case(name)
        print(f"{name:20} {elapsed:7.2f} s ({cpu:6.2f} s cpu) {steps:>10} steps  {outcome}", flush=True)
        longest = max(longest, (elapsed, cpu, name))
    print(f"longest: {longest[2]} {longest[0]:.2f} s ({longest[1]:.2f} s cpu)")


if __name__ == "__main__":
    main(sys.argv[1:])
