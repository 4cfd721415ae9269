"""Constraint records and sample readings against hostile input: no unbounded loop (and Ctrl-C
ends a long one), no blow-up from a small binary form, an honest memory budget for records,
exact readings of unsigned samples, a constrained form for models with constrained slack, a
binary form that round-trips, and errors that name the argument. Cases that could hang or
exhaust memory run in a child interpreter with a timeout."""

import os
import pickle
import random
import signal
import subprocess
import sys
import textwrap

import pytest

from ririr.asm import assemble_source
from ririr.vm import KrmxModel, Vm

np = pytest.importorskip("numpy")

SANITIZED = bool(os.environ.get("RIRIR_SANITIZED"))


def child(body, timeout=60):
    """Runs `body` in a fresh interpreter; returns its last line of output."""
    try:
        out = subprocess.run([sys.executable, "-c", textwrap.dedent(body)], capture_output=True, text=True,
                             timeout=timeout, env=os.environ.copy())
    except subprocess.TimeoutExpired:
        pytest.fail("the child did not end")
    assert out.returncode == 0, out.stderr[-2000:]
    return out.stdout.strip().splitlines()[-1]


def build(source, calldata=(), records=True):
    vm = Vm()
    vm.set_constraint_records(records)
    vm.set_calldata(list(calldata))
    vm.set_output_slots(1)
    vm.run(assemble_source(source))
    return vm.outputs()[0]


def exclude_model():
    return build("PUSH 3\nBQMX r0\nPUSH 0\nPUSH 1\nPUSH 5\nEXCLUDE r0\nPUSH 0\nOUTPUT r0\nHALT\n")


def varint(v):
    """v as the binary model's unsigned LEB128 varint."""
    out = bytearray()
    while v >= 0x80:
        out.append(v & 0x7F | 0x80)
        v >>= 7
    return bytes(out + bytes([v]))


def record_bytes(size, records, terms=b"\x00\x00"):
    """A version-2 binary model: binary, no grid, `size` variables, the given terms and records."""
    return b"KRMX\x02\x00\x00\x00" + varint(size) + terms + b"\x00" + varint(len(records)) + b"".join(records)


def equality_record(n):
    """EQUALITY over variables 0 .. n - 1 with unit coefficients, weight 1, rhs 1."""
    variables = b"".join(varint(v) for v in range(n))
    return b"\x03\x00\x00\x02\x02\x00" + varint(n) + variables + b"\x02" * n + b"\x00\x00"


# ---- loops over samples: bounded, and Ctrl-C ends them ----------------------------------------


def test_no_results_means_no_loop_however_many_rows():
    result = child("""
        import numpy as np
        from ririr.vm import KrmxModel
        m = KrmxModel("binary", 3)
        v = m.violations(np.broadcast_to(np.zeros(3, np.int64), (2**58, 3)))
        z = KrmxModel("binary", 0).violations(np.broadcast_to(np.zeros(0, np.int64), (2**58, 0)))
        print(v.shape == (2**58, 0), z.shape == (2**58, 0))
    """, timeout=30)
    assert result == "True True"


@pytest.mark.skipif(not hasattr(signal, "SIGINT") or os.name != "posix", reason="POSIX signals")
@pytest.mark.parametrize("call", ["violations", "feasible", "penalty_energies", "energies", "constraint_stats"])
def test_ctrl_c_ends_a_long_reading_within_a_second(call):
    # 2**26 stride-0 rows of 64 variables under 32 records: seconds of work, 512 MB of results at
    # most (numpy's empty arrays take pages as they are written). The statistics have results of
    # a fixed size, so nothing bounds their rows but the caller: 2**40 of them, hours of work.
    rows = {"violations": "2**21", "constraint_stats": "2**40"}.get(call, "2**26")
    result = child(f"""
        import os, signal, threading, time
        import numpy as np
        from ririr.asm import assemble_source
        from ririr.vm import Vm
        body = "".join(f"PUSH {{k}}\\nPUSH {{k + 1}}\\nPUSH 3\\nEXCLUDE r0\\n" for k in range(32))
        vm = Vm()
        vm.set_constraint_records(True)
        vm.set_output_slots(1)
        vm.run(assemble_source("PUSH 64\\nBQMX r0\\n" + body + "PUSH 0\\nOUTPUT r0\\nHALT\\n"))
        m = vm.outputs()[0]
        rows = np.broadcast_to(np.arange(64, dtype=np.int64) % 2, ({rows}, 64))
        threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT)).start()
        began = time.monotonic()
        try:
            getattr(m, "{call}")(rows)
            print("returned", time.monotonic() - began)
        except KeyboardInterrupt:
            print("KeyboardInterrupt", time.monotonic() - began - 0.3)
    """, timeout=120)
    outcome, late = result.split()
    if outcome == "returned":  # a fast machine: done before the signal
        assert float(late) < 0.3
    else:
        assert outcome == "KeyboardInterrupt" and float(late) < 1.0


# ---- the constrained form: bounded work, every program's model converts ------------------------


