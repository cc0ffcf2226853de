"""A graph colouring as a QUBO: every vertex takes one of k colours (a one-hot constraint per
vertex) and the two ends of an edge differ (a penalty on each edge and colour). The example builds
the Petersen graph's model from edge arrays, anneals it, decodes the best read into a colouring
and checks it: every vertex coloured once, no edge within one colour. With --plot DIR it draws the
coloured graph (DIR/colouring.png); that needs matplotlib (pip install ".[plot]"), and without it
the example says so and runs on.

Run:  python examples/graph_colouring.py [--colours K] [--seed S] [--plot DIR]
"""

from __future__ import annotations

import argparse
import os
import sys
from typing import Any

import numpy as np
import numpy.typing as npt

import korvalix as kx
from plotting import pyplot

# The Petersen graph: an outer 5-cycle, an inner pentagram and the spokes between them; its
# chromatic number is 3.
OUTER = [(i, (i + 1) % 5) for i in range(5)]
INNER = [(5 + i, 5 + (i + 2) % 5) for i in range(5)]
SPOKES = [(i, 5 + i) for i in range(5)]
EDGES = np.array(OUTER + INNER + SPOKES)
VERTICES = 10


def build(colours: int) -> tuple[kx.Model, kx.VarArray[Any]]:
    m = kx.Model()
    x = m.binary_array("colour", (VERTICES, colours))   # x[v, c]: vertex v has colour c
    u, v = EDGES[:, 0], EDGES[:, 1]
    c = np.arange(colours)
    # one term x[u, c] * x[v, c] for every edge and colour: 1 for each edge within one colour
    uu, cc = np.meshgrid(u, c, indexing="ij")
    vv, _ = np.meshgrid(v, c, indexing="ij")
    m.add_penalty("edges", m.quadratic(x[uu.ravel(), cc.ravel()], x[vv.ravel(), cc.ravel()],
                                       np.ones(uu.size)), weight=1.0)
    for vertex in range(VERTICES):
        m.add_one_hot(("vertex", vertex), x[vertex, :], weight=2.0)
    return m, x


def colouring(decoded: kx.Decoded, colours: int) -> list[int]:
    grid = np.array([[decoded.values[("colour", v, c)] for c in range(colours)] for v in range(VERTICES)])
    return [int(np.argmax(row)) for row in grid]


def positions() -> npt.NDArray[np.float64]:
    angle = np.pi / 2 + 2 * np.pi * np.arange(5) / 5
    outer = np.stack([np.cos(angle), np.sin(angle)], axis=1)
    return np.concatenate([outer, 0.5 * outer])


def plot(folder: str, colour_of: list[int]) -> str | None:
    plt = pyplot()
    if plt is None:
        return None
    os.makedirs(folder, exist_ok=True)
    at = positions()
    fig, ax = plt.subplots(figsize=(4.5, 4.5))
    for a, b in EDGES:
        ax.plot(at[[a, b], 0], at[[a, b], 1], "-", color="0.6", zorder=1)
    palette = ["tab:red", "tab:blue", "tab:green", "tab:orange", "tab:purple", "tab:brown"]
    ax.scatter(at[:, 0], at[:, 1], s=420, c=[palette[c % len(palette)] for c in colour_of], zorder=2,
               edgecolors="black")
    for vertex, (px, py) in enumerate(at):
        ax.annotate(str(vertex), (px, py), ha="center", va="center", color="white", weight="bold")
    ax.set_title(f"The Petersen graph in {len(set(colour_of))} colours")
    ax.set_aspect("equal")
    ax.axis("off")
    path = os.path.join(folder, "colouring.png")
    fig.savefig(path, dpi=110, bbox_inches="tight")
    plt.close(fig)
    return path


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0] if __doc__ else None)
    parser.add_argument("--colours", type=int, default=3, help="colours (the Petersen graph needs 3)")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--plot", metavar="DIR", help="draw the coloured graph into DIR (needs matplotlib)")
    args = parser.parse_args(argv)
    if args.colours < 3:
        print(f"--colours {args.colours}: the Petersen graph needs 3 colours", file=sys.stderr)
        return 2
    model, _ = build(args.colours)
    compiled = model.compile()
    result = compiled.sample(num_reads=32, num_sweeps=1000, seed=args.seed)
    best = result.best()
    colour_of = colouring(best, args.colours)
    clashes = sum(colour_of[a] == colour_of[b] for a, b in EDGES)
    print(f"Petersen graph, {args.colours} colours: {compiled.num_variables} binaries, {len(compiled)} QUBO entries")
    print(f"colouring {colour_of}; edges within one colour: {clashes}; broken: {best.broken}")
    ok = best.feasible and clashes == 0 and best.energy == 0.0
    print("check:", "passed" if ok else "FAILED")
    if args.plot is not None:
        path = plot(args.plot, colour_of)
        if path is not None:
            print("plot:", path)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
