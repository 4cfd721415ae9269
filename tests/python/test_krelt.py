"""krelt end to end: the built binary against the module it must agree with."""

import json
import os
import pathlib
import re
import subprocess

import pytest

from conftest import krbc
from test_hints import ASM_MISTAKES, FINDINGS, RUN_NOTES
from ririr.asm import assemble_source, disassemble
from ririr.verifier import verify, verify_source
from ririr.vm import KrmxModel, KrmxSample, Vm

SOURCE_DIR = pathlib.Path(os.environ.get("RIRIR_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))
KRELT = pathlib.Path(os.environ.get("RIRIR_BUILD_DIR", "build")) / "krelt"

pytestmark = pytest.mark.skipif(not KRELT.is_file(), reason="krelt is not built (RIRIR_BUILD_DIR/krelt)")


def krelt(*args, stdin=b""):
    return subprocess.run([str(KRELT), *map(str, args)], input=stdin, capture_output=True)


def python_error(call):
    try:
        call()
    except (ValueError, RuntimeError) as e:
        return e
    return None


# A fix names Vm's methods in Python and krelt's options on the command line.
KRELT_WORDING = [
    (r"call `Vm\.set_output_slots\(n\)` before `run`", "pass `--outputs N`"),
    (r"call `Vm\.set_output_slots\(n\)` with n > (\d+) before `run`", r"pass `--outputs N` with N > \1"),
    (r"call `Vm\.set_calldata\(data\)` with at least (\d+) entries before `run`",
     r"pass `--calldata` a JSON array of at least \1 entries"),
    (r"Vm\.set_step_limit\(n\) raises the limit of (\d+) steps for later runs", r"--step-limit N raises the limit of \1 steps"),
    (r"; Vm\.reset\(\) unsets the registers and frees what they hold", ""),
    (r"assemble \.krasm source first \(ririr\.asm\.assemble_source\), or verify it with ririr\.verifier\.verify_source",
     "a file whose name ends in .krasm is read as source"),
]


def krelt_stderr(error, path="<stdin>"):
    """What krelt prints for the module's exception: its message, after FILE:LINE:COLUMN: when the
    error has a place in source, then a `note:` line for every note but the place's own."""
    if error is None:
        return ""
    lines = [str(error)]
    if getattr(error, "line", None) is not None:
        lines[0] = f"{path}:{error.line}:{error.column}: {lines[0]}"
    for note in getattr(error, "__notes__", []):
        if re.fullmatch(r"at line \d+, column \d+", note):
            continue
        for pattern, replacement in KRELT_WORDING:
            note = re.sub(pattern, replacement, note)
        lines.append("note: " + note)
    return "".join(line + "\n" for line in lines)


# ---- programs shared by the agreement tests --------------------------------------------------

SOURCES = {
    "arith": "PUSH 7\nPUSH 2\nSUB\nPUSH -3\nHALT",
    "falls_off_end": "PUSH 1\nPUSH 2\nADD",
    "div_zero": "PUSH 1\nPUSH 5\nPUSH 0\nDIV\nPUSH 9",
    "underflow": "PUSH 1\nADD",
    "loop": ".0:\nPUSH 1\nJUMP .0",
    "labels": "".join(f".{k}:\nNOP\n" for k in range(12)) + "".join(f"JUMP .{k}\n" for k in range(12)),
    "vectors": "VEC r1\nPUSH 0\nPUSH 3\nRANGE\nLIDX r2\nLOAD r2\nSQR\nVECPUSH r1\nNEXT\nPUSH 0\nOUTPUT r1\nVECX r3\nPUSH 1\nOUTPUT r3",
    "model": (
        "PUSH 4\nBQMX r1\nPUSH 0\nPUSH 5\nSETLINE r1\nPUSH 3\nPUSH 1\nPUSH -2\nSETQUAD r1\n"
        "PUSH 2\nPUSH 2\nRESIZE r1\nPUSH 0\nOUTPUT r1\nPUSH 3\nSSMX r2\nPUSH 1\nOUTPUT r2\n"
        "PUSH 2\nPUSH 3\nKRMX r4\nPUSH 2\nOUTPUT r4"
    ),
    "passthrough": "PUSH 0\nINPUT r0\nPUSH 1\nINPUT r1\nPUSH 0\nOUTPUT r0\nPUSH 1\nOUTPUT r1\nPUSH 2\nINPUT r2\nPUSH 2\nOUTPUT r2",
    "energy": "PUSH 0\nINPUT r0\nPUSH 1\nINPUT r1\nENERGY r0 r1\nHALT",
    "bad_output": "PUSH 1\nSTOW r0\nPUSH 5\nOUTPUT r0",
}


def example_sources():
    return {p.stem: p.read_text() for p in sorted((SOURCE_DIR / "examples").glob("*.krasm"))}


def all_containers():
    """Every test program as KRBC bytes, including ones no assembler writes."""
    out = {name: assemble_source(src) for name, src in {**SOURCES, **example_sources()}.items()}
    out.update(
        empty=krbc(b""),
        undecodable=krbc(b"\x00\x0d\x00"),
        cut_short=krbc(b"\x03\x00"),
        push8_cut=krbc(b"\x11\x05\x18\x01\x02"),
        jump_past=krbc(b"\x01\x07"),
    )
    return out


CONTAINERS = all_containers()


# ---- help and usage ------------------------------------------------------------------------


@pytest.mark.parametrize("command", ["asm", "dsm", "verify", "run"])
def test_help_per_subcommand(command):
    out = krelt(command, "--help")
    assert out.returncode == 0
    assert out.stdout.decode().startswith(f"usage: krelt {command} ")


def test_main_help_and_usage_errors():
    assert krelt("--help").returncode == 0
    assert b"commands:" in krelt("--help").stdout
    for args in [(), ("frob",), ("asm",), ("dsm", "a", "b"), ("run", "x.krbc", "--outputs", "-1"),
                 ("run", "x.krbc", "--step-limit"), ("asm", "--bogus", "x"), ("dsm", "/nonexistent/file.krbc"),
                 ("run", "-", "--calldata", "[1, "), ("run", "-", "--calldata", "[\"x\"]")]:
        out = krelt(*args)
        assert out.returncode == 2, args
        assert out.stderr, args


def test_calldata_refusals_use_the_module_wording():
    out = krelt("run", "-", "--calldata", "[1.5]")
    assert out.stderr.decode().splitlines()[0] == (
        "krelt run: --calldata: unsupported calldata element type: float; "
        "expected int, list[int], KrmxModel, KrmxSample, or None"
    )
    domain = krelt("run", "-", "--calldata", '[{"type": "model", "domain": "qubo", "size": 2}]')
    assert domain.returncode == 2
    assert 'unknown domain "qubo"; expected "binary", "spin", or "discrete"' in domain.stderr.decode()


# ---- asm -----------------------------------------------------------------------------------


def test_asm_writes_what_assemble_source_returns(tmp_path):
    src = tmp_path / "prog.krasm"
    src.write_text(SOURCES["model"])
    assert krelt("asm", src).returncode == 0
    assert (tmp_path / "prog.krbc").read_bytes() == assemble_source(SOURCES["model"])
    out = tmp_path / "other.bin"
    assert krelt("asm", src, "-o", out).returncode == 0
    assert out.read_bytes() == assemble_source(SOURCES["model"])
    piped = krelt("asm", "-", stdin=SOURCES["labels"].encode())
    assert piped.returncode == 0 and piped.stdout == assemble_source(SOURCES["labels"])


@pytest.mark.parametrize("source", ["ADD r1", "frob r1", "JUMP .5", "PUSH 9223372036854775808", " 5", "LOAD r256"])
def test_asm_errors_match_the_module(source):
    out = krelt("asm", "-", stdin=source.encode())
    assert out.returncode == 1
    assert out.stdout == b""
    assert out.stderr.decode() == krelt_stderr(python_error(lambda: assemble_source(source)))


# ---- dsm -----------------------------------------------------------------------------------


@pytest.mark.parametrize("name", sorted(CONTAINERS))
def test_dsm_agrees_byte_for_byte(name, tmp_path):
    path = tmp_path / f"{name}.krbc"
    path.write_bytes(CONTAINERS[name])
    out = krelt("dsm", path)
    assert out.returncode == 0
    assert out.stdout == disassemble(CONTAINERS[name]).encode()
    assert krelt("dsm", "-", stdin=CONTAINERS[name]).stdout == out.stdout


@pytest.mark.parametrize("data", [b"", b"XXXX" + bytes(11), krbc(b"\xf0")[:-1] + b"\xff", krbc(b"\xf0") + b"\x00"])
def test_dsm_decode_errors_match_the_module(data):
    out = krelt("dsm", "-", stdin=data)
    assert out.returncode == 1
    assert out.stderr.decode() == krelt_stderr(python_error(lambda: disassemble(data)))


# ---- verify --------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "source",
    [SOURCES["arith"], SOURCES["vectors"], "NEXT", "LOAD r1", "ADD", "PUSH 0\nPUSH 2\nRANGE\nPUSH 1\nNEXT", "frob"],
)
def test_verify_agrees_on_source_and_bytecode(source, tmp_path):
    src = tmp_path / "p.krasm"
    src.write_text(source)
    expected = python_error(lambda: verify_source(source))
    out = krelt("verify", src)
    assert (out.returncode, out.stderr.decode()) == ((0, "") if expected is None else (1, krelt_stderr(expected, src)))
    if expected is None:
        assert out.stdout == b"ok\n"
    try:
        blob = assemble_source(source)
    except ValueError:
        return
    out = krelt("verify", "-", stdin=blob)
    expected = python_error(lambda: verify(blob))
    assert (out.returncode, out.stderr.decode()) == ((0, "") if expected is None else (1, krelt_stderr(expected)))


@pytest.mark.parametrize("name", ["undecodable", "cut_short", "jump_past", "empty"])
def test_verify_agrees_on_raw_containers(name):
    out = krelt("verify", "-", stdin=CONTAINERS[name])
    expected = python_error(lambda: verify(CONTAINERS[name]))
    assert out.stderr.decode() == krelt_stderr(expected)
    assert out.returncode == (0 if expected is None else 1)


def test_verify_decode_error_matches_the_module():
    data = b"KRBC\x02" + bytes(10)
    out = krelt("verify", "-", stdin=data)
    assert out.returncode == 1
    assert out.stderr.decode() == krelt_stderr(python_error(lambda: verify(data)))


# ---- run -----------------------------------------------------------------------------------


def to_json(value):
    """The JSON form krelt prints, computed from the module's Python objects."""
    if isinstance(value, KrmxModel):
        return {
            "type": "model", "domain": value.domain, "k": value.k, "size": value.size, "rows": value.rows,
            "cols": value.cols, "linear": [[i, h] for i, h in value.linear_items()],
            "quadratic": [[i, j, q] for (i, j), q in value.quadratic_items()],
            "offset": value.offset,
            "constraints": [{"kind": r.kind, "pos": r.pos, "weight": r.weight, "variables": list(r.variables),
                             "coefficients": list(r.coefficients), "sense": r.sense, "rhs": r.rhs,
                             "slack": list(r.slack), "offset": r.offset} for r in value.constraints],
        }
    if isinstance(value, KrmxSample):
        return {"type": "sample", "domain": value.domain, "k": value.k, "values": value.values,
                "rows": value.rows, "cols": value.cols}
    if isinstance(value, list):
        return [to_json(v) for v in value]
    return value


def from_json(entry):
    """The Python calldata entry that a JSON calldata entry stands for."""
    if isinstance(entry, dict) and entry["type"] == "model":
        m = KrmxModel(entry["domain"], entry["size"], entry.get("rows", 0), entry.get("cols", 0), k=entry.get("k"))
        for i, h in entry.get("linear", []):
            m.set_linear(i, h)
        for i, j, q in entry.get("quadratic", []):
            m.set_quad(i, j, q)
        m.offset = entry.get("offset", 0)
        return m
    if isinstance(entry, dict):
        return KrmxSample(entry["domain"], entry["values"], entry.get("rows", 0), entry.get("cols", 0), k=entry.get("k"))
    return entry


MODEL = {"type": "model", "domain": "discrete", "k": 3, "size": 3, "rows": 1, "cols": 3,
         "linear": [[0, 2], [2, -1]], "quadratic": [[0, 1, 4], [1, 2, -3]]}
SAMPLE = {"type": "sample", "domain": "binary", "k": None, "values": [1, 1, 0], "rows": 0, "cols": 0}

RUNS = [
    ("arith", [], 0, None),
    ("falls_off_end", [], 0, None),
    ("div_zero", [], 0, None),
    ("underflow", [], 0, None),
    ("loop", [], 0, 25),
    ("vectors", [], 2, None),
    ("model", [], 3, None),
    ("model", [], 1, None),  # OUTPUT to a missing slot
    ("passthrough", [MODEL, [1, 2, 3], SAMPLE], 3, None),
    ("passthrough", [None, 7, True], 3, None),
    ("passthrough", [5], 3, None),  # INPUT from a missing slot
    ("energy", [MODEL, SAMPLE], 0, None),
    ("energy", [MODEL, {**SAMPLE, "values": [1, 0]}], 0, None),
    ("bad_output", [], 1, None),
    ("maxcut", [4, [0, 1, 3, 1, 2, 2, 2, 3, 5, 0, 3, 1]], 1, None),
]


@pytest.mark.parametrize("name, calldata, slots, limit", RUNS)
def test_run_agrees_with_vm(name, calldata, slots, limit, tmp_path):
    source = {**SOURCES, **example_sources()}[name]
    blob = assemble_source(source)
    vm = Vm()
    vm.set_calldata([from_json(c) for c in calldata])
    vm.set_output_slots(slots)
    if limit is not None:
        vm.set_step_limit(limit)
    raised = python_error(lambda: vm.run(blob))
    error = None if raised is None else str(raised)
    expected = {"stack": vm.stack(), "steps": vm.steps(), "outputs": to_json(vm.outputs()), "error": error,
                "error_pc": None if raised is None else raised.pc}

    args = ["--calldata", json.dumps(calldata), "--outputs", slots]
    if limit is not None:
        args += ["--step-limit", limit]
    path = tmp_path / "p.krbc"
    path.write_bytes(blob)
    for target, stdin in ((path, b""), ("-", blob), (tmp_path / "p.krasm", b"")):
        if isinstance(target, pathlib.Path) and target.suffix == ".krasm":
            target.write_text(source)
        out = krelt("run", target, *args, stdin=stdin)
        assert json.loads(out.stdout) == expected
        assert out.returncode == (0 if error is None else 1)
        stderr = out.stderr.decode()
        if target != "-" and target.suffix == ".krasm" and error is not None:
            # From source, the failing instruction's line and column lead, as the compilers' do.
            assert re.match(re.escape(str(target)) + r":\d+:\d+: ", stderr), stderr
            stderr = re.sub(r"^.*?:\d+:\d+: ", "", stderr)
        assert stderr == krelt_stderr(raised)


def test_run_defaults_to_the_programs_output_count():
    out = krelt("run", "-", stdin=assemble_source("PUSH 4\nSTOW r0\nPUSH 0\nOUTPUT r0"))
    assert json.loads(out.stdout) == {"stack": [], "steps": 5, "outputs": [4], "error": None, "error_pc": None}


@pytest.mark.parametrize("data", [b"", b"XXXX" + bytes(11), krbc(b"\xf0") + b"\x00"])
def test_run_decode_errors_match_the_module(data, tmp_path):
    # A .krbc name makes krelt read the input as a container whatever its first bytes.
    path = tmp_path / "p.krbc"
    path.write_bytes(data)
    out = krelt("run", path)
    assert out.returncode == 1
    assert out.stdout == b""
    assert out.stderr.decode() == krelt_stderr(python_error(lambda: Vm().run(data)))


def test_run_source_assembly_errors_match_the_module():
    out = krelt("run", "-", stdin=b"ADD r1")
    assert out.returncode == 1
    assert out.stderr.decode() == krelt_stderr(python_error(lambda: assemble_source("ADD r1")))


# ---- reading inputs and writing results ------------------------------------------------------


def closed_stdout():
    os.close(1)


def closed_stdin():
    os.close(0)


def small_address_space():
    import resource

    resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))


