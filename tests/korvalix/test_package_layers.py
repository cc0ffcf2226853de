"""korvalix's modules import one another in one direction only, at module level.

Each module is imported first and alone in a fresh interpreter (an import cycle shows up as an
ImportError or an AttributeError of a half-initialised module), and the imports written in the
sources form a graph without cycles, with no import inside a function other than the optional
third-party ones (dimod, tqdm, matplotlib), which stay lazy.
"""

from __future__ import annotations

import ast
import importlib.util
import pathlib
import subprocess
import sys

import pytest

import korvalix

PACKAGE = pathlib.Path(korvalix.__file__).resolve().parent
MODULES = sorted(p.stem for p in PACKAGE.glob("*.py") if p.stem != "__init__")
OPTIONAL = {"dimod", "tqdm", "matplotlib"}


def sibling_imports(tree: ast.Module) -> set[str]:
    """The korvalix modules a module imports at its top level (``TYPE_CHECKING`` blocks included)."""
    found: set[str] = set()
    for node in ast.walk(tree):
        if isinstance(node, ast.ImportFrom) and node.level == 1:
            if node.module:
                found.add(node.module.split(".")[0])
            else:
                found.update(alias.name for alias in node.names)
        elif isinstance(node, ast.ImportFrom) and (node.module or "").startswith("korvalix."):
            found.add(node.module.split(".")[1])  # type: ignore[union-attr]
    return found


def nested_imports(tree: ast.Module) -> list[tuple[int, str]]:
    """Imports inside a function or a class body: (line, module)."""
    out = []
    for scope in ast.walk(tree):
        if not isinstance(scope, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
            continue
        for node in ast.walk(scope):
            if isinstance(node, ast.Import):
                out.extend((node.lineno, alias.name) for alias in node.names)
            elif isinstance(node, ast.ImportFrom):
                out.append((node.lineno, "." * node.level + (node.module or "")))
    return out


def parsed(name: str) -> ast.Module:
    return ast.parse((PACKAGE / f"{name}.py").read_text(), filename=f"{name}.py")


@pytest.mark.parametrize("name", MODULES)
def test_each_module_imports_alone_in_a_fresh_interpreter(name: str) -> None:
    done = subprocess.run([sys.executable, "-c", f"import korvalix.{name}"], capture_output=True, text=True)
    if name == "ray_executor" and importlib.util.find_spec("ray") is None:  # an optional extra
        assert "ImportError: korvalix.ray_executor needs Ray" in done.stderr, done.stderr
        return
    assert done.returncode == 0, done.stderr


def test_the_imports_between_modules_have_no_cycle() -> None:
    graph = {name: sibling_imports(parsed(name)) & set(MODULES) for name in MODULES}
    state: dict[str, int] = {}  # 1: on the current path, 2: done

    def visit(name: str, path: list[str]) -> None:
        state[name] = 1
        for dep in sorted(graph[name]):
            assert state.get(dep) != 1, f"import cycle: {' -> '.join([*path, name, dep])}"
            if dep not in state:
                visit(dep, [*path, name])
        state[name] = 2

    for name in MODULES:
        if name not in state:
            visit(name, [])


def test_only_optional_packages_are_imported_inside_functions() -> None:
    late = {name: [(line, mod) for line, mod in nested_imports(parsed(name)) if mod.split(".")[0] not in OPTIONAL]
            for name in MODULES}
    assert {name: found for name, found in late.items() if found} == {}
