"""The machine's memory and work budgets: setting them from Python, what they count (the term
stores' allocations, the decoded code) and what a run costs whatever the code's length.

The runs that fill memory go in a child process, which measures its own peak resident size."""
import re
import subprocess
import sys
import textwrap

import pytest

from ririr.asm import assemble_source
from ririr.vm import Vm

from conftest import krbc

JUMP1, TARGET, NOP, HALT = 0x01, 0x00, 0xF0, 0xFF


@pytest.mark.parametrize("name, default", [("memory", 1 << 32), ("work", 1 << 28)])
def test_budget_setters(name, default):
    vm = Vm()
    get, put = getattr(vm, f"{name}_limit"), getattr(vm, f"set_{name}_limit")
    assert get() == default
    put(12345)
    assert get() == 12345
    put(limit=0)  # no budget
    assert get() == 0
    put(2 ** 64 - 1)
    assert get() == 0
    for bad, error in [(-1, OverflowError), (2 ** 64, OverflowError), ("1", TypeError)]:
        with pytest.raises(error):
            put(bad)
    assert get() == 0
    doc = getattr(Vm, f"set_{name}_limit")
    assert doc.__text_signature__ == "($self, limit)" and "0 removes the budget" in doc.__doc__


def test_budgets_stop_runs_and_the_machine_stays_usable():
    vm = Vm()
    vm.set_constraint_records(False)  # the terms' figures alone
    vm.set_output_slots(1)
    code = assemble_source("PUSH 1000\nBQMX r0\nPUSH 0\nPUSH 1\nPUSH 1000\nRESIZE r0\nPUSH 0\nPUSH 1\nONEHOTR r0\n")
    vm.set_work_limit(1000)
    with pytest.raises(RuntimeError) as e:
        vm.run(code)
    work = 1000 + 2 ** 16 + 4 * (1000 * 999 // 2 - 2 ** 16)  # past 2^16 terms, 4 units an update
    assert str(e.value) == f"WorkLimitExceeded {{ pos: 18, work: {work}, limit: 1000 }}"
    vm.set_work_limit(0)
    vm.set_memory_limit(10_000)
    with pytest.raises(RuntimeError) as e:
        vm.run(code)
    assert re.fullmatch(r"MemoryLimitExceeded \{ pos: 18, bytes: \d+, limit: 10000 \}", str(e.value))
    vm.set_memory_limit(0)
    vm.run(code)


def test_updates_on_large_trees_cost_more_work():
    # EQUALITY over 3,000 indices: 4,498,500 pair updates on a fresh model; past the map's first
    # 2^16 terms each costs 4 units, where a scattered key misses the cache at every level.
    vm = Vm()
    vm.set_constraint_records(False)  # the terms' figures alone
    vm.set_work_limit(1000)
    src = ("VEC r1\nVEC r2\nPUSH 0\nPUSH 3000\nRANGE\nLIDX r3\nLOAD r3\nVECPUSH r1\nPUSH 1\nVECPUSH r2\nNEXT\n"
           "PUSH 1\nBQMX r0\nPUSH 1\nPUSH 1\nEQUALITY r0 r1 r2\n")
    with pytest.raises(RuntimeError) as e:
        vm.run(assemble_source(src))
    quad = 3000 * 2999 // 2
    work = 3000 + 2 ** 16 + 4 * (quad - 2 ** 16)
    assert str(e.value).startswith(f"WorkLimitExceeded {{ pos: ") and f"work: {work}, limit: 1000 }}" in str(e.value)


def child(body, timeout=300):
    """Runs `body` in a fresh interpreter; returns its last line of output."""
    prelude = textwrap.dedent("""
        import resource, struct, zlib
        from ririr.asm import assemble_source
        from ririr.vm import Vm
        def krbc(code):
            return b"KRBC" + bytes([1, 0, 0]) + struct.pack(">II", len(code), zlib.crc32(code)) + code
        def peak():
            return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
        def outcome(vm, code):
            try:
                vm.run(code)
                return "ok"
            except RuntimeError as e:
                return str(e)
    """)
    out = subprocess.run([sys.executable, "-c", prelude + textwrap.dedent(body)], capture_output=True, text=True,
                         timeout=timeout)
    assert out.returncode == 0, out.stderr
    return out.stdout.strip().splitlines()[-1]


@pytest.mark.parametrize("models", [100_000, 666_000])
def test_memory_budget_bounds_resident_memory(models):
    # Fresh two-term models, each in an output slot: the budget counts what the term stores
    # allocate, so resident memory stays near the budget.
    limit = 256 << 20
    result = child(f"""
        vm = Vm()
        vm.set_output_slots({models})
        vm.set_step_limit(0)
        vm.set_memory_limit({limit})
        code = assemble_source('''PUSH 0
        PUSH {models}
        RANGE
        PUSH 2
        BQMX r0
        PUSH 0
        PUSH 1
        ADDLINE r0
        PUSH 0
        PUSH 1
        PUSH 1
        ADDQUAD r0
        LIDX r1
        LOAD r1
        OUTPUT r0
        NEXT''')
        before = peak()
        result = outcome(vm, code)
        print(result, peak() - before)
    """)
    result, grown = result.rsplit(" ", 1)
    assert result == "ok" or result.startswith("MemoryLimitExceeded {")
    assert int(grown) <= 1.3 * limit, result
    if models == 666_000:
        assert result.startswith("MemoryLimitExceeded {")


def test_code_length_alone_costs_neither_time_nor_memory():
    # 50 MB of HALT: the run decodes what it reaches, not the whole code.
    n = 50_000_000
    result = child(f"""
        code = krbc(b"\\xff" * {n})
        vm = Vm()
        before = peak()
        result = outcome(vm, code)
        print(result, vm.steps(), peak() - before)
    """)
    result, steps, grown = result.split()
    assert (result, steps) == ("ok", "1")
    assert int(grown) < n // 4


def test_decoding_beyond_a_first_piece_is_charged():
    # A jump to the end of 4 MB of NOPs decodes them all: work and memory beyond the first piece.
    filler = 4_000_000
    code = bytes([JUMP1, 0]) + bytes([NOP]) * filler + bytes([TARGET, HALT])
    vm = Vm()
    vm.run(krbc(code))
    assert vm.steps() == 3
    vm.set_work_limit(1_000_000)
    with pytest.raises(RuntimeError) as e:
        vm.run(krbc(code))
    assert re.fullmatch(r"WorkLimitExceeded \{ pos: 0, work: \d+, limit: 1000000 \}", str(e.value))
    assert vm.steps() == 1
    vm.set_work_limit(0)
    vm.set_memory_limit(50_000_000)
    with pytest.raises(RuntimeError) as e:
        vm.run(krbc(code))
    assert re.fullmatch(r"MemoryLimitExceeded \{ pos: 0, bytes: \d+, limit: 50000000 \}", str(e.value))
    assert vm.steps() == 1
    vm.set_memory_limit(0)
    vm.run(krbc(code))
    assert vm.steps() == 3
