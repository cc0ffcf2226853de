"""The examples' pictures: drawn with matplotlib when it is there, and without it each example says
so and still runs to its check."""

import os
import subprocess
import sys
from pathlib import Path

import pytest

from support import SANITIZER

pytest.importorskip("numpy")

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"
# Makes `import matplotlib` fail in the child, as it does where matplotlib is not installed, and
# runs the example as `python EXAMPLE` would (its folder first on the path).
WITHOUT_MATPLOTLIB = ("import os, runpy, sys; sys.modules['matplotlib'] = None; sys.argv = sys.argv[1:]; "
                      "sys.path.insert(0, os.path.dirname(sys.argv[0])); runpy.run_path(sys.argv[0], run_name='__main__')")
CASES = [
    ("model_tsp.py", ["--cities", "6", "--reads", "8"], ["tsp_tour.png", "tsp_energies.png"]),
    ("graph_colouring.py", [], ["colouring.png"]),
    ("machine_loads.py", [], ["schedule.png"]),
]


def run(tmp_path, example, args, *prefix):
    return subprocess.run([sys.executable, *prefix, str(EXAMPLES / example), *args, "--plot", str(tmp_path / "pictures")],
                          capture_output=True, text=True, timeout=300)


@pytest.mark.parametrize("example, args, pictures", CASES, ids=[case[0] for case in CASES])
def test_without_matplotlib_the_example_says_so_and_runs_on(tmp_path, example, args, pictures):
    done = run(tmp_path, example, args, "-c", WITHOUT_MATPLOTLIB)
    assert done.returncode == 0, done.stdout + done.stderr
    assert 'plot: matplotlib is not installed (pip install ".[plot]"): no picture drawn' in done.stdout
    assert "check: passed" in done.stdout
    assert not (tmp_path / "pictures").exists()


@pytest.mark.parametrize("example, args, pictures", CASES, ids=[case[0] for case in CASES])
@pytest.mark.skipif(bool(SANITIZER), reason="matplotlib's own C++ extensions do not run under the sanitizer runtimes")
def test_with_matplotlib_the_pictures_are_drawn(tmp_path, example, args, pictures):
    pytest.importorskip("matplotlib")
    done = run(tmp_path, example, args)
    assert done.returncode == 0, done.stdout + done.stderr
    for name in pictures:
        path = tmp_path / "pictures" / name
        assert f"plot: {path}" in done.stdout
        assert path.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n" and os.path.getsize(path) > 5000