def run_raw(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, preexec_fn=None):
    return subprocess.run([str(KRELT), *map(str, args)], stdin=stdin, stdout=stdout, stderr=subprocess.PIPE,
                          preexec_fn=preexec_fn, timeout=120)


@pytest.fixture
def programs(tmp_path):
    src = tmp_path / "p.krasm"
    src.write_text("PUSH 1\nHALT")
    blob = tmp_path / "p.krbc"
    blob.write_bytes(assemble_source("PUSH 1\nHALT"))
    return src, blob


OUTPUT_COMMANDS = [
    ("run", "{src}"), ("run", "{blob}"), ("verify", "{src}"), ("dsm", "{blob}"), ("asm", "{src}", "-o", "-"),
    ("--help",), ("--version",), ("run", "--help"),
]


@pytest.mark.parametrize("sink", ["/dev/full", "closed"])
@pytest.mark.parametrize("command", OUTPUT_COMMANDS, ids=" ".join)
def test_lost_output_is_a_file_error(command, sink, programs):
    src, blob = programs
    args = [a.format(src=src, blob=blob) for a in command]
    if sink == "/dev/full":
        if not os.path.exists("/dev/full"):
            pytest.skip("no /dev/full here")
        with open("/dev/full", "wb") as full:
            out = run_raw(args, stdout=full)
    else:
        out = run_raw(args, stdout=None, preexec_fn=closed_stdout)
    assert out.returncode == 2
    assert "cannot write standard output" in out.stderr.decode()


