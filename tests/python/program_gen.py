"""Random front-end programs from a seed: loops, when/otherwise, var/let, vectors, models,
samples and every penalty, traced by `build(p, rng)` the same way for the same seed."""

import random

from ririr.program import Program

PENALTIES = ("onehot_row", "onehot_col", "exclude", "implies", "equality", "at_least", "at_least_weighted",
             "at_most_weighted", "product")


def build(p, rng, accessors=True):
    """Traces a random program into p; returns how many outputs it writes."""
    n = p.input(0)
    data = p.input(1)
    x = p.binary_model(n * n, rows=n, cols=n)
    v = p.vector([rng.randint(-3, 3) for _ in range(rng.randint(0, 3))])
    s = p.binary_sample(n * n, rows=n, cols=n)
    acc = p.var(0)
    values = [n, p.let(n + 1)]
    state = {"depth": 0, "ops": 0}

    def value():
        a = rng.choice(values)
        op = rng.randrange(8)
        if op == 0:
            return a + rng.randint(-2, 2)
        if op == 1:
            return a * rng.choice(values) % 7
        if op == 2:
            return p.min(a, rng.randint(0, 3))
        if op == 3:
            return abs(a - rng.choice(values))
        if op == 4:
            return (a < rng.choice(values)) + 0
        if op == 5:
            return p.len(v) + a % 3
        if op == 6:
            return a ^ 1
        return a

    def cell():
        return rng.randint(0, 3)

    def statement():
        nonlocal acc
        state["ops"] += 1
        k = rng.randrange(14)
        if k == 0 and state["depth"] < 3:
            state["depth"] += 1
            saved = list(values)
            for i in p.range(rng.choice((n, 2, 0))):
                values.append(i)
                body(rng.randint(1, 3))
            values[:] = saved
            state["depth"] -= 1
        elif k == 1 and state["depth"] < 3:
            state["depth"] += 1
            saved = list(values)
            for i, e in p.enumerate(v):
                values.extend((i, e))
                body(rng.randint(1, 2))
            values[:] = saved
            state["depth"] -= 1
        elif k == 2 and state["depth"] < 3:
            state["depth"] += 1
            saved = list(values)
            with p.when(value() > 1):
                body(rng.randint(1, 2))
            values[:] = saved
            if rng.random() < 0.5:
                with p.otherwise():
                    body(1)
                values[:] = saved
            state["depth"] -= 1
        elif k == 3:
            acc.set(acc + value())
        elif k == 4:
            acc += value()
        elif k == 5:
            v.append(value())
        elif k == 6:
            x.add_linear(cell(), value())
        elif k == 7:
            x.add_quad(cell(), cell() + 4, value())
        elif k == 8:
            penalty(rng.choice(PENALTIES))
        elif k == 9:
            s.row_sum(0)
            acc += x.energy(s) % 5 + s.col_find(1, 0)
        elif k == 10 and accessors:
            s.set_value(cell(), rng.randint(0, 1))
            acc += s.value(cell())
        elif k == 11:
            acc += data[0] * 0 + x.linear(cell())
        elif k == 12:
            values.append(p.let(value()))
            if len(values) > 8:
                values.pop(2)
        else:
            acc += x.row_sum(0) + x.quad(0, 4)

    def penalty(kind):
        P = rng.randint(1, 5)
        if kind == "onehot_row":
            x.onehot_row(rng.randint(0, 1), P)
        elif kind == "onehot_col":
            x.onehot_col(rng.randint(0, 1), P)
        elif kind == "exclude":
            x.exclude(cell(), cell() + 4, P)
        elif kind == "implies":
            x.implies(cell(), cell() + 4, P)
        elif kind == "equality":
            x.equality([0, 1], [1, rng.randint(1, 2)], 1, P)
        elif kind == "at_least":
            x.at_least([0, 2], 1, P)
        elif kind == "at_least_weighted":
            x.at_least_weighted([1, 3], [2, 1], 1, P)
        elif kind == "at_most_weighted":
            try:
                x.at_most_weighted([0, 1, 2], [1, -1, 2], 2, P)
            except Exception as e:  # after a growth the program does not follow
                if "at_most_weighted() needs the model's size" not in str(e):
                    raise
        else:
            values.append(x.product(cell(), cell() + 1, P))

    def body(count):
        for _ in range(count):
            statement()

    body(rng.randint(3, 10))
    p.output(0, x)
    p.output(1, acc)
    p.output(2, v)
    return 3


def program(seed, accessors=True):
    p = Program()
    build(p, random.Random(seed), accessors)
    return p
