"""Machines in real threads: Vm.run without the interpreter lock, conflicting calls refused at
once, runs stopped by Vm.interrupt(), and models shared between threads."""

import concurrent.futures
import threading
import time

import pytest

from ririr.asm import assemble_source, disassemble
from ririr.vm import KrmxModel, Vm, VmError

# Counts on the stack for ever: the stack holds the number of INCs run.
COUNT_FOREVER = assemble_source("PUSH 0\n.0:\nINC\nJUMP .0\n")
# The same with a model term updated on every round (an instruction run out of line).
MODEL_FOREVER = assemble_source(
    """
    PUSH 1000
    BQMX r1
    PUSH 0
.0:
    INC
    COPY
    PUSH 1000
    MOD
    PUSH 1
    ADDLINE r1
    JUMP .0
"""
)


def offsets(bytecode):
    """Offsets of the instructions of a program, from its listing ("  0x0003:       INC")."""
    return {int(line.split()[0].rstrip(":"), 16) for line in disassemble(bytecode).splitlines()}


# Bounded so that a run that cannot be stopped still ends (and the test fails instead of hanging).
BOUND = 40_000_000_000


def start_run(vm, bytecode):
    """Starts vm.run(bytecode) in a thread; returns the thread and a dict that gets its outcome."""
    outcome = {}

    def target():
        try:
            vm.run(bytecode)
            outcome["result"] = None
        except BaseException as e:  # noqa: BLE001 - the test looks at whatever ended the run
            outcome["error"] = e

    thread = threading.Thread(target=target, daemon=True)
    thread.start()
    return thread, outcome


def wait_until_running(vm, timeout=30.0):
    """Returns once a run holds the machine (vm.steps() is refused); the caller's own thread keeps
    running meanwhile, which it could not if the run held the interpreter lock."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            vm.steps()
        except RuntimeError:
            return
        time.sleep(0.001)
    raise AssertionError("the run never started")


def interrupt(vm, thread, timeout=30.0):
    """Asks until a run in progress took the request, then waits for the thread."""
    deadline = time.monotonic() + timeout
    while not vm.interrupt():
        assert time.monotonic() < deadline, "no run in progress to interrupt"
        time.sleep(0.001)
    thread.join(timeout)
    assert not thread.is_alive(), "the run did not stop"


@pytest.mark.parametrize("bytecode", [COUNT_FOREVER, MODEL_FOREVER], ids=["count", "model"])
@pytest.mark.parametrize("limit", [0, BOUND], ids=["unlimited", "limited"])
def test_interrupt_from_another_thread_stops_the_run(bytecode, limit):
    vm = Vm()
    vm.set_step_limit(limit)
    thread, outcome = start_run(vm, bytecode)
    wait_until_running(vm)
    asked = time.monotonic()
    interrupt(vm, thread)
    assert time.monotonic() - asked < 5.0
    error = outcome["error"]
    assert isinstance(error, VmError) and isinstance(error, RuntimeError)
    assert error.kind == "Interrupted" and str(error) == f"Interrupted {{ pos: {error.pos} }}"
    assert error.pos in offsets(bytecode)
    # The machine is as after any failed run: readable, and the next run works.
    steps = vm.steps()
    assert steps > 0
    stack = vm.stack()
    assert 1 <= len(stack) <= 3 and 0 < stack[0] <= steps  # mid-round: the ADDLINE operands too
    vm.run(assemble_source("PUSH 7\nHALT\n"))
    assert vm.stack() == [*stack, 7] and vm.steps() == 2


def test_interrupted_state_is_that_of_a_run_stopped_by_the_limit():
    vm = Vm()
    vm.set_step_limit(0)
    thread, _ = start_run(vm, COUNT_FOREVER)
    wait_until_running(vm)
    interrupt(vm, thread)
    steps, stack = vm.steps(), vm.stack()
    # PUSH, then TARGET, INC and JUMP per round.
    assert stack == [steps // 3]
    reference = Vm()
    reference.set_step_limit(steps)
    with pytest.raises(RuntimeError) as limit:
        reference.run(COUNT_FOREVER)
    assert str(limit.value) == f"StepLimitExceeded {{ limit: {steps} }}"
    assert (reference.steps(), reference.stack()) == (steps, stack)


def test_interrupt_without_a_run_does_nothing():
    vm = Vm()
    assert vm.interrupt() is False
    vm.set_step_limit(1000)
    # Not remembered: the next run goes to its own end.
    with pytest.raises(RuntimeError) as limit:
        vm.run(COUNT_FOREVER)
    assert str(limit.value) == "StepLimitExceeded { limit: 1000 }"
    assert vm.interrupt() is False
    vm.run(assemble_source("PUSH 1\nHALT\n"))
    assert vm.stack()[-1] == 1


def test_interrupt_stops_only_its_own_machine():
    stopped, other = Vm(), Vm()
    for vm in (stopped, other):
        vm.set_step_limit(BOUND)
    thread_a, outcome_a = start_run(stopped, COUNT_FOREVER)
    thread_b, outcome_b = start_run(other, COUNT_FOREVER)
    wait_until_running(stopped)
    wait_until_running(other)
    interrupt(stopped, thread_a)
    assert str(outcome_a["error"]).startswith("Interrupted")
    assert thread_b.is_alive() and not outcome_b
    interrupt(other, thread_b)
    assert str(outcome_b["error"]).startswith("Interrupted")


SHARED = "Vm object is in use by another call (being modified)"
EXCLUSIVE = "Vm object is in use by another call"


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda vm: vm.steps(), SHARED),
        (lambda vm: vm.stack(), SHARED),
        (lambda vm: vm.outputs(), SHARED),
        (lambda vm: vm.run(COUNT_FOREVER), EXCLUSIVE),
        (lambda vm: vm.reset(), EXCLUSIVE),
        (lambda vm: vm.set_calldata([1, [2, 3]]), EXCLUSIVE),
        (lambda vm: vm.set_step_limit(5), EXCLUSIVE),
        (lambda vm: vm.set_output_slots(2), EXCLUSIVE),
    ],
    ids=["steps", "stack", "outputs", "run", "reset", "set_calldata", "set_step_limit", "set_output_slots"],
)
def test_calls_during_a_run_in_another_thread_fail_at_once(call, message):
    vm = Vm()
    vm.set_step_limit(BOUND)
    vm.set_output_slots(1)
    thread, outcome = start_run(vm, MODEL_FOREVER)
    wait_until_running(vm)
    began = time.monotonic()
    with pytest.raises(RuntimeError) as info:
        call(vm)
    assert str(info.value) == message
    assert time.monotonic() - began < 1.0
    interrupt(vm, thread)
    assert str(outcome["error"]).startswith("Interrupted")
    # The refused call changed nothing: limit, slots and calldata are still the run's.
    assert vm.outputs() == [None]
    vm.set_step_limit(3)
    with pytest.raises(RuntimeError) as limit:
        vm.run(COUNT_FOREVER)
    assert str(limit.value) == "StepLimitExceeded { limit: 3 }"


def test_other_threads_run_python_during_a_run():
    vm = Vm()
    vm.set_step_limit(BOUND)
    thread, _ = start_run(vm, COUNT_FOREVER)
    wait_until_running(vm)
    # Pure Python work while the machine runs: possible only without the lock held by the run.
    done = sum(i * i for i in range(200_000))
    assert done > 0 and thread.is_alive()
    interrupt(vm, thread)


COLOURING = assemble_source(
    """
    PUSH 0
    INPUT r0
    LOAD r0
    LOAD r0
    MUL
    BQMX r3
    LOAD r0
    LOAD r0
    RESIZE r3
    PUSH 0
    LOAD r0
    RANGE
    LIDX r4
    LOAD r4
    PUSH 1
    ONEHOTR r3
    LOAD r4
    PUSH 2
    ONEHOTC r3
    NEXT
    PUSH 0
    OUTPUT r3
    HALT
