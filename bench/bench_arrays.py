"""korvalix.arrays side by side with copies, dimod and the add_quad fold, in one run.

Run: tools/run-bench's environment (.venv-bench, with NumPy and dimod), then
    .venv-bench/bin/python bench/bench_arrays.py [--quick] [--out bench/results_arrays.md]
Prints Markdown tables (medians of interleaved repeats) and writes them to the file given with
--out, and their data beside it (.json). Every model is checked to give dimod's energies on random samples.
"""

import os
import statistics
import sys

# NumPy's BLAS threads spin after use and would take cores from the worker pool; nothing here needs them.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))  # for bench.suite

import dimod  # noqa: E402
import numpy as np  # noqa: E402

import korvalixfunc as kf  # noqa: E402
from korvalix import arrays as ka  # noqa: E402

from bench.suite import results  # noqa: E402
from bench.suite.timing import clock, rounds  # noqa: E402

QUICK = "--quick" in sys.argv
REPEATS = 3 if QUICK else 7
rng = np.random.default_rng(2026)
lines = []


def say(text=""):
    print(text, flush=True)
    lines.append(text)


def medians(contenders, repeats=REPEATS):
    """Median seconds of each contender, measured in rounds that run each once, order rotating."""
    return rounds(contenders, repeats)


fmt = results.fmt


# ------------------------------------------------------------------ export and build against copies


def canonical_quad(entries):
    side = int(round(entries**0.5))
    rows = np.repeat(np.arange(side, dtype=np.uint64), side)
    cols = np.tile(np.arange(side, dtype=np.uint64), side)
    coefs = rng.standard_normal(side * side).astype(np.float32)
    return ka.quad_from_coo(rows, cols, coefs), side * side


def export_against_copy():
    say("## Coordinate export against one copy of its output arrays")
    say()
    say("| entries | quad_to_coo | copy of (row, col, coef) | ratio (target ≤ 3) |")
    say("|---:|---:|---:|---:|")
    for entries in ([10**5, 10**6] if QUICK else [10**6, 10**7]):
        quad, m = canonical_quad(entries)
        out = ka.quad_to_coo(quad)
        t = medians({
            "export": lambda: ka.quad_to_coo(quad),
            "copy": lambda: (out[0].copy(), out[1].copy(), out[2].copy()),
        })
        say(f"| {m:,} | {fmt(t['export'])} | {fmt(t['copy'])} | {t['export'] / t['copy']:.2f} |")
        del quad, out
    say()


def build_from_triples():
    say("## A Quad from 10^6 coordinate triples")
    say()
    say("| triples | order | quad_from_coo | per triple (target ≤ 20 ns) |")
    say("|---:|---|---:|---:|")
    n = 10**5 if QUICK else 10**6
    nodes = n // 10
    u = rng.integers(0, nodes, n).astype(np.uint64)
    v = rng.integers(0, nodes, n).astype(np.uint64)
    w = rng.standard_normal(n)
    order = np.lexsort((v, u))
    for label, (r, c) in {"random": (u, v), "sorted": (u[order], v[order])}.items():
        t = medians({"build": lambda: ka.quad_from_coo(r, c, w)})["build"]
        say(f"| {n:,} | {label} | {fmt(t)} | {t / n * 1e9:.1f} ns |")
    say()


# ------------------------------------------------------------------ four models into dimod


def to_bqm(quad, variables, linear=None, offset=0.0):
    """The Quad through the coordinate export into BinaryQuadraticModel.from_numpy_vectors."""
    row, col, coef = ka.quad_to_coo(quad)
    diagonal = row == col
    lin = np.bincount(row[diagonal].astype(np.intp), coef[diagonal], minlength=variables)
    if linear is not None:
        index, values = ka.lin_to_arrays(linear)
        np.add.at(lin, index.astype(np.intp), values.astype(np.float64))
    off = ~diagonal
    return dimod.BinaryQuadraticModel.from_numpy_vectors(lin, (row[off], col[off], coef[off]), offset, "BINARY")


