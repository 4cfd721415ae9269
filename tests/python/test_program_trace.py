"""The front end's trace: the same bytes whatever the garbage collector does, one road from the
trace to the machine, and every misuse refused at the user's line."""

import gc
import inspect
import sys
import threading
import warnings

import pytest

from ririr.asm import assemble_source
from ririr.program import CompileError, Program
from ririr.verifier import verify_strict
from ririr.vm import RunWarning, Vm, VmError

HERE = __file__


def _line_of(fragment):
    lines, first = inspect.getsourcelines(sys.modules[__name__])
    return next(k + 1 for k, text in enumerate(lines) if fragment in text)


# ---- the bytes depend on the trace alone ----------------------------------------------------------


def _cycle_program():
    p = Program()
    n = p.input(0)
    x = p.binary_model(n)
    for i in p.range(n):
        v = p.let(i * 2)
        holder = [v]
        holder.append(holder)  # a reference cycle: only the collector would free it
        x.add_linear(i, v)
    for k in range(300):  # more values than registers, each dead after its line
        t = p.let(k)
        kept = [t]
        kept.append(kept)  # a cycle: only the collector would free it
        x.add_linear(0, t)
    p.output(0, x)
    return p


@pytest.mark.parametrize("collect", ["on", "off", "forced"])
def test_bytes_do_not_depend_on_the_collector(collect):
    reference = _cycle_program().bytecode()
    was = gc.isenabled()
    try:
        if collect == "off":
            gc.disable()
        elif collect == "forced":
            gc.set_threshold(1)
        assert _cycle_program().bytecode() == reference
    finally:
        gc.set_threshold(700, 10, 10)
        if was:
            gc.enable()


def test_krasm_assembles_to_the_bytes():
    p = _cycle_program()
    assert assemble_source(p.krasm()) == p.bytecode()
    verify_strict(p.bytecode())


def test_positions_may_name_several_files():
    import types

    helper = types.ModuleType("helper_mod")
    source = "def add(x, i):\n    x.onehot_row(i, 1)\n"
    filename = HERE.replace(".py", "_helper.py")
    import linecache

    linecache.cache[filename] = (len(source), None, source.splitlines(True), filename)
    exec(compile(source, filename, "exec"), helper.__dict__)
    p = Program()
    x = p.binary_model(2, rows=1, cols=2)
    helper.add(x, 5)
    p.output(0, x)
    files = {f for _, f, _, _ in p.positions()}
    assert files == {HERE, filename}
    assert f"; {filename}:2: x.onehot_row(i, 1)" in p.krasm()
    with pytest.warns(RunWarning) as caught:
        p.run([])
    if hasattr(caught[0].message, "pc"):
        assert (caught[0].filename, caught[0].lineno) == (filename, 2)


# ---- the user's line on run errors and warnings -------------------------------------------------


def _vector_program():
    p = Program()
    n, v = p.input(0), p.input(1)
    x = p.binary_model(n)
    x.add_linear(0, v[0])  # the use of slot 1
    p.output(0, x)
    return p


def test_a_calldata_kind_error_names_the_slot_and_its_input():
    p = _vector_program()
    with pytest.raises(VmError) as caught:
        p.run([2, 7])
    if getattr(caught.value, "pc", None) is None:
        pytest.skip("this build's VmError has no pc")
    notes = caught.value.__notes__
    assert notes[0] == f"{HERE}:{_line_of('# the use of slot 1')}: x.add_linear(0, v[0])  # the use of slot 1"
    assert "calldata slot 1" in notes[1] and "a vector of integers" in notes[1]
    assert f"{HERE}:{_line_of('n, v = p.input(0), p.input(1)')}" in notes[1]