"""
)


def build(n):
    vm = Vm()
    vm.set_calldata([n])
    vm.set_output_slots(1)
    vm.run(COLOURING)
    (model,) = vm.outputs()
    return n, model.linear_items(), model.quadratic_items()


def test_machines_in_a_thread_pool_agree_with_a_serial_run():
    sizes = [3, 5, 8, 13, 21, 30, 2, 1] * 3
    serial = [build(n) for n in sizes]
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        assert list(pool.map(build, sizes)) == serial


def test_model_shared_between_threads_never_corrupts():
    """Writers and readers on one model: a call either completes or raises RuntimeError at once,
    every read sees whole writes, and the model ends with every write that succeeded."""
    model = KrmxModel("binary", 64)
    writers, rounds = 3, 300
    written = {}
    errors = []
    start = threading.Barrier(writers + 2)

    def writer(w):
        start.wait()
        for r in range(rounds):
            i, j = w, 8 + (r % 50)
            while True:
                try:
                    model.set_quad(i, j, r + 1)
                    break
                except RuntimeError as e:
                    assert "KrmxModel object is in use by another call" in str(e)
            written[(i, j)] = r + 1

    def reader():
        start.wait()
        for _ in range(rounds):
            try:
                items = model.quadratic_items()
            except RuntimeError as e:
                assert str(e) == "KrmxModel object is in use by another call (being modified)"
                continue
            keys = [k for k, _ in items]
            if keys != sorted(set(keys)) or any(i > j or not 0 < v <= rounds for (i, j), v in items):
                errors.append(items)

    threads = [threading.Thread(target=writer, args=(w,)) for w in range(writers)]
    threads += [threading.Thread(target=reader) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert not any(t.is_alive() for t in threads)
    assert not errors
    assert dict(model.quadratic_items()) == written


def large_source(lines, tail=""):
    body = "".join(f"PUSH {i % 100}\nPOP\n" for i in range(lines))
    return body + tail + "HALT\n"


def tool_results(source):
    """Every tool on `source` (str) and its bytecode: results, or the error texts."""
    from ririr.asm import instruction_count, parse_krasm
    from ririr.verifier import verify, verify_source

    out = []
    for f, arg in ((assemble_source, source), (parse_krasm, source), (verify_source, source)):
        try:
            out.append(f(arg))
        except ValueError as e:
            out.append(f"ValueError: {e}")
    try:
        bytecode = assemble_source(source)
    except ValueError:
        return out
    for f in (disassemble, instruction_count, verify):
        for arg in (bytecode, bytecode[:-3]):  # the program, and a broken container
            try:
                out.append(f(arg))
            except ValueError as e:
                out.append(f"ValueError: {e}")
    return out


@pytest.mark.parametrize(
    "source, verdict",
    [
        (large_source(10), None),  # small: keeps the lock
        (large_source(5000), None),  # about 40 KiB: released
        (large_source(5000, tail="FROB\n"), "ValueError: unknown mnemonic"),  # fails to assemble
        (large_source(5000, tail="POP\n"), "ValueError: StackUnderflow"),  # a verifier finding
    ],
    ids=["small", "large", "large-asm-error", "large-verify-error"],
)
def test_tools_agree_from_many_threads(source, verdict):
    expected = tool_results(source)
    if verdict is None:
        assert expected[2] is None
    else:
        assert expected[2].startswith(verdict)
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        for got in pool.map(tool_results, [source] * 8):
            assert got == expected
