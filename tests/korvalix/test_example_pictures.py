"""The examples' pictures: drawn with matplotlib when it is there, and without it the example says
so and still runs to its check."""

import os
import subprocess
import sys
from pathlib import Path

import pytest

pytest.importorskip("numpy")

EXAMPLE = Path(__file__).resolve().parents[2] / "examples" / "model_tsp.py"
# Makes `import matplotlib` fail in the child, as it does where matplotlib is not installed.
WITHOUT_MATPLOTLIB = "import sys; sys.modules['matplotlib'] = None; sys.argv = sys.argv[1:]; import runpy; runpy.run_path(sys.argv[0], run_name='__main__')"


def run(tmp_path, *prefix):
    return subprocess.run([sys.executable, *prefix, str(EXAMPLE), "--cities", "6", "--reads", "8",
                           "--plot", str(tmp_path / "pictures")], capture_output=True, text=True, timeout=300)


def test_without_matplotlib_the_example_says_so_and_runs_on(tmp_path):
    done = run(tmp_path, "-c", WITHOUT_MATPLOTLIB)
    assert done.returncode == 0, done.stdout + done.stderr
    assert 'plot: matplotlib is not installed (pip install ".[plot]"): no picture drawn' in done.stdout
    assert "check: passed" in done.stdout
    assert not (tmp_path / "pictures").exists()


def test_with_matplotlib_the_tour_and_the_energies_are_drawn(tmp_path):
    pytest.importorskip("matplotlib")
    done = run(tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr
    for name in ("tsp_tour.png", "tsp_energies.png"):
        path = tmp_path / "pictures" / name
        assert f"plot: {path}" in done.stdout
        assert path.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n" and os.path.getsize(path) > 5000
