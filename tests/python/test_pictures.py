"""Pictures of models and samples: to_svg(), _repr_svg_() and what the SVG holds."""

import os
import pathlib
import threading

import pytest

from picture_check import caption, cells, cells_image, grid_lines, legend_labels, numbers, parse
from ririr.vm import KrmxModel, KrmxSample


def small_model():
    m = KrmxModel("binary", 4)
    m.set_linear(1, -3)
    m.set_quad(0, 2, 5)
    m.set_quad(3, 3, 2)
    return m


def test_model_cells_caption_and_legend():
    root = parse(small_model().to_svg())
    rows, palette = cells(root)
    assert len(rows) == 4 and all(len(r) == 4 for r in rows)
    coloured = {(r, c) for r in range(4) for c in range(4) if rows[r][c] != 0}
    assert coloured == {(1, 1), (0, 2), (2, 0), (3, 3)}  # linear on the diagonal, pairs mirrored
    blue, red = palette[rows[1][1]], palette[rows[0][2]]
    assert blue[2] > blue[0] and red[0] > red[2]  # negative blue, positive red
    assert rows[0][2] == rows[2][0]
    assert caption(root) == [
        "binary model · 4 variables",
        "1 linear term · 2 quadratic terms · coefficients -3 to 5",
    ]
    labels = legend_labels(root)
    assert labels[0] == "coefficient" and labels[-1] == "|c| ≤ 5"
    # One label per level some magnitude up to 5 reaches, the same on both sides.
    assert labels[1:-1] == ["≥ +4", "≥ +3", "≥ +2", "≥ +1", "≤ −1", "≤ −2", "≤ −3", "≤ −4"]
    assert root.find("{http://www.w3.org/2000/svg}title").text == "KrmxModel(domain=binary, size=4)"


def test_caption_counts_constraints_by_kind_and_the_offset():
    from ririr.asm import assemble_source
    from ririr.vm import Vm

    vm = Vm()
    vm.set_output_slots(1)
    # A 2 x 3 grid: one-hot rows 0 and 1 (P = 4), then x0 and x4 excluded.
    vm.run(assemble_source("""
        PUSH 6
        BQMX r0
        PUSH 2
        PUSH 3
        RESIZE r0
        PUSH 0
        PUSH 4
        ONEHOTR r0
        PUSH 1
        PUSH 4
        ONEHOTR r0
        PUSH 0
        PUSH 4
        PUSH 1
        EXCLUDE r0
        PUSH 0
        OUTPUT r0
    """))
    model = vm.outputs()[0]
    assert caption(parse(model.to_svg()))[2] == "3 constraints: 2 onehot, 1 exclude · offset 8"
    bare = small_model()
    bare.offset = -7
    assert caption(parse(bare.to_svg()))[2] == "offset -7"
    assert len(caption(parse(small_model().to_svg()))) == 2


def test_grid_models_mark_their_blocks():
    m = KrmxModel("binary", 16, rows=4, cols=4)
    m.set_quad(0, 15, 1)
    root = parse(m.to_svg())
    assert len(grid_lines(root)) == 2 * 3
    assert "grid 4 × 4" in caption(root)[0]
    # Blocks narrower than 4 pixels are left unmarked.
    wide = KrmxModel("binary", 4096, rows=4096, cols=1)
    wide.set_linear(0, 1)
    assert grid_lines(parse(wide.to_svg())) == []


def test_discrete_caption_names_k_and_empty_models_draw():
    root = parse(KrmxModel("discrete", 3, k=5).to_svg())
    assert caption(root) == ["discrete (k=5) model · 3 variables", "0 linear terms · 0 quadratic terms"]
    rows, _ = cells(root)
    assert rows == [[0] * 3] * 3
    empty = parse(KrmxModel("spin", 0).to_svg())
    assert cells_image(empty) is None
    assert caption(empty)[0] == "spin model · 0 variables"


