"""The guides' code samples do what the guides say."""

import os
import pathlib
import re
import subprocess
import sys

from conftest import krbc
from ririr.asm import assemble_source, disassemble
from ririr.verifier import verify_source
from ririr.vm import Vm

SOURCE_DIR = pathlib.Path(os.environ.get("RIRIR_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))
GUIDE = (SOURCE_DIR / "docs" / "krasm.md").read_text()


def blocks():
    return re.findall(r"```(\w*)\n(.*?)```", GUIDE, flags=re.S)


def test_first_program_sums_its_range():
    source = blocks()[0][1]
    verify_source(source)
    vm = Vm()
    vm.set_calldata([10])
    vm.set_output_slots(1)
    vm.run(assemble_source(source))
    assert vm.outputs() == [45]


def test_listing_sample_is_what_disassemble_prints():
    listing = next(text for _, text in blocks() if text.lstrip().startswith("0x0000:"))
    assert disassemble(krbc(b"\x00\x11\x05\x01\x00")) == listing


def test_error_samples_are_real_messages():
    messages = next(text for _, text in blocks() if text.startswith("unknown mnemonic")).splitlines()
    sources = ["frob", "ADD r1", "LOAD 5", "JUMP .5", "NOP\n.3:", ".7:\n.7:\nJUMP .7", "ADD ,"]
    produced = []
    for source in sources:
        try:
            assemble_source(source)
        except ValueError as e:
            produced.append(str(e))
    assert produced == messages


# ---- the README ---------------------------------------------------------------------------

README = (SOURCE_DIR / "README.md").read_text()


def readme_section(title):
    return README.split(f"\n## {title}\n", 1)[1].split("\n## ", 1)[0]


def quick_start():
    return re.search(r"```python\n(.*?)```", readme_section("Quick start"), flags=re.S).group(1)


def test_quick_start_runs_from_any_directory(tmp_path):
    # Verbatim, in a directory that holds nothing else, as a user would paste it.
    script = tmp_path / "quick_start.py"
    script.write_text(quick_start())
    # The module this test imports, wherever it lives (a build tree or site-packages).
    import ririr

    where = os.path.dirname(os.path.dirname(os.path.abspath(ririr.__file__)))
    env = {**os.environ, "PYTHONPATH": os.pathsep.join([where, os.environ.get("PYTHONPATH", "")])}
    out = subprocess.run([sys.executable, str(script)], cwd=tmp_path, capture_output=True, text=True, env=env)
    assert out.returncode == 0, out.stderr
    printed = re.search(r"This prints `(.*?)`", readme_section("Quick start")).group(1)
    assert out.stdout.strip() == printed


def test_reading_results_back_works_on_the_quick_starts_model():
    scope = {}
    exec(compile(quick_start(), "README: Quick start", "exec"), scope)
    first = re.search(r"```python\n(.*?)```", readme_section("Reading results back"), flags=re.S).group(1)
    lines = first.splitlines()
    assert eval(lines[0].split("#")[0], scope) == -55
    try:
        import numpy  # noqa: F401
    except ImportError:
        return
    assert list(eval(lines[1].split("#")[0], scope)) == [0, -55]
    assert list(eval(lines[2].split("#")[0], scope)) == [60, 5]
    assert list(eval(lines[3].split("#")[0], scope)) == [False, True]
