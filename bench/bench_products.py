"""Speed and memory of pow_lin, pow_cond_bin, prod_lin and pow_lin_parallel.

Each function squares (prod_lin: multiplies by itself) a Lin of n terms with strictly ascending
indices and non-zero coefficients, so every result holds n(n+1)/2 entries. It is timed against a
straightforward pure-Python version and against NumPy's dense float32 outer product followed by
triu. The memory its result holds (bytes handed out by the C allocator, chunk headers included) and
the peak growth of the resident size during the call are measured in a fresh process against the
raw size.

Run from the checkout with the module installed: python -m bench.bench_products [--quick]
"""

import ctypes
import datetime
import json
import os
import random
import subprocess
import sys

# OpenBLAS's idle threads spin and would take cores from the functions measured; nothing here uses BLAS.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import korvalixfunc as kf

from .suite import results
from .suite.timing import median_time, reset_resident_peak, status_bytes

SIZES = [1000, 2000, 4000]
REPEATS = 11
PYTHON_REPEATS = 3


def make_lin(n, seed=0):
    rng = random.Random(seed)
    index_list = sorted(rng.sample(range(10 * n), n))
    coef_list = [rng.choice([-1, 1]) * rng.uniform(0.5, 2.0) for _ in range(n)]
    return index_list, coef_list


# Straightforward pure-Python versions: lists of lists, one Python float operation per entry.

def py_pow_lin(index_list, coef_list, c=None):
    n = len(index_list)
    rows, coefs = [], []
    for i in range(n):
        ci = coef_list[i]
        twice = ci + ci
        rows.append(index_list[i:])
        diagonal = ci * ci if c is None else ci * ((c + c) + ci)
        coefs.append([diagonal] + [twice * coef_list[j] for j in range(i + 1, n)])
    return list(index_list), rows, coefs


def py_partial(first, first_coefs, second, second_coefs, takes):
    rows, columns, coefs = [], [], []
    j = 0
    if not first or not second:
        return rows, columns, coefs
    for i, x in enumerate(first):
        while not takes(x, second[j]):
            j += 1
            if j == len(second):
                return rows, columns, coefs
        a = first_coefs[i]
        rows.append(x)
        columns.append(second[j:])
        coefs.append([b * a for b in second_coefs[j:]])
    return rows, columns, coefs


def py_add_rows(cols, coefs, cols_, coefs_):
    out_cols, out_coefs = [], []
    i = j = 0
    while i < len(cols) or j < len(cols_):
        if j == len(cols_) or (i < len(cols) and cols[i] < cols_[j]):
            out_cols.append(cols[i]), out_coefs.append(coefs[i])
            i += 1
        elif i == len(cols) or cols[i] > cols_[j]:
            out_cols.append(cols_[j]), out_coefs.append(coefs_[j])
            j += 1
        else:
            s = coefs[i] + coefs_[j]
            if s != 0.0:
                out_cols.append(cols[i]), out_coefs.append(s)
            i += 1
            j += 1
    return out_cols, out_coefs


def py_prod_lin(lin, lin_):
    p1 = py_partial(*lin, *lin_, lambda x, y: x <= y)
    p2 = py_partial(*lin_, *lin, lambda x, y: x < y)
    rows, columns, coefs = [], [], []
    i = j = 0
    while i < len(p1[0]) or j < len(p2[0]):
        if j == len(p2[0]) or (i < len(p1[0]) and p1[0][i] < p2[0][j]):
            rows.append(p1[0][i]), columns.append(p1[1][i]), coefs.append(p1[2][i])
            i += 1
        elif i == len(p1[0]) or p1[0][i] > p2[0][j]:
            rows.append(p2[0][j]), columns.append(p2[1][j]), coefs.append(p2[2][j])
            j += 1
        else:
            c, k = py_add_rows(p1[1][i], p1[2][i], p2[1][j], p2[2][j])
            rows.append(p1[0][i]), columns.append(c), coefs.append(k)
            i += 1
            j += 1
    return rows, columns, coefs


def set_processors(p):
    ctypes.CDLL(kf.__file__).korvalixfunc_testing_set_processor_count(ctypes.c_long(p))


