"""Ctrl-C (SIGINT) ends a running Vm.run in the main thread, whatever the step limit, and leaves
the machine as after a failed run. Each case runs in a child interpreter, killed if it hangs."""

import json
import os
import signal
import subprocess
import sys

import pytest

pytestmark = pytest.mark.skipif(not hasattr(signal, "SIGINT") or os.name != "posix", reason="POSIX signals")

CHILD = r"""
import json, os, signal, sys, threading, time
from ririr.asm import assemble_source
from ririr.vm import Vm

program, limit, handler = sys.argv[1], int(sys.argv[2]), sys.argv[3]
sources = {
    # The stack holds the number of INCs run: PUSH, then TARGET, INC, JUMP per round.
    "count": "PUSH 0\n.0:\nINC\nJUMP .0\n",
    # A model term updated every round, by an instruction run out of line.
    "model": "PUSH 1000\nBQMX r1\nPUSH 0\n.0:\nINC\nCOPY\nPUSH 1000\nMOD\nPUSH 1\nADDLINE r1\nJUMP .0\n",
}
bytecode = assemble_source(sources[program])
seen = []
if handler == "counting":  # a handler that does not raise: the run goes on
    signal.signal(signal.SIGINT, lambda signum, frame: seen.append(signum))
vm = Vm()
vm.set_step_limit(limit)
delay = 0.3
threading.Timer(delay, os.kill, (os.getpid(), signal.SIGINT)).start()
began = time.monotonic()
try:
    vm.run(bytecode)
    outcome = "returned"
except KeyboardInterrupt:
    outcome = "KeyboardInterrupt"
except RuntimeError as e:
    outcome = str(e)
late = time.monotonic() - began - delay
steps, stack = vm.steps(), vm.stack()
after = Vm()  # the same point reached through the step limit
after.set_step_limit(steps)
try:
    after.run(bytecode)
except RuntimeError:
    pass
vm.run(assemble_source("PUSH 7\nHALT\n"))
print(json.dumps({"outcome": outcome, "late": late, "steps": steps, "stack": stack, "seen": seen,
                  "reference": [after.steps(), after.stack()], "next": [vm.steps(), vm.stack()]}))
"""


def run_child(*args):
    try:
        done = subprocess.run([sys.executable, "-c", CHILD, *map(str, args)], capture_output=True, text=True,
                              timeout=120, env=os.environ.copy())
    except subprocess.TimeoutExpired:  # run() has killed the child
        pytest.fail("Ctrl-C did not end the run")
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


