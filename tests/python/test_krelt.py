"""krelt end to end: the built binary against the module it must agree with."""

import json
import os
import pathlib
import subprocess

import pytest

from conftest import krbc
from ririr.asm import assemble_source, disassemble
from ririr.verifier import verify, verify_source
from ririr.vm import KrmxModel, KrmxSample, Vm

SOURCE_DIR = pathlib.Path(os.environ.get("RIRIR_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))
KRELT = pathlib.Path(os.environ.get("RIRIR_BUILD_DIR", "build")) / "krelt"

pytestmark = pytest.mark.skipif(not KRELT.is_file(), reason="krelt is not built (RIRIR_BUILD_DIR/krelt)")


def krelt(*args, stdin=b""):
    return subprocess.run([str(KRELT), *map(str, args)], input=stdin, capture_output=True)


def error_of(call):
    try:
        call()
    except (ValueError, RuntimeError) as e:
        return str(e)
    return None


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
    assert out.stderr.decode() == error_of(lambda: assemble_source(source)) + "\n"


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
    assert out.stderr.decode() == error_of(lambda: disassemble(data)) + "\n"


# ---- verify --------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "source",
    [SOURCES["arith"], SOURCES["vectors"], "NEXT", "LOAD r1", "ADD", "PUSH 0\nPUSH 2\nRANGE\nPUSH 1\nNEXT", "frob"],
)
def test_verify_agrees_on_source_and_bytecode(source, tmp_path):
    src = tmp_path / "p.krasm"
    src.write_text(source)
    expected = error_of(lambda: verify_source(source))
    out = krelt("verify", src)
    assert (out.returncode, out.stderr.decode()) == ((0, "") if expected is None else (1, expected + "\n"))
    if expected is None:
        assert out.stdout == b"ok\n"
    try:
        blob = assemble_source(source)
    except ValueError:
        return
    out = krelt("verify", "-", stdin=blob)
    expected = error_of(lambda: verify(blob))
    assert (out.returncode, out.stderr.decode()) == ((0, "") if expected is None else (1, expected + "\n"))


@pytest.mark.parametrize("name", ["undecodable", "cut_short", "jump_past", "empty"])
def test_verify_agrees_on_raw_containers(name):
    out = krelt("verify", "-", stdin=CONTAINERS[name])
    expected = error_of(lambda: verify(CONTAINERS[name]))
    assert out.stderr.decode() == ("" if expected is None else expected + "\n")
    assert out.returncode == (0 if expected is None else 1)


def test_verify_decode_error_matches_the_module():
    data = b"KRBC\x02" + bytes(10)
    out = krelt("verify", "-", stdin=data)
    assert out.returncode == 1
    assert out.stderr.decode() == error_of(lambda: verify(data)) + "\n"


# ---- run -----------------------------------------------------------------------------------


def to_json(value):
    """The JSON form krelt prints, computed from the module's Python objects."""
    if isinstance(value, KrmxModel):
        return {
            "type": "model", "domain": value.domain, "k": value.k, "size": value.size, "rows": value.rows,
            "cols": value.cols, "linear": [[i, h] for i, h in value.linear_items()],
            "quadratic": [[i, j, q] for (i, j), q in value.quadratic_items()],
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
    error = error_of(lambda: vm.run(blob))
    expected = {"stack": vm.stack(), "steps": vm.steps(), "outputs": to_json(vm.outputs()), "error": error}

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
        assert out.stderr.decode() == ("" if error is None else error + "\n")


def test_run_defaults_to_the_programs_output_count():
    out = krelt("run", "-", stdin=assemble_source("PUSH 4\nSTOW r0\nPUSH 0\nOUTPUT r0"))
    assert json.loads(out.stdout) == {"stack": [], "steps": 5, "outputs": [4], "error": None}


@pytest.mark.parametrize("data", [b"", b"XXXX" + bytes(11), krbc(b"\xf0") + b"\x00"])
def test_run_decode_errors_match_the_module(data, tmp_path):
    # A .krbc name makes krelt read the input as a container whatever its first bytes.
    path = tmp_path / "p.krbc"
    path.write_bytes(data)
    out = krelt("run", path)
    assert out.returncode == 1
    assert out.stdout == b""
    assert out.stderr.decode() == error_of(lambda: Vm().run(data)) + "\n"


def test_run_source_assembly_errors_match_the_module():
    out = krelt("run", "-", stdin=b"ADD r1")
    assert out.returncode == 1
    assert out.stderr.decode() == error_of(lambda: assemble_source("ADD r1")) + "\n"
