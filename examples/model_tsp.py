"""A travelling-salesman tour as a QUBO, built with the korvalix modelling layer.

x[c, t] = 1 when city c is the t-th stop. The tour length is sum d[a, b] x[a, t] x[b, t+1] over
consecutive stops (the last stop leads back to the first); every city is visited once and every
stop holds one city (two one-hot constraints per index, weighted). The example builds the model
from arrays, compiles it, exports it (dict, coordinates, dimod), solves the small instance
exhaustively (dimod's ExactSolver when dimod is installed, the batch energies over every
assignment otherwise), decodes the best sample into a tour and checks it against the shortest
tour found by enumerating the permutations. With dwave-samplers installed it also runs simulated
annealing on a larger instance. It prints the build time of each step.

Run:  python examples/model_tsp.py [--cities N] [--seed S]
"""

from __future__ import annotations

import argparse
import importlib
import itertools
import sys
import time
from collections.abc import Callable
from typing import Any, TypeVar

import numpy as np
import numpy.typing as npt

import korvalix as kx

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


def distances(cities: int, seed: int) -> npt.NDArray[np.float64]:
    rng = np.random.default_rng(seed)
    points = rng.integers(0, 20, size=(cities, 2)).astype(float)
    return np.asarray(np.sqrt(((points[:, None, :] - points[None, :, :]) ** 2).sum(axis=2)).round(2))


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


def exhaustive(compiled: kx.CompiledQubo, dimod: Any) -> tuple[kx.Decoded, str]:
    """The lowest-energy assignment of every slot."""
    if dimod is not None:
        sampleset = dimod.ExactSolver().sample(compiled.to_bqm())
        return compiled.decode(sampleset), "dimod.ExactSolver"
    n = compiled.num_variables
    best_energy, best = float("inf"), np.zeros(n, dtype=np.int8)
    chunk = 1 << 14
    for start in range(0, 1 << n, chunk):
        codes = np.arange(start, min(start + chunk, 1 << n), dtype=np.int64)
        samples = ((codes[:, None] >> np.arange(n)) & 1).astype(np.int8)
        energies = compiled.energies(samples)
        k = int(np.argmin(energies))
        if energies[k] < best_energy:
            best_energy, best = float(energies[k]), samples[k]
    return compiled.decode(best), "korvalix batch energies over every assignment"


def shortest_tour(d: npt.NDArray[np.float64]) -> float:
    n = d.shape[0]
    return min(tour_length(d, [0, *rest]) for rest in itertools.permutations(range(1, n)))


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0] if __doc__ else None)
    parser.add_argument("--cities", type=int, default=4, help="cities of the exhaustive instance (4: 16 binaries)")
    parser.add_argument("--seed", type=int, default=3)
    args = parser.parse_args(argv)
    dimod = optional("dimod")

    n = args.cities
    d = distances(n, args.seed)
    weight = float(d.max()) * 2.0  # more than any detour can save
    steps: list[tuple[str, float]] = []
    model = timed(steps, "build the model", lambda: build(d, weight))
    compiled = timed(steps, "compile (sum of the blocks)", model.compile)
    timed(steps, "export to coordinates", compiled.to_coo)
    qubo = timed(steps, "export to a dict", compiled.to_dict)
    if dimod is not None:
        timed(steps, "export to dimod", compiled.to_bqm)
    decoded, solver = timed(steps, "solve exhaustively", lambda: exhaustive(compiled, dimod))

    print(f"TSP with {n} cities: {compiled.num_variables} binaries, {len(qubo)} QUBO entries, "
          f"{len(compiled.constraints)} one-hot constraints of weight {weight:g}")
    print(model)
    for name, seconds in steps:
        print(f"  {name:<30} {seconds * 1e3:9.2f} ms")
    tour = decode_tour(decoded, n)
    best = shortest_tour(d)
    print(f"solver: {solver}; energy {decoded.energy:g}; broken constraints: {decoded.broken or 'none'}")
    print(f"tour {tour}, length {tour_length(d, tour):g}; shortest by enumeration {best:g}")
    ok = decoded.feasible and sorted(tour) == list(range(n)) and abs(tour_length(d, tour) - best) < 1e-6
    ok = ok and abs(decoded.energy - best) < 1e-3 * max(1.0, best)

    samplers = optional("dwave.samplers")
    if samplers is not None:
        big = distances(12, args.seed)
        m12 = build(big, float(big.max()) * 2.0).compile()
        start = time.perf_counter()
        sampleset = samplers.SimulatedAnnealingSampler().sample(m12.to_bqm(), num_reads=50, seed=args.seed)
        found = m12.decode(sampleset)
        print(f"simulated annealing, 12 cities: energy {found.energy:g}, feasible {found.feasible}, "
              f"{(time.perf_counter() - start) * 1e3:.0f} ms")
    else:
        print("dwave-samplers is not installed: the simulated-annealing run is left out (pip install dwave-samplers)")
    print("check:", "passed" if ok else "FAILED")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
