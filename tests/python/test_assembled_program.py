"""Programs that keep their source positions: ririr.asm.assemble and AssembledProgram, run errors
that name FILE:LINE:COLUMN and say what to do, and verifier findings placed the same way."""

import pickle
import re
import subprocess
import sys
import textwrap
import warnings

import pytest

from ririr.asm import AssembledProgram, assemble, assemble_source
from ririr.verifier import VerifyError, verify, verify_strict
from ririr.vm import RunWarning, Vm, VmError

SOURCE = "; sums\nPUSH 300\n  PUSH 2 ; two\nADD\n.0:\nHALT\nJUMP .0\n"


def test_assemble_keeps_the_bytes_and_places_every_instruction():
    p = assemble(SOURCE, "sum.krasm")
    assert p.bytecode == assemble_source(SOURCE) and p.filename == "sum.krasm"
    assert p.positions == ((0, 2, 1, "PUSH 300"), (3, 3, 3, "PUSH 2"), (5, 4, 1, "ADD"), (6, 5, 1, ".0:"),
                           (7, 6, 1, "HALT"), (8, 7, 1, "JUMP .0"))
    assert p.position(3) == (3, 3) and p.source_text(3) == "PUSH 2"
    for pc in (1, 10, -1, 2**70):
        assert p.position(pc) is None and p.source_text(pc) is None
    assert assemble("NOP").filename == "<source>"
    assert repr(p) == "<AssembledProgram 'sum.krasm': 25 bytes, 6 positions>"
    copy = pickle.loads(pickle.dumps(p))
    assert (copy.bytecode, copy.filename, copy.positions) == (p.bytecode, p.filename, p.positions)
    with pytest.raises(AttributeError):
        p.filename = "x"  # type: ignore[misc]


def test_the_constructor_takes_any_positions_and_checks_their_shape():
    bytecode = assemble_source("PUSH 1\nADD")
    p = AssembledProgram(bytecode, "gen.py", [(2, 40, 0, "x + y"), (0, 39, 5, "1")])
    assert p.positions == ((0, 39, 5, "1"), (2, 40, 0, "x + y"))
    with pytest.raises(VmError) as e:
        Vm().run(p)
    assert e.value.__notes__[0] == "gen.py:40: x + y"  # column 0: not known
    assert AssembledProgram(bytecode, "f").positions == ()
    for bad in ([(0, 1, 1)], [(0, 1, 1, 5)], [("0", 1, 1, "x")], [(-1, 1, 1, "x")], 5):
        with pytest.raises((TypeError, ValueError, OverflowError)):
            AssembledProgram(bytecode, "f", bad)
    with pytest.raises(TypeError):
        AssembledProgram(bytearray(bytecode), "f")  # type: ignore[arg-type]


def test_positions_beyond_int64_are_refused_so_every_program_reads_back_and_pickles():
    bytecode = assemble_source("PUSH 1\nADD")
    for row, field in [((2**63, 1, 1, "x"), "pc"), ((0, 2**64 - 1, 1, "x"), "line"), ((0, 1, 2**63, "x"), "column")]:
        with pytest.raises(OverflowError, match=f"AssembledProgram position {field} {max(row[:3])} is beyond {2**63 - 1}"):
            AssembledProgram(bytecode, "f", [row])
    edge = AssembledProgram(bytecode, "f", [(2**63 - 1, 2**63 - 1, 2**63 - 1, "x")])
    assert edge.positions == ((2**63 - 1,) * 3 + ("x",),)
    assert pickle.loads(pickle.dumps(edge)).positions == edge.positions


def test_assembly_errors_are_those_of_assemble_source():
    for source in ("ADD r1", "PUSH", "JUMP .3"):
        with pytest.raises(ValueError) as a:
            assemble_source(source)
        with pytest.raises(ValueError) as b:
            assemble(source, "x.krasm")
        assert str(a.value) == str(b.value) and type(a.value) is type(b.value)


def test_bytes_runs_keep_their_notes_and_a_clean_run_is_the_same():
    source = "PUSH 1\nSTOW r1\nVECLEN r1"
    with pytest.raises(VmError) as plain:
        Vm().run(assemble_source(source))
    with pytest.raises(VmError) as placed:
        Vm().run(assemble(source, "p.krasm"))
    assert str(plain.value) == str(placed.value)
    assert placed.value.__notes__[0] == "p.krasm:3:1: VECLEN r1"
    assert placed.value.__notes__[1:2] == plain.value.__notes__
    ok = Vm()
    ok.run(bytecode=assemble("PUSH 7\nPUSH 5\nSUB", "ok.krasm"))
    assert ok.stack() == [2]


