"""A travelling-salesman tour as a QUBO, built with the korvalix modelling layer and solved with its
own annealer.

x[c, t] = 1 when city c is the t-th stop. The tour length is sum d[a, b] x[a, t] x[b, t+1] over
consecutive stops (the last stop leads back to the first); every city is visited once and every
stop holds one city (two one-hot constraints per index, weighted). The example builds the model
from arrays, compiles it, exports it (dict, coordinates, dimod when installed), anneals it with
moves that keep the one-hot groups one-hot (swapping the stops of two cities), decodes the best
sample into a tour and checks it against the shortest tour, computed exactly by Held-Karp dynamic
programming (up to 20 cities). It prints the time of each step, the gap to the optimum and the share
of feasible reads. With --plot DIR it draws the tour on its cities (DIR/tsp_tour.png) and the
energies of the reads with the optimum marked (DIR/tsp_energies.png); that needs matplotlib
(pip install ".[plot]"), and without it the example says so and runs on.

Run:  python examples/model_tsp.py [--cities N] [--seed S] [--reads R] [--plot DIR]
"""

from __future__ import annotations

import argparse
import importlib
import os
import sys
import time
from collections.abc import Callable
from typing import Any, TypeVar

import numpy as np
import numpy.typing as npt

import korvalix as kx
from plotting import pyplot

T = TypeVar("T")


def optional(name: str) -> Any:
    try:
        return importlib.import_module(name)
    except ImportError:
        return None


def timed(steps: list[tuple[str, float]], name: str, call: Callable[[], T]) -> T:
    start = time.perf_counter()
    result = call()
    steps.append((name, time.perf_counter() - start))
    return result


def city_points(cities: int, seed: int) -> npt.NDArray[np.float64]:
    rng = np.random.default_rng(seed)
    return rng.integers(0, 20, size=(cities, 2)).astype(float)


def distances(points: npt.NDArray[np.float64]) -> npt.NDArray[np.float64]:
    return np.asarray(np.sqrt(((points[:, None, :] - points[None, :, :]) ** 2).sum(axis=2)).round(2))


def plot(folder: str, points: npt.NDArray[np.float64], tour: list[int], energies: npt.NDArray[np.float64],
         shortest: float) -> list[str]:
    """The tour drawn on its cities and the energies of the reads, as PNG files in folder."""
    plt = pyplot()
    if plt is None:
        return []
    os.makedirs(folder, exist_ok=True)
    written = []
    fig, ax = plt.subplots(figsize=(5, 5))
    closed = tour + tour[:1]
    ax.plot(points[closed, 0], points[closed, 1], "-", color="tab:blue", zorder=1)
    ax.scatter(points[:, 0], points[:, 1], s=60, color="tab:orange", zorder=2)
    for city, (px, py) in enumerate(points):
        ax.annotate(str(city), (px, py), textcoords="offset points", xytext=(6, 6))
    ax.set_title(f"Tour of {len(tour)} cities, length {tour_length(distances(points), tour):g}")
    ax.set_aspect("equal")
    written.append(os.path.join(folder, "tsp_tour.png"))
    fig.savefig(written[-1], dpi=110, bbox_inches="tight")
    plt.close(fig)
    fig, ax = plt.subplots(figsize=(6, 3.5))
    ax.hist(energies, bins=30, color="tab:blue")
    ax.axvline(shortest, color="tab:red", linestyle="--", label=f"shortest tour {shortest:g}")
    ax.set_xlabel("energy of a read")
    ax.set_ylabel("reads")
    ax.legend()
    written.append(os.path.join(folder, "tsp_energies.png"))
    fig.savefig(written[-1], dpi=110, bbox_inches="tight")
    plt.close(fig)
    return written


def tour_length(d: npt.NDArray[np.float64], tour: list[int]) -> float:
    return float(sum(d[tour[t], tour[(t + 1) % len(tour)]] for t in range(len(tour))))


def build(d: npt.NDArray[np.float64], weight: float) -> kx.Model:
    n = d.shape[0]
    m = kx.Model()
    x = m.binary_array("x", (n, n))
    a, b, t = np.meshgrid(np.arange(n), np.arange(n), np.arange(n), indexing="ij")
    keep = a != b
    a, b, t = a[keep], b[keep], t[keep]
    m.minimize(m.quadratic(x[a, t], x[b, (t + 1) % n], d[a, b]))
    for k in range(n):
        m.add_one_hot(("city", k), x[k, :], weight)
        m.add_one_hot(("stop", k), x[:, k], weight)
    return m


