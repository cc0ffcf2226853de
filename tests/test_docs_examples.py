"""The guide's Python examples: on each page of docs/ (and on the front page, README.md) they run,
in order, as one program, and the output a page shows after a block (a ```text block right after
it) is what the block prints.

A reader follows one page at a time, so each page runs on its own in a fresh interpreter, its
blocks in one namespace in the order they appear."""

from __future__ import annotations

import re
import subprocess
import sys
from pathlib import Path

import pytest

from support import SANITIZER

ROOT = Path(__file__).resolve().parent.parent
DOCS = ROOT / "docs"
BLOCK = re.compile(r"^```(python|text)\n(.*?)^```", re.S | re.M)
PAGES = ["README.md"] + sorted(f"docs/{path.name}" for path in DOCS.glob("*.md")
                              if "```python" in path.read_text(encoding="utf-8"))
MARK = "# --- korvalix docs output mark"


def program(page: str) -> tuple[str, list[str]]:
    """The page's Python blocks as one program that prints a mark after each block whose output
    the page shows, and those outputs in order."""
    parts, shown = [], []
    blocks = BLOCK.findall((ROOT / page).read_text(encoding="utf-8"))
    for k, (kind, text) in enumerate(blocks):
        if kind != "python":
            continue
        parts.append(f"# --- block {k + 1}\n{text}")
        if k + 1 < len(blocks) and blocks[k + 1][0] == "text":
            parts.append(f"print({MARK!r}, flush=True)\n")
            shown.append(blocks[k + 1][1])
    return "\n".join(parts), shown


@pytest.mark.parametrize("page", PAGES)
def test_page_examples_run_and_print_what_the_page_shows(page: str, tmp_path: Path) -> None:
    if SANITIZER and page == "docs/clusters.md":
        # Dask keeps its event loop's thread running after a cluster closes; the leak check at the
        # sanitized interpreter's exit then counts the objects that thread holds in flight
        pytest.skip("Dask's threads are still running at the sanitized interpreter's leak check")
    pytest.importorskip("numpy")
    pytest.importorskip("dimod")
    code, shown = program(page)
    script = tmp_path / "page.py"
    script.write_text(code, encoding="utf-8")
    done = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, cwd=tmp_path, timeout=600)
    assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-3000:]
    printed = done.stdout.split(MARK + "\n")
    # the text a block printed since the mark before it, for each block with output shown
    outputs = printed[:len(shown)]
    assert [text.strip() for text in outputs] == [text.strip() for text in shown]


def test_every_page_is_in_the_table_of_contents() -> None:
    index = (DOCS / "index.md").read_text(encoding="utf-8")
    listed = set(re.findall(r"^([a-z][a-z0-9-]*)$", index, re.M))
    pages = {path.stem for path in DOCS.glob("*.md")} - {"index"}
    assert pages == listed
