"""pow_lin_parallel against pow_lin, with the processor count it plans for forced through the test seam."""

import ctypes
import os

import korvalixfunc as kf

from .timing import Ratio, Table, measure

N = 4000  # n(n+1)/2 = 8,002,000 entries


def set_processors(p):
    """Makes pow_lin_parallel plan for p processors (0: the system's own count)."""
    ctypes.CDLL(kf.__file__).korvalixfunc_testing_set_processor_count(ctypes.c_long(p))


def thread_counts(cores):
    """Worker counts 1, 2, 4, ... up to the cores present (the count itself included)."""
    counts, t = [], 1
    while t < cores:
        counts.append(t)
        t *= 2
    return counts + [cores]


def run(settings):
    n = 200 if settings.quick else N
    cores = os.cpu_count() or 1
    lin = kf.Lin(list(range(n)), [1.0 + (k % 13) * 0.25 for k in range(n)])
    table = Table("parallel", f"pow_lin_parallel against pow_lin (n = {n:,}, {n * (n + 1) // 2:,} entries)",
                  "worker threads T")
    try:
        for t in thread_counts(min(cores, n // 2)):
            set_processors(8 * t)  # T = min(n/2, P/8)
            measured = measure({"pow_lin": lambda: kf.pow_lin(lin), "pow_lin_parallel": lambda: kf.pow_lin_parallel(lin)},
                               settings)
            table.add(t, measured)
    finally:
        set_processors(0)
    ratio = Ratio("speedup", "pow_lin", "pow_lin_parallel", lambda t: t / 2, at_least=True, target_label="≥ T/2")
    table.ratios = [ratio]
    table.bound = ("the calling thread's serial part (reserving all 2n row lists before the workers start, about 2 ms, "
                   "and freeing the result) and memory bandwidth: the workers mostly store the 96 MB result, and this "
                   "kind of machine writes at most about 1.7× faster from many threads than from one.")
    table.notes = [f"Target: a speedup of at least T/2 with T worker threads, up to the {cores} cores present; the "
                   "speedup column is checked against T/2 row by row."]
    return [table]
