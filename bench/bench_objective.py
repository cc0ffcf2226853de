"""Speed and memory of quad_todict, obj_bin and where_list against plain Python.

Run from the checkout with the module installed: python -m bench.bench_objective [--quick]
Prints Markdown tables (median of repeats); with --data PATH also their data, as JSON.
"""

import bisect
import os
import random
import struct
import subprocess
import sys
import time

import korvalixfunc as kf

from .suite import results
from .suite.timing import median_time, traced_kept

QUICK = "--quick" in sys.argv
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def fmt(seconds):
    return results.fmt(seconds, small_digits=2)


# ---------------------------------------------------------------- quad_todict

def export_case(terms, seed=1):
    """A QUBO over sqrt(terms) variables labelled (v // 16, v % 16): every row a shuffled run of
    distinct columns, rows in shuffled order, so no two terms share a key."""
    rng = random.Random(seed)
    variables = int(terms**0.5)
    per_row = terms // variables
    rows = list(range(variables))
    rng.shuffle(rows)
    columns = []
    for _ in rows:
        row = rng.sample(range(variables), per_row)
        columns.append(row)
    coefs = [[rng.uniform(-1, 1) for _ in row] for row in columns]
    labels = [[v // 16, v % 16, 0] for v in range(variables)]
    return kf.Quad(rows, columns, coefs), labels


def python_comprehension(index_list, index_list_list, coef_list_list, binindex_index):
    """The bare comprehension: one entry per term, in term order (last value of a key wins)."""
    lab = [(b[0], b[1]) for b in binindex_index]
    return {(lab[r], lab[c]): v
            for r, cols, vals in zip(index_list, index_list_list, coef_list_list)
            for c, v in zip(cols, vals)}


def python_sorted_comprehension(index_list, index_list_list, coef_list_list, binindex_index):
    """The comprehension with its keys put in ascending order: the same dict as quad_todict's
    as long as no two terms share a key (true of the data here)."""
    unsorted = python_comprehension(index_list, index_list_list, coef_list_list, binindex_index)
    return {key: unsorted[key] for key in sorted(unsorted)}


_F32 = struct.Struct("f")


def python_same_result(index_list, index_list_list, coef_list_list, binindex_index):
    """The same dict as quad_todict for any record: equal keys summed in float32, keys ascending."""
    lab = [(b[0], b[1]) for b in binindex_index]
    sums = {}
    for r, cols, vals in zip(index_list, index_list_list, coef_list_list):
        row = lab[r]
        for c, v in zip(cols, vals):
            key = (row, lab[c])
            if key in sums:
                sums[key] = _F32.unpack(_F32.pack(sums[key] + v))[0]
            else:
                sums[key] = v
    return {key: sums[key] for key in sorted(sums)}


def retained_bytes(make):
    kept, result = traced_kept(make)
    return kept, len(result)


PEAK_SCRIPT = """
import gc, sys
sys.path[:0] = {path!r}
import korvalixfunc as kf
from bench.bench_objective import export_case
from bench.suite.timing import reset_resident_peak, status_bytes

quad, labels = export_case({terms})
gc.collect()
reset_resident_peak(strict=True)
before = status_bytes("VmRSS")
result = kf.quad_todict(quad, labels)
print(status_bytes("VmHWM") - before, status_bytes("VmRSS") - before, len(result))
"""


def rss_growth(terms):
    """Peak and kept resident memory of one call (kernel buffers and the dict), in a fresh process."""
    path = [os.path.dirname(os.path.dirname(os.path.abspath(__file__)))] + sys.path
    script = PEAK_SCRIPT.format(path=path, terms=terms)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True).stdout
    peak, kept, entries = map(int, out.split())
    return peak / entries, kept / entries


def bench_export():
    print("### quad_todict: time\n")
    print("| terms | quad_todict | bare comprehension | × | comprehension, keys sorted (same dict) | × "
          "| pure Python, same result for any record | × | inserting prebuilt keys and values only |")
    print("|---|---|---|---|---|---|---|---|---|")
    memory = []
    for terms in ([10**5] if QUICK else [10**5, 10**6]):
        quad, labels = export_case(terms)
        record = (quad.index_list, quad.index_list_list, quad.coef_list_list, labels)
        ours = kf.quad_todict(quad, labels)
        assert list(ours.items()) == list(python_sorted_comprehension(*record).items())
        assert list(ours.items()) == list(python_same_result(*record).items())
        keys, values = list(ours), list(ours.values())
        del ours
        repeats = 7 if terms <= 10**5 else 5
        t_ours = median_time(lambda: kf.quad_todict(quad, labels), repeats)
        t_bare = median_time(lambda: python_comprehension(*record), repeats)
        t_sorted = median_time(lambda: python_sorted_comprehension(*record), 3)
        t_same = median_time(lambda: python_same_result(*record), 3)
        t_floor = median_time(lambda: dict(zip(keys, values)), repeats)
        print(f"| {len(keys):,} | {fmt(t_ours)} | {fmt(t_bare)} | {t_bare / t_ours:.1f} | {fmt(t_sorted)} "
              f"| {t_sorted / t_ours:.1f} | {fmt(t_same)} | {t_same / t_ours:.1f} | {fmt(t_floor)} |")
        del keys, values
        kept_ours, entries = retained_bytes(lambda: kf.quad_todict(quad, labels))
        kept_bare, _ = retained_bytes(lambda: python_comprehension(*record))
        memory.append((entries, kept_ours / entries, kept_bare / entries, *rss_growth(terms)))
    print("\n### quad_todict: memory per entry\n")
    print("| entries | Python objects kept, quad_todict | Python objects kept, bare comprehension "
          "| peak RSS growth during the call | RSS kept after the call |")
    print("|---|---|---|---|---|")
    for entries, ours, bare, peak, kept in memory:
        print(f"| {entries:,} | {ours:.0f} B | {bare:.0f} B | {peak:.0f} B | {kept:.0f} B |")
    print()


# ---------------------------------------------------------------- obj_bin

def objective_case(variables, slots, off_diagonal, seed=2):
    """Integer variables of `slots` binary slots (weights 1, 2, 4, ...); each quadratic row has its
    diagonal term and `off_diagonal` other columns; every second variable has a linear term.
    Integer data, so float32 and float64 arithmetic agree exactly."""
    rng = random.Random(seed)
    binindptr = [v * slots for v in range(variables)]
    weights = [[float(2**b) for b in range(slots)] for _ in range(variables)]
    ranges = [[float(rng.randrange(-3, 4)), 10.0] for _ in range(variables)]
    rows = list(range(variables))
    columns = [[q] + rng.sample([v for v in range(variables) if v != q], off_diagonal) for q in rows]
    coefs = [[float(rng.randrange(-4, 5)) for _ in row] for row in columns]
    lin_vars = list(range(0, variables, 2))
    lin_coefs = [float(rng.randrange(-4, 5)) for _ in lin_vars]
    for v in lin_vars:
        ranges[v][0] = 0.0
    return (rows, columns, coefs), (lin_vars, lin_coefs), binindptr, weights, ranges


def python_obj_bin(quad, lin, binindptr, weights, ranges):
    """The same rewriting in plain Python (float64; equal to the module's result on integer data)."""
    rows, columns, coefs = quad
    lin_vars, lin_coefs = lin
    out_index, out_rows, out_coefs = [], [], []

    def open_row(slot, coef):
        out_index.append(slot)
        out_rows.append([slot])
        out_coefs.append([coef])
        return out_rows[-1], out_coefs[-1]

    def linear_rows(p, v):
        l = lin_coefs[p]
        s = binindptr[v]
        for b, w in enumerate(weights[v]):
            open_row(s + b, l * w)

    def quadratic_rows(k, q, p):
        s, wq = binindptr[q], weights[q]
        n = len(wq)
        cols = columns[k]
        first = p is not None
        if first and q not in cols:
            linear_rows(p, q)
            first = False
        for j, col in enumerate(cols):
            c = coefs[k][j]
            if col == q:
                if n == 0:
                    continue
                if p is None:
                    r = ranges[q][0]
                    diagonal = [(c * w) * (w + (r + r)) for w in wq]
                elif first:
                    l = lin_coefs[p]
                    diagonal = [(l * w) + (w * (w * c)) for w in wq]
                    first = False
                else:
                    diagonal = [w * (w * c) for w in wq]
                twice = c + c
                for b, w in enumerate(wq):
                    row, row_coefs = open_row(s + b, diagonal[b])
                    tw = twice * w
                    for b2 in range(b + 1, n):
                        row.append(s + b2)
                        row_coefs.append(tw * wq[b2])
            else:
                sp, wp = binindptr[col], weights[col]
                r_p = ranges[col][0] if n else 0.0
                r_q = ranges[q][0] if wp else 0.0
                for b, w in enumerate(wq):
                    cw = c * w
                    row, row_coefs = open_row(s + b, cw * r_p)
                    for b2, w2 in enumerate(wp):
                        row.append(sp + b2)
                        row_coefs.append(cw * w2)
                for b2, w2 in enumerate(wp):
                    open_row(sp + b2, (c * w2) * r_q)

    k = p = 0
    while k < len(rows):
        if p < len(lin_vars) and lin_vars[p] < rows[k]:
            linear_rows(p, lin_vars[p])
            p += 1
            continue
        shared = p < len(lin_vars) and lin_vars[p] == rows[k]
        quadratic_rows(k, rows[k], p if shared else None)
        if shared:
            p += 1
        k += 1
    for p in range(p, len(lin_vars)):
        linear_rows(p, lin_vars[p])
    return out_index, out_rows, out_coefs


def as_float32(case):
    """The same case with every coefficient a numpy float32 scalar, so that the Python rewrite
    rounds each operation to float32 as the module does (bit-exact for any data)."""
    import numpy as np

    (rows, columns, coefs), (lin_vars, lin_coefs), binindptr, weights, ranges = case
    def f(rows_of):
        return [[np.float32(x) for x in row] for row in rows_of]
    return (rows, columns, f(coefs)), (lin_vars, [np.float32(x) for x in lin_coefs]), binindptr, f(weights), f(ranges)


def bench_obj_bin(heading):
    try:
        import numpy  # noqa: F401
        exact = True
    except ImportError:
        exact = False
    print(f"### obj_bin, {heading}\n")
    print("| variables × slots, off-diagonal terms per row | result rows / entries | obj_bin "
          "| pure Python (float64) | × | Python on numpy float32 scalars (bit-exact) | × |")
    print("|---|---|---|---|---|---|---|")
    cases = [(100, 8, 5)] if QUICK else [(100, 8, 5), (400, 10, 20)]
    for variables, slots, off in cases:
        case = objective_case(variables, slots, off)
        quad, lin, binindptr, weights, ranges = case
        quad_obj, lin_obj = kf.Quad(*quad), kf.Lin(*lin)
        ours = kf.obj_bin(quad_obj, lin_obj, binindptr, weights, ranges)
        ours = (ours.index_list, ours.index_list_list, ours.coef_list_list)
        assert ours == python_obj_bin(*case)
        rows, entries = len(ours[0]), sum(len(row) for row in ours[1])
        t_ours = median_time(lambda: kf.obj_bin(quad_obj, lin_obj, binindptr, weights, ranges), 11)
        t_py = median_time(lambda: python_obj_bin(*case), 5)
        line = (f"| {variables} × {slots}, {off} | {rows:,} / {entries:,} | {fmt(t_ours)} | {fmt(t_py)} "
                f"| {t_py / t_ours:.0f} |")
        if exact:
            exact_case = as_float32(case)
            assert ours == python_obj_bin(*exact_case)
            del ours
            t_exact = median_time(lambda: python_obj_bin(*exact_case), 3)
            line += f" {fmt(t_exact)} | {t_exact / t_ours:.0f} |"
        else:
            line += " (numpy missing) | |"
        print(line)
    print()


HEAP_KEPT = {"MALLOC_TRIM_THRESHOLD_": str(2**34), "MALLOC_MMAP_THRESHOLD_": str(2**30)}


def obj_bin_in_fresh_process(heap_kept):
    """The obj_bin table in a process of its own. With the default allocator settings each call
    faults in fresh pages for its result (the last one's were given back to the system); with
    heap_kept, freed memory stays mapped and a call reuses the pages of the last one."""
    env = dict(os.environ, **HEAP_KEPT) if heap_kept else {k: v for k, v in os.environ.items() if k not in HEAP_KEPT}
    args = [sys.executable, "-m", "bench.bench_objective", "--only-obj-bin"] + (["--quick"] if QUICK else [])
    print(subprocess.run(args, env=env, capture_output=True, text=True, check=True, cwd=ROOT).stdout, end="")


# ---------------------------------------------------------------- where_list

def bench_where_list():
    print("### where_list\n")
    print("| list length | where_list per call | bisect.bisect_left per call (no conversion) |")
    print("|---|---|---|")
    for n in (10, 1000, 10**5) if not QUICK else (10, 1000):
        values = list(range(0, 2 * n, 2))
        probes = [random.Random(n).randrange(2 * n) for _ in range(200)]
        calls = max(1, 200_000 // n)

        def run(fn):
            def loop():
                for i in range(calls):
                    fn(values, probes[i % 200])
            return median_time(loop, 5) / calls

        print(f"| {n:,} | {fmt(run(kf.where_list))} | {fmt(run(bisect.bisect_left))} |")
    print()


def main():
    if "--only-obj-bin" in sys.argv:
        if "MALLOC_TRIM_THRESHOLD_" in os.environ:
            bench_obj_bin("allocator keeping freed memory mapped (MALLOC_TRIM_THRESHOLD_, MALLOC_MMAP_THRESHOLD_)")
        else:
            bench_obj_bin("default allocator settings")
        return
    print(f"{time.strftime('%Y-%m-%d')}, {os.cpu_count()} logical cores, "
          f"worker pool threads: {os.environ.get('KORVALIXFUNC_NUM_THREADS', 'all')}\n")
    bench_export()
    obj_bin_in_fresh_process(heap_kept=False)
    obj_bin_in_fresh_process(heap_kept=True)
    bench_where_list()


if __name__ == "__main__":
    with results.printed_as_data(sys.argv, ["korvalixfunc"]):
        main()
