"""Small sampling calls: what a call on a 100-variable QUBO costs beyond its sweeps.

A call's fixed costs (argument checks, the default schedule, the moves, starting the run's
threads, collecting and scoring the samples, the result) matter when a program samples many small
QUBOs. Each case is timed whole (the median of interleaved, batched repeats); its sweeps' own time
is taken from the same call on one thread with 1000 more sweeps per read (the extra wall time over
the extra sweeps), so that the overhead is the call less reads x sweeps of that per-sweep time.

Run from the checkout in an environment with the package (tools/run-bench's .venv-bench, or .venv):
    python -m bench.bench_small_calls [--quick] [--out bench/results_small_calls.md]
Prints Markdown tables and writes them to the file given with --out, and their data beside it (.json).
"""

import os
import sys

import numpy as np

import korvalix as kx
from korvalix import arrays as ka

from .suite import results
from .suite.results import fmt
from .suite.timing import Settings, measure

QUICK = "--quick" in sys.argv
SETTINGS = Settings(repeats=3 if QUICK else 9, quick=QUICK)
TARGET = 0.5e-3  # seconds a call may cost beyond its sweeps
EXTRA_SWEEPS = 1000
lines = []


def say(text=""):
    print(text, flush=True)
    lines.append(text)


def small_model(n=100, degree=6, seed=1):
    """A compiled QUBO of n binaries: random ±1 couplings of about `degree` per variable and a
    linear term each."""
    rng = np.random.default_rng(seed)
    m = kx.Model()
    x = m.binary_array("x", n)
    u, v = rng.integers(0, n, n * degree // 2), rng.integers(0, n, n * degree // 2)
    keep = u != v
    m.minimize(m.quadratic(x[u[keep]], x[v[keep]], rng.choice([-1.0, 1.0], int(keep.sum())))
               + m.linear(x, rng.normal(size=n)))
    return m.compile()


def cases(compiled):
    quad = ka.quad_from_coo(*compiled.to_coo())
    reads = 10
    # (label, the call (with more sweeps and a number of threads when given), reads, sweeps)
    return [
        ("`compiled.sample(num_reads=10, num_sweeps=10, seed=1)`",
         lambda s=10, **t: compiled.sample(num_reads=reads, num_sweeps=s, seed=1, **t), reads, 10),
        ("the same, `polish=False`",
         lambda s=10, **t: compiled.sample(num_reads=reads, num_sweeps=s, seed=1, polish=False, **t), reads, 10),
        ("`compiled.sample(num_reads=1, num_sweeps=10, seed=1)`",
         lambda s=10, **t: compiled.sample(num_reads=1, num_sweeps=s, seed=1, **t), 1, 10),
        ("`compiled.sample(method=\"descent\", num_reads=10, seed=1)`",
         lambda s=0, **t: compiled.sample(method="descent", num_reads=reads, seed=1, **t), reads, 0),
        ("`compiled.sample(method=\"tabu\", num_reads=10, num_iterations=100, seed=1)`",
         lambda s=0, **t: compiled.sample(method="tabu", num_reads=reads, num_iterations=100, seed=1, **t), reads, 0),
        ("`kx.sample(quad, num_reads=10, num_sweeps=10, seed=1)` (a `korvalixfunc.Quad`)",
         lambda s=10, **t: kx.sample(quad, num_reads=reads, num_sweeps=s, seed=1, **t), reads, 10),
    ]


def main():
    compiled = small_model()
    say("# Small sampling calls")
    say()
    say(f"{os.cpu_count()} hardware threads; korvalixfunc's worker pool as configured "
        f"({int(kx._arrays.worker_threads())} threads). A QUBO of {compiled.num_variables} binaries, "
        f"{len(compiled)} entries (±1 couplings, normal linear terms), compiled once.")
    say()
    say(f"Per case: the call's wall time; its reads' sweeps' own time (reads x sweeps x the per-sweep "
        f"time of the same call with {EXTRA_SWEEPS} more sweeps per read); the overhead, wall less "
        f"sweeps; the call's own timing['sampling'] (the run, its threads' start included). Target: "
        f"an overhead of at most {TARGET * 1e3:.1f} ms.")
    say()
    say("Descent and tabu have no sweeps: their overhead column is the whole call (the target is for annealing).")
    say()
    say("| call | wall | sweeps | overhead | timing['sampling'] | target |")
    say("|---|---:|---:|---:|---:|---|")
    for label, call, reads, sweeps in cases(compiled):
        if sweeps:
            t = measure({"call": call, "one": lambda: call(sweeps, num_threads=1),
                         "long": lambda: call(sweeps + EXTRA_SWEEPS, num_threads=1)}, SETTINGS)
            per_sweep = max(0.0, t["long"] - t["one"]) / (reads * EXTRA_SWEEPS)
            own = reads * sweeps * per_sweep
        else:  # descent and tabu: their whole work counts as "sweeps" in no way here
            t = measure({"call": call}, SETTINGS)
            own = 0.0
        overhead = t["call"] - own
        reported = min(call().timing["sampling"] for _ in range(5))
        verdict = ("met" if overhead <= TARGET else "missed") if sweeps else ""
        target = f"≤ {TARGET * 1e3:.1f} ms {verdict}" if sweeps else "—"
        say(f"| {label} | {fmt(t['call'])} | {fmt(own) if sweeps else '—'} | {fmt(overhead)} | {fmt(reported)} | "
            f"{target} |")
    say()
    results.write_from_argv(sys.argv, lines, ["korvalixfunc"])


if __name__ == "__main__":
    main()
