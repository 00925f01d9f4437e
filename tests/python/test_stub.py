import ast
from pathlib import Path

import tessel
from tessel import _tessel_cpp


def _stub_names() -> dict[str, set[str]]:
    tree = ast.parse((Path(tessel.__file__).parent / "_tessel_cpp.pyi").read_text())
    names: dict[str, set[str]] = {"": set()}
    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            names[""].add(node.name)
        elif isinstance(node, ast.ClassDef):
            names[""].add(node.name)
            # A class's members include those of its bases in the stub.
            names[node.name] = {
                n.name if isinstance(n, ast.FunctionDef) else n.target.id
                for n in node.body
                if isinstance(n, (ast.FunctionDef, ast.AnnAssign))
            }.union(*(names[base.id] for base in node.bases))
    return names


def test_every_public_name_of_the_module_is_in_the_stub():
    stub = _stub_names()
    public = {n for n in dir(_tessel_cpp) if not n.startswith("_")}
    assert public == {n for n in stub[""] if not n.startswith("_")}
    for cls_name in public:
        cls = getattr(_tessel_cpp, cls_name)
        if isinstance(cls, type):
            members = {n for n in cls.__dict__ if not n.startswith("_")}
            assert members == stub[cls_name] - {"__init__"}, cls_name


def test_package_is_typed():
    assert (Path(tessel.__file__).parent / "py.typed").exists()
