"""Max-cut end to end: assemble and verify a .krasm program, build the model on the machine
from calldata, then find the best cut by exhaustive search over the model's energy."""

from __future__ import annotations

import itertools
import pathlib

from ririr.asm import assemble_source, disassemble
from ririr.verifier import verify
from ririr.vm import KrmxModel, Vm

HERE = pathlib.Path(__file__).resolve().parent

# A small weighted graph: a 5-cycle with two chords.
VERTICES = 6
EDGES = [(0, 1, 3), (1, 2, 2), (2, 3, 4), (3, 4, 1), (4, 5, 2), (5, 0, 3), (0, 3, 2), (1, 4, 5)]


def build_model(n: int, edges: list[tuple[int, int, int]]) -> KrmxModel:
    bytecode = assemble_source((HERE / "maxcut.krasm").read_text())
    verify(bytecode)
    vm = Vm()
    vm.set_calldata([n, [x for edge in edges for x in edge]])
    vm.set_output_slots(1)
    vm.run(bytecode)
    model = vm.outputs()[0]
    assert isinstance(model, KrmxModel)
    return model


def energy(model: KrmxModel, x: tuple[int, ...]) -> int:
    return sum(h * x[i] for i, h in model.linear_items()) + sum(
        q * x[i] * x[j] for (i, j), q in model.quadratic_items()
    )


def cut_weight(edges: list[tuple[int, int, int]], x: tuple[int, ...]) -> int:
    return sum(w for i, j, w in edges if x[i] != x[j])


def main() -> None:
    model = build_model(VERTICES, EDGES)
    print(f"program listing ({len(assemble_source((HERE / 'maxcut.krasm').read_text()))} bytes of KRBC):")
    print("\n".join(disassemble(assemble_source((HERE / "maxcut.krasm").read_text())).splitlines()[:6]) + "\n  ...")
    print(f"model: {model!r}, {len(model.linear_items())} linear and {len(model.quadratic_items())} quadratic terms")
    best = min(itertools.product((0, 1), repeat=model.size), key=lambda x: energy(model, x))
    print(f"best assignment {best}: energy {energy(model, best)}, cut weight {cut_weight(EDGES, best)}")
    brute = max(cut_weight(EDGES, x) for x in itertools.product((0, 1), repeat=VERTICES))
    assert cut_weight(EDGES, best) == brute == -energy(model, best)
    print(f"the best cut found through the model equals the exhaustive maximum cut ({brute})")


if __name__ == "__main__":
    main()
