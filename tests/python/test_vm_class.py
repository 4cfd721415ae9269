"""ririr.vm.Vm: running KRBC bytes, calldata and outputs, errors, access."""
import pytest

from conftest import krbc
from ririr.vm import KrmxModel, KrmxSample, Vm

# Opcode bytes used below.
NEXT, RANGE, LOAD, STOW, INPUT, OUTPUT = 0x07, 0x08, 0x0A, 0x0B, 0x0E, 0x0F
PUSH1, PUSH8, DIV, ADD, VECX, NOP, HALT = 0x11, 0x18, 0x23, 0x20, 0x4C, 0xF0, 0xFF


def push(v):
    return bytes([PUSH8]) + v.to_bytes(8, "big", signed=True)


def p1(v):
    return bytes([PUSH1, v & 0xFF])


def input_to(reg, slot):
    return p1(slot) + bytes([INPUT, reg])


def output_from(reg, slot):
    return p1(slot) + bytes([OUTPUT, reg])


def run(vm, code):
    vm.run(krbc(code))


DOCS = {
    "run": ("($self, bytecode)",
            "Execute `bytecode` (raw wire-format bytes) on this VM.\n\n# Errors\n\n"
            "Raises `RuntimeError` with a formatted VM error on any execution\n"
            "failure (stack under/overflow, arithmetic overflow, type\n"
            "mismatch, unset register, etc.)."),
    "reset": ("($self)", "Reset internal VM state so the instance can be reused."),
    "steps": ("($self)", "Total steps executed since construction (or the last `reset`)."),
    "stack": ("($self)", "Return the residual stack as `list[int]` (bottom to top)."),
    "outputs": ("($self)",
                "Return the current output slots as a `list` of typed Python\n"
                "objects (`int`, `list[int]`, `KrmxModel`, `KrmxSample`, or\n"
                "`None` for unset slots)."),
    "set_calldata": ("($self, data)",
                     "Set the calldata slots. Each entry may be one of:\n\n"
                     "- Python `int` \u2192 [`RegVal::Int`]\n"
                     "- Python `list[int]` (or any sequence of ints) \u2192 [`RegVal::VecInt`]\n"
                     "- [`KrmxModel`](PyKrmxModel) \u2192 [`RegVal::Model`]\n"
                     "- [`KrmxSample`](PyKrmxSample) \u2192 [`RegVal::Sample`]\n\n"
                     "# Errors\n\n"
                     "Raises `TypeError` for any other element type."),
    "set_step_limit": ("($self, limit)", "Set the instruction-step limit (safety cap against runaway loops)."),
    "set_output_slots": ("($self, n)", "Set the number of output slots reserved."),
}


def test_class_and_method_docs():
    assert Vm.__module__ == "ririr.vm"
    assert Vm.__doc__ == "Python wrapper around [`rida::Vm`]."
    assert Vm.__text_signature__ == "()"
    for name, (sig, doc) in DOCS.items():
        method = getattr(Vm, name)
        assert method.__text_signature__ == sig, name
        assert method.__doc__ == doc, name


def test_fresh_machine():
    vm = Vm()
    assert vm.steps() == 0
    assert vm.stack() == []
    assert vm.outputs() == []
    with pytest.raises(TypeError):
        Vm(1)


def test_calldata_conversion_order():
    vm = Vm()
    vm.set_calldata([5, [1, 2], None, True, (7, 8), range(2), b"\x03"])
    vm.set_output_slots(7)
    code = b""
    for slot in (0, 1, 3, 4, 5, 6):
        code += input_to(slot, slot) + output_from(slot, slot)
    run(vm, code)
    assert vm.outputs() == [5, [1, 2], None, 1, [7, 8], [0, 1], [3]]
    # Slot 2 holds None: the register it is copied into is unset.
    with pytest.raises(RuntimeError, match=r"^UnsetRegister \{ pos: 6, reg: 2 \}$"):
        run(vm, input_to(2, 2) + output_from(2, 2))


