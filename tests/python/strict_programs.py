"""Random .krasm programs for the strict verifier's differential test: small stack-neutral
snippets (arithmetic, registers, vectors, models, loops, branches) with random mutations, so
that many programs are accepted and many are near misses. Shared by the test and by
bench/strict_differential.py, which runs more of them."""

from __future__ import annotations

import random

REGS = 4


def reg(rng: random.Random, usual: int | None = None) -> str:
    """The register that usually holds the kind a snippet needs (r0 int, r1 vec<int>, r2 model,
    r3 sample), or now and then any register."""
    if usual is not None and rng.random() < 0.85:
        return f"r{usual}"
    return f"r{rng.randrange(REGS)}"


def snippet(rng: random.Random, depth: int, labels: list[int], out: list[str]) -> None:
    kind = rng.randrange(12 if depth < 2 else 10)
    r, s = reg(rng), reg(rng)
    i, v, m, x = reg(rng, 0), reg(rng, 1), reg(rng, 2), reg(rng, 3)
    if kind == 0:
        out += [f"PUSH {rng.randrange(-3, 9)}", f"PUSH {rng.randrange(-3, 9)}", rng.choice(["ADD", "SUB", "MUL", "MIN", "LT"]),
                rng.choice(["POP", f"STOW {i}"])]
    elif kind == 1:
        out += [f"LOAD {i}", "INC", f"STOW {i}"]
    elif kind == 2:
        out += [rng.choice(["VECI", "VECI", "VECX"]) + f" {v}"]
    elif kind == 3:
        out += [f"PUSH {rng.randrange(5)}", f"VECPUSH {v}", f"VECLEN {v}", "POP"]
    elif kind == 4:
        out += rng.choice([[f"PUSH {rng.randrange(4)}", f"BQMX {m}"], [f"PUSH {rng.randrange(4)}", f"BSMX {x}"]])
    elif kind == 5:
        out += [f"PUSH {rng.randrange(3)}", f"PUSH {rng.randrange(-1, 3)}", f"ADDLINE {m}"]
    elif kind == 6:
        out += [f"ENERGY {m} {x}", "POP"]
    elif kind == 7:
        # Depth tricks: net effects that never go below zero, some taking more than is there.
        out += rng.choice([[f"DROP {r}"], ["PUSH 1", "COPY", "SWAP", "POP", "POP"], ["PUSH 1", "SWAP", "POP"],
                           ["PUSH 2", "PUSH 3", "SWAP", "SUB", "SUB", "PUSH 0", "ADD"], ["PUSH 5", "COPY", "MUL", "POP"]])
    elif kind == 8:
        label = rng.randrange(3)
        labels.append(label)
        out += [f"PUSH {rng.randrange(2)}", f"JUMPI .{label}"] if rng.random() < 0.7 else [f"JUMP .{label}"]
    elif kind == 9:
        out += [f".{rng.randrange(3)}:"]
    elif kind == 10:
        out += [f"PUSH {rng.randrange(-1, 3)}", f"PUSH {rng.randrange(4)}", "RANGE", f"LIDX {r}"]
        for _ in range(rng.randrange(3)):
            snippet(rng, depth + 1, labels, out)
        out += ["NEXT"]
    else:
        out += ["PUSH 0", f"PUSH {rng.randrange(3)}", f"ITER {v}", f"LVAL {s}"]
        for _ in range(rng.randrange(3)):
            snippet(rng, depth + 1, labels, out)
        out += ["NEXT"]


MUTATIONS = ["POP", "PUSH 1", "ADD", "SCLR", "LOAD r1", "STOW r2", "VECGET r0", "NEXT", "HALT", "SWAP"]


KINDS = [["PUSH 3", "STOW {r}"], ["VECI {r}"], ["PUSH 3", "BQMX {r}"], ["PUSH 3", "BSMX {r}"]]


def program(rng: random.Random) -> str:
    out: list[str] = []
    labels: list[int] = []
    # Most registers start with a value of some kind; branches may give one another kind.
    for n in range(REGS):
        if rng.random() < 0.9:
            kind = n if rng.random() < 0.85 else rng.randrange(len(KINDS))
            out += [line.format(r=f"r{n}") for line in KINDS[kind]]
    if rng.random() < 0.5:
        label = rng.randrange(3)
        labels.append(label)
        out += [f"PUSH {rng.randrange(2)}", f"JUMPI .{label}"]
        out += [line.format(r=reg(rng)) for line in rng.choice(KINDS)]
        out += [f".{label}:"]
    for _ in range(rng.randrange(1, 8)):
        snippet(rng, 0, labels, out)
    for _ in range(rng.choice([0, 0, 1, 2])):
        at = rng.randrange(len(out) + 1)
        if rng.random() < 0.5 and out:
            del out[min(at, len(out) - 1)]
        else:
            out.insert(at, rng.choice(MUTATIONS))
    # Each label defined once and each used: drop duplicate definitions, define what is missing.
    seen: set[str] = set()
    lines = []
    for line in out:
        if line.endswith(":"):
            if line in seen:
                continue
            seen.add(line)
        lines.append(line)
    for label in sorted(set(labels)):
        if f".{label}:" not in seen:
            lines.insert(rng.randrange(len(lines) + 1), f".{label}:")
    used = {line.split()[-1] for line in lines if line.startswith("JUMP")}
    lines = [line for line in lines if not line.endswith(":") or line[:-1] in used]
    return "\n".join(lines)


# Run errors the strict verifier rules out; the register ones only for registers whose kind the
# program decides (LVAL in an ITER loop and INPUT leave kinds it cannot know).
EXCLUDED = {"StackUnderflow", "StackOverflow"}
REGISTER_KINDS = {"RegisterType", "UnsetRegister"}


def undecided_registers(source: str) -> set[int]:
    regs = set()
    for line in source.split("\n"):
        if line.startswith("LVAL ") or line.startswith("INPUT "):
            regs.add(int(line.split()[1][1:]))
    return regs


def check(count: int, seed: int) -> dict[str, int]:
    """Runs `count` random programs; raises AssertionError on the first broken promise."""
    from ririr.asm import AsmError, assemble_source
    from ririr.verifier import VerifyError, verify, verify_strict
    from ririr.vm import Vm, VmError

    rng = random.Random(seed)
    tally = {"programs": 0, "default_rejects": 0, "strict_accepts": 0, "strict_only_rejects": 0, "ran_clean": 0}
    while tally["programs"] < count:
        source = program(rng)
        try:
            blob = assemble_source(source)
        except AsmError:
            continue
        tally["programs"] += 1
        default = strict = None
        try:
            verify(blob)
        except VerifyError as e:
            default = str(e)
        try:
            verify_strict(blob)
        except VerifyError as e:
            strict = str(e)
        if default is not None:
            tally["default_rejects"] += 1
            assert strict == default, (source, default, strict)
            continue
        if strict is not None:
            tally["strict_only_rejects"] += 1
            continue
        tally["strict_accepts"] += 1
        vm = Vm()
        vm.set_step_limit(2000)
        try:
            vm.run(blob)
            tally["ran_clean"] += 1
        except VmError as e:
            assert e.kind not in EXCLUDED, (source, str(e))
            if e.kind in REGISTER_KINDS:
                assert e.reg in undecided_registers(source), (source, str(e))
    return tally