def test_cqm_of_records_claiming_far_more_than_the_terms_is_refused():
    # 2,000 variables in one equality and no terms: 2 million pairs from 6 KB.
    data = record_bytes(2000, [equality_record(2000)])
    assert len(data) < 8000
    m = KrmxModel.from_bytes(data)
    pytest.importorskip("dimod")
    with pytest.raises(ValueError, match=r"^KrmxModel.to_dimod\(form='cqm'\): constraint record 0 \(equality at pos 0, "
                                         r"2000 variables\) .* past 1048576"):
        m.to_dimod(form="cqm")
    assert KrmxModel.from_bytes(record_bytes(400, [equality_record(400)])).to_dimod(form="cqm") is not None


def slack_program(rng):
    """A program whose later records may name the slack variables an earlier ATLEAST added."""
    n = 8
    idx = rng.sample(range(n), rng.randint(2, 5))
    calldata = [idx, [1] * len(idx)]
    lines = [f"PUSH {n}\nBQMX r0", "PUSH 0\nINPUT r1\nPUSH 1\nINPUT r2",
             f"PUSH {rng.randint(1, len(idx) - 1)}\nPUSH {rng.randint(1, 5)}\nATLEAST r0 r1"]
    top = n + 1  # the ATLEAST added at least one slack variable, number n
    for _ in range(rng.randint(2, 6)):
        kind = rng.choice(["exclude", "implies", "reduce", "equality", "atleast"])
        if kind in ("exclude", "implies", "reduce"):
            i, j = rng.randrange(top), rng.randrange(top)
            lines.append(f"PUSH {i}\nPUSH {j}\nPUSH {rng.randint(1, 5)}\n{kind.upper()} r0" +
                         ("\nPOP" if kind == "reduce" else ""))
        else:
            vs = rng.sample(range(top), rng.randint(1, 4))
            calldata += [vs, [rng.randint(-2, 3) or 1 for _ in vs]]
            a, b = len(calldata) - 2, len(calldata) - 1
            load = f"PUSH {a}\nINPUT r3\nPUSH {b}\nINPUT r4\n"
            if kind == "equality":
                lines.append(load + f"PUSH {rng.randint(-2, 3)}\nPUSH 2\nEQUALITY r0 r3 r4")
            else:
                lines.append(load + f"PUSH {rng.randint(1, len(vs))}\nPUSH 2\nATLEAST r0 r3")
    return "\n".join(lines) + "\nPUSH 0\nOUTPUT r0\nHALT\n", calldata


def test_cqm_keeps_slack_variables_that_later_records_name():
    dimod = pytest.importorskip("dimod")
    rng = random.Random(5)
    named = 0
    for _ in range(40):
        source, calldata = slack_program(rng)
        model = build(source, calldata)
        slack = {s for r in model.constraints for s in r.slack}
        constrained = slack & {v for r in model.constraints for v in r.variables}
        named += bool(constrained)
        cqm = model.to_dimod(form="cqm")
        assert constrained <= set(cqm.variables)
        samples = np.array([[rng.randint(0, 1) for _ in range(model.size)] for _ in range(16)], np.int64)
        for x, ok in zip(samples.tolist(), model.feasible(samples).tolist()):
            assert cqm.check_feasible({v: x[v] for v in cqm.variables}) == ok
    assert named >= 10


# ---- the memory budget counts the records' storage --------------------------------------------


def test_memory_budget_bounds_a_record_loop():
    limit = 28 << 20  # just past a doubling of the records' storage
    result = child(f"""
        import resource
        from ririr.asm import assemble_source
        from ririr.vm import Vm
        vm = Vm()
        vm.set_constraint_records(True)
        vm.set_step_limit(0)
        vm.set_work_limit(0)
        vm.set_memory_limit({limit})
        code = assemble_source("PUSH 2\\nBQMX r0\\n.0:\\nPUSH 0\\nPUSH 1\\nPUSH 1\\nEXCLUDE r0\\nJUMP .0\\n")
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
        try:
            vm.run(code)
        except RuntimeError as e:
            assert "MemoryLimitExceeded" in str(e), e
        print((resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024 - before) / {limit})
    """, timeout=120)
    assert float(result) <= 1.3


# ---- samples are read exactly --------------------------------------------------------------


def test_unsigned_samples_beyond_int64_are_refused_as_lists_are():
    m = exclude_model()
    big = np.array([[2**64 - 1, 2, 0]], np.uint64)
    for call in (m.energies, m.violations, m.feasible, m.penalty_energies):
        with pytest.raises(ValueError, match=r"^samples\[0\]\[0\] = 18446744073709551615 does not fit int64$"):
            call(big)
        with pytest.raises(ValueError, match=r"^samples\[0\]\[0\] = 18446744073709551615 does not fit int64$"):
            call(big.tolist())
    with pytest.raises(ValueError, match=r"^sample\[0\] = 18446744073709551615 does not fit int64$"):
        m.energy(big[0])
    ok = np.array([[2**63 - 1, 2, 0]], np.uint64)
    assert m.energies(ok).tolist() == m.energies(ok.astype(np.int64)).tolist()


