"""Drawing a model against building it: the n-city travelling-salesman model of
bench/tsp.krasm (n = 60: 3,600 variables, 424,800 terms) is built on the machine and drawn
with to_svg(), both timed in the same run, best of several repeats.

Build is what a caller pays for the model: set_calldata, run and outputs(). Draw is
model.to_svg() (the terms gathered into at most 512 x 512 cells, the PNG, the SVG text). The
target is draw <= 2 x build. A 10^6-term model's drawing and picture size are reported too.

Measured (2-core shared machine, CPU time, best of 9, three runs): build 10.4 to 12.0 ms, draw
2.5 to 2.8 ms, draw 0.21 to 0.27 x build, an 18 KiB picture; the 10^6-term model draws in
5.6 to 6.4 ms into 4 KiB.

Run from the repository root after building the module:
    PYTHONPATH=build/python python3 bench/pictures.py [--n 60] [--repeat 7]
"""

import argparse
import os

import ririr.asm
import ririr.vm
from tsp_build import best_of, distances  # CPU time, best of several calls

HERE = os.path.dirname(os.path.abspath(__file__))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=60)
    ap.add_argument("--repeat", type=int, default=7)
    args = ap.parse_args()
    n = args.n
    code = ririr.asm.assemble_source(open(os.path.join(HERE, "tsp.krasm")).read())
    flat = [x for row in distances(n, 1) for x in row]
    vm = ririr.vm.Vm()
    vm.set_output_slots(1)

    def build():
        vm.set_calldata([n, flat, 200])
        vm.run(code)
        return vm.outputs()[0]

    build_s, model = best_of(build, args.repeat)
    terms = len(model.linear_items()) + len(model.quadratic_items())
    draw_s, svg = best_of(model.to_svg, args.repeat)
    print(f"TSP n={n}: {model.size} variables, {terms} terms")
    print(f"  build (set_calldata + run + outputs)  {build_s * 1e3:8.2f} ms")
    print(f"  draw  (to_svg)                        {draw_s * 1e3:8.2f} ms   {draw_s / build_s:.2f} x build"
          f"   {len(svg.encode()) / 1024:.0f} KiB")

    try:
        import numpy as np
    except ImportError:
        return
    k = np.arange(10**6, dtype=np.int64)
    big = ririr.vm.KrmxModel.from_arrays("binary", 2000, quadratic=(k // 1000, 1000 + k % 1000, 1 + k % 97))
    big_s, big_svg = best_of(big.to_svg, args.repeat)
    print(f"10^6 quadratic terms over 2000 variables: draw {big_s * 1e3:.2f} ms, {len(big_svg.encode()) / 1024:.0f} KiB")


if __name__ == "__main__":
    main()