# The mistakes a new user makes at run time: source, calldata, output slots, the error's kind,
# the line and column of the failing instruction, and what the last note must say.
RUN_MISTAKES = [
    ("PUSH 1\nADD", [], 0, "StackUnderflow", (2, 1), ["`ADD` takes 2 value(s) from the stack (a b → a+b)", "push its operands"]),
    ("VECI r2\nPUSH 10\nVECGET r2", [], 0, "IndexOutOfBounds", (3, 1),
     ["element 10 of r2 (a vec<int> of length 0)", "none (it is empty)", "VECPUSH"]),
    ("VECI r2\nPUSH 4\nVECPUSH r2\nPUSH 1\nVECGET r2", [], 0, "IndexOutOfBounds", (5, 1), ["valid indices are 0 to 0"]),
    ("PUSH 1\nSTOW r1\nVECLEN r1", [], 0, "RegisterType", (3, 1), ["needs vec in r1 (the int 1)", "VEC, VECI, VECX"]),
    ("LOAD r4", [], 0, "UnsetRegister", (1, 1), ["reads r4 (unset)", "never written"]),
    ("PUSH 3\nBQMX r0\nVECI r1\nPUSH 0\nVECPUSH r1\nPUSH 0\nPUSH 1\nATLEAST r0 r1", [], 0, "IndexOutOfBounds", (8, 1),
     ["ATLEAST needs 1 ≤ N ≤ h", "N = 0 is outside 1 to 1"]),
    ("PUSH 3\nBQMX r0\nVECI r1\nPUSH 5\nPUSH 1\nATLEAST r0 r1", [], 0, "IndexOutOfBounds", (6, 1),
     ["with no indices no N works"]),
    ("PUSH 3\nBQMX r0\nVECI r1\nVECI r2\nPUSH 0\nPUSH 1\nATLEASTW r0 r1 r2", [], 0, "IndexOutOfBounds", (7, 1),
     ["threshold W ≥ 1, and W = 0 is not"]),
    ("PUSH 3\nBQMX r0\nPUSH -1\nPUSH 1\nONEHOTR r0", [], 0, "IndexOutOfBounds", (5, 1),
     ["row -1 is negative", "RESIZE sets the grid"]),
    ("PUSH 2\nBQMX r0\nPUSH 5\nGETLINE r0", [], 0, "IndexOutOfBounds", (4, 1),
     ["variable 5 is outside r0 (a model of size 2 with no grid)", "valid indices are 0 to 1"]),
    ("PUSH 1\nPUSH 0\nDIV", [], 0, "DivisionByZero", (3, 1), ["which was 0"]),
    ("PUSH 1\nPUSH 64\nSHL", [], 0, "InvalidShift", (3, 1), ["must be 0 to 63"]),
    ("PUSH 2\nBQMX r0\nPUSH 0\nPUSH 3\nRESIZE r0", [], 0, "InvalidGridDimensions", (5, 1), ["rows ≥ 1 and cols ≥ 1, got 0 × 3"]),
    ("PUSH 2\nBQMX r0\nPUSH 3\nBSMX r1\nENERGY r0 r1", [], 0, "SizeMismatch", (5, 1), ["2 variables", "3 values"]),
    ("NEXT", [], 0, "NoActiveLoop", (1, 1), ["between RANGE or ITER and its NEXT"]),
    ("PUSH 0\nPUSH 0\nOUTPUT r0", [], 0, "OutputIndex", (3, 1), ["Vm.set_output_slots(n)"]),
    ("PUSH 1\nINPUT r1", [5], 0, "CallDataIndex", (2, 1), ["Vm.set_calldata(data)"]),
    ("PUSH 2\nPUSH 1\nKRMX r0", [], 0, "InvalidDiscreteK", (3, 1), ["k ≥ 2"]),
]


def failing(source, calldata, slots, filename="m.krasm"):
    vm = Vm()
    vm.set_calldata(calldata)
    vm.set_output_slots(slots)
    with pytest.raises(VmError) as e:
        vm.run(assemble(source, filename))
    return e.value


@pytest.mark.parametrize("source, calldata, slots, kind, where, fix", RUN_MISTAKES)
def test_run_mistakes_name_the_line_and_the_fix(source, calldata, slots, kind, where, fix):
    e = failing(source, calldata, slots)
    line = source.split("\n")[where[0] - 1]
    assert e.kind == kind
    assert e.__notes__[0] == f"m.krasm:{where[0]}:{where[1]}: {line}"
    for part in fix:
        assert part in e.__notes__[-1], e.__notes__


def test_verify_places_findings_with_the_programs_positions():
    p = assemble("PUSH 1\nSTOW r1\nVECLEN r1", "v.krasm")
    for check in (verify, verify_strict):
        with pytest.raises(VerifyError) as e:
            check(p)
        assert (e.value.line, e.value.column) == (3, 1)
        assert e.value.__notes__[0] == "v.krasm:3:1: VECLEN r1"
        assert not any(re.fullmatch(r"at line \d+, column \d+", n) for n in e.value.__notes__)


# ---- positions in several files ------------------------------------------------------------

