"""The front end's tracing and compiling, in one run:

1. tracing N module-level loops (a module with N `for i in p.range(2):` statements, run from a
   file) for N = 100 and 2,000: the ratio of the two times (target <= 20x: linear, whereas a
   check that reads the whole module per loop is quadratic);
2. compiling the tour (examples/tsp_program.py: trace, registers, bytes, strict verification),
   best of many; with --vs DIR, the same compile with the front end found in DIR (for example
   a checkout of main's python/ directory over this build's module), interleaved, as a ratio;
3. with --random K, K random front-end programs (tests/python/program_gen.py) compiled with the
   collector on, off and forced between statements: same bytes, verified, run without
   StackUnderflow or InternalFault.

Run from the repository root after building the module:
    PYTHONPATH=build/python python3 bench/program_trace.py [--vs /tmp/oldpy] [--random 10000]
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def module_loops(n, pythonpath, tree=False):
    body = "".join(f"for i in p.range(2):\n    x.add_linear(i, {k})\n" for k in range(n))
    if tree:  # a `return` in the file: the loop check reads its syntax tree (once)
        body = "def helper():\n    return 0\n" + body
    source = ("import time\nfrom ririr.program import Program\nt0 = time.perf_counter()\np = Program()\n"
              "x = p.binary_model(2)\n" + body + "p.output(0, x)\np.bytecode()\n"
              "print(time.perf_counter() - t0)\n")
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, f"loops{n}.py")
        with open(path, "w") as f:
            f.write(source)
        env = dict(os.environ, PYTHONPATH=pythonpath)
        out = subprocess.run([sys.executable, path], check=True, capture_output=True, text=True, env=env)
    return float(out.stdout.split()[-1])


def tour_time(pythonpath, repeat):
    code = (f"import sys, time\nsys.path.insert(0, {os.path.join(ROOT, 'examples')!r})\nimport tsp_program\n"
            "tsp_program.program().bytecode()\nbest = 1e9\n"
            f"for _ in range({repeat}):\n    t0 = time.perf_counter()\n    tsp_program.program().bytecode()\n"
            "    best = min(best, time.perf_counter() - t0)\nprint(best)\n")
    env = dict(os.environ, PYTHONPATH=pythonpath)
    out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True, env=env)
    return float(out.stdout.split()[-1])


def random_programs(count):
    import gc
    import warnings

    sys.path.insert(0, os.path.join(ROOT, "tests", "python"))
    import program_gen
    from ririr.verifier import verify, verify_strict
    from ririr.vm import VmError

    warnings.simplefilter("ignore")
    kinds = {}
    for seed in range(count):
        accessors = seed % 2 == 0
        codes = []
        for mode in ("on", "off", "forced"):
            if mode == "off":
                gc.disable()
            elif mode == "forced":
                gc.set_threshold(1)
            try:
                p = program_gen.program(seed, accessors)
                codes.append(p.bytecode())
            finally:
                gc.set_threshold(700, 10, 10)
                gc.enable()
        assert codes[0] == codes[1] == codes[2], seed
        (verify if accessors else verify_strict)(codes[0])
        for calldata in ([2, [1]], [3, [0, 5]]):
            try:
                p.run(calldata)
                kinds["ok"] = kinds.get("ok", 0) + 1
            except VmError as e:
                assert e.kind not in ("StackUnderflow", "InternalFault"), (seed, e)
                kinds[e.kind] = kinds.get(e.kind, 0) + 1
    return kinds


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--vs", help="a PYTHONPATH holding the front end to compare with")
    ap.add_argument("--random", type=int, default=0)
    ap.add_argument("--repeat", type=int, default=200)
    args = ap.parse_args()
    here = os.environ.get("PYTHONPATH", os.path.join(ROOT, "build", "python"))
    small, large = module_loops(100, here), module_loops(2000, here)
    print(f"module-level loops: 100 in {small * 1e3:.1f} ms, 2000 in {large * 1e3:.1f} ms: "
          f"{large / small:.1f}x (target <= 20x)")
    small, large = module_loops(100, here, True), module_loops(2000, here, True)
    print(f"  the same with a `return` in the file (its tree read once): {large / small:.1f}x")
    rounds = []
    for _ in range(3):  # interleaved: a slow spell falls on both arms alike
        ours = tour_time(here, args.repeat)
        theirs = tour_time(args.vs, args.repeat) if args.vs else None
        rounds.append((ours, theirs))
    ours = min(r[0] for r in rounds)
    line = f"compiling the tour: {ours * 1e3:.2f} ms"
    if args.vs:
        theirs = min(r[1] for r in rounds)
        line += f", {args.vs}: {theirs * 1e3:.2f} ms, ratio {ours / theirs:.2f}x (target <= 1.00x)"
    print(line)
    if args.random:
        t0 = time.perf_counter()
        kinds = random_programs(args.random)
        print(f"{args.random} random programs: same bytes in every collector mode, verified, run: {kinds} "
              f"({time.perf_counter() - t0:.0f} s)")


if __name__ == "__main__":
    main()
