"""krelt's side of positions, explanations, the strict verifier and run warnings: the same texts
as the module's."""

import json
import re

import pytest

from test_assembled_program import RUN_MISTAKES, failing
from test_krelt import KRELT, KRELT_WORDING, krelt, krelt_stderr, python_error
from test_run_warnings import FIXTURES, figures, run_warned
from test_strict_verifier import STRICT_ONLY
from ririr.asm import assemble
from ririr.verifier import verify_source_strict

pytestmark = pytest.mark.skipif(not KRELT.is_file(), reason="krelt is not built (RIRIR_BUILD_DIR/krelt)")


def krelt_wording(note):
    for pattern, replacement in KRELT_WORDING:
        note = re.sub(pattern, replacement, note)
    return note


@pytest.mark.parametrize("source, calldata, slots, kind, where, fix", RUN_MISTAKES)
def test_explain_prints_the_modules_notes(source, calldata, slots, kind, where, fix, tmp_path):
    path = tmp_path / "m.krasm"
    path.write_text(source)
    e = failing(source, calldata, slots)
    out = krelt("run", path, "--calldata", json.dumps(calldata), "--outputs", slots, "--explain")
    assert out.returncode == 1
    lines = out.stderr.decode().splitlines()
    assert lines[0] == f"{path}:{where[0]}:{where[1]}: {e}"
    assert lines[1:] == ["note: " + krelt_wording(n) for n in e.__notes__[1:]]


@pytest.mark.parametrize("source, message, where, note", STRICT_ONLY)
def test_verify_strict_prints_the_modules_finding(source, message, where, note, tmp_path):
    path = tmp_path / "s.krasm"
    path.write_text(source)
    assert krelt("verify", path).returncode == 0
    out = krelt("verify", path, "--strict")
    assert out.returncode == 1
    assert out.stderr.decode() == krelt_stderr(python_error(lambda: verify_source_strict(source)), path)
    assert krelt("verify", "-", "--strict", stdin=assemble(source).bytecode).stderr.decode().startswith(message + "\n")


@pytest.mark.parametrize("source, line, says, kind, index, bound", FIXTURES)
def test_run_prints_the_warnings(source, line, says, kind, index, bound, tmp_path):
    path = tmp_path / "w.krasm"
    path.write_text(source)
    _, [warning] = run_warned(assemble(source, str(path)))
    out = krelt("run", path, "--outputs", 1)
    assert out.returncode == 0
    place, text = str(warning.message).split(": ", 1)[0], str(warning.message).split(": ", 2)[2]
    assert out.stderr.decode() == f"{place}: warning: {text} ({figures(kind, index, bound)})\n"