def unreadable(tmp_path):
    path = tmp_path / "secret.krasm"
    path.write_text("HALT")
    path.chmod(0)
    try:
        path.open("rb").close()
    except PermissionError:
        return path
    pytest.skip("permissions do not deny reading here (running as root)")


# What each input fault does: the command line, how standard input is set up, and the message.
INPUT_FAULTS = [
    ("directory", lambda tmp: ["asm", tmp], None, "Is a directory"),
    ("directory to verify", lambda tmp: ["verify", tmp], None, "Is a directory"),
    ("directory to dsm", lambda tmp: ["dsm", tmp], None, "Is a directory"),
    ("calldata from a directory", lambda tmp: ["run", "-", "--calldata", f"@{tmp}"], None, "Is a directory"),
    ("unreadable file", lambda tmp: ["run", unreadable(tmp)], None, "Permission denied"),
    ("closed standard input", lambda tmp: ["dsm", "-"], closed_stdin, "cannot read standard input"),
    ("closed standard input, source", lambda tmp: ["verify", "-"], closed_stdin, "cannot read standard input"),
    ("calldata from closed standard input", lambda tmp: ["run", tmp / "p.krasm", "--calldata", "-"], closed_stdin,
     "cannot read standard input"),
    ("endless input", lambda tmp: ["dsm", "-"], "zero", "longer than any valid input (4294967310 bytes at most)"),
]