def check_energies(bqm, reference, variables):
    samples = rng.integers(0, 2, (20, variables)).astype(np.int8)
    ours = bqm.energies((samples, range(variables)))
    theirs = reference.energies((samples, range(variables)))
    assert np.allclose(ours, theirs, rtol=1e-5, atol=1e-3 * (1 + np.abs(theirs).max())), (ours[:3], theirs[:3])


def one_hot_tsp(n):
    """x[c, t] = city c at step t: every city once, every step once, distances between steps."""
    variables = n * n
    var = lambda c, t: c * n + t  # noqa: E731
    distance = rng.integers(1, 100, (n, n)).astype(np.float64)
    penalty = float(distance.max() * n)
    groups = [[var(c, t) for t in range(n)] for c in range(n)] + [[var(c, t) for c in range(n)] for t in range(n)]
    cs, ds, ts = np.meshgrid(np.arange(n), np.arange(n), np.arange(n), indexing="ij")
    keep = cs != ds
    u = (cs * n + ts)[keep]
    v = (ds * n + (ts + 1) % n)[keep]
    w = distance[cs, ds][keep]

    def ours():
        quads = [kf.pow_cond_bin(kf.Lin(sorted(g), [1.0] * n), -1.0) for g in groups]
        quads.append(ka.quad_from_coo(np.minimum(u, v), np.maximum(u, v), w))
        quad = ka.sum_quads(quads, [penalty] * len(groups) + [1.0])
        return to_bqm(quad, variables, offset=penalty * len(groups))

    def theirs():
        bqm = dimod.BinaryQuadraticModel(variables, "BINARY")
        for g in groups:
            bqm.add_linear_equality_constraint([(x, 1.0) for x in g], penalty, -1.0)
        bqm.add_quadratic_from(zip(u.tolist(), v.tolist(), w.tolist()))
        return bqm

    return f"TSP one-hot, n = {n}", variables, ours, theirs, None


def knapsack(items):
    """Integer items of 2 or 3 bits, values to maximise, the weight capacity as a squared penalty."""
    bits = [2 + i % 2 for i in range(items)]
    weight = rng.integers(1, 20, items)
    value = rng.integers(1, 50, items)
    slots, slot_weight, slot_value = [], [], []
    for i in range(items):
        for b in range(bits[i]):
            slots.append(len(slots))
            slot_weight.append(float(weight[i] << b))
            slot_value.append(-float(value[i] << b))
    capacity = float(sum(slot_weight) / 3)
    penalty = 2.0
    variables = len(slots)

    def ours():
        quad = kf.times_quad(penalty, kf.pow_cond_bin(kf.Lin(slots, slot_weight), -capacity))
        return to_bqm(quad, variables, linear=kf.Lin(slots, slot_value), offset=penalty * capacity**2)

    def ours_dense():
        # The same export scattered into a dense matrix, which dimod reads faster than arrays.
        quad = kf.times_quad(penalty, kf.pow_cond_bin(kf.Lin(slots, slot_weight), -capacity))
        row, col, coef = ka.quad_to_coo(quad)
        diagonal = row == col
        lin = np.bincount(row[diagonal].astype(np.intp), coef[diagonal], minlength=variables) + slot_value
        dense = np.zeros((variables, variables))
        dense[row[~diagonal].astype(np.intp), col[~diagonal].astype(np.intp)] = coef[~diagonal]
        return dimod.BinaryQuadraticModel(lin, dense, penalty * capacity**2, "BINARY")

    def theirs():
        bqm = dimod.BinaryQuadraticModel(variables, "BINARY")
        bqm.add_linear_from(zip(slots, slot_value))
        bqm.add_linear_equality_constraint(list(zip(slots, slot_weight)), penalty, -capacity)
        return bqm

    return f"integer knapsack, {items} items ({variables} slots)", variables, ours, theirs, ours_dense


