"""matplotlib for the examples' pictures, when it is installed (the plot extra)."""

from __future__ import annotations

import importlib
from typing import Any


def pyplot() -> Any:
    """matplotlib's pyplot drawing into files (no display needed), or None after saying that
    matplotlib is not installed."""
    try:
        matplotlib = importlib.import_module("matplotlib")
    except ImportError:
        print('plot: matplotlib is not installed (pip install ".[plot]"): no picture drawn')
        return None
    matplotlib.use("Agg")
    return importlib.import_module("matplotlib.pyplot")