@pytest.mark.parametrize("args, stdin, message", [c[1:] for c in INPUT_FAULTS], ids=[c[0] for c in INPUT_FAULTS])
def test_input_faults_are_file_errors(args, stdin, message, tmp_path):
    (tmp_path / "p.krasm").write_text("HALT")
    argv = args(tmp_path)
    if stdin == "zero":
        # Reading to the end would never finish: the address space is kept far below the size
        # limit, so only a refusal at the limit passes. The sanitizers' shadow memory needs more
        # address space than that; there the timeout alone catches a reader that never stops.
        limit = None if os.environ.get("RIRIR_SANITIZED") else small_address_space
        with open("/dev/zero", "rb") as zero:
            out = run_raw(argv, stdin=zero, preexec_fn=limit)
    else:
        out = run_raw(argv, preexec_fn=stdin)
    assert out.returncode == 2, out.stderr
    assert message in out.stderr.decode()
    assert "internal fault" not in out.stderr.decode()


def test_input_beyond_its_header_is_counted_not_kept(tmp_path):
    # A container followed by more bytes than it declares reports the length it saw, as the module does.
    data = krbc(b"\xf0") + bytes(100_000)
    out = krelt("dsm", "-", stdin=data)
    assert out.returncode == 1
    assert out.stderr.decode() == krelt_stderr(python_error(lambda: disassemble(data)))
    run = krelt("run", "-", stdin=data)
    assert run.returncode == 1
    assert run.stderr.decode() == krelt_stderr(python_error(lambda: Vm().run(data)))


