"""decode() against energies() on the same samples, same run: a bounded knapsack's integers
(200 items, 0..100 copies, binary: 1,400 bits) with the objective's linear terms and each item's
own square (the terms a per-item penalty adds), and 10^5 random samples (int8: the same 140 MB
for both readings; int64 would take 1.1 GB).

    PYTHONPATH=build/python python3 bench/decode.py
"""

import time

import numpy as np

from ririr.vm import KrmxModel

ITEMS, HI, SAMPLES = 200, 100, 100_000


def knapsack_integers():
    coefs = [1, 2, 4, 8, 16, 32, HI - 63]
    m = len(coefs)
    size = ITEMS * m
    rng = np.random.default_rng(0)
    li = np.arange(size, dtype=np.uint64)
    lv = -np.tile(coefs, ITEMS) * np.repeat(rng.integers(1, 50, ITEMS), m)
    rows, cols, vals = [], [], []
    for t in range(ITEMS):
        for a in range(m):
            for b in range(a + 1, m):
                rows.append(t * m + a)
                cols.append(t * m + b)
                vals.append(2 * coefs[a] * coefs[b])
    model = KrmxModel.from_arrays("binary", size, (li, lv.astype(np.int64)),
                                  (np.array(rows, np.uint64), np.array(cols, np.uint64), np.array(vals, np.int64)))
    layout = [ITEMS]
    for t in range(ITEMS):
        layout += [0, t, 0, HI, 0, m] + list(range(t * m, (t + 1) * m)) + coefs
    return model.with_integers(layout, ["take"])


def best(f, reps=5):
    times = []
    for _ in range(reps):
        t = time.perf_counter()
        f()
        times.append(time.perf_counter() - t)
    return min(times)


def main():
    model = knapsack_integers()
    samples = np.random.default_rng(1).integers(0, 2, size=(SAMPLES, model.size), dtype=np.int8)
    e = best(lambda: model.energies(samples))
    d = best(lambda: model.decode(samples))
    print(f"{SAMPLES} samples, {model.size} bits, {len(model.linear_items()) + len(model.quadratic_items())} terms")
    print(f"energies {e * 1e3:.1f} ms, decode {d * 1e3:.1f} ms, decode/energies {d / e:.2f}")


if __name__ == "__main__":
    main()