def test_large_models_are_gathered_within_the_size_cap():
    np = pytest.importorskip("numpy")
    k = np.arange(10**6, dtype=np.int64)
    rows, cols = k // 1000, 1000 + k % 1000
    values = np.where(k % 7 == 0, -1000, 1 + k % 50)
    m = KrmxModel.from_arrays("binary", 2000, quadratic=(rows, cols, values))
    svg = m.to_svg()
    assert len(svg.encode()) < 300_000
    root = parse(svg)
    cell_rows, _ = cells(root)
    assert len(cell_rows) == 500  # 2000 variables, 4 per cell
    lines = caption(root)
    assert numbers(lines[1])[:2] == [0, 1000000]
    assert numbers(lines[1])[2:] == [-1000, 50]
    assert lines[2] == "each cell: the largest |coefficient| over 4 × 4 variables"
    # The blocks: rows 0..999 against columns 1000..1999, mirrored; nothing else.
    assert all(v != 0 for v in cell_rows[0][250:]) and all(v == 0 for v in cell_rows[0][:250])
    assert all(v == 0 for v in cell_rows[499][250:])
    # Every 4 x 4 cell covers some k divisible by 7, so its -1000: the darkest blue throughout.
    assert {v for row in cell_rows[:250] for v in row[250:]} == {7}
    assert len(m.to_svg(max_cells=64)) < len(svg)


def test_max_cells_bounds_and_argument_errors():
    m = small_model()
    with pytest.raises(ValueError, match=r"^max_cells must be between 2 and 2048, got 1$"):
        m.to_svg(max_cells=1)
    with pytest.raises(ValueError, match="got 5000"):
        KrmxSample("binary", [1]).to_svg(max_cells=5000)
    with pytest.raises(TypeError):
        m.to_svg(max_cells="many")
    with pytest.raises(TypeError):
        m.to_svg(None, 512)  # max_cells is keyword-only
    with pytest.raises(OverflowError):
        m.to_svg(max_cells=-1)


def test_repr_svg_is_to_svg_and_path_writes_it(tmp_path):
    m, s = small_model(), KrmxSample("spin", [1, -1, 1])
    for value in (m, s):
        text = value.to_svg()
        assert value._repr_svg_() == text
        target = tmp_path / f"{type(value).__name__}.svg"
        assert value.to_svg(target) is None
        assert target.read_text(encoding="utf-8") == text
        assert value.to_svg(os.fsencode(str(target)), max_cells=512) is None
    with pytest.raises(FileNotFoundError) as info:
        m.to_svg(tmp_path / "missing" / "m.svg")
    assert info.value.filename == tmp_path / "missing" / "m.svg"  # the path as given, as open() names it
    with pytest.raises(TypeError):
        m.to_svg(3.5)


@pytest.mark.parametrize(
    "domain, k, values, labels",
    [
        ("binary", None, [0, 1, 1, 0], ["0", "1"]),
        ("spin", None, [-1, 1, 1, -1], ["-1", "+1"]),
        ("discrete", 3, [0, 1, 2, 1], ["0", "1", "2"]),
    ],
)
def test_grid_samples_are_boards_coloured_by_value(domain, k, values, labels):
    s = KrmxSample(domain, values, rows=2, cols=2, k=k)
    root = parse(s.to_svg())
    rows, palette = cells(root)
    assert len(rows) == 2 and len(rows[0]) == 2
    flat = [v for row in rows for v in row]
    # Equal values share a colour, different values differ; none is empty or outside.
    assert all(v >= 2 for v in flat)
    assert len(set(flat)) == len(set(values))
    assert all((flat[a] == flat[b]) == (values[a] == values[b]) for a in range(4) for b in range(4))
    assert legend_labels(root) == ["value", *labels]
    name = domain if k is None else f"{domain} (k={k})"
    assert caption(root) == [f"{name} sample · length 4 · grid 2 × 2"]


def test_flat_samples_wrap_to_a_near_square_and_show_outside_values():
    s = KrmxSample("binary", [1] * 9 + [5])
    root = parse(s.to_svg())
    rows, _ = cells(root)
    assert (len(rows), len(rows[0])) == (3, 4)
    flat = [v for row in rows for v in row]
    assert flat.count(0) == 2  # the last row's two cells without a value
    assert flat.count(1) == 1  # 5 is outside the binary domain
    assert caption(root) == ["binary sample · length 10 · shown in rows of 4"]
    assert legend_labels(root)[-1] == "outside the domain"