# ---- version and calldata from files -------------------------------------------------------------


def test_version_is_the_projects():
    pyproject = (SOURCE_DIR / "pyproject.toml").read_text()
    version = re.search(r'^version = "([^"]+)"$', pyproject, re.M).group(1)
    out = krelt("--version")
    assert (out.returncode, out.stdout.decode(), out.stderr) == (0, f"krelt {version}\n", b"")


CALLDATA = [3, [0, 1, 5, 1, 2, 7]]


@pytest.mark.parametrize("where", ["inline", "file", "stdin"])
def test_calldata_from_a_file_or_standard_input(where, tmp_path):
    program = tmp_path / "maxcut.krasm"
    program.write_text(example_sources()["maxcut"])
    (tmp_path / "calldata.json").write_text(json.dumps(CALLDATA))
    option = {"inline": json.dumps(CALLDATA), "file": f"@{tmp_path / 'calldata.json'}", "stdin": "-"}[where]
    out = krelt("run", program, "--calldata", option, "--outputs", 1, stdin=json.dumps(CALLDATA).encode())
    assert out.returncode == 0, out.stderr
    inline = krelt("run", program, "--calldata", json.dumps(CALLDATA), "--outputs", 1)
    assert out.stdout == inline.stdout
    assert json.loads(out.stdout)["outputs"][0]["type"] == "model"