def max_cut(edges):
    nodes = edges // 10
    u = rng.integers(0, nodes, edges).astype(np.uint64)
    v = (u + 1 + rng.integers(0, nodes - 1, edges).astype(np.uint64)) % np.uint64(nodes)
    w = rng.integers(1, 10, edges).astype(np.float64)
    low, high = np.minimum(u, v), np.maximum(u, v)

    def linear():
        return -np.bincount(u.astype(np.intp), w, nodes) - np.bincount(v.astype(np.intp), w, nodes)

    def ours():
        # The edges grouped into rows by the kernel (equal edges summed by the export).
        row, col, coef = ka.quad_to_coo(ka.quad_from_coo(low, high, 2 * w))
        return dimod.BinaryQuadraticModel.from_numpy_vectors(linear(), (row, col, coef), 0.0, "BINARY")

    def theirs():
        return dimod.BinaryQuadraticModel.from_numpy_vectors(linear(), (u, v, 2 * w), 0.0, "BINARY")

    def theirs_one_by_one():
        bqm = dimod.BinaryQuadraticModel(nodes, "BINARY")
        bqm.add_linear_from_array(linear())
        bqm.add_quadratic_from(zip(u.tolist(), v.tolist(), (2 * w).tolist()))
        return bqm

    return f"max-cut, {edges:,} edges from arrays", nodes, ours, theirs, theirs_one_by_one


def penalties(k):
    variables = 500
    groups = [sorted(rng.choice(variables, 10, replace=False).tolist()) for _ in range(k)]

    def ours():
        quads = [kf.pow_cond_bin(kf.Lin(g, [1.0] * 10), -1.0) for g in groups]
        return to_bqm(ka.sum_quads(quads, [3.0] * k), variables, offset=3.0 * k)

    def theirs():
        bqm = dimod.BinaryQuadraticModel(variables, "BINARY")
        for g in groups:
            bqm.add_linear_equality_constraint([(x, 1.0) for x in g], 3.0, -1.0)
        return bqm

    return f"{k} one-hot penalties of 10 variables", variables, ours, theirs, None