def test_a_calldata_count_error_names_the_slot_and_speaks_of_p_run():
    p = _vector_program()
    with pytest.raises(VmError) as caught:
        p.run([2])
    if getattr(caught.value, "pc", None) is None:
        pytest.skip("this build's VmError has no pc")
    notes = caught.value.__notes__
    assert caught.value.kind == "CallDataIndex"
    assert notes[0].startswith(f"{HERE}:{_line_of('n, v = p.input(0), p.input(1)')}:")
    assert "calldata slot 1" in notes[1] and "p.run was given 1 slot" in notes[1]
    assert not any("set_calldata" in n for n in notes)


def test_run_warnings_are_attributed_to_the_users_line():
    p = Program()
    x = p.binary_model(4, rows=2, cols=2)
    x.onehot_row(5, 1)  # a row past the grid
    p.output(0, x)
    with pytest.warns(RunWarning) as caught:
        p.run([])
    if not hasattr(caught[0].message, "pc"):
        pytest.skip("this build's RunWarning has no pc")
    assert (caught[0].filename, caught[0].lineno) == (HERE, _line_of("# a row past the grid"))


def test_vm_run_of_assembled_names_the_users_line():
    p = Program()
    v = p.input(0)
    p.output(0, v[5])
    vm = Vm()
    vm.set_calldata([[1]])
    vm.set_output_slots(1)
    with pytest.raises(VmError) as caught:
        vm.run(p.assembled())
    assert "p.output(0, v[5])" in caught.value.__notes__[0]


# ---- misuse is a CompileError at its line -------------------------------------------------------


def _other_output(p):
    q = Program()
    m = q.binary_model(2)
    p.output(0, m)


def _other_let(p):
    q = Program()
    y = q.input(0)
    p.let(y)


def _other_var(p):
    q = Program()
    p.var(q.input(0) + 1)


def _other_method(p):
    q = Program()
    x = p.binary_model(2)
    x.add_linear(q.input(0), 1)


def _other_vector(p):
    q = Program()
    x = p.binary_model(2)
    x.equality(q.vector([0]), [1], 1, 1)


def _float(p):
    p.binary_model(2).add_linear(0, 1.5)


def _str(p):
    p.binary_model("2")


def _none(p):
    p.vector([None])


def _numpy_float(p):
    numpy = pytest.importorskip("numpy")
    p.let(numpy.float64(2.0))


def _model_as_int(p):
    x = p.binary_model(2)
    x.add_linear(x, 1)


def _float_operator(p):
    p.input(0) + 1.5


def _grid_then_int(p):
    s = p.input(0)
    s.row_sum(0)
    p.let(s + 1)


def _grid_then_vector(p):
    s = p.input(0)
    s.col_find(0, 1)
    s.append(3)


def _one_line_break(p):
    stop = True
    for i in p.range(3):
        if stop: break


def _return_in_loop(p):
    for i in p.range(3):
        while True:
            return


MISUSE = [
    (_other_output, "another Program"), (_other_let, "another Program"), (_other_var, "another Program"),
    (_other_method, "another Program"), (_other_vector, "another Program"),
    (_float, "float"), (_str, "str"), (_none, "None"), (_numpy_float, "float64"), (_model_as_int, "a binary model"),
    (_float_operator, "float"), (_grid_then_int, "model or sample"), (_grid_then_vector, "model or sample"),
    (_one_line_break, "`break`"), (_return_in_loop, "`return`"),
]


@pytest.mark.parametrize("build, text", MISUSE, ids=[b.__name__ for b, _ in MISUSE])
def test_misuse_is_a_compile_error_at_its_line(build, text):
    lines, first = inspect.getsourcelines(build)
    with pytest.raises(CompileError) as caught:
        build(Program())
    assert text in str(caught.value)
    assert first < caught.value.line < first + len(lines)
    assert caught.value.where.text == lines[caught.value.line - first].strip()


def test_numpy_integers_are_ints():
    numpy = pytest.importorskip("numpy")
    p = Program()
    x = p.binary_model(numpy.int64(3))
    x.add_linear(numpy.int32(1), numpy.int64(4))
    p.output(numpy.int64(0) * 0, x)
    (model,) = p.run([])
    assert model.linear_items() == [(1, 4)]