@pytest.mark.parametrize("bad, name", [
    (1.5, "float"),
    ("12", "str"),
    (2 ** 63, "int"),
    (-2 ** 63 - 1, "int"),
    ([1, 2 ** 63], "list"),
    ([1, "a"], "list"),
    ([1.0], "list"),
    ({1: 2}, "dict"),
    (object(), "object"),
    (KrmxModel, "type"),
])
def test_unsupported_calldata_keeps_the_old(bad, name):
    vm = Vm()
    vm.set_calldata([42])
    with pytest.raises(TypeError) as info:
        vm.set_calldata([1, bad])
    assert str(info.value) == (f"unsupported calldata element type: {name}; "
                               "expected int, list[int], KrmxModel, KrmxSample, or None")
    vm.set_output_slots(1)
    run(vm, input_to(0, 0) + output_from(0, 0))
    assert vm.outputs() == [42]


def test_calldata_must_be_a_list():
    vm = Vm()
    for bad in ((1, 2), None, 5):
        with pytest.raises(TypeError):
            vm.set_calldata(bad)
    vm.set_calldata(data=[1])


def test_integer_extremes_and_index_objects():
    class Idx:
        def __index__(self):
            return -7

    vm = Vm()
    vm.set_calldata([2 ** 63 - 1, -2 ** 63, Idx(), [Idx(), False]])
    vm.set_output_slots(4)
    run(vm, b"".join(input_to(i, i) + output_from(i, i) for i in range(4)))
    assert vm.outputs() == [2 ** 63 - 1, -2 ** 63, -7, [-7, 0]]


def test_output_slots_are_reserved_and_replaced():
    vm = Vm()
    vm.set_output_slots(3)
    vm.set_calldata([9])
    run(vm, input_to(0, 0) + output_from(0, 1))
    assert vm.outputs() == [None, 9, None]
    vm.set_output_slots(3)  # same count: the values are dropped all the same
    assert vm.outputs() == [None, None, None]
    # The message exactly (pytest's match= also reads the note that names the instruction).
    with pytest.raises(RuntimeError) as e:
        run(vm, input_to(0, 0) + output_from(0, 3))
    assert str(e.value) == "OutputIndex { index: 3, len: 3 }"


def test_models_and_samples_are_copied_both_ways():
    model = KrmxModel("discrete", 4, rows=2, cols=2, k=3)
    model.set_linear(1, 5)
    model.set_quad(0, 3, -2)
    sample = KrmxSample("spin", [1, -1, 1], rows=1, cols=3)
    vm = Vm()
    vm.set_calldata([model, sample])
    model.set_linear(1, 0)  # after set_calldata: the machine holds its own copy
    vm.set_output_slots(3)
    run(vm, input_to(0, 0) + output_from(0, 0) + input_to(1, 1) + output_from(1, 1) + bytes([VECX, 2]) + output_from(2, 2))
    out_model, out_sample, models = vm.outputs()
    assert isinstance(out_model, KrmxModel) and isinstance(out_sample, KrmxSample)
    assert (out_model.domain, out_model.k, out_model.size, out_model.rows, out_model.cols) == ("discrete", 3, 4, 2, 2)
    assert out_model.linear_items() == [(1, 5)]
    assert out_model.quadratic_items() == [((0, 3), -2)]
    assert (out_sample.domain, out_sample.values, out_sample.rows, out_sample.cols) == ("spin", [1, -1, 1], 1, 3)
    assert models == []
    # Changing what outputs() returned does not reach the slot.
    out_model.set_linear(1, 99)
    again = vm.outputs()[0]
    assert again is not out_model
    assert again.linear_items() == [(1, 5)]