@pytest.mark.parametrize(
    "calldata, message",
    [
        ("-", "--calldata: standard input already holds the program"),
        ("@/nonexistent/calldata.json", "--calldata: cannot read '/nonexistent/calldata.json': No such file"),
        ("@", "--calldata: cannot read '': No such file"),
    ],
)
def test_calldata_sources_refused(calldata, message):
    out = krelt("run", "-", "--calldata", calldata, stdin=b"HALT")
    assert out.returncode == 2
    assert message in out.stderr.decode()


def test_calldata_file_with_bad_json_is_worded_like_inline(tmp_path):
    (tmp_path / "bad.json").write_text("[1, ")
    inline = krelt("run", "-", "--calldata", "[1, ", stdin=b"HALT")
    with_file = krelt("run", "-", "--calldata", f"@{tmp_path / 'bad.json'}", stdin=b"HALT")
    assert with_file.returncode == inline.returncode == 2
    assert with_file.stderr == inline.stderr


# ---- help beside the messages: every note the module adds -----------------------------------


@pytest.mark.parametrize("source, message, where, fix", ASM_MISTAKES)
def test_assembler_mistakes_print_place_message_and_hint(source, message, where, fix, tmp_path):
    path = tmp_path / "bad.krasm"
    path.write_text(source)
    line, column = where
    for command in ("asm", "verify", "run", "dsm"):
        out = krelt(command, path)
        assert out.returncode == 1
        stderr = out.stderr.decode()
        assert stderr == krelt_stderr(python_error(lambda: assemble_source(source)), path)
        assert stderr.startswith(f"{path}:{line}:{column}: {message}\nnote: ")
        for part in fix:
            assert part in stderr
    piped = krelt("asm", "-", stdin=source.encode())
    assert piped.stderr.decode().startswith(f"<stdin>:{line}:{column}: {message}\n")


