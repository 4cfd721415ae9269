"""The strict verifier on shapes that used to take it minutes or gigabytes
(tests/python/strict_shapes.py), each in a child interpreter killed after a time limit, with its
peak memory measured; and signal handlers (Ctrl-C) run while it works."""

import json
import os
import pathlib
import signal
import subprocess
import sys

import pytest

pytestmark = pytest.mark.skipif(not os.path.exists("/proc/self/clear_refs"), reason="Linux /proc")

HERE = pathlib.Path(__file__).resolve().parent

CHILD = r"""
import json, sys, time
sys.path.insert(0, sys.argv[1])
from strict_shapes import build
from ririr.verifier import VerifyError, verify_strict

def status(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field):
                return int(line.split()[1]) * 1024

blob = build(sys.argv[2], int(sys.argv[3]))
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
before = status("VmRSS:")
try:
    verify_strict(blob)
    verdict = "ok"
except VerifyError as e:
    verdict = e.kind
print(json.dumps({"verdict": verdict, "peak": status("VmHWM:") - before}))
"""

# shape, size, seconds and memory (MB) the call may take, where the old analysis took 51 s;
# minutes; 16 s (65 times the default verifier); 1.2 GB. The limits leave room for sanitizers.
CASES = [("spine_chain", 1 << 18, 30, 400), ("register_kinds", 1 << 18, 30, 400), ("loop_nest", 1 << 20, 10, 400),
         ("halt", 1 << 22, 30, 100)]


@pytest.mark.parametrize("shape, size, seconds, megabytes", CASES, ids=[c[0] for c in CASES])
def test_shapes_that_were_slow_or_large(shape, size, seconds, megabytes):
    try:
        done = subprocess.run([sys.executable, "-c", CHILD, str(HERE), shape, str(size)], capture_output=True,
                              text=True, timeout=seconds, env=os.environ.copy())
    except subprocess.TimeoutExpired:
        pytest.fail(f"verify_strict on {shape} ran past its time limit")
    assert done.returncode == 0, done.stderr
    r = json.loads(done.stdout)
    assert r["verdict"] == "ok"
    assert r["peak"] < megabytes << 20, r


SIGNAL_CHILD = r"""
import json, os, signal, sys, threading, time
sys.path.insert(0, sys.argv[1])
from strict_shapes import build, krbc, staircase
from ririr.verifier import VerifyError, verify_strict

blob = krbc(staircase(1 << 19))  # the strict analysis runs to its bound: about 1 s
handled = []
if sys.argv[2] == "counting":
    signal.signal(signal.SIGINT, lambda signum, frame: handled.append(time.monotonic()))
threading.Timer(0.1, os.kill, (os.getpid(), signal.SIGINT)).start()
try:
    verify_strict(blob)
    outcome = "returned"
except VerifyError as e:
    outcome = e.kind
except KeyboardInterrupt:
    outcome = "KeyboardInterrupt"
print(json.dumps({"outcome": outcome, "early": time.monotonic() - handled[0] if handled else None}))
"""


def signal_child(handler):
    try:
        done = subprocess.run([sys.executable, "-c", SIGNAL_CHILD, str(HERE), handler], capture_output=True, text=True,
                              timeout=120, env=os.environ.copy())
    except subprocess.TimeoutExpired:
        pytest.fail("verify_strict did not end")
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


@pytest.mark.skipif(not hasattr(signal, "SIGINT") or os.name != "posix", reason="POSIX signals")
def test_signal_handlers_run_during_verification():
    # A handler that returns runs while the verifier works (not only once it returns), and the
    # verifier goes on to its verdict.
    r = signal_child("counting")
    assert r["outcome"] == "KindsUnsettled"
    assert r["early"] is not None and r["early"] > 0.3, r
    # Ctrl-C ends it.
    assert signal_child("default")["outcome"] == "KeyboardInterrupt"
