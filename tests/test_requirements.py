"""What the checks install: every package that the test requirements bring is pinned in
requirements-lock.txt at the version installed (so a new release on PyPI cannot change the checks
unseen), and every optional package that a test needs is a test requirement (so that no test is
skipped in CI for want of it)."""

import ast
import importlib.metadata
import re
from pathlib import Path

from packaging.requirements import Requirement

ROOT = Path(__file__).resolve().parents[1]


def canonical(name):
    return re.sub(r"[-_.]+", "-", name).lower()


def requirement_lines(path):
    lines = (line.split("#", 1)[0].strip() for line in path.read_text().splitlines())
    return [line for line in lines if line]


def pins():
    pinned = {}
    for line in requirement_lines(ROOT / "requirements-lock.txt"):
        name, equals, version = line.partition("==")
        assert equals and version, f"requirements-lock.txt: {line!r} is not an exact pin"
        pinned[canonical(name)] = version
    return pinned


def installed_test_requirements():
    """The test requirements and all that they bring, as installed here: canonical name -> version."""
    found = {}
    pending = [Requirement(line) for line in requirement_lines(ROOT / "requirements-test.txt")]
    while pending:
        requirement = pending.pop()
        name = canonical(requirement.name)
        if name in found or (requirement.marker is not None and not requirement.marker.evaluate({"extra": ""})):
            continue
        found[name] = importlib.metadata.version(requirement.name)
        pending.extend(Requirement(text) for text in importlib.metadata.requires(requirement.name) or [])
    return found


def test_every_test_requirement_is_pinned_at_its_installed_version():
    pinned = pins()
    unpinned = {name: version for name, version in installed_test_requirements().items() if pinned.get(name) != version}
    assert not unpinned, f"installed but not pinned so in requirements-lock.txt (tools/update-pins): {unpinned}"


def skipped_imports():
    """Modules that a test skips itself without (pytest.importorskip("NAME") with a literal name)."""
    names = set()
    for path in ROOT.joinpath("tests").rglob("*.py"):
        for node in ast.walk(ast.parse(path.read_text(), str(path))):
            if (isinstance(node, ast.Call) and isinstance(node.func, ast.Attribute) and node.func.attr == "importorskip"
                    and node.args and isinstance(node.args[0], ast.Constant)):
                names.add(node.args[0].value.split(".")[0])
    return names


def test_every_module_a_test_skips_without_is_a_test_requirement():
    distributions = importlib.metadata.packages_distributions()
    required = installed_test_requirements()
    missing = sorted(name for name in skipped_imports()
                     if not any(canonical(d) in required for d in distributions.get(name, [name])))
    assert not missing, f"tests skip without these, which requirements-test.txt does not bring: {missing}"