@pytest.mark.parametrize("program", ["count", "model"])
@pytest.mark.parametrize("limit", [0, 10**15], ids=["unlimited", "huge-limit"])
def test_ctrl_c_ends_the_run_with_keyboard_interrupt(program, limit):
    r = run_child(program, limit, "default")
    assert r["outcome"] == "KeyboardInterrupt"
    # Prompt: about 20 ms is usual; the bound leaves room for a loaded machine (and sanitizers).
    assert r["late"] < 2.0
    assert r["steps"] > 0
    assert r["reference"] == [r["steps"], r["stack"]]
    assert r["next"] == [2, r["stack"] + [7]]
    if program == "count":
        assert r["stack"] == [r["steps"] // 3]


def test_a_handler_that_does_not_raise_lets_the_run_go_on():
    # A tenth of the steps under ThreadSanitizer, which slows every step down many times.
    limit = 100_000_000 if os.environ.get("RIRIR_TSAN") else 1_000_000_000
    r = run_child("count", limit, "counting")
    assert r["outcome"] == f"StepLimitExceeded {{ limit: {limit} }}"
    assert r["seen"] == [signal.SIGINT]
    assert r["steps"] == limit


# A signal that arrives while a run is under way, at several moments (the first look at pending
# signals comes about 20 ms into a run), once or again and again, or a handler that raises every
# 3 ms: the run ends with the handler's exception. A run that goes on is stopped after 10 s by
# Vm.interrupt(), which the test then reports.
SIGNALS_CHILD = r"""
import os, signal, sys, threading, time
from ririr.asm import assemble_source
from ririr.vm import Vm

mode, first_ms, repeat = sys.argv[1], float(sys.argv[2]), sys.argv[3] == "repeat"
bytecode = assemble_source("PUSH 0\n.0:\nINC\nJUMP .0\n")
vm = Vm()
vm.set_step_limit(0)
threading.Timer(10.0, vm.interrupt).start()  # the backstop: a run that ignores the signals
# The signals start once the run is about to begin: one that came while the threads started
# would end the script before the run.
started = threading.Event()
if mode == "alarm":
    fired = []
    def raising(signum, frame):  # raises once; later alarms would also hit the except below
        if not fired:
            fired.append(signum)
            raise TimeoutError("alarm")
    signal.signal(signal.SIGALRM, raising)
else:
    def send():
        started.wait()
        time.sleep(first_ms / 1000)
        while True:
            os.kill(os.getpid(), signal.SIGINT)
            if not repeat:
                return
            time.sleep(0.2)
    threading.Thread(target=send, daemon=True).start()
try:
    if mode == "alarm":
        signal.setitimer(signal.ITIMER_REAL, first_ms / 1000, first_ms / 1000)
    started.set()
    vm.run(bytecode)
    outcome = "returned"
except BaseException as e:  # noqa: BLE001 - whatever ended the run is the outcome
    outcome = type(e).__name__ + ": " + str(e)
while True:  # stop the signals; one may still raise on the way out
    try:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        break
    except (TimeoutError, KeyboardInterrupt):
        pass
print(outcome.split(":")[0] if not outcome.startswith("VmError") else outcome, flush=True)
os._exit(0)
"""


@pytest.mark.parametrize(
    "mode, first_ms, repeat, expected",
    [
        ("sigint", 1, "once", "KeyboardInterrupt"),
        ("sigint", 5, "once", "KeyboardInterrupt"),
        ("sigint", 20, "once", "KeyboardInterrupt"),
        ("sigint", 1, "repeat", "KeyboardInterrupt"),
        ("sigint", 5, "repeat", "KeyboardInterrupt"),
        ("sigint", 20, "repeat", "KeyboardInterrupt"),
        ("alarm", 3, "repeat", "TimeoutError"),
    ],
)
def test_a_signal_handlers_exception_always_ends_the_run(mode, first_ms, repeat, expected):
    try:
        done = subprocess.run([sys.executable, "-c", SIGNALS_CHILD, mode, str(first_ms), repeat],
                              capture_output=True, text=True, timeout=60, env=os.environ.copy())
    except subprocess.TimeoutExpired:
        pytest.fail("the child did not end")
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == expected, done.stderr


# After os.fork() in a thread other than the main one, the forking thread is the child's main
# thread: Ctrl-C reaches a run there.
FORK_CHILD = r"""
import os, signal, sys, threading, time, warnings
from ririr.asm import assemble_source
from ririr.vm import Vm

warnings.simplefilter("ignore", DeprecationWarning)  # fork() in a process with threads
bytecode = assemble_source("PUSH 0\n.0:\nINC\nJUMP .0\n")
status = {}

def fork_and_run():
    pid = os.fork()
    if pid == 0:
        vm = Vm()
        vm.set_step_limit(0)
        threading.Timer(10.0, vm.interrupt).start()
        try:  # a SIGINT that comes before the run begins still counts as the run's
            threading.Timer(0.005, os.kill, (os.getpid(), signal.SIGINT)).start()
            vm.run(bytecode)
            code = 1
        except KeyboardInterrupt:
            code = 0
        except BaseException:
            code = 2
        os._exit(code)
    status["code"] = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])

t = threading.Thread(target=fork_and_run)
t.start()
t.join()
print(status["code"])
"""


@pytest.mark.skipif(bool(os.environ.get("RIRIR_TSAN")), reason="ThreadSanitizer starts no thread after a fork with threads")
def test_ctrl_c_reaches_a_run_in_a_child_forked_from_another_thread():
    try:
        done = subprocess.run([sys.executable, "-c", FORK_CHILD], capture_output=True, text=True, timeout=60,
                              env=os.environ.copy())
    except subprocess.TimeoutExpired:
        pytest.fail("the child did not end")
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "0", done.stderr
