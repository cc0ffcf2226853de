"""The README's Python examples: they run, in order, as one program, and mypy --strict accepts them.

A reader copies these blocks into a session one after another, so they run in one namespace in
the order they appear (a later block may use what an earlier one made, or rebind one of its
names to a value of another type, as cells of a notebook do). They run in a fresh interpreter,
the way a reader's session starts.
"""

from __future__ import annotations

import re
import subprocess
import sys
from pathlib import Path

import pytest

README = Path(__file__).resolve().parent.parent / "README.md"
BLOCK = re.compile(r"^```python\n(.*?)^```", re.S | re.M)


def program() -> str:
    blocks = BLOCK.findall(README.read_text(encoding="utf-8"))
    assert blocks, "README.md has no Python example"
    return "\n".join(f"# --- README block {k + 1}\n{text}" for k, text in enumerate(blocks))


@pytest.fixture(scope="module")
def readme_program(tmp_path_factory: pytest.TempPathFactory) -> Path:
    pytest.importorskip("numpy")
    pytest.importorskip("dimod")
    path = tmp_path_factory.mktemp("readme") / "readme_examples.py"
    path.write_text(program(), encoding="utf-8")
    return path


def test_readme_examples_run(readme_program: Path) -> None:
    done = subprocess.run([sys.executable, str(readme_program)], capture_output=True, text=True,
                          cwd=readme_program.parent, timeout=600)
    assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-3000:]


def test_readme_examples_type_check(readme_program: Path) -> None:
    pytest.importorskip("mypy")
    done = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--untyped-calls-exclude=dimod", "--allow-redefinition", "--no-incremental",
                           "--cache-dir", str(readme_program.parent / "cache"), str(readme_program)],
                          capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stdout + done.stderr
