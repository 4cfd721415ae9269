"""from_dimod() of a CQM with INTEGER variables against dimod.cqm_to_bqm on the same CQM, same
run, best of 3 each: 2,000 integers in 0..12 (dimod's conversion needs lower bound 0), 8,000
random products between them, 200 linear constraints of 20 integers ("<=", ">=", "==" in
turn); ririr also with encoding="one_hot" for scale.

    PYTHONPATH=build/python python3 bench/cqm_integers.py
"""

import random
import time
import warnings

import dimod

from ririr.vm import KrmxModel

N, M, WIDTH, HI = 2000, 200, 20, 12


def build():
    rng = random.Random(1)
    obj = dimod.QuadraticModel()
    for k in range(N):
        obj.add_variable("INTEGER", f"x{k}", lower_bound=0, upper_bound=HI)
        obj.set_linear(f"x{k}", rng.randint(-5, 5))
    for _ in range(4 * N):
        a, b = rng.sample(range(N), 2)
        obj.add_quadratic(f"x{a}", f"x{b}", rng.randint(-3, 3))
    cqm = dimod.ConstrainedQuadraticModel()
    cqm.set_objective(obj)
    for c in range(M):
        terms = [(f"x{v}", rng.randint(1, 4)) for v in rng.sample(range(N), WIDTH)]
        cqm.add_constraint_from_iterable(terms, ["<=", ">=", "=="][c % 3], rhs=rng.randint(0, 40), label=f"c{c}")
    return cqm


def best(f):
    times, out = [], None
    for _ in range(3):
        t0 = time.perf_counter()
        out = f()
        times.append(time.perf_counter() - t0)
    return min(times), out


def main():
    cqm = build()
    t_ririr, model = best(lambda: KrmxModel.from_dimod(cqm))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # dimod notes the constraints it finds always met
        t_dimod, (bqm, _) = best(lambda: dimod.cqm_to_bqm(cqm))
    t_hot, hot = best(lambda: KrmxModel.from_dimod(cqm, encoding="one_hot"))
    print(f"from_dimod (binary)   {t_ririr:.3f} s  {len(model.quadratic_items())} pairs, {model.size} variables")
    print(f"cqm_to_bqm            {t_dimod:.3f} s  {bqm.num_interactions} pairs, {bqm.num_variables} variables")
    print(f"ratio dimod / ririr   {t_dimod / t_ririr:.1f}x")
    print(f"from_dimod (one_hot)  {t_hot:.3f} s  {len(hot.quadratic_items())} pairs")


if __name__ == "__main__":
    main()