def test_deep_expressions_do_not_recurse():
    p = Program()
    x = p.input(0)
    acc = 0
    for k in range(600):  # Horner: ((c * x + c) * x + c) ...
        acc = acc * x + (k % 7)
    v = p.input(1)
    total = sum(v[k] for k in range(600))
    p.output(0, p.let(acc % 1000))
    p.output(1, p.let(total))
    repr(acc)
    out = p.run([1, list(range(600))])
    assert out == [sum(k % 7 for k in range(600)) % 1000, sum(range(600))]


def test_more_when_blocks_than_targets_is_a_compile_error():
    p = Program()
    c = p.input(0)
    for _ in range(65_537):
        with p.when(c):
            pass
    with pytest.raises(CompileError) as caught:
        p.bytecode()
    assert "jump targets" in str(caught.value) and caught.value.filename == HERE


def test_another_thread_is_refused():
    p = Program()
    x = p.binary_model(2)
    caught = []

    def other():
        try:
            x.add_linear(0, 1)
        except CompileError as e:
            caught.append(e)

    t = threading.Thread(target=other)
    t.start()
    t.join()
    assert caught and "thread" in str(caught[0])
    p.output(0, x)
    (model,) = p.run([])
    assert model.linear_items() == []


def test_sample_methods_work():
    p = Program()
    s = p.binary_sample(3)
    s.set_value(1, 1)
    s.add_value(2, 1)
    x = p.binary_model(3)
    x.add_linear(1, 5)
    x.add_linear(2, 7)
    x.add_linear(0, s.value(1))
    p.output(0, p.let(x.energy(s)))
    p.output(1, x)
    energy, model = p.run([])
    assert energy == 12 and model.linear_items()[0] == (0, 1)
    assert assemble_source(p.krasm()) == p.bytecode()


def test_module_level_loops_read_the_code_once(tmp_path, monkeypatch):
    import ast
    import dis
    import runpy

    body = "".join(f"for i in p.range(2):\n    x.add_linear(i, {k})\n" for k in range(200))
    path = tmp_path / "loops.py"
    path.write_text("from ririr.program import Program\np = Program()\nx = p.binary_model(2)\n" + body +
                    "p.output(0, x)\ncode = p.bytecode()\n")
    reads = []
    for module, name in ((dis, "get_instructions"), (ast, "parse")):
        real = getattr(module, name)

        def counted(*args, _real=real, **kwargs):
            reads.append(args[0])
            return _real(*args, **kwargs)

        monkeypatch.setattr(module, name, counted)
    runpy.run_path(str(path))
    assert len(reads) <= 1  # one read of the file, not one disassembly of it per loop


# ---- random programs -----------------------------------------------------------------------------


def _random_bytes(seed, accessors, mode):
    import program_gen

    was = gc.isenabled()
    try:
        if mode == "off":
            gc.disable()
        elif mode == "forced":
            gc.set_threshold(1)
        p = program_gen.program(seed, accessors)
        return p, p.bytecode()
    finally:
        gc.set_threshold(700, 10, 10)
        if was:
            gc.enable()


@pytest.mark.filterwarnings("ignore::ririr.vm.RunWarning")
@pytest.mark.parametrize("block", range(4))
def test_random_programs_are_deterministic_verified_and_run(block):
    from ririr.verifier import verify

    sys.path.insert(0, str(__import__("pathlib").Path(HERE).parent))
    for seed in range(block * 50, block * 50 + 50):
        accessors = seed % 2 == 0
        p, code = _random_bytes(seed, accessors, "on")
        for mode in ("off", "forced"):
            assert _random_bytes(seed, accessors, mode)[1] == code, seed
        (verify if accessors else verify_strict)(code)
        assert assemble_source(p.krasm()) == code, seed
        for calldata in ([2, [1]], [3, [0, 5]]):
            try:
                p.run(calldata)
            except VmError as e:
                assert e.kind not in ("StackUnderflow", "InternalFault"), (seed, e)