def test_run_errors():
    vm = Vm()
    run(vm, p1(1) + p1(2))
    assert vm.steps() == 3
    for data, tail in [(b"KRB", "TruncatedHeader"), (b"XXXX" + bytes(11), "BadMagic"),
                       (b"KRBC\x02" + bytes(10), "UnsupportedVersion { found: 2, expected: 1 }"),
                       (krbc(b"\x01\x02") + b"\x00", "LengthMismatch { expected: 2, got: 3 }")]:
        with pytest.raises(RuntimeError) as info:
            vm.run(data)
        assert str(info.value) == "decode error: " + tail
    assert vm.steps() == 3  # untouched by a decode failure
    assert vm.stack() == [1, 2]
    # A failed run keeps what it did; the failing instruction counts.
    with pytest.raises(RuntimeError) as info:
        run(vm, p1(9) + p1(0) + bytes([DIV]))
    assert str(info.value) == "DivisionByZero { pos: 4 }"
    assert vm.stack() == [1, 2]
    assert vm.steps() == 3
    with pytest.raises(RuntimeError, match=r"^BadOpcode \{ pos: 1, byte: 13 \}$"):
        run(vm, bytes([NOP, 0x0D]))


def test_bytecode_must_be_bytes():
    vm = Vm()
    code = krbc(p1(1))
    for bad in (bytearray(code), memoryview(code), "KRBC", None):
        with pytest.raises(TypeError):
            vm.run(bad)

    class B(bytes):
        pass

    vm.run(bytecode=B(code))
    assert vm.stack() == [1]


def test_step_limit():
    # 6 million iterations of NEXT alone: 12 million steps and more.
    loop = push(0) + push(6_000_000) + bytes([RANGE, NOP, NEXT])
    vm = Vm()
    # The message alone: pytest's `match` also reads the note this error carries.
    with pytest.raises(RuntimeError) as e:
        run(vm, loop)
    assert str(e.value) == "StepLimitExceeded { limit: 10000000 }"
    assert vm.steps() == 10_000_000
    vm.reset()
    vm.set_step_limit(0)
    run(vm, loop)
    assert vm.steps() == 3 + 12_000_000 + 1
    vm.set_step_limit(limit=2)
    with pytest.raises(RuntimeError) as e:
        run(vm, bytes([NOP, NOP, NOP]))
    assert str(e.value) == "StepLimitExceeded { limit: 2 }"
    with pytest.raises(OverflowError):
        vm.set_step_limit(-1)
    with pytest.raises(OverflowError):
        vm.set_step_limit(2 ** 64)
    with pytest.raises(TypeError):
        vm.set_step_limit("1")
    vm.set_step_limit(2 ** 64 - 1)


def test_runs_accumulate_until_reset():
    vm = Vm()
    vm.set_calldata([4])
    vm.set_output_slots(1)
    run(vm, p1(3) + input_to(0, 0) + output_from(0, 0))
    run(vm, p1(3) + bytes([LOAD, 0, ADD]))
    assert vm.stack() == [3, 7]
    s = vm.stack()
    s.append(1)
    assert vm.stack() == [3, 7]
    vm.set_step_limit(50)
    vm.reset()
    assert (vm.stack(), vm.steps(), vm.outputs()) == ([], 0, [4])
    with pytest.raises(RuntimeError, match=r"^UnsetRegister \{ pos: 0, reg: 0 \}$"):
        run(vm, bytes([LOAD, 0]))
    run(vm, input_to(1, 0) + bytes([LOAD, 1]))  # calldata kept
    assert vm.stack() == [4]
    with pytest.raises(RuntimeError, match="StepLimitExceeded"):
        run(vm, push(0) + push(100) + bytes([RANGE, NEXT]))  # limit 50 kept


def test_huge_output_slot_counts_leave_the_machine_usable():
    vm = Vm()
    vm.set_output_slots(2)
    vm.set_calldata([1])
    run(vm, input_to(0, 0) + output_from(0, 1))
    for n in (2 ** 64 - 1, 2 ** 40):
        with pytest.raises(MemoryError):
            vm.set_output_slots(n)
    assert vm.outputs() == [None, 1]
    run(vm, output_from(0, 0))
    assert vm.outputs() == [1, 1]
    with pytest.raises(OverflowError):
        vm.set_output_slots(-1)


