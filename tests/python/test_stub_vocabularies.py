"""The stubs' Literals of kinds are the module's own catalogues, in their order: every error
class's `kind` against the class's `_kinds` (generated from the core's error catalogue), and the
constraint kinds and senses against the core's one table (`ririr.vm._constraint_kinds`)."""

import ast
import importlib
import os
import pathlib

import pytest

SOURCE_DIR = pathlib.Path(os.environ.get("RIRIR_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))
STUBS = sorted((SOURCE_DIR / "python" / "ririr").glob("*.pyi"))


def literal_strings(node):
    """The strings of `Literal["a", "b", ...]`, or None for another expression."""
    if not (isinstance(node, ast.Subscript) and isinstance(node.value, ast.Name) and node.value.id == "Literal"):
        return None
    items = node.slice.elts if isinstance(node.slice, ast.Tuple) else [node.slice]
    return tuple(item.value for item in items)


def stub_facts():
    """Per stub module: its Literal aliases, and for each class the alias its `kind` names."""
    facts = {}
    for path in STUBS:
        tree = ast.parse(path.read_text())
        aliases, kinds = {}, {}
        for node in tree.body:
            if isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name) and node.value is not None:
                values = literal_strings(node.value)
                if values is not None:
                    aliases[node.target.id] = values
            if isinstance(node, ast.ClassDef):
                for item in node.body:
                    if (isinstance(item, ast.AnnAssign) and isinstance(item.target, ast.Name)
                            and item.target.id == "kind" and isinstance(item.annotation, ast.Name)):
                        kinds[node.name] = item.annotation.id
                    if isinstance(item, ast.FunctionDef) and item.name == "sense":
                        aliases["<sense>"] = literal_strings(item.returns)
        module = "ririr" if path.stem == "__init__" else f"ririr.{path.stem}"
        facts[module] = (aliases, kinds)
    return facts


FACTS = stub_facts()
ERROR_CLASSES = [(module, cls, alias) for module, (_, kinds) in FACTS.items() for cls, alias in kinds.items()]


def test_the_stubs_name_every_error_class():
    assert {(m, c) for m, c, _ in ERROR_CLASSES} >= {
        ("ririr.vm", "VmError"), ("ririr.vm", "DecodeError"), ("ririr.asm", "AsmError"), ("ririr.asm", "DecodeError"),
        ("ririr.verifier", "VerifyError")}


@pytest.mark.parametrize("module, cls, alias", ERROR_CLASSES, ids=[f"{m}.{c}" for m, c, _ in ERROR_CLASSES])
def test_each_error_kind_literal_is_the_catalogue(module, cls, alias):
    aliases, _ = FACTS[module]
    runtime = getattr(importlib.import_module(module), cls)
    if alias not in aliases:  # imported from a sibling stub
        aliases = next(a for a, _ in FACTS.values() if alias in a)
    assert aliases[alias] == runtime._kinds


def test_every_kind_literal_is_held_to_a_catalogue():
    # A new Literal of kinds is either some class's `kind` or a vocabulary tested below.
    used = {alias for _, _, alias in ERROR_CLASSES} | {"_ConstraintKind"}
    declared = {name for aliases, _ in FACTS.values() for name in aliases if name.endswith("Kind")}
    assert declared <= used, declared - used


def test_constraint_kinds_and_senses_are_the_cores_table():
    import ririr.vm

    aliases, _ = FACTS["ririr.vm"]
    assert aliases["_ConstraintKind"] == ririr.vm._constraint_kinds
    assert aliases["<sense>"] == ririr.vm._constraint_senses
    assert {r.kind for r in constraint_records_of_every_kind()} == set(ririr.vm._constraint_kinds)


def constraint_records_of_every_kind():
    from ririr.asm import assemble_source
    from ririr.vm import Vm

    # onehot, exclude, implies, equality, atleast, atleastw, product: one instruction each.
    source = """
        PUSH 4
        BQMX r0
        PUSH 2
        PUSH 2
        RESIZE r0
        PUSH 0
        PUSH 1
        ONEHOTR r0
        PUSH 0
        PUSH 1
        PUSH 1
        EXCLUDE r0
        PUSH 0
        PUSH 1
        PUSH 1
        IMPLIES r0
        VECI r1
        PUSH 0
        VECPUSH r1
        PUSH 1
        VECPUSH r1
        VECI r2
        PUSH 1
        VECPUSH r2
        PUSH 1
        VECPUSH r2
        PUSH 1
        PUSH 1
        EQUALITY r0 r1 r2
        PUSH 1
        PUSH 1
        ATLEAST r0 r1
        PUSH 1
        PUSH 1
        ATLEASTW r0 r1 r2
        PUSH 0
        PUSH 1
        PUSH 1
        REDUCE r0
        PUSH 0
        OUTPUT r0
    """
    vm = Vm()
    vm.set_output_slots(1)
    vm.run(assemble_source(source))
    return vm.outputs()[0].constraints
