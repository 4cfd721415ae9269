"""Assembler throughput against `luac5.4 -p` on a Lua source of the same byte size.

Generates a realistic .krasm program (default 10^6 lines), times ririr.asm.assemble_source on it
and luac's parse-only mode on generated Lua code of the same size, in the same run, and prints
both rates and their ratio. Run with the built module importable, e.g.
    PYTHONPATH=build/python python3 bench/assembler_vs_luac.py
"""

import argparse
import os
import random
import resource
import shutil
import subprocess
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", os.environ.get("BUILD_DIR", "build"), "python"))
import ririr.asm  # noqa: E402


def krasm_source(lines, rng):
    body = [
        lambda: f"    LOAD r{rng.randrange(256)}",
        lambda: f"    PUSH {rng.randrange(1 << rng.randrange(40))}",
        lambda: "    ADD",
        lambda: f"    STOW r{rng.randrange(256)}      ; running total",
        lambda: f"    SLACK r{rng.randrange(256)} r{rng.randrange(256)}",
        lambda: f"    PUSH -{rng.randrange(1 << rng.randrange(40))}",
        lambda: "    MUL",
        lambda: f"    ADDLINE r{rng.randrange(256)}",
        lambda: f"    EQUALITY r{rng.randrange(256)} r{rng.randrange(256)} r{rng.randrange(256)}",
        lambda: f"    PUSH 0x{rng.randrange(1 << 16):04X}",
        lambda: "",
        lambda: "    ; a comment line",
    ]
    out = []
    label = 0
    for n in range(lines):
        if n % 20 == 0 and label < 65536:
            out.append(f".{label}:")
            label += 1
        elif n % 20 == 19 and label > 0:
            out.append(f"    {'JUMPI' if rng.random() < 0.5 else 'JUMP'} .{label - 1}")
        else:
            out.append(rng.choice(body)())
    return "\n".join(out) + "\n"


def lua_source(size, rng):
    parts, total, i = [], 0, 0
    while total < size:
        chunk = (
            f"function f{i}(a, b)\n"
            f"  local s = 0 -- running total\n"
            f"  for k = 1, a do\n"
            f"    s = s + k * b - {rng.randrange(100000)}\n"
            f"  end\n"
            f"  if s > {rng.randrange(1000)} then return s - 1 else return s end\n"
            f"end\n"
        )
        parts.append(chunk)
        total += len(chunk)
        i += 1
    return "".join(parts)[:size].rsplit("\nend\n", 1)[0] + "\nend\n"


def cpu_seconds():
    # This process and its finished children: robust against other load on a shared machine.
    own = time.process_time()
    kids = resource.getrusage(resource.RUSAGE_CHILDREN)
    return own + kids.ru_utime + kids.ru_stime


def best_of(runs, fn):
    best = float("inf")
    for _ in range(runs):
        t0 = cpu_seconds()
        fn()
        best = min(best, cpu_seconds() - t0)
    return best


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--lines", type=int, default=1_000_000)
    ap.add_argument("--runs", type=int, default=3)
    args = ap.parse_args()
    luac = shutil.which("luac5.4") or shutil.which("luac")
    if luac is None:
        sys.exit("luac5.4 not found (dev/setup installs lua5.4)")

    rng = random.Random(7)
    krasm = krasm_source(args.lines, rng)
    lua = lua_source(len(krasm.encode()), rng)
    with tempfile.NamedTemporaryFile("w", suffix=".lua", delete=False) as f:
        f.write(lua)
        lua_path = f.name
    try:
        subprocess.run([luac, "-p", lua_path], check=True)
        t_asm = best_of(args.runs, lambda: ririr.asm.assemble_source(krasm))
        t_lua = best_of(args.runs, lambda: subprocess.run([luac, "-p", lua_path], check=True))
    finally:
        os.unlink(lua_path)

    mb = len(krasm.encode()) / 1e6
    lua_mb = len(lua.encode()) / 1e6
    print("CPU time, best of", args.runs)
    print(f"assemble_source: {mb:.1f} MB, {args.lines} lines in {t_asm * 1e3:.1f} ms: "
          f"{mb / t_asm:.1f} MB/s, {args.lines / t_asm / 1e6:.2f} M lines/s")
    print(f"luac -p:         {lua_mb:.1f} MB in {t_lua * 1e3:.1f} ms: {lua_mb / t_lua:.1f} MB/s")
    print(f"ratio (assembler bytes/s over luac bytes/s): {(mb / t_asm) / (lua_mb / t_lua):.2f}x")


if __name__ == "__main__":
    main()
