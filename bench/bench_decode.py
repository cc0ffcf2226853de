"""Decoding many samples: korvalix's array path against the sample-by-sample path it replaced,
with dimod's SampleSet construction from the same array as a reference point.

One model of 1000 slots (binaries in rows with one-hot rules, log integers, an order-encoded
integer, an inequality with its slack, at-most-one groups) and random 0/1 samples, int8. Each
figure is the median of interleaved rounds with the garbage collector paused; peak memory is
tracemalloc's peak above the samples (NumPy reports its buffers to tracemalloc), measured in a
round of its own. Before timing, both paths are checked to decode the samples alike.

Run: python bench/bench_decode.py [--quick] [--out bench/results_decode.md]
"""

from __future__ import annotations

import argparse
import importlib.metadata
import os
import platform
import sys
from collections.abc import Callable, Hashable
from dataclasses import dataclass, field
from typing import Any

import numpy as np

import korvalix as kx

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))  # for bench
from bench.bench_model import measure  # noqa: E402 - the same interleaved medians as the modelling bench
from bench.suite import results  # noqa: E402
from bench.suite.timing import Stopwatch, traced_peak  # noqa: E402

try:
    import dimod
except ImportError:  # pragma: no cover - the bench venv has it
    dimod = None


def bench_model(slots: int = 1000) -> kx.Model:
    m = kx.Model()
    rows, cols = 20, 30
    x = m.binary_array("x", (rows, cols))
    k = m.integer_array("k", 40, 0, 200)              # 8 slots each
    o = m.integer("o", 0, 20, "order", penalty=2.0)   # 20 slots and its prefix rule
    rng = np.random.default_rng(0)
    objective = x.dot(rng.normal(size=(rows, cols))) + k.dot(rng.integers(-5, 5, 40)) + (o - 7) ** 2
    for i in range(rows):
        m.add_one_hot(("row", i), x[i, :], weight=5.0)
    m.add_inequality("cap", x[0, :].sum() + k[0], "<=", 40, weight=3.0)
    y = m.binary_array("y", slots - m.num_variables)
    for j in range(0, y.shape[0] - 5, 5):
        m.add_at_most_one(("few", j), y[j:j + 5], 1.5)
    m.integer("fixed", 3, 3)
    m.minimize(objective + y.sum())
    return m


# ---------------------------------------------------------------- the path decoding replaced

@dataclass
class OldDecoded:
    sample: np.ndarray
    values: dict[Hashable, int]
    energy: float
    broken: dict[Hashable, float] = field(default_factory=dict)


def decode_before(q: kx.CompiledQubo, samples: np.ndarray) -> list[OldDecoded]:
    """The former decode_many: one dict update per block and sample, one comprehension over every
    constraint per sample."""
    array = np.asarray(samples, dtype=np.int8)
    energies = q.energies(array)
    labels = q.labels
    rows: list[dict[Hashable, int]] = [dict() for _ in range(array.shape[0])]
    for block in q.registry.blocks:
        if block.first >= q.num_variables:
            break
        part = array[:, block.first: block.first + block.size]
        if block.integer is not None:
            for row, value in zip(rows, block.integer.decode(part).tolist()):
                row[block.name] = int(round(value))
        else:
            names = labels[block.first: block.first + block.size]
            for row, bits in zip(rows, part.tolist()):
                row.update(zip(names, bits))
    violations = {name: con.violations(array) for name, con in q.constraints.items()}
    out = []
    for k in range(array.shape[0]):
        broken = {name: float(v[k]) for name, v in violations.items() if v[k] > 1e-9}
        out.append(OldDecoded(array[k], rows[k], float(energies[k]), broken))
    return out


# ---------------------------------------------------------------- measuring

def peak(fn: Callable[[], Any]) -> float:
    """Peak bytes allocated while fn runs, its result included."""
    return float(traced_peak(fn))


def fmt(seconds: float) -> str:
    return results.fmt(seconds, small_digits=None)


def check_alike(q: kx.CompiledQubo, samples: np.ndarray) -> None:
    before = decode_before(q, samples)
    after = q.decode_many(samples)
    for old, new in zip(before, after):
        # the old path left out the last integer when it has no slots ("fixed")
        if set(new.values) - set(old.values) != {"fixed"} or any(new.values[k] != v for k, v in old.values.items()) \
                or old.energy != new.energy or old.broken.keys() != new.broken.keys():
            raise AssertionError("the two paths decode a sample differently")
        if any(abs(old.broken[k] - new.broken[k]) > 1e-9 for k in old.broken):
            raise AssertionError("the two paths measure a violation differently")


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="10^4 samples, one round")
    parser.add_argument("--out", help="write the Markdown table here")
    args = parser.parse_args(argv)
    count = 10_000 if args.quick else 100_000
    rounds = 1 if args.quick else 5
    q = bench_model().compile()
    samples = np.random.default_rng(1).integers(0, 2, size=(count, q.num_variables), dtype=np.int8)
    check_alike(q, samples[:500])
    labels = q.labels
    contenders: dict[str, Callable[[], Any]] = {
        "decode_many": lambda: q.decode_many(samples),
        "decode_arrays (DecodedBatch)": lambda: q.decode_arrays(samples),
        "energies alone (the kernel)": lambda: q.energies(samples),
    }
    if dimod is not None:
        contenders["dimod SampleSet.from_samples"] = lambda: dimod.SampleSet.from_samples(
            (samples, labels), dimod.BINARY, energy=np.zeros(count))
    times = measure(contenders, rounds)
    times["before: sample by sample"] = measure({"b": lambda: decode_before(q, samples)}, 1)["b"]
    memory = {name: peak(fn) for name, fn in contenders.items() if not name.startswith("energies")}
    memory["before: sample by sample"] = peak(lambda: decode_before(q, samples))
    batch = q.decode_arrays(samples)
    decoded = q.decode_many(samples)
    with Stopwatch() as watch:
        for d in decoded:
            d.values
    read_values = watch.seconds
    del batch, decoded

    lines = [
        f"# Decoding {count:,} samples x {q.num_variables} slots",
        "",
        f"Model: {q.num_variables} slots, {len(q):,} QUBO entries, {len(q.constraints)} constraints, "
        f"{len(q.registry.integers)} integers; samples int8, {samples.nbytes / 1e6:.0f} MB. "
        f"Median of {rounds} interleaved rounds (the old path: one round).",
        "",
        "| path | time | peak memory (x the samples' bytes) |",
        "|---|---|---|",
    ]
    for name in ["before: sample by sample", *contenders]:
        mem = memory.get(name)
        shown = f"{mem / 1e6:.0f} MB ({mem / samples.nbytes:.2f}x)" if mem is not None else "-"
        lines.append(f"| {name} | {fmt(times[name])} | {shown} |")
    lines += [
        "",
        f"Reading `values` of every `Decoded` afterwards (each dict built on first read): {fmt(read_values)}.",
        "",
        f"Python {platform.python_version()}, NumPy {np.__version__}, dimod "
        f"{importlib.metadata.version('dimod') if dimod is not None else 'not installed'}, "
        f"{platform.machine()}.",
    ]
    text = "\n".join(lines) + "\n"
    print(text)
    if args.out:
        results.write(args.out, text, results.peer_versions(["korvalixfunc", "numpy", "dimod"]))


if __name__ == "__main__":
    main(sys.argv[1:])