def test_output_slots_are_priced_at_sixteen_bytes_each():
    vm = Vm()
    n = 2 ** 32 // 16 + 1  # one slot more than the 4 GiB budget holds
    with pytest.raises(MemoryError, match=rf"^cannot reserve {n} output slots: MemoryLimitExceeded "
                                          rf"\{{ pos: 0, bytes: {16 * n}, limit: 4294967296 \}}$"):
        vm.set_output_slots(n)
    vm.set_output_slots(1_000_000)
    assert vm.outputs() == [None] * 1_000_000


def test_outputs_are_converted_slot_by_slot_into_values_of_their_own():
    vm = Vm()
    model = KrmxModel("binary", 3)
    model.set_quad(0, 2, 5)
    sample = KrmxSample("spin", [1, -1, 1])
    calldata = [7, [1, 2, 3], model, sample, None]
    vm.set_calldata(calldata)
    vm.set_output_slots(len(calldata))
    run(vm, b"".join(input_to(r, r) + output_from(r, r) for r in range(4)))
    first = vm.outputs()
    assert first[0] == 7 and first[1] == [1, 2, 3] and first[4] is None
    assert first[2].quadratic_items() == [((0, 2), 5)]
    assert first[3].values == [1, -1, 1]
    first[1].append(4)
    first[2].set_quad(0, 1, 9)
    again = vm.outputs()
    assert again[1] == [1, 2, 3]
    assert again[2].quadratic_items() == [((0, 2), 5)]
    assert model.quadratic_items() == [((0, 2), 5)]


# ---- re-entrance: Python code run by set_calldata calling back into the same Vm -----------

@pytest.mark.parametrize("call", [
    lambda vm: vm.stack(),
    lambda vm: vm.steps(),
    lambda vm: vm.outputs(),
    lambda vm: vm.reset(),
    lambda vm: vm.set_calldata([]),
    lambda vm: vm.set_step_limit(1),
    lambda vm: vm.set_output_slots(1),
    lambda vm: vm.run(krbc(b"")),
])
def test_reentrant_calls_fail_and_change_nothing(call):
    vm = Vm()
    vm.set_calldata([11])
    caught = []

    class Sneaky:
        def __index__(self):
            try:
                call(vm)
            except RuntimeError as e:
                caught.append(str(e))
            return 1

    class Loud:
        def __index__(self):
            call(vm)
            return 1

    vm.set_calldata([Sneaky()])  # the callback fails; the conversion itself succeeds
    assert caught and caught[0].startswith("Vm object is in use")
    with pytest.raises(RuntimeError):
        vm.set_calldata([2, Loud()])
    vm.set_output_slots(1)
    run(vm, input_to(0, 0) + output_from(0, 0))
    assert vm.outputs() == [1]


def test_reentrant_sequences():
    vm = Vm()
    vm.set_calldata([[5]])

    class Seq:
        def __len__(self):
            vm.reset()
            return 2

        def __getitem__(self, i):
            if i >= 2:
                raise IndexError
            vm.stack()
            return i

    with pytest.raises(RuntimeError, match="in use"):
        vm.set_calldata([Seq()])
    vm.set_output_slots(1)
    run(vm, input_to(0, 0) + output_from(0, 0))
    assert vm.outputs() == [[5]]


def test_list_changed_during_conversion():
    vm = Vm()
    data = []

    class Shrink:
        def __index__(self):
            data.clear()
            return 3

    data.extend([Shrink(), 1, 2, 3])
    vm.set_calldata(data)
    vm.set_output_slots(1)
    run(vm, input_to(0, 0) + output_from(0, 0))
    assert vm.outputs() == [3]
    # Only the entry converted before the list emptied itself is there.
    with pytest.raises(RuntimeError) as e:
        run(vm, input_to(1, 1))
    assert str(e.value) == "CallDataIndex { index: 1, len: 1 }"


def test_model_in_use_by_its_own_conversion():
    vm = Vm()
    model = KrmxModel("binary", 2)

    class Idx:
        def __index__(self):
            model.set_linear(0, 1)  # allowed: the model is not being read at this moment
            return 0

    vm.set_calldata([Idx(), model])
    vm.set_output_slots(1)
    run(vm, input_to(0, 1) + output_from(0, 0))
    assert vm.outputs()[0].linear_items() == [(0, 1)]
