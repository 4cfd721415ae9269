"""examples/gallery.py rendered by a real browser (headless Chromium) and checked pixel by
pixel: the tour model's one-hot blocks and the tour itself must be visible where they belong."""

import os
import pathlib
import shutil
import signal
import subprocess
import sys

import pytest

pytest.importorskip("numpy")
pytest.importorskip("dimod")
pytest.importorskip("dwave.samplers")

from picture_check import cells_image, parse, read_rgb_png  # noqa: E402

SOURCE_DIR = pathlib.Path(os.environ.get("RIRIR_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))
sys.path.insert(0, str(SOURCE_DIR / "examples"))

import gallery  # noqa: E402

BROWSERS = ("chromium", "chromium-browser", "google-chrome", "google-chrome-stable")
BROWSER = next((found for name in BROWSERS if (found := shutil.which(name))), None)
# A screenshot takes seconds; a browser that hangs must not hold the test run.
TIMEOUT = 120

pytestmark = pytest.mark.skipif(
    BROWSER is None, reason="no headless Chromium on PATH (Debian: apt-get install chromium, as dev/setup does)"
)


def screenshot(page, width, height, tmp_path):
    target = tmp_path / "gallery.png"
    command = [BROWSER, "--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars", "--no-first-run",
               "--force-device-scale-factor=1", f"--window-size={width},{height}",
               f"--user-data-dir={tmp_path / 'profile'}", f"--screenshot={target}", page.as_uri()]
    # The sanitizer runtime preloaded for the module is no business of the browser's.
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")}
    # A session of its own, so that a timeout ends the browser's helper processes too.
    proc = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True, env=env)
    try:
        out, err = proc.communicate(timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.communicate()
        pytest.fail(f"the browser took more than {TIMEOUT} s")
    assert target.is_file(), err.decode(errors="replace")[-2000:]
    return read_rgb_png(target.read_bytes())


def cell_centres(box, svg):
    """Page pixel of the centre of each cell (row, col) of a picture placed at `box`."""
    image = cells_image(parse(svg))
    cols, rows = map(int, image.get("data-cells").split())
    x, y = float(image.get("x")), float(image.get("y"))
    w, h = float(image.get("width")) / cols, float(image.get("height")) / rows
    return rows, cols, lambda r, c: (int(box.left + x + (c + 0.5) * w), int(box.top + y + (r + 0.5) * h))


def is_white(rgb):
    return min(rgb) >= 245


def is_coloured(rgb):
    return max(rgb) - min(rgb) >= 60


def is_red(rgb):
    return is_coloured(rgb) and rgb[0] > rgb[2]


def is_blue(rgb):
    return is_coloured(rgb) and rgb[2] > rgb[0]


def test_gallery_in_a_browser(tmp_path):
    entries = gallery.examples()
    html, boxes = gallery.page(entries)
    page = tmp_path / "gallery.html"
    page.write_text(html, encoding="utf-8")
    right = max(b.left + b.width for pair in boxes.values() for b in pair)
    bottom = max(b.top + b.height for pair in boxes.values() for b in pair)
    _, _, pixel = screenshot(page, right + 20, bottom + 20, tmp_path)

    tour = entries[0]
    assert tour.title.startswith("tour")
    n = tour.model.rows
    model_box, sample_box = boxes[tour.title]

    # The model: 8 x 8 blocks of 8 x 8 cells, block (p, q) pairing positions p and q.
    rows, cols, centre = cell_centres(model_box, tour.model.to_svg())
    assert rows == cols == n * n
    for i in range(n * n):
        for j in range(n * n):
            (p, u), (q, v) = divmod(i, n), divmod(j, n)
            rgb = pixel(*centre(i, j))
            if i == j:
                assert is_blue(rgb), (i, j, rgb)  # the linear terms of the one-hot penalties
            elif p == q:
                assert is_red(rgb), (i, j, rgb)  # one position, two cities: the row's one-hot
            elif (p - q) % n in (1, n - 1):
                assert is_red(rgb), (i, j, rgb)  # successive positions: distances (and u == v)
            elif u == v:
                assert is_red(rgb), (i, j, rgb)  # one city at two positions: the column's one-hot
            else:
                assert is_white(rgb), (i, j, rgb)  # nothing else

    # The best sample: a permutation, so one coloured cell in each row and in each column.
    rows, cols, centre = cell_centres(sample_box, tour.best.to_svg())
    assert rows == cols == n
    coloured = [[is_coloured(pixel(*centre(r, c))) for c in range(n)] for r in range(n)]
    assert all(sum(row) == 1 for row in coloured), coloured
    assert all(sum(coloured[r][c] for r in range(n)) == 1 for c in range(n)), coloured
    # and it is the sample's own tour
    values = tour.best.values
    assert coloured == [[values[r * n + c] == 1 for c in range(n)] for r in range(n)]

    # Every other entry's pictures are on the page too: the frame of each has coloured cells.
    for e in entries[1:]:
        model_box, sample_box = boxes[e.title]
        rows, cols, centre = cell_centres(model_box, e.model.to_svg())
        assert any(is_coloured(pixel(*centre(r, r))) for r in range(rows)), e.title
