"""Exhaustive search over the energy of a small binary model, shared by the example drivers.

Walks all 2^size assignments in Gray-code order, so each step flips one variable and updates the
energy from that variable's terms alone."""

from __future__ import annotations

from ririr.vm import KrmxModel


def energy(model: KrmxModel, x: tuple[int, ...]) -> int:
    """The model's energy at `x`, straight from its terms."""
    return sum(h * x[i] for i, h in model.linear_items()) + sum(
        q * x[i] * x[j] for (i, j), q in model.quadratic_items()
    )


def minimisers(model: KrmxModel) -> tuple[int, list[tuple[int, ...]]]:
    """The least energy over all 0/1 assignments and every assignment that reaches it."""
    n = model.size
    linear = [0] * n
    neighbours: list[list[tuple[int, int]]] = [[] for _ in range(n)]
    for i, h in model.linear_items():
        linear[i] += h
    for (i, j), q in model.quadratic_items():
        if i == j:  # x * x = x for 0/1 values
            linear[i] += q
        else:
            neighbours[i].append((j, q))
            neighbours[j].append((i, q))
    x = [0] * n
    e = 0
    best = 0
    found = [tuple(x)]
    for step in range(1, 1 << n):
        b = (step & -step).bit_length() - 1
        field = linear[b] + sum(q * x[j] for j, q in neighbours[b])
        if x[b]:
            x[b] = 0
            e -= field
        else:
            x[b] = 1
            e += field
        if e < best:
            best = e
            found = [tuple(x)]
        elif e == best:
            found.append(tuple(x))
    return best, found
