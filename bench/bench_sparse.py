"""Sparse work (one short row per variable), the memory a Quad holds, and the dense kernels beside them.

    python -m bench.bench_sparse [--quick] [--json]

Prints one Markdown table (medians of interleaved rounds, bench/suite/timing.py) and, with --json,
one JSON line of the figures. To compare two builds, run it once in each environment.
"""

import ctypes
import json
import random
import sys

import korvalixfunc as kf

from .suite import results
from .suite.timing import Settings, measure, resident_bytes, trim_heap

QUICK = "--quick" in sys.argv


def single_entry_quad(rows, start, step):
    """rows rows of one entry each: row variable v with the column v + 1."""
    index_list = list(range(start, start + step * rows, step))
    return kf.Quad(index_list, [[v + 1] for v in index_list], [[1.0 + (v % 7)] for v in index_list])


def long_row_quad(rows, width):
    index_list = list(range(rows))
    return kf.Quad(index_list, [list(range(r, r + width)) for r in index_list],
                   [[0.5 + ((r + c) % 5) for c in range(width)] for r in index_list])


def short_row_objective(variables, slots=3):
    """Integer variables of `slots` slots; each has one quadratic row (its diagonal and the next
    variable) and a linear term."""
    rng = random.Random(3)
    rows = list(range(variables))
    quad = kf.Quad(rows, [[v, (v + 1) % variables] for v in rows],
                   [[float(rng.randrange(-4, 5)), float(rng.randrange(-4, 5))] for _ in rows])
    lin = kf.Lin(rows, [float(rng.randrange(-4, 5)) for _ in rows])
    binindptr = [v * slots for v in rows]
    weights = [[float(2 ** b) for b in range(slots)] for _ in rows]
    ranges = [[float(rng.randrange(-3, 4)), 10.0] for _ in rows]
    return quad, lin, binindptr, weights, ranges


def trim():
    """Hands freed memory back to the system: the C library's and the module's kept blocks."""
    trim_heap()
    try:
        ctypes.CDLL(kf.__file__).korvalixfunc_testing_release_kept_blocks()
    except AttributeError:
        pass  # a build that keeps no blocks


def held_per_row(make, count, rows):
    """Resident bytes per row that `count` live results of make() hold, beyond their Python objects
    (a Quad instance is one fixed-size object)."""
    trim()
    before = resident_bytes()
    kept = [make() for _ in range(count)]
    after = resident_bytes()
    del kept
    trim()
    return (after - before) / (count * rows)


def main():
    settings = Settings(repeats=2, slow_repeats=1, quick=True) if QUICK else Settings()
    rows = 10_000 if QUICK else 1_000_000
    variables = 2_000 if QUICK else 200_000
    dense_n = 400 if QUICK else 4000
    figures = {}
    memory = {}

    x, y = single_entry_quad(rows, 0, 2), single_entry_quad(rows, 1, 2)
    # Memory first, before the timings have left freed blocks and arenas behind.
    count = 2 if QUICK else 5
    memory["times_quad result: resident B per single-entry row"] = held_per_row(
        lambda: kf.times_quad(1.0, x), count, rows)
    memory["add_quad result: resident B per single-entry row"] = held_per_row(
        lambda: kf.add_quad(x, y, 1.0, 1.0), count, 2 * rows)

    objective = short_row_objective(variables)
    obj_entries = sum(len(row) for row in kf.obj_bin(*objective).coef_list_list)
    lin = kf.Lin(list(range(dense_n)), [0.25 + (k % 9) for k in range(dense_n)])
    square_entries = dense_n * (dense_n + 1) // 2
    wide = long_row_quad(1000, 1000) if not QUICK else long_row_quad(100, 100)
    wide_entries = sum(len(row) for row in wide.coef_list_list)
    lists = (wide.index_list, wide.index_list_list, wide.coef_list_list)

    times = measure({
        "add_quad": lambda: kf.add_quad(x, y, 2.0, -1.5),
        "times_quad": lambda: kf.times_quad(1.5, x),
        "obj_bin": lambda: kf.obj_bin(*objective),
    }, settings)
    figures["add_quad ns per result row"] = times["add_quad"] / (2 * rows) * 1e9
    figures["times_quad ns per row"] = times["times_quad"] / rows * 1e9
    figures["obj_bin ns per result entry"] = times["obj_bin"] / obj_entries * 1e9

    dense = measure({
        "pow_lin": lambda: kf.pow_lin(lin),
        "pow_cond_bin": lambda: kf.pow_cond_bin(lin, -3.0),
        "times_quad long rows": lambda: kf.times_quad(1.5, wide),
        "Quad(lists)": lambda: kf.Quad(*lists),
        "index_list_list": lambda: wide.index_list_list,
        "coef_list_list": lambda: wide.coef_list_list,
    }, settings)
    for name in ("pow_lin", "pow_cond_bin"):
        figures[f"{name} ns per entry (n = {dense_n})"] = dense[name] / square_entries * 1e9
    for name in ("times_quad long rows", "Quad(lists)", "index_list_list", "coef_list_list"):
        figures[f"{name} ns per entry (rows of 1000)"] = dense[name] / wide_entries * 1e9

    figures.update(memory)
    print(f"rows = {rows:,}, obj_bin: {variables:,} variables of 3 slots ({obj_entries:,} result entries)\n")
    print("| figure | value |")
    print("|---|---:|")
    for name, value in figures.items():
        print(f"| {name} | {value:.2f} |")
    if "--json" in sys.argv:
        print(json.dumps(figures))


if __name__ == "__main__":
    with results.printed_as_data(sys.argv, ["korvalixfunc"]):
        main()
