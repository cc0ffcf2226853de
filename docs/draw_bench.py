"""Draws the guide's picture of build times against model size from the committed bench results
(bench/results_model.json): for each bench model, the time from the modelling API to a dimod
BQM for this library, dimod and PyQUBO, against the QUBO's entries.

Run:  python docs/draw_bench.py OUT.png   (needs matplotlib)
"""

from __future__ import annotations

import json
import sys
from pathlib import Path

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
from matplotlib.ticker import NullFormatter  # noqa: E402

RESULTS = Path(__file__).resolve().parent.parent / "bench" / "results_model.json"
SERIES = [("ours → BQM", "korvalix", "tab:blue", "o"), ("dimod → BQM", "dimod", "tab:orange", "s"),
          ("PyQUBO → BQM", "PyQUBO", "tab:green", "^")]


def main(out: str) -> int:
    table = json.loads(RESULTS.read_text(encoding="utf-8"))["tables"][0]
    models: dict[str, list[dict[str, dict[str, float]]]] = {}
    for row in table["rows"]:
        models.setdefault(row["cells"][0], []).append(row["figures"])
    fig, axes = plt.subplots(1, len(models), figsize=(3.2 * len(models), 3.4), sharey=True)
    for ax, (model, rows) in zip(axes, models.items()):
        for column, label, colour, marker in SERIES:
            points = [(r["QUBO entries"]["value"], r[column]["value"]) for r in rows if column in r]
            if points:
                xs, ys = zip(*points)
                ax.plot(xs, ys, marker=marker, color=colour, label=label)
        ax.set_xscale("log")
        ax.set_yscale("log")
        ax.xaxis.set_minor_formatter(NullFormatter())  # the decades only
        ax.set_title(model)
        ax.set_xlabel("QUBO entries")
        ax.grid(True, which="major", alpha=0.3)
    axes[0].set_ylabel("model to BQM, seconds")
    axes[0].legend()
    fig.tight_layout()
    Path(out).parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(out, dpi=110)
    plt.close(fig)
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    sys.exit(main(sys.argv[1]))