# name -> (module call on a Lin, pure-Python call on the two lists, processors seen by the call)
FUNCTIONS = {
    "pow_lin": (kf.pow_lin, lambda il, cl: py_pow_lin(il, cl), 0),
    "pow_cond_bin": (lambda x: kf.pow_cond_bin(x, -0.75), lambda il, cl: py_pow_lin(il, cl, -0.75), 0),
    "prod_lin": (lambda x: kf.prod_lin(x, x), lambda il, cl: py_prod_lin((il, cl), (il, cl)), 0),
    "pow_lin_parallel": (kf.pow_lin_parallel, lambda il, cl: py_pow_lin(il, cl), 0),
    # the thread plan of a 64-processor machine (8 workers), through the test seam
    "pow_lin_parallel, P=64": (kf.pow_lin_parallel, lambda il, cl: py_pow_lin(il, cl), 64),
}


def numpy_time(coef_list, repeats):
    c = np.asarray(coef_list, dtype=np.float32)
    return median_time(lambda: np.triu(np.outer(c, c)), repeats)


class MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
                 "keepcost")]


def allocated_bytes():
    """Bytes the C allocator has handed out and not got back, chunk headers included, all arenas."""
    libc = ctypes.CDLL(None)
    libc.mallinfo2.restype = MallInfo2
    info = libc.mallinfo2()
    return info.uordblks + info.hblkhd


def measure_memory(name, n):
    """In this (fresh) process: the allocator bytes that the result holds, and the peak growth of
    the resident size during the call."""
    call, _, p = FUNCTIONS[name]
    set_processors(p)
    x = kf.Lin(*make_lin(n))
    kf.pow_lin(kf.Lin([1, 2], [1.0, 2.0]))  # the first call's one-time costs (pool, caches) out of the way
    reset_resident_peak(strict=True)
    before, resident = allocated_bytes(), status_bytes("VmRSS")
    result = call(x)
    held = allocated_bytes() - before
    peak = status_bytes("VmHWM") - resident
    entries = sum(len(row) for row in result.coef_list_list)
    print(json.dumps({"held": held, "peak": peak, "entries": entries, "rows": len(result.index_list)}))


def memory_in_fresh_process(name, n):
    done = subprocess.run([sys.executable, "-m", "bench.bench_products", "--memory", name, str(n)],
                          cwd=os.path.dirname(os.path.dirname(os.path.abspath(__file__))), capture_output=True, text=True,
                          check=True)
    return json.loads(done.stdout)


def raw_size(entries, rows):
    # 8-byte index and 4-byte coefficient per entry; per row the row variable and two list headers
    return 12 * entries + rows * (8 + 2 * 24)


def main():
    quick = "--quick" in sys.argv
    sizes = SIZES[:1] if quick else SIZES
    processors = os.sysconf("SC_NPROCESSORS_CONF")
    print(f"# korvalixfunc products benchmark, {datetime.date.today().isoformat()}")
    print()
    print(f"{processors} configured logical processors, {os.cpu_count()} usable; "
          f"worker pool of {ctypes.CDLL(kf.__file__).korvalixfunc_testing_worker_pool_size()} threads; "
          f"median of {REPEATS} runs ({PYTHON_REPEATS} for pure Python). Input: n terms, ascending indices, "
          "result n(n+1)/2 entries.")
    print()
    print("| function | n | time (ms) | pure Python (ms) | speed-up vs Python | NumPy outer+triu (ms) "
          "| time / NumPy | result memory / raw | peak growth / raw |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|")
    for n in sizes:
        index_list, coef_list = make_lin(n)
        x = kf.Lin(index_list, coef_list)
        dense = numpy_time(coef_list, REPEATS)
        python_times = {}
        for name, (call, py_call, p) in FUNCTIONS.items():
            set_processors(p)
            ours = median_time(lambda: call(x), REPEATS)
            set_processors(0)
            key = py_call.__code__
            if name.startswith("pow_lin_parallel"):
                key = FUNCTIONS["pow_lin"][1].__code__
            if key not in python_times:
                python_times[key] = median_time(lambda: py_call(index_list, coef_list), PYTHON_REPEATS,
                                                 warm_up=False)
            python = python_times[key]
            memory = memory_in_fresh_process(name, n)
            raw = raw_size(memory["entries"], memory["rows"])
            print(f"| {name} | {n} | {ours * 1e3:.1f} | {python * 1e3:.0f} | {python / ours:.0f}x "
                  f"| {dense * 1e3:.1f} | {ours / dense:.2f} | {memory['held'] / raw:.3f} "
                  f"| {memory['peak'] / raw:.3f} |")
            sys.stdout.flush()


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--memory":
        measure_memory(sys.argv[2], int(sys.argv[3]))
    else:
        with results.printed_as_data(sys.argv, ["korvalixfunc", "numpy"]):
            main()