def test_long_samples_are_gathered():
    s = KrmxSample("binary", [0] * 999 + [1], rows=1, cols=1000)
    root = parse(s.to_svg(max_cells=100))
    rows, _ = cells(root)
    assert (len(rows), len(rows[0])) == (1, 63)
    assert [v for v in rows[0] if v == 3] == [3]  # the one 1, in the last cell
    assert rows[0][-1] == 3
    assert caption(root)[1] == "each cell: the largest value over 1 × 16 variables"


def test_many_discrete_values_share_colours_in_bands():
    s = KrmxSample("discrete", list(range(25)), k=25)
    root = parse(s.to_svg())
    labels = legend_labels(root)
    assert labels[1] == "0-2" and labels[-1] == "23-24" and len(labels) == 11


def test_drawing_in_threads_agrees():
    m = small_model()
    expected = m.to_svg()
    results = []
    threads = [threading.Thread(target=lambda: results.append(m.to_svg())) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == [expected] * 4


def test_gallery_page_holds_a_picture_of_every_example_and_its_best_sample(tmp_path, monkeypatch, capsys):
    pytest.importorskip("numpy")
    pytest.importorskip("dimod")
    pytest.importorskip("dwave.samplers")
    source = pathlib.Path(os.environ.get("RIRIR_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))
    monkeypatch.syspath_prepend(str(source / "examples"))
    import gallery

    monkeypatch.setattr("sys.argv", ["gallery.py", str(tmp_path / "page.html")])
    gallery.main()
    assert "wrote" in capsys.readouterr().out
    text = (tmp_path / "page.html").read_text(encoding="utf-8")
    pictures = [parse(part[: part.index("</svg>") + 6]) for part in ("<svg" + p for p in text.split("<svg")[1:])]
    assert len(pictures) == 8
    for model, sample in zip(pictures[::2], pictures[1::2]):
        assert " model · " in caption(model)[0] and " sample · " in caption(sample)[0]
        model_cells, _ = cells(model)
        sample_cells, _ = cells(sample)
        # Every model has terms on its diagonal; every best sample's length is its model's size.
        assert any(model_cells[r][r] for r in range(len(model_cells)))
        assert numbers(caption(sample)[0])[0] == numbers(caption(model)[0])[0]


def test_a_picture_without_pattern_stays_within_the_cap_and_decodes_exactly():
    """Random coefficients everywhere: nothing to compress, so the PNG is stored; the cells must
    still read back as the largest coefficient of each, on the logarithmic scale."""
    np = pytest.importorskip("numpy")
    import math

    rng = np.random.default_rng(5)
    n = 1024
    i, j = rng.integers(0, n, size=(2, 10**6))
    v = rng.integers(1, 1000, size=10**6)
    m = KrmxModel.from_arrays("binary", n, quadratic=(i, j, v))
    svg = m.to_svg()
    assert len(svg.encode()) < 300_000
    rows, _ = cells(parse(svg))
    best = np.zeros((512, 512), dtype=np.int64)
    # Repeated pairs are summed by the model: read the terms back rather than the arrays.
    r, c, q = m.quadratic_arrays()
    r, c = (r // 2).astype(np.int64), (c // 2).astype(np.int64)
    np.maximum.at(best, (r, c), q)
    np.maximum.at(best, (c, r), q)
    largest = int(q.max())

    def index(x):
        if x == 0:
            return 0
        level = 6 if x >= largest else min(6, int(math.log2(x) / math.log2(largest) * 7))
        return 8 + level

    expected = [[index(int(x)) for x in row] for row in best]
    assert rows == expected


def test_boards_of_large_cells_have_lines_between_them():
    def borders(s):
        root = parse(s.to_svg())
        return [line for g in root.iter("{http://www.w3.org/2000/svg}g") if g.get("class") == "cell-borders"
                for line in g]

    assert len(borders(KrmxSample("binary", [0, 1] * 6, rows=3, cols=4))) == 3 + 2
    assert borders(KrmxSample("binary", [0] * 100 * 100, rows=100, cols=100)) == []  # cells under 8 pixels