WIDTH = 64


def sum_is_zero_model():
    return build(f"PUSH {WIDTH}\nBQMX r0\nPUSH 0\nINPUT r1\nPUSH 1\nINPUT r2\nPUSH 0\nPUSH 1\n"
                 "EQUALITY r0 r1 r2\nPUSH 0\nOUTPUT r0\nHALT\n", [list(range(WIDTH)), [1] * WIDTH])


def distances_while_another_thread_writes(model, x, threads):
    """The distances of 20 readings of x, while another thread sets every 7th row to all
    zeros and all ones in turn."""
    import threading

    stop = threading.Event()

    def writer():
        v = 0
        while not stop.is_set():
            v ^= 1
            for r in range(0, len(x), 7):
                x[r] = v

    t = threading.Thread(target=writer)
    t.start()
    try:
        return set().union(*(model.violations(x, threads=threads).ravel().tolist() for _ in range(20)))
    finally:
        stop.set()
        t.join()


@pytest.mark.parametrize("layout", ["uint64", "strided uint64"])
@pytest.mark.parametrize("threads", [1, None])
def test_rows_are_copied_whole_while_another_thread_writes(layout, threads):
    # Each row of a copied buffer (uint64, whose first value past int64 is the one reported) is
    # read as one set of values, never half old, half new: against sum(x) == 0 a row of zeros
    # is 0 away and a row of ones 64, nothing in between.
    x = np.zeros((4096, WIDTH), np.uint64) if layout == "uint64" else np.zeros((4096, WIDTH + 1), np.uint64)[:, :WIDTH]
    assert distances_while_another_thread_writes(sum_is_zero_model(), x, threads) <= {0, WIDTH}


@pytest.mark.parametrize("layout", ["int64", "int8", "strided int64"])
def test_rows_read_in_place_while_another_thread_writes_mix_values(layout):
    # Any other integer array is read where it lies, without the lock (int8 and strided rows
    # widened a piece at a time by the thread reading them): a row written meanwhile may mix
    # old and new values, each read once (so the distance is some count of ones), never
    # anything else.
    x = (np.zeros((4096, WIDTH + 1), np.int64)[:, :WIDTH] if layout == "strided int64"
         else np.zeros((4096, WIDTH), layout))
    assert distances_while_another_thread_writes(sum_is_zero_model(), x, None) <= set(range(WIDTH + 1))


# ---- the binary form round-trips ----------------------------------------------------------


def test_records_without_variables_round_trip_and_overlong_varints_are_refused():
    empty = b"\x00\x00\x04\x02\x02\x00\x00\x00\x00"  # a one-hot over no variables, 9 bytes
    m = KrmxModel.from_bytes(record_bytes(3, [empty] * 5))
    assert [r.variables for r in m.constraints] == [()] * 5
    assert pickle.loads(pickle.dumps(m)) == m and KrmxModel.from_bytes(m.to_bytes()).to_bytes() == m.to_bytes()
    overlong = b"\x00\x00\x84\x00\x02\x02\x00\x00\x00\x00"  # pos 4 in two bytes
    with pytest.raises(ValueError, match="truncated or overlong record at byte"):
        KrmxModel.from_bytes(record_bytes(3, [overlong]))
    with pytest.raises(ValueError, match="overlong"):
        KrmxModel.from_bytes(b"KRMX\x02\x00\x00\x00\x83\x00\x00\x00\x00\x00")


# ---- errors name the argument and the limit -------------------------------------------------


def huge(shape, dtype=np.int8):
    return np.broadcast_to(np.array(1, dtype), shape)


@pytest.mark.skipif(SANITIZED, reason="the sanitizer's allocator aborts instead of throwing")
def test_stride_zero_views_of_2_40_elements_name_the_argument_and_the_size():
    from ririr.vm import KrmxSample

    m = exclude_model()
    cases = [
        (lambda: KrmxSample.from_array("binary", huge((2**40,))), r"^values: 1099511627776 elements of 8 bytes"),
        (lambda: KrmxModel.from_arrays("binary", 4, (huge((2**40,)), huge((2**40,)))),
         r"^linear indices: 1099511627776 elements of 8 bytes"),
        (lambda: KrmxModel.from_arrays("binary", 4, None, (huge((2**40,)), huge((2**40,)), huge((2**40,)))),
         r"^quadratic rows: 1099511627776 elements of 8 bytes"),
    ] + [(lambda call=call: getattr(m, call)(huge((2**40, 3))), r"^samples: 1099511627776 rows of \d+ results")
         for call in ("energies", "violations", "feasible", "penalty_energies")]
    for call, message in cases:
        with pytest.raises(MemoryError, match=message + ".* do not fit in memory"):
            call()


def test_max_cells_out_of_range_is_the_range_value_error():
    m = exclude_model()
    for bad in (-1, 2**64, 1):
        with pytest.raises(ValueError, match=rf"^max_cells must be between 2 and 2048, got {bad}$"):
            m.to_svg(max_cells=bad)