def decode_tour(decoded: kx.Decoded, n: int) -> list[int]:
    grid = np.array([[decoded.values[("x", c, t)] for t in range(n)] for c in range(n)])
    return [int(np.argmax(grid[:, t])) for t in range(n)]


HELD_KARP_LIMIT = 20  # 20 cities: 19 * 2**19 partial tours of float64, 80 MB


def held_karp(d: npt.NDArray[np.float64]) -> float:
    """The length of the shortest tour: the shortest path from the last city through each subset
    of the others, one subset size at a time, vectorised over the subsets."""
    n = d.shape[0]
    if n > HELD_KARP_LIMIT:
        raise ValueError(f"{n} cities: the exact check handles at most {HELD_KARP_LIMIT} "
                         f"({n - 1} * 2**{n - 1} partial tours would not fit in memory)")
    if n <= 3:
        return tour_length(d, list(range(n)))
    m = n - 1  # city n - 1 is the start; subsets of the others are bit masks
    best = np.full((1 << m, m), np.inf)
    best[1 << np.arange(m), np.arange(m)] = d[m, :m]
    masks = np.arange(1 << m)
    sizes = np.zeros(1 << m, dtype=np.int64)
    for j in range(m):
        sizes += (masks >> j) & 1
    for size in range(2, m + 1):
        chosen = masks[sizes == size]
        for j in range(m):
            ending = chosen[(chosen >> j) & 1 == 1]  # paths through these subsets that end at j
            best[ending, j] = (best[ending & ~(1 << j)] + d[:m, j]).min(axis=1)
    return float(np.min(best[(1 << m) - 1, :] + d[:m, m]))


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0] if __doc__ else None)
    parser.add_argument("--cities", type=int, default=12, help=f"cities (at most {HELD_KARP_LIMIT}, the exact check's limit)")
    parser.add_argument("--seed", type=int, default=3)
    parser.add_argument("--reads", type=int, default=64, help="annealing reads")
    parser.add_argument("--plot", metavar="DIR", help="draw the tour and the reads' energies into DIR (needs matplotlib)")
    args = parser.parse_args(argv)
    n = args.cities
    if not 3 <= n <= HELD_KARP_LIMIT:
        print(f"--cities {n}: choose 3 to {HELD_KARP_LIMIT} cities; beyond {HELD_KARP_LIMIT} the exact optimum "
              f"that checks the tour cannot be computed here", file=sys.stderr)
        return 2
    dimod = optional("dimod")

    points = city_points(n, args.seed)
    d = distances(points)
    weight = float(d.max()) * 2.0  # more than any detour can save
    steps: list[tuple[str, float]] = []
    model = timed(steps, "build the model", lambda: build(d, weight))
    compiled = timed(steps, "compile (sum of the blocks)", model.compile)
    timed(steps, "export to coordinates", compiled.to_coo)
    qubo = timed(steps, "export to a dict", compiled.to_dict)
    if dimod is not None:
        timed(steps, "export to dimod", compiled.to_bqm)
    result = timed(steps, "anneal (one-hot moves)",
                   lambda: compiled.sample(num_reads=args.reads, num_sweeps=2000, seed=args.seed))
    batch = timed(steps, "decode every read", result.decode)
    best_length = timed(steps, "shortest tour (Held-Karp)", lambda: held_karp(d))

    print(f"TSP with {n} cities: {compiled.num_variables} binaries, {len(qubo)} QUBO entries, "
          f"{len(compiled.constraints)} one-hot constraints of weight {weight:g}")
    print(model)
    for name, seconds in steps:
        print(f"  {name:<30} {seconds * 1e3:9.2f} ms")
    decoded = result.best()
    tour = decode_tour(decoded, n)
    length = tour_length(d, tour)
    gap = (length - best_length) / best_length
    print(f"{result}; feasible reads {batch.feasible.mean():.0%}; one-hot groups moved: "
          f"{len(result.parameters['one_hot'])}")
    print(f"tour {tour}, length {length:g}; shortest (Held-Karp) {best_length:g}; gap {gap:.2%}")
    ok = decoded.feasible and sorted(tour) == list(range(n)) and abs(decoded.energy - length) < 1e-3 * max(1.0, length)
    ok = ok and gap < 1e-6 and bool(batch.feasible.all())
    print("check:", "passed" if ok else "FAILED")
    if args.plot is not None:
        for path in plot(args.plot, points, tour, result.energies, best_length):
            print("plot:", path)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
