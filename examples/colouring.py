"""Graph colouring: build the model on the machine from calldata, then find a colouring by
exhaustive search over the model's energy."""

from __future__ import annotations

import pathlib

from exhaustive import minimisers
from ririr.asm import assemble_source
from ririr.verifier import verify
from ririr.vm import KrmxModel, Vm

HERE = pathlib.Path(__file__).resolve().parent

# A 4-cycle with one chord: three colours are needed and enough.
VERTICES = 4
COLOURS = 3
EDGES = [(0, 1), (1, 2), (2, 3), (3, 0), (0, 2)]


def build_model(n: int, k: int, edges: list[tuple[int, int]]) -> KrmxModel:
    bytecode = assemble_source((HERE / "colouring.krasm").read_text())
    verify(bytecode)
    vm = Vm()
    vm.set_calldata([n, k, [end for edge in edges for end in edge]])
    vm.set_output_slots(1)
    vm.run(bytecode)
    model = vm.outputs()[0]
    assert isinstance(model, KrmxModel)
    return model


def decode(x: tuple[int, ...], n: int, k: int) -> list[int] | None:
    """The colour of each vertex, or None when some vertex has not exactly one colour."""
    colours = []
    for v in range(n):
        row = x[v * k : (v + 1) * k]
        if sum(row) != 1:
            return None
        colours.append(row.index(1))
    return colours


def is_proper(colours: list[int], edges: list[tuple[int, int]]) -> bool:
    return all(colours[u] != colours[v] for u, v in edges)


def main() -> None:
    model = build_model(VERTICES, COLOURS, EDGES)
    print(f"model: {model!r}, {len(model.linear_items())} linear and {len(model.quadratic_items())} quadratic terms")
    best, found = minimisers(model)
    colours = decode(found[0], VERTICES, COLOURS)
    assert colours is not None and is_proper(colours, EDGES) and best == -VERTICES
    print(f"least energy {best} at {len(found)} assignments; first colouring: {colours}")


if __name__ == "__main__":
    main()