# A model written with a helper in another module: the program's own file, and the helper's.
SPLIT = assemble_source("PUSH 1\nSTOW r1\nPUSH 0\nPUSH 2\nRANGE\nVECLEN r1\nNEXT")
SPLIT_ROWS = [(0, 3, 5, "n = 1"), (2, 3, 5, "n = 1"), (4, 8, 0, "for i in p.range(2):"),
              (6, 8, 0, "for i in p.range(2):"), (8, 8, 0, "for i in p.range(2):"),
              (9, 12, 9, "width(v)", "helpers.py"), (11, 8, 0, "for i in p.range(2):", "model.py")]


def test_positions_may_name_their_own_files():
    p = AssembledProgram(SPLIT, "model.py", SPLIT_ROWS)
    # positions keeps its 4-tuples; filename_at tells each instruction's file.
    assert p.positions == tuple(r[:4] for r in SPLIT_ROWS)
    assert p.filename == "model.py"
    assert [p.filename_at(r[0]) for r in SPLIT_ROWS] == ["model.py"] * 5 + ["helpers.py", "model.py"]
    for pc in (1, 10, 99, -1, 2**70):
        assert p.filename_at(pc) is None
    with pytest.raises(TypeError):
        p.filename_at("9")  # type: ignore[arg-type]
    # The same pc twice: the first row given wins, with its file.
    twice = AssembledProgram(SPLIT, "a.py", [(0, 1, 0, "x", "b.py"), (0, 2, 0, "y")])
    assert (twice.positions, twice.filename_at(0)) == (((0, 1, 0, "x"),), "b.py")
    # Names made afresh for every row, each freed before the next is made, stay apart.
    fresh = AssembledProgram(SPLIT, "m.py", ((pc, 1, 0, "x", "".join(["f", str(pc)])) for pc in range(12)))
    assert [fresh.filename_at(pc) for pc in range(12)] == [f"f{pc}" for pc in range(12)]
    for bad in ([(0, 1, 1, "x", 5)], [(0, 1, 1, "x", None)], [(0, 1, 1, "x", "f", "g")]):
        with pytest.raises((TypeError, ValueError)):
            AssembledProgram(SPLIT, "f", bad)


def test_errors_and_warnings_name_the_instructions_own_file():
    p = AssembledProgram(SPLIT, "model.py", SPLIT_ROWS)
    with pytest.raises(VmError) as e:
        Vm().run(p)
    assert e.value.pc == 9 and e.value.__notes__[0] == "helpers.py:12:9: width(v)"
    for check in (verify, verify_strict):
        with pytest.raises(VerifyError) as found:
            check(p)
        assert found.value.__notes__[0] == "helpers.py:12:9: width(v)"
        assert (found.value.line, found.value.column) == (12, 9)
    # A run warning about an instruction of the helper names the helper.
    code = assemble_source("PUSH 2\nBQMX r0\nPUSH 0\nPUSH 5\nPUSH 1\nADDQUAD r0")
    warned = AssembledProgram(code, "model.py", [(0, 1, 0, "m = p.binary_model(2)"), (10, 4, 0, "pair(m)", "helpers.py")])
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        Vm().run(warned)
    [w] = [w for w in caught if issubclass(w.category, RunWarning)]
    assert "helpers.py" in (str(w.message) + w.filename) and "model.py" not in str(w.message)


def test_pickling_keeps_each_positions_file():
    p = AssembledProgram(SPLIT, "model.py", SPLIT_ROWS)
    copy = pickle.loads(pickle.dumps(p))
    assert (copy.bytecode, copy.filename, copy.positions) == (p.bytecode, p.filename, p.positions)
    assert [copy.filename_at(r[0]) for r in SPLIT_ROWS] == [p.filename_at(r[0]) for r in SPLIT_ROWS]
    # The rows of the program's own file stay 4-tuples; each other name is written once.
    _, (_, _, rows) = p.__reduce__()
    assert [len(r) for r in rows] == [4] * 5 + [5, 4]
    long_name = "h" * 10_000 + ".py"
    many = AssembledProgram(SPLIT, "m.py", [(pc, 1, 0, "x", long_name) for pc in range(0, 12)])
    assert len(pickle.dumps(many)) < 2 * len(long_name)


def test_a_file_named_by_many_positions_is_held_once():
    # 20,000 positions naming one 100 KB file name: 2 GB if each kept its own copy.
    out = subprocess.run([sys.executable, "-c", textwrap.dedent("""
        import resource
        from ririr.asm import AssembledProgram, assemble_source
        def peak():
            return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
        name = "f" * 100_000
        rows = [(pc, 1, 0, "x", name) for pc in range(20_000)]
        before = peak()
        p = AssembledProgram(assemble_source("NOP"), "m.py", rows)
        assert p.filename_at(19_999) == name
        print(peak() - before)
    """)], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr[-2000:]
    assert int(out.stdout.split()[-1]) < 200 << 20
