"""A gallery of the example models: each is built on the machine, sampled with dwave-samplers'
simulated annealing through to_dimod(), and drawn beside its best sample on one HTML page.

    python3 examples/gallery.py [PAGE.html]

Needs dimod and dwave-samplers (pip install dimod dwave-samplers)."""

from __future__ import annotations

import html
import pathlib
import sys
import xml.etree.ElementTree as ET
from dataclasses import dataclass

import knapsack
import maxcut
from annealing import anneal, machine_model, random_distances, random_graph
from ririr.vm import KrmxModel, KrmxSample

# Each row of the page: a heading, then the model's picture and its sample's picture side by side.
HEADING = 36
GAP = 24


@dataclass
class Entry:
    title: str
    model: KrmxModel
    best: KrmxSample
    energy: int


@dataclass
class Box:
    """Where a picture sits on the page, in CSS pixels."""

    left: int
    top: int
    width: int
    height: int


def best_sample(model: KrmxModel, reads: int, sweeps: int, seed: int) -> tuple[KrmxSample, int]:
    x = anneal(model, reads, sweeps, seed)[0]
    values = [x[v] for v in range(model.size)]
    sample = KrmxSample(model.domain, values, rows=model.rows, cols=model.cols)
    return sample, model.energy(sample)


def examples(seed: int = 1) -> list[Entry]:
    """The four example models (a tour of 8 cities, a 3-colouring of 12 vertices, a max-cut, a
    knapsack), each with the lowest-energy sample the annealer found."""
    n = 8
    d = random_distances(n, seed)
    penalty = 2 * max(max(row) for row in d)
    built = [
        ("tour of 8 cities", machine_model("tsp.krasm", [n, [v for row in d for v in row], penalty])),
        ("3-colouring of 12 vertices",
         machine_model("colouring.krasm", [12, 3, [end for e in random_graph(12, 18, seed) for end in e]])),
        ("max-cut of 6 vertices", maxcut.build_model(maxcut.VERTICES, maxcut.EDGES)),
        ("knapsack of 5 items", knapsack.build_model(knapsack.WEIGHTS, knapsack.VALUES, knapsack.CAPACITY)),
    ]
    out = []
    for title, model in built:
        sample, energy = best_sample(model, reads=100, sweeps=4000, seed=seed)
        out.append(Entry(title, model, sample, energy))
    return out


def size_of(svg: str) -> tuple[int, int]:
    root = ET.fromstring(svg)
    return int(float(root.get("width", "0"))), int(float(root.get("height", "0")))


def page(entries: list[Entry]) -> tuple[str, dict[str, tuple[Box, Box]]]:
    """The HTML page and where each entry's two pictures sit on it. Pictures are placed at
    fixed positions, so that the page looks the same in every browser."""
    parts = [
        "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>ririr gallery</title>\n"
        "<style>body{margin:0;font-family:sans-serif;background:#fff}"
        "div{position:absolute}h2{margin:0;font-size:18px}</style></head><body>\n"
    ]
    boxes: dict[str, tuple[Box, Box]] = {}
    top = 0
    for e in entries:
        model_svg, sample_svg = e.model.to_svg(), e.best.to_svg()
        mw, mh = size_of(model_svg)
        sw, sh = size_of(sample_svg)
        heading = f"{e.title}: {e.model!r}, best sample energy {e.energy}"
        parts.append(f"<div style=\"left:10px;top:{top + 8}px\"><h2>{html.escape(heading)}</h2></div>\n")
        model_box = Box(0, top + HEADING, mw, mh)
        sample_box = Box(mw + GAP, top + HEADING, sw, sh)
        for box, svg in ((model_box, model_svg), (sample_box, sample_svg)):
            parts.append(f"<div style=\"left:{box.left}px;top:{box.top}px;width:{box.width}px;"
                         f"height:{box.height}px\">{svg}</div>\n")
        boxes[e.title] = (model_box, sample_box)
        top += HEADING + max(mh, sh) + GAP
    parts.append("</body></html>\n")
    return "".join(parts), boxes


def main() -> None:
    path = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "gallery.html")
    entries = examples()
    text, _ = page(entries)
    path.write_text(text, encoding="utf-8")
    for e in entries:
        print(f"{e.title}: {e.model!r}, best sample energy {e.energy}")
    print(f"wrote {path}")


if __name__ == "__main__":
    main()