@pytest.mark.parametrize("source, message, at, where, note", FINDINGS)
def test_findings_print_the_instructions_place(source, message, at, where, note, tmp_path):
    path = tmp_path / "p.krasm"
    path.write_text(source)
    out = krelt("verify", path)
    assert out.returncode == 1
    assert out.stderr.decode() == krelt_stderr(python_error(lambda: verify_source(source)), path)
    assert out.stderr.decode().startswith(f"{path}:{where[0]}:{where[1]}: {message}\n")
    blob = assemble_source(source)
    out = krelt("verify", "-", stdin=blob)
    assert out.stderr.decode() == krelt_stderr(python_error(lambda: verify(blob)))


@pytest.mark.parametrize("source, calldata, slots, message, note", RUN_NOTES)
def test_run_notes_name_krelts_options(source, calldata, slots, message, note, tmp_path):
    path = tmp_path / "p.krasm"
    path.write_text(source)
    limit = ["--step-limit", 7] if "StepLimit" in (message or "") else []
    out = krelt("run", path, "--calldata", json.dumps(calldata), "--outputs", slots, *limit)
    assert out.returncode == 1
    [place, note_line] = out.stderr.decode().splitlines()
    expected = note
    for pattern, replacement in KRELT_WORDING:
        expected = re.sub(pattern, replacement, expected)
    assert note_line == "note: " + expected
    assert "Vm." not in note_line
    assert re.match(re.escape(str(path)) + r":\d+:\d+: ", place)


def test_dsm_of_source_is_the_listing_of_its_assembly(tmp_path):
    path = tmp_path / "maxcut.krasm"
    path.write_text(example_sources()["maxcut"])
    out = krelt("dsm", path)
    assert out.returncode == 0
    assert out.stdout.decode() == disassemble(assemble_source(example_sources()["maxcut"]))


@pytest.mark.parametrize(
    "calldata",
    [[3, [0, 1.5, 5]], [[1, "x"]], [0, 1, 2.5], [2**63], [[1, 2**64]]],
)
def test_refused_calldata_prints_the_modules_note(calldata):
    out = krelt("run", "-", "--calldata", json.dumps(calldata), stdin=b"HALT")
    assert out.returncode == 2
    with pytest.raises(TypeError) as e:
        Vm().set_calldata(calldata)
    [note] = e.value.__notes__
    assert out.stderr.decode().splitlines()[:2] == [f"krelt run: --calldata: {e.value}", f"note: {note}"]

# ---- pictures ------------------------------------------------------------------------------


@pytest.mark.parametrize("name", ["model", "vectors", "passthrough"])
def test_svg_writes_the_modules_picture_of_each_model_and_sample(name, tmp_path):
    """Models and samples get a picture each, the very one to_svg() draws; integers, vectors
    (the empty list of models included) and unset slots get none."""
    m = KrmxModel("binary", 4, rows=2, cols=2)
    m.set_linear(0, -2)
    m.set_quad(1, 3, 5)
    s = KrmxSample("spin", [1, -1, -1, 1], rows=2, cols=2)
    calldata = [m, s, 5] if name == "passthrough" else []
    vm = Vm()
    vm.set_calldata(calldata)
    vm.set_output_slots(4)
    vm.run(CONTAINERS[name])
    expected = {f"output-{slot}.svg": value.to_svg() for slot, value in enumerate(vm.outputs())
                if isinstance(value, (KrmxModel, KrmxSample))}
    assert len(expected) == {"model": 3, "vectors": 0, "passthrough": 2}[name]
    args = ["run", "-", "--calldata", json.dumps(to_json(calldata)), "--outputs", 4]
    out = krelt(*args, "--svg", tmp_path / "pictures", stdin=CONTAINERS[name])
    assert out.returncode == 0, out.stderr
    written = {p.name: p.read_text(encoding="utf-8") for p in (tmp_path / "pictures").iterdir()}
    assert written == expected
    # The JSON on standard output is what it is without --svg.
    assert out.stdout == krelt(*args, stdin=CONTAINERS[name]).stdout


def test_svg_directory_that_cannot_be_made(tmp_path):
    (tmp_path / "taken").write_text("a file")
    out = krelt("run", "-", "--svg", tmp_path / "taken", stdin=SOURCES["model"].encode())
    assert out.returncode == 2
    assert f"krelt run: --svg: cannot make directory '{tmp_path / 'taken'}'" in out.stderr.decode()