def models_into_dimod():
    say("## Four models into dimod.BinaryQuadraticModel")
    say()
    say("korvalix: the model built with the kernels, `quad_to_coo`, then `from_numpy_vectors` (the diagonal")
    say("moved to the linear biases with `numpy.bincount`); dimod: the same model built by dimod's own calls.")
    say("Share: the time spent in the kernels and the export, out of the korvalix total.")
    say()
    say("| model | entries | korvalix total | of it kernels + export | from_numpy_vectors | dimod builds it | korvalix / dimod |")
    say("|---|---:|---:|---:|---:|---:|---:|")
    cases = ([one_hot_tsp(12), knapsack(100), max_cut(10**5), penalties(100)] if QUICK
             else [one_hot_tsp(40), knapsack(1000), max_cut(10**6), penalties(1000)])
    others = []
    for label, variables, ours, theirs, other in cases:
        check_energies(ours(), theirs(), variables)
        contenders = {"ours": ours, "theirs": theirs}
        if other is not None:
            check_energies(other(), theirs(), variables)
            contenders["other"] = other
        t = medians(contenders, repeats=max(3, REPEATS // 2))
        if other is not None:
            others.append((label, other.__name__, t["other"], t["theirs"]))
        # The split of the korvalix path: everything up to the arrays, then dimod's constructor.
        bqm = ours()
        entries = bqm.num_interactions + bqm.num_variables
        original = dimod.BinaryQuadraticModel.from_numpy_vectors
        spent = []

        def timed_constructor(*args, **kwargs):
            start = clock()
            result = original(*args, **kwargs)
            spent.append(clock() - start)
            return result

        dimod.BinaryQuadraticModel.from_numpy_vectors = timed_constructor
        try:
            runs = [medians({"ours": ours}, repeats=1)["ours"] for _ in range(3)]
        finally:
            dimod.BinaryQuadraticModel.from_numpy_vectors = original
        constructor = statistics.median(spent)
        total = statistics.median(runs)
        own = total - constructor
        say(f"| {label} | {entries:,} | {fmt(t['ours'])} | {fmt(own)} ({own / total:.0%}) | {fmt(constructor)} | "
            f"{fmt(t['theirs'])} | {t['ours'] / t['theirs']:.2f} |")
    say()
    say("dimod builds the max-cut model with `from_numpy_vectors` on the raw edge arrays (duplicates")
    say("included), the linear biases from `numpy.bincount`. Other routes, against the same dimod build:")
    say()
    say("| model | route | time | against dimod's build |")
    say("|---|---|---:|---:|")
    routes = {"ours_dense": "korvalix export into a dense matrix, `BinaryQuadraticModel(linear, dense)`",
              "theirs_one_by_one": "dimod: `add_quadratic_from` over the edges as Python tuples"}
    for label, name, seconds, reference in others:
        say(f"| {label} | {routes[name]} | {fmt(seconds)} | {seconds / reference:.2f} |")
    say()


# ------------------------------------------------------------------ the sum of many, energies


def sums_of_many():
    say("## The sum of k small Quads (one-hot penalties of 10 of 500 variables)")
    say()
    say("| k | entries | sum_quads | per entry | add_quad one at a time | per entry |")
    say("|---:|---:|---:|---:|---:|---:|")
    for k in [10, 100, 1000]:
        groups = [sorted(rng.choice(500, 10, replace=False).tolist()) for _ in range(k)]
        quads = [kf.pow_cond_bin(kf.Lin(g, [1.0] * 10), -1.0) for g in groups]
        factors = [3.0] * k
        total = sum(len(c) for q in quads for c in q.index_list_list)

        def folded():
            s = kf.add_quad(quads[0], quads[1], 3.0, 3.0)
            for q in quads[2:]:
                s = kf.add_quad(s, q, 1.0, 3.0)
            return s

        t = medians({"sum": lambda: ka.sum_quads(quads, factors), "fold": folded})
        say(f"| {k} | {total:,} | {fmt(t['sum'])} | {t['sum'] / total * 1e9:.0f} ns | {fmt(t['fold'])} | "
            f"{t['fold'] / total * 1e9:.0f} ns |")
    say()


def batch_energies():
    say("## Energies of 1000 samples x 1000 variables")
    say()
    variables, entries = 1000, (10**4 if QUICK else 10**5)
    u = rng.integers(0, variables, entries)
    v = rng.integers(0, variables, entries)
    w = rng.standard_normal(entries)
    quad = ka.quad_from_coo(u, v, w)
    bqm = to_bqm(quad, variables)
    samples = rng.integers(0, 2, (1000, variables)).astype(np.int8)
    ours = ka.energies(quad, samples)
    theirs = bqm.energies((samples, range(variables)))
    # Duplicate entries are summed in float32 by the export, term by term in float64 by energies.
    assert np.allclose(ours, theirs, rtol=1e-5, atol=1e-3)
    t = medians({"ours": lambda: ka.energies(quad, samples),
                 "dimod": lambda: bqm.energies((samples, range(variables)))})
    say("| model | korvalix.arrays.energies | dimod BQM.energies | speed-up (target ≥ 10) |")
    say("|---|---:|---:|---:|")
    say(f"| {variables} variables, {bqm.num_interactions:,} interactions | {fmt(t['ours'])} | {fmt(t['dimod'])} | "
        f"{t['dimod'] / t['ours']:.1f}x |")
    say()


def main():
    say("# korvalix.arrays benchmarks")
    say()
    say(f"{os.cpu_count()} hardware threads (shared with other jobs while this ran); NumPy {np.__version__}, "
        f"dimod {dimod.__version__}.")
    say()
    export_against_copy()
    build_from_triples()
    models_into_dimod()
    sums_of_many()
    batch_energies()
    results.write_from_argv(sys.argv, lines, ["korvalixfunc", "numpy", "dimod"])


if __name__ == "__main__":
    main()
