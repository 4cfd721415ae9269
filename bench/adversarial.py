#!/usr/bin/env python3
"""Runs the adversarial programs of bench/adversarial/ under the default limits and reports how
long each run takes (wall clock and processor time: on a busy machine the second says more)
and how it ends, and the longest run.

Each case is NAME.krasm, the run measured, optionally after NAME.setup.krasm, a run made first on
the same machine without a step limit (its registers stay for the measured run), or a container
built here (BUILT: code too long for a source file). Every case must end with a budget error or
finish, well inside the bound docs/design.md's "Limits" states. The last column is how far the run raised
the process's peak resident size (0 when an earlier case had raised it further).

Usage: bench/adversarial.py [NAME ...]   (the module on PYTHONPATH, e.g. build/python)
Needs about 8 GB of free memory: the largest cases fill the 4 GiB budget.
"""
import os
import resource
import struct
import sys
import time
import zlib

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


def krbc(code):
    return b"KRBC" + bytes([1, 0, 0]) + struct.pack(">II", len(code), zlib.crc32(code)) + code


def many_models(n):
    """n fresh models of two terms, each into its own output slot."""
    return assemble_source(f"PUSH 0\nPUSH {n}\nRANGE\nPUSH 2\nBQMX r0\nPUSH 0\nPUSH 1\nADDLINE r0\n"
                           "PUSH 0\nPUSH 1\nPUSH 1\nADDQUAD r0\nLIDX r1\nLOAD r1\nOUTPUT r0\nNEXT\n")


JUMP1, TARGET, NOP, HALT = 0x01, 0x00, 0xF0, 0xFF
# name -> (container builder, output slots): 200 MB of code that halts at once, and that jumps
# over all of it to its end (decoding it all, until a budget stops it); 700,000 small models.
BUILT = {
    "code_halt_200mb": (lambda: krbc(bytes([HALT]) * 200_000_000), 0),
    "code_jump_200mb": (lambda: krbc(bytes([JUMP1, 0]) + bytes([NOP]) * 200_000_000 + bytes([TARGET, HALT])), 0),
    "models_700k": (lambda: many_models(700_000), 700_000),
}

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


def peak():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


def run_case(name):
    calldata, slots = CALLDATA.get(name, (lambda: [], 0))
    vm = Vm()
    vm.set_calldata(calldata())
    if name in BUILT:
        build, slots = BUILT[name]
        code = build()
        vm.set_output_slots(slots)
    else:
        vm.set_output_slots(slots)
        setup = name + ".setup.krasm"
        if os.path.exists(os.path.join(HERE, setup)):
            vm.set_step_limit(0)
            vm.run(assemble_source(source(setup)))
        code = assemble_source(source(name + ".krasm"))
    vm.set_step_limit(DEFAULT_STEP_LIMIT)
    before = peak()
    start, cpu = time.perf_counter(), time.process_time()
    try:
        vm.run(code)
        outcome = "finished"
    except RuntimeError as e:
        outcome = str(e)
    return time.perf_counter() - start, time.process_time() - cpu, vm.steps(), outcome, peak() - before


def main(names):
    if not names:
        names = sorted(f[: -len(".krasm")] for f in os.listdir(HERE)
                       if f.endswith(".krasm") and not f.endswith(".setup.krasm")) + sorted(BUILT)
    longest = (0.0, 0.0, "")
    for name in names:
        elapsed, cpu, steps, outcome, grown = run_case(name)
        outcome = outcome.split("\n")[0]
        print(f"{name:20} {elapsed:7.2f} s ({cpu:6.2f} s cpu) {steps:>10} steps  +{grown >> 20} MB peak  {outcome}",
              flush=True)
        longest = max(longest, (elapsed, cpu, name))
    print(f"longest: {longest[2]} {longest[0]:.2f} s ({longest[1]:.2f} s cpu)")


if __name__ == "__main__":
    main(sys.argv[1:])
