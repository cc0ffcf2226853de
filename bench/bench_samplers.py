"""korvalix's samplers against dwave-samplers and openjij, side by side in one run.

What is measured:

1. Throughput: spin-flip attempts per second (reads x sweeps x variables over the sampling time)
   of simulated annealing on one core, on random max-cut graphs of degree 3 (unit weights) and
   10 (+-1 weights) at n = 10^3 ... 10^6. Each contender runs twice, a short and a ~1 s run; the
   rate is the difference of sweeps over the difference of wall times, so setup drops out, and
   the setup is what the short run took beyond its sweeps. At 10^6 the rate is also set against
   the bandwidth floor: 8 bytes per stored nonzero (both directions of an edge) plus 9 bytes per
   variable per sweep, at this machine's one-core read bandwidth (a NumPy sum over 512 MiB).
   korvalix is also run on its whole worker pool (one read per core).
2. Setup: from a compiled model of 10^6 entries to the first sweep, against exporting the model
   as coordinates and against the peers' conversion, with the peak resident memory it adds per
   nonzero (VmHWM after resetting it through /proc/self/clear_refs, in a process of its own).
3. Quality at equal wall time, setup included, 5 seeds: best cut on the G-set graphs G1, G6,
   G22, G55 within 1 s (and 10 s for G55), and the best energy of a dense n = 1000 QUBO.
4. One-hot models: 15-city TSPs, best tour within ~1 s against the Held-Karp optimum, and the
   fraction of reads that are tours.
5. Executors: 64 reads through a Dask LocalCluster of 8 single-threaded worker processes against
   the same reads in one single-threaded process; the samples must be identical.

Every measurement runs in a child process of its own (one at a time, so they do not compete for
cores), with the worker pool sized through KORVALIXFUNC_NUM_THREADS, OMP_NUM_THREADS=1 for the
peers, an address-space cap and a time-out. Peers that are not installed leave their column out.

Run: python bench/bench_samplers.py [--quick] [--out bench/results_samplers.md]
         [--only setup,quality,tsp,executor,scaling,throughput]
To measure korvalix again beside the peers of an earlier run (whose output was kept):
     python bench/bench_samplers.py --only throughput --reuse RUN.log --peers-only
     python bench/bench_samplers.py --only quality --ours-only
"""

from __future__ import annotations

import argparse
import hashlib
import importlib.metadata
import json
import os
import platform
import resource
import subprocess
import sys
import time
import traceback
from collections.abc import Callable
from dataclasses import dataclass, field
from typing import Any

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))  # for bench.suite
from bench.suite import results  # noqa: E402
from bench.suite.instances import held_karp  # noqa: E402
from bench.suite.results import have  # noqa: E402
from bench.suite.timing import best_of, clock, reset_resident_peak, status_bytes, trim_heap  # noqa: E402

GSET = os.path.join(HERE, "data", "gset")
CORES = len(os.sched_getaffinity(0))
SECTIONS = ["setup", "quality", "tsp", "executor", "scaling", "throughput"]
BEST_KNOWN = {"G1": 11624, "G6": 2178, "G22": 13359, "G55": 10299}
DENSE_BEST = -525480.0
PEND = "pending"


def korvalix_samples() -> bool:
    """Whether this korvalix has its samplers (the columns say 'pending' until it does)."""
    try:
        import korvalix as kx
    except ImportError:
        return False
    return hasattr(kx, "sample") and hasattr(kx.CompiledQubo, "sample")


# ================================================================ problems

@dataclass
class Problem:
    """A QUBO as arrays: minimise offset + linear . x + sum coefs * x[rows] * x[cols] (rows < cols)."""
    name: str
    n: int
    linear: np.ndarray
    rows: np.ndarray
    cols: np.ndarray
    coefs: np.ndarray
    offset: float = 0.0
    meta: dict[str, Any] = field(default_factory=dict)

    @property
    def nonzeros(self) -> int:
        """Stored entries of the symmetric adjacency (each edge twice) plus the diagonal."""
        return 2 * int(self.rows.size) + self.n

    def energy(self, x: np.ndarray) -> float:
        x = np.asarray(x, dtype=np.float64)
        return float(self.offset + x @ self.linear + np.sum(self.coefs * x[self.rows] * x[self.cols]))

    def coo(self) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
        """Upper-triangular coordinates, every diagonal entry present (so that every variable is a slot)."""
        diag = np.arange(self.n, dtype=np.int64)
        return (np.concatenate([self.rows, diag]), np.concatenate([self.cols, diag]),
                np.concatenate([self.coefs, self.linear]))


def maxcut(name: str, n: int, u: np.ndarray, v: np.ndarray, w: np.ndarray, **meta: Any) -> Problem:
    """Max-cut as a QUBO: each edge adds w (2 x_u x_v - x_u - x_v), so the cut is minus the energy.
    Parallel edges are merged, self-loops dropped."""
    lo, hi = np.minimum(u, v).astype(np.int64), np.maximum(u, v).astype(np.int64)
    keep = lo != hi
    key, inverse = np.unique(lo[keep] * n + hi[keep], return_inverse=True)
    weight = np.bincount(inverse, weights=w[keep].astype(np.float64), minlength=key.size)
    rows, cols = key // n, key % n
    linear = -(np.bincount(rows, weight, n) + np.bincount(cols, weight, n))
    return Problem(name, n, linear, rows, cols, 2.0 * weight, 0.0, dict(meta, kind="maxcut"))


def regular_graph(n: int, degree: int, seed: int, signed: bool) -> Problem:
    """A random regular-ish graph: the configuration model, self-loops and repeats dropped."""
    rng = np.random.default_rng(seed)
    stubs = rng.permutation(np.repeat(np.arange(n, dtype=np.int64), degree))
    stubs = stubs[: stubs.size // 2 * 2]
    u, v = stubs[0::2], stubs[1::2]
    w = rng.choice([-1.0, 1.0], u.size) if signed else np.ones(u.size)
    return maxcut(f"d{degree} n={n}", n, u, v, w, degree=degree)


def gset(name: str) -> Problem:
    path = os.path.join(GSET, f"{name}.txt")
    with open(path) as fh:
        n, m = (int(t) for t in fh.readline().split())
        data = np.loadtxt(fh, dtype=np.int64, ndmin=2)
    assert data.shape == (m, 3), (path, data.shape)
    return maxcut(name, n, data[:, 0] - 1, data[:, 1] - 1, data[:, 2].astype(np.float64), best=BEST_KNOWN.get(name))


def dense(n: int = 1000) -> Problem:
    q = np.triu(np.random.default_rng(7).integers(-100, 101, (n, n))).astype(np.float64)
    r, c = np.nonzero(np.triu(q, 1))
    return Problem(f"dense n={n}", n, np.diag(q).copy(), r.astype(np.int64), c.astype(np.int64), q[r, c],
                   0.0, {"kind": "dense", "best": DENSE_BEST if n == 1000 else None})


def problem_from(recipe: dict[str, Any]) -> Problem:
    kind = recipe["kind"]
    if kind == "regular":
        return regular_graph(recipe["n"], recipe["degree"], recipe.get("seed", 1), recipe["degree"] == 10)
    if kind == "gset":
        return gset(recipe["name"])
    if kind == "dense":
        return dense(recipe["n"])
    raise ValueError(kind)


# ---------------------------------------------------------------- TSP

def tsp_points(seed: int, cities: int) -> np.ndarray:
    pts = np.random.default_rng(seed).uniform(0.0, 1.0, (cities, 2))
    return np.sqrt(((pts[:, None, :] - pts[None, :, :]) ** 2).sum(axis=2))


def feasible_share(runs: list[dict[str, Any]]) -> tuple[float, str]:
    """The share of reads that are tours, over the reads that finished their work (a read that a
    time limit cut mid-schedule is still hot); over all reads where none finished (tabu's reads
    end at the limit with their best)."""
    finished = sum(x["finished"] for x in runs)
    if finished:
        return sum(x["feasible_finished"] for x in runs) / finished, f"{finished // len(runs):,}"
    total = sum(x["reads"] for x in runs)
    return sum(x["feasible"] for x in runs) / max(1, total), f"{total // len(runs):,} (cut by the limit)"


def tsp_tours(samples: np.ndarray, cities: int) -> tuple[np.ndarray, np.ndarray]:
    """Which reads are tours (every city at one stop, every stop one city), and the order of
    cities of each (meaningful where feasible)."""
    x = samples.reshape(-1, cities, cities)          # x[read, city, stop]
    feasible = (x.sum(axis=2) == 1).all(axis=1) & (x.sum(axis=1) == 1).all(axis=1)
    order = x.argmax(axis=1)                          # the city at each stop
    return feasible, order


def tour_length(d: np.ndarray, order: np.ndarray) -> float:
    return float(d[order, np.roll(order, -1)].sum())


def tsp_model(seed: int, cities: int) -> tuple[Any, np.ndarray, float]:
    """The TSP as a korvalix model: x[c, t] = city c at stop t; one-hot rules per city and per
    stop with weight 2 x the longest distance (dropping a city from a tour saves at most two
    distances, so every such move costs more than it gains)."""
    from bench.bench_model import tsp_ours  # the modelling bench's TSP, on these distances
    d = tsp_points(seed, cities)
    weight = 2.0 * float(d.max())
    return tsp_ours(cities, d, weight), d, weight


def problem_of_compiled(compiled: Any, name: str) -> Problem:
    linear, (r, c, v), offset = compiled.to_numpy_vectors()
    return Problem(name, compiled.num_variables, linear.astype(np.float64), r.astype(np.int64), c.astype(np.int64),
                   v.astype(np.float64), float(offset))


# ================================================================ running the samplers

@dataclass
class Run:
    samples: np.ndarray   # uint8, reads x variables
    wall: float           # seconds for the whole call, conversion from arrays included
    info: dict[str, Any] = field(default_factory=dict)


def _sampleset_array(ss: Any, n: int) -> np.ndarray:
    order = np.asarray(list(ss.variables), dtype=np.int64)
    out = np.empty((len(ss), n), dtype=np.uint8)
    out[:, order] = ss.record.sample
    if ss.vartype.name == "SPIN":
        out = (out == 1).astype(np.uint8)
    return out


def bqm_of(p: Problem) -> Any:
    import dimod
    return dimod.BinaryQuadraticModel.from_numpy_vectors(p.linear, (p.rows, p.cols, p.coefs), p.offset, "BINARY")


def peer_sampler(kind: str) -> Any:
    if kind == "openjij-sa":
        import openjij
        return openjij.SASampler()
    from dwave import samplers
    return {"dwave-sa": samplers.SimulatedAnnealingSampler, "dwave-tabu": samplers.TabuSampler,
            "dwave-descent": samplers.SteepestDescentSolver}[kind]()


def run_peer(kind: str, p: Problem, seed: int, reads: int, sweeps: int | None = None,
             timeout_ms: int | None = None, bqm: Any = None) -> Run:
    """One call of a peer; the BQM is built from the arrays inside the timed call unless given."""
    sampler = peer_sampler(kind)
    if kind == "dwave-sa" or kind == "openjij-sa":
        options: dict[str, Any] = {"num_reads": reads, "num_sweeps": sweeps, "seed": seed}
    elif kind == "dwave-tabu":
        options = {"num_reads": reads, "timeout": timeout_ms, "seed": seed}
    else:
        options = {"num_reads": reads, "seed": seed, "large_sparse_opt": p.n > 50_000}
    start = clock()
    model = bqm if bqm is not None else bqm_of(p)
    ss = sampler.sample(model, **options)
    wall = clock() - start
    return Run(_sampleset_array(ss, p.n), wall, {"peer_info": {k: _plain(v) for k, v in ss.info.items() if k in ("timing", "execution_time")}})


def kx_quad(p: Problem) -> Any:
    from korvalix import arrays as kxa
    r, c, v = p.coo()
    return kxa.quad_from_coo(r.astype(np.uint64), c.astype(np.uint64), v)


def run_kx(p: Problem | None, compiled: Any = None, **params: Any) -> Run:
    """One call of korvalix's sampler, from the arrays (the Quad built inside the timed call) or
    from a compiled model."""
    import korvalix as kx
    start = clock()
    if compiled is not None:
        res = compiled.sample(**params)
    else:
        assert p is not None
        res = kx.sample(kx_quad(p), offset=p.offset, **params)
    wall = clock() - start
    return Run(np.asarray(res.samples, dtype=np.uint8), wall,
               {"timing": dict(res.timing), "stop_reason": res.stop_reason,
                "finished": np.asarray(res.finished, dtype=bool),
                "parameters": {k: _plain(v) for k, v in dict(res.parameters).items()}})


def _plain(v: Any) -> Any:
    if isinstance(v, (np.generic,)):
        return v.item()
    if isinstance(v, (tuple, list, np.ndarray)):
        return [_plain(x) for x in v]
    if isinstance(v, dict):
        return {str(k): _plain(x) for k, x in v.items()}
    if isinstance(v, (int, float, str, bool)) or v is None:
        return v
    return repr(v)


def anneal(kind: str, p: Problem, seed: int, reads: int, sweeps: int) -> Run:
    if kind == "korvalix":
        return run_kx(p, method="anneal", num_reads=reads, num_sweeps=sweeps, seed=seed, polish=False)
    return run_peer(kind, p, seed, reads, sweeps)


def sampling_seconds(kind: str, run: Run) -> float | None:
    """The sampling time the sampler reports itself, where it does."""
    if kind == "korvalix":
        return run.info["timing"]["sampling"]
    info = run.info.get("peer_info", {})
    if "timing" in info and "sampling_ns" in info["timing"]:
        return info["timing"]["sampling_ns"] * 1e-9
    if "execution_time" in info:                      # openjij: microseconds per read
        return info["execution_time"] * 1e-6 * run.samples.shape[0]
    return None


# ================================================================ child processes

def child_main(task: str, args: dict[str, Any]) -> None:
    result = TASKS[task](**args)
    print("RESULT " + json.dumps(result, default=_plain), flush=True)


def in_child(task: str, args: dict[str, Any], threads: int | None = 1, timeout: float = 600,
             memory_gib: float = 14.0) -> dict[str, Any]:
    """Runs TASKS[task](**args) in a fresh interpreter; its result, or {"error": ...}."""
    env = dict(os.environ)
    env["OMP_NUM_THREADS"] = "1"
    if threads is None:
        env.pop("KORVALIXFUNC_NUM_THREADS", None)
    else:
        env["KORVALIXFUNC_NUM_THREADS"] = str(threads)
    limit = int(memory_gib * 2**30)

    def cap() -> None:
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

    cmd = [sys.executable, os.path.abspath(__file__), "--child", task, json.dumps(args)]
    try:
        proc = subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=timeout, preexec_fn=cap)
    except subprocess.TimeoutExpired:
        return {"error": f"time-out after {timeout:.0f} s"}
    for line in reversed(proc.stdout.splitlines()):
        if line.startswith("RESULT "):
            return json.loads(line[7:])
    tail = (proc.stderr.strip().splitlines() or ["exit code %d" % proc.returncode])[-1]
    sys.stderr.write(f"[bench] child {task} {args} failed:\n{proc.stderr[-3000:]}\n")
    return {"error": tail[:200]}


# ---------------------------------------------------------------- 1. throughput

def task_throughput(kind: str, recipe: dict[str, Any], target: float, reads: int = 1) -> dict[str, Any]:
    """The anneal's rate from two runs, a short one and one whose extra sweeps take ~target: the
    extra attempts over the extra sampling time, as the sampler reports it (its setup and fixed
    costs drop out, and so does the noise of a long setup), or over the extra wall time for a
    sampler that does not report it."""
    p = problem_from(recipe)
    n = p.n
    short = max(1, int(2e6 / (n * reads)))
    anneal(kind, regular_graph(50, 3, 0, False), 0, 1, 1)   # first-use costs out of the way
    tries = 2 if n < 10**6 else 1
    short_run = min((anneal(kind, p, 2, reads, short) for _ in range(tries)), key=lambda r: r.wall)
    short_own = sampling_seconds(kind, short_run)

    def extra(long_run: Run) -> float:
        own = sampling_seconds(kind, long_run)
        if own is not None and short_own is not None:
            return own - short_own
        return long_run.wall - short_run.wall

    per_sweep = (short_own if short_own else short_run.wall) / short
    sweeps = max(2 * short, short + 4, min(int(target / per_sweep), 50 * short))
    for _ in range(5):
        long_run = anneal(kind, p, 3, reads, sweeps)
        sampling = extra(long_run)
        if sampling >= 0.7 * target and sweeps - short >= 10 * short:
            break
        per_sweep = max(sampling, 1e-3 * target) / (sweeps - short)
        sweeps = short + max(10 * short, min(int(target / per_sweep), 30 * sweeps))
    rate = (sweeps - short) * reads * n / sampling
    own_short = short_own if short_own is not None else 0.0
    setup = short_run.wall - own_short if short_own is not None else short_run.wall - short * reads * n / rate
    out = {"n": n, "edges": int(p.rows.size), "nonzeros": p.nonzeros, "sweeps": sweeps, "reads": reads,
           "rate": rate, "setup": setup, "long_wall": long_run.wall, "short_sweeps": short,
           "wall_rate": (sweeps - short) * reads * n / max(long_run.wall - short_run.wall, 1e-9)}
    if kind == "korvalix":
        t = long_run.info["timing"]
        out["own_setup"] = t["setup"]
    return out


def task_concurrent(kind: str, recipe: dict[str, Any], sweeps: int, start_at: float, reads: int = 1) -> dict[str, Any]:
    """One of several processes that anneal at once (each on one core), from a common start time."""
    p = problem_from(recipe)
    anneal(kind, regular_graph(50, 3, 0, False), 0, 1, 1)
    if kind != "korvalix":
        bqm = bqm_of(p)
    time.sleep(max(0.0, start_at - time.time()))
    start = clock()
    if kind == "korvalix":
        run = anneal(kind, p, 5, reads, sweeps)
        sampling = run.info["timing"]["sampling"]
    else:
        run = run_peer(kind, p, 5, 1, sweeps, bqm=bqm)
        sampling = sampling_seconds(kind, run) or run.wall
    return {"rate": sweeps * reads * p.n / sampling, "began": start, "wall": clock() - start}


def in_children(task: str, many: list[dict[str, Any]], threads: int | None = 1, timeout: float = 600) -> list[dict[str, Any]]:
    """in_child for several argument sets at once, all running side by side."""
    env = dict(os.environ, OMP_NUM_THREADS="1")
    if threads is None:
        env.pop("KORVALIXFUNC_NUM_THREADS", None)
    else:
        env["KORVALIXFUNC_NUM_THREADS"] = str(threads)
    procs = [subprocess.Popen([sys.executable, os.path.abspath(__file__), "--child", task, json.dumps(args)], env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for args in many]
    out = []
    for proc in procs:
        try:
            stdout, stderr = proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            out.append({"error": "time-out"})
            continue
        line = next((x for x in reversed(stdout.splitlines()) if x.startswith("RESULT ")), None)
        out.append(json.loads(line[7:]) if line else {"error": (stderr.strip().splitlines() or ["?"])[-1][:200]})
    return out


def task_bandwidth() -> dict[str, Any]:
    a = np.ones(2**26)  # 512 MiB
    return {"bandwidth": a.nbytes / best_of(a.sum, 6)}


# ---------------------------------------------------------------- 2. setup and memory

def setup_model(entries: int) -> tuple[Any, Callable[[], Any]]:
    """A max-cut model through korvalix's modelling API with about `entries` QUBO entries (a tenth
    of them diagonal), and a function that builds it again."""
    import korvalix as kx
    n = max(10, entries // 10)
    rng = np.random.default_rng(5)
    u = rng.integers(0, n, 3 * entries)
    v = (u + rng.integers(1, n, u.size)) % n
    key = np.unique(np.minimum(u, v) * n + np.maximum(u, v))[: entries - n]
    u, v = key // n, key % n

    def build() -> Any:
        m = kx.Model()
        x = m.binary_array("x", n)
        m.minimize(m.quadratic(x[u], x[v], np.full(u.size, 2.0))
                   + m.linear(x[np.concatenate([u, v])], np.full(2 * u.size, -1.0)))
        return m

    return build(), build


def rss() -> tuple[int, int]:
    """(VmRSS, VmHWM) in bytes."""
    return status_bytes("VmRSS"), status_bytes("VmHWM")


reset_peak = reset_resident_peak


def task_setup(kind: str, entries: int) -> dict[str, Any]:
    import gc
    model, build = setup_model(entries)
    compiled = model.compile()
    count = len(compiled)
    out: dict[str, Any] = {"entries": count, "variables": compiled.num_variables}
    if kind == "export":
        # compile() already makes the coordinate arrays (its precision check reads them), so
        # to_coo() on a fresh compile hands them out; quad_to_coo of the compiled Quad is the
        # export itself.
        from korvalix import arrays as kxa
        hand_out, export = [], []
        for _ in range(3):
            fresh = build().compile()
            start = clock()
            fresh.to_coo()
            hand_out.append(clock() - start)
            quad = fresh.quad
            start = clock()
            kxa.quad_to_coo(quad)
            export.append(clock() - start)
            del fresh, quad
        out["to_coo"] = min(hand_out)
        out["export"] = min(export)
        return out
    # first-use costs (imports, the worker pool, lazy initialisation) out of the way on a tiny model
    tiny = regular_graph(50, 3, 0, False)
    if kind == "korvalix":
        run_kx(tiny, method="anneal", num_reads=1, num_sweeps=1, seed=0, polish=False)
    else:
        import dimod
        run_peer(kind, tiny, 0, 1, sweeps=1)
    gc.collect()
    trim_heap()
    before, _ = rss()
    peak_reset = reset_peak()
    start = clock()
    if kind == "korvalix":
        run = run_kx(None, compiled, method="anneal", num_reads=1, num_sweeps=1, seed=0, polish=False)
        out["wall"] = clock() - start
        out["setup"] = run.info["timing"]["setup"]
        out["sweep"] = run.info["timing"]["sampling"]
        out["to_first_sweep"] = out["wall"] - out["sweep"]
        graph = getattr(compiled, "_graph", None)   # the samplers' copy, for its own size
        out["graph_bytes"] = int(graph.nbytes) if graph is not None else None
    else:
        linear, (r, c, v), offset = compiled.to_numpy_vectors()
        bqm = dimod.BinaryQuadraticModel.from_numpy_vectors(linear, (r, c, v), offset, "BINARY")
        out["convert"] = clock() - start
        p = Problem("setup", compiled.num_variables, linear, r, c, v, offset)
        run = run_peer(kind, p, 0, 1, sweeps=1, bqm=bqm)
        out["wall"] = clock() - start
        timing = run.info.get("peer_info", {}).get("timing") or {}
        out["sampler_setup"] = timing.get("preprocessing_ns", 0) * 1e-9 or None
        sweep = timing.get("sampling_ns", 0) * 1e-9
        out["sweep"] = sweep
        out["to_first_sweep"] = out["wall"] - sweep - timing.get("postprocessing_ns", 0) * 1e-9
    _, peak = rss()
    out["peak_growth"] = (peak - before) if peak_reset else None
    out["bytes_per_entry"] = out["peak_growth"] / count if peak_reset else None
    return out


# ---------------------------------------------------------------- 3. quality at equal wall time

def fit(call: Callable[[int], float], low: int, budget: float, high: int = 10**9) -> int:
    """The x (sweeps, reads or milliseconds) for which call(x), a wall time that grows about
    linearly in x, comes to about the budget: a few calls, each step a straight line through the
    smallest and the latest point."""
    x0, w0 = low, call(low)
    x = min(high, max(low + 1, 10 * low))
    for _ in range(6):
        w = call(x)
        if 0.85 * budget <= w <= 1.03 * budget:
            return x
        slope = (w - w0) / (x - x0) if w > w0 and x != x0 else w / x
        fixed = max(w - slope * x, 0.0)
        want = (0.95 * budget - fixed) / slope
        nxt = int(min(max(want, x / 20, low), 20 * x, high))
        if nxt == x:
            return x
        x = nxt
    return x


def calibrated(kind: str, p: Problem, budget: float) -> dict[str, Any]:
    """Parameters that make one call of a peer take about `budget` seconds, conversion included."""
    run_peer(kind, p, 0, 1, 1, 1)                     # first-call costs out of the way
    if kind == "dwave-tabu":
        return {"reads": 1, "timeout_ms": fit(lambda ms: run_peer(kind, p, 0, 1, timeout_ms=ms).wall, 1,
                                              budget, int(budget * 1000))}
    if kind == "dwave-descent":
        return {"reads": fit(lambda r: run_peer(kind, p, 0, r).wall, 10, budget)}
    reads = 8
    return {"reads": reads, "sweeps": fit(lambda s: run_peer(kind, p, 0, reads, s).wall, 10, budget)}


def kx_calibrated(p: Problem | None, compiled: Any, method: str, budget: float,
                  extra: dict[str, Any]) -> dict[str, Any]:
    """korvalix under its own time limit: anneal with waves of 8 reads per worker (the kernel
    interleaves 8 reads a pass), the sweeps of a read fitted so that one wave takes ~70% of the
    budget, and 16 waves asked for, so that the limit ends the call; tabu with one read per
    worker and an iteration budget that the limit cuts."""
    threads = int(os.environ.get("KORVALIXFUNC_NUM_THREADS") or CORES)
    if method == "tabu":
        return dict(extra, method="tabu", num_reads=threads, num_iterations=10**12, time_limit=budget)
    wave = 8 * threads

    def call(sweeps: int) -> float:
        return run_kx(p, compiled, method="anneal", num_reads=wave, num_sweeps=sweeps, seed=99, **extra).wall

    sweeps = fit(call, 10, 0.7 * budget)
    return dict(extra, method="anneal", num_reads=16 * wave, num_sweeps=sweeps, time_limit=budget)


def task_quality(kind: str, recipe: dict[str, Any], budget: float, seeds: int, quick: bool,
                 kx_params: dict[str, Any] | None = None) -> dict[str, Any]:
    p = problem_from(recipe) if recipe["kind"] != "tsp" else None
    tsp = None
    if p is None:
        model, d, weight = tsp_model(recipe["seed"], recipe["cities"])
        compiled = model.compile()
        p = problem_of_compiled(compiled, f"tsp{recipe['seed']}")
        tsp = (compiled, d, weight)
    if kind == "korvalix":
        assert kx_params is not None
        extra = {k: v for k, v in kx_params.items() if k != "method"}
        params = kx_calibrated(None if tsp else p, tsp[0] if tsp else None, kx_params["method"], budget, extra)
    else:
        params = calibrated(kind, p, budget)
    per_seed = []
    for seed in range(seeds):
        if kind == "korvalix":
            run = run_kx(None if tsp else p, tsp[0] if tsp else None, seed=seed, **params)
        else:
            assert params is not None
            run = run_peer(kind, p, seed, params["reads"], params.get("sweeps"), params.get("timeout_ms"))
        energies = np.array([p.energy(x) for x in run.samples])
        best = int(np.argmin(energies))
        item: dict[str, Any] = {"seed": seed, "wall": run.wall, "best_energy": float(energies[best]),
                                "reads": int(run.samples.shape[0])}
        finished = np.ones(run.samples.shape[0], dtype=bool)
        if kind == "korvalix":
            item["stop_reason"] = run.info["stop_reason"]
            item["timing"] = run.info["timing"]
            finished = run.info["finished"]
            item["finished"] = int(finished.sum())
        if tsp is not None:
            feasible, order = tsp_tours(run.samples, recipe["cities"])
            lengths = [tour_length(tsp[1], order[k]) for k in np.flatnonzero(feasible)]
            item["feasible"] = int(feasible.sum())
            item["feasible_finished"] = int((feasible & finished).sum())
            item["finished"] = int(finished.sum())
            item["best_tour"] = min(lengths) if lengths else None
        per_seed.append(item)
    out: dict[str, Any] = {"n": p.n, "params": params, "runs": per_seed}
    if tsp is not None:
        out["optimum"] = held_karp(tsp[1])
        out["weight"] = tsp[2]
    return out


# ---------------------------------------------------------------- 5. executors

def executor_problem(quick: bool) -> dict[str, Any]:
    return {"kind": "gset", "name": "G1"} if quick else {"kind": "gset", "name": "G22"}


def task_executor(mode: str, recipe: dict[str, Any], reads: int, sweeps: int, workers: int) -> dict[str, Any]:
    p = problem_from(recipe)
    quad = kx_quad(p)
    import korvalix as kx
    params = {"method": "anneal", "num_reads": reads, "num_sweeps": sweeps, "seed": 11}
    if mode == "probe":
        run = run_kx(p, method="anneal", num_reads=8, num_sweeps=sweeps, seed=0)
        return {"per_sweep": run.info["timing"]["sampling"] / (8 * sweeps)}
    if mode == "local":
        start = clock()
        res = kx.sample(quad, offset=p.offset, **params)
        wall = clock() - start
    else:
        from distributed import Client, LocalCluster
        with LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, dashboard_address=None) as cluster, \
                Client(cluster) as client:
            client.run(lambda: __import__("korvalix"))   # workers warm before timing
            with client.get_executor() as executor:
                start = clock()
                res = kx.sample(quad, offset=p.offset, executor=executor, **params)
                wall = clock() - start
    samples = np.ascontiguousarray(np.asarray(res.samples, dtype=np.uint8))
    return {"wall": wall, "reads": int(samples.shape[0]), "stop_reason": res.stop_reason,
            "digest": hashlib.sha256(samples.tobytes()).hexdigest(),
            "row_digests": [hashlib.sha256(row.tobytes()).hexdigest()[:16] for row in samples],
            "energies": [float(e) for e in np.asarray(res.energies)]}


TASKS: dict[str, Callable[..., dict[str, Any]]] = {
    "throughput": task_throughput, "bandwidth": task_bandwidth, "concurrent": task_concurrent, "setup": task_setup,
    "quality": task_quality, "executor": task_executor,
}


# ================================================================ the report

def fmt_s(seconds: float | None) -> str:
    if seconds is None:
        return "—"
    if seconds >= 1:
        return f"{seconds:.2f} s"
    if seconds >= 1e-3:
        return f"{seconds * 1e3:.1f} ms"
    return f"{seconds * 1e6:.0f} µs"


def fmt_rate(rate: float | None) -> str:
    return "—" if rate is None else f"{rate / 1e6:.1f} M/s"


def cell(result: dict[str, Any] | str | None, show: Callable[[dict[str, Any]], str]) -> str:
    if result is None:
        return "—"
    if isinstance(result, str):
        return result
    if "error" in result:
        return f"failed ({result['error'][:60]})"
    return show(result)


def verdict(ok: bool | None) -> str:
    return PEND if ok is None else ("met" if ok else "**not met**")


def versions() -> str:
    out = []
    for name in ("korvalixfunc", "numpy", "dimod", "dwave-samplers", "openjij", "dask", "distributed"):
        try:
            out.append(f"{name} {importlib.metadata.version(name)}")
        except importlib.metadata.PackageNotFoundError:
            out.append(f"{name} not installed")
    return ", ".join(out)


def machine() -> str:
    model = platform.processor() or platform.machine()
    try:
        with open("/proc/cpuinfo") as fh:
            for line in fh:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    mem = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES") / 2**30
    return f"{model}, {CORES} cores, {mem:.0f} GiB, Linux {platform.release()}, Python {platform.python_version()}"


class Bench:
    def __init__(self, quick: bool) -> None:
        self.quick = quick
        self.kx = korvalix_samples()
        self.peers = []
        self.missing = []
        for kind, module in (("dwave-sa", "dwave.samplers"), ("openjij-sa", "openjij")):
            (self.peers if have(module) else self.missing).append(kind)
        self.dwave = have("dwave.samplers")
        self.dask = have("distributed")
        self.lines: list[str] = []
        self.targets: list[tuple[str, str, str]] = []   # (target, figure, verdict)
        self.reuse: dict[tuple[int, int, str], dict[str, Any]] = {}
        self.ours_only = False
        self.bounds: list[str] = []

    NAMES = {"korvalix": "korvalix", "dwave-sa": "dwave SimulatedAnnealing", "openjij-sa": "openjij SASampler",
             "dwave-tabu": "dwave TabuSampler", "dwave-descent": "dwave SteepestDescent",
             "kx-anneal": "korvalix anneal", "kx-tabu": "korvalix tabu", "kx-anneal-off": "korvalix anneal, one_hot off",
             "kx-anneal-auto": "korvalix anneal, one_hot auto"}

    def log(self, *what: Any) -> None:
        print("[bench]", *what, flush=True)

    # ------------------------------------------------------------ 1
    def throughput(self) -> None:
        sizes = [10**3, 10**4] if self.quick else [10**3, 10**4, 10**5, 10**6]
        degrees = [3] if self.quick else [3, 10]
        target = 0.05 if self.quick else 1.0
        bw = in_child("bandwidth", {}, timeout=120)
        bandwidth = bw.get("bandwidth")
        # korvalix on one core with 8 reads (the kernel interleaves 8 reads a pass) and with 1;
        # on the whole pool with one read per worker and with 8.
        ours = {"kx8": (8, 1), "kx1": (1, 1), "pool1": (CORES, None), "pool8": (8 * CORES, None)}
        table: dict[tuple[int, int], dict[str, Any]] = {}
        for degree in degrees:
            for n in sizes:
                recipe = {"kind": "regular", "n": n, "degree": degree, "seed": 1}
                row: dict[str, Any] = {}
                for key, (reads, threads) in ours.items():
                    if key == "pool8" and self.quick:
                        row[key] = "—"
                        continue
                    if (degree, n, key) in self.reuse:
                        row[key] = self.reuse[(degree, n, key)]
                        continue
                    row[key] = in_child("throughput", {"kind": "korvalix", "recipe": recipe, "target": target,
                                                       "reads": reads}, threads=threads, timeout=900) \
                        if self.kx else PEND
                    self.log("throughput", degree, n, key, row[key])
                for kind in self.peers:
                    if (degree, n, kind) in self.reuse:
                        row[kind] = self.reuse[(degree, n, kind)]
                        continue
                    row[kind] = in_child("throughput", {"kind": kind, "recipe": recipe, "target": target}, threads=1,
                                         timeout=1200)
                    self.log("throughput", degree, n, kind, row[kind])
                table[(degree, n)] = row

        def rate(r: Any) -> float | None:
            return r["rate"] if isinstance(r, dict) and "rate" in r else None

        peers = self.peers
        head = ("| graph | n | edges | korvalix 1 core, 8 reads | korvalix 1 core, 1 read | "
                + " | ".join(self.NAMES[k] for k in peers) + " | ours / faster peer | korvalix setup | "
                + " | ".join(f"{self.NAMES[k]} setup" for k in peers)
                + f" | pool, {CORES} reads | ÷ ({CORES} × 1 read) | pool, {8 * CORES} reads | ÷ ({CORES} × 8 reads) |")
        self.lines += ["## 1. Throughput: spin-flip attempts per second", "",
                       "Simulated annealing, single flips; one core = KORVALIXFUNC_NUM_THREADS=1 for korvalix and "
                       "OMP_NUM_THREADS=1 for all; the peers run one read (their reads run one after another). "
                       "Each sampler's own default schedule; korvalix with polish=False. Degree 3: unit weights; "
                       "degree 10: ±1 weights. Rate = the extra attempts of a run whose extra sweeps take ~"
                       f"{target:g} s over a short run's, divided by the extra sampling time each sampler reports "
                       "(dwave: info timing sampling_ns; openjij: execution_time; korvalix: timing['sampling']), "
                       "so that setup and fixed costs drop out; setup = the short run's wall less its sampling "
                       "(the peers' includes building the BQM from the arrays; korvalix's is its own "
                       "timing['setup']). "
                       "'ours / faster peer' takes korvalix's 8-read figure.", "", head, "|" + "---|" * (head.count("|") - 1)]
        one_core_ok: list[bool | None] = []
        pool_ok: list[bool | None] = []
        for (degree, n), row in table.items():
            peer_rates = [rate(row[k]) for k in peers if rate(row[k])]
            best_peer = max(peer_rates) if peer_rates else None  # type: ignore[type-var]
            edges = next((r["edges"] for r in row.values() if isinstance(r, dict) and "edges" in r), 0)
            one = rate(row["kx8"])
            if one and best_peer:
                shown_ratio = f"{one / best_peer:.2f}×"
                one_core_ok.append(one / best_peer >= 2.0)
            else:
                shown_ratio = PEND if not self.kx else "—"
                one_core_ok.append(None)
            pools = []
            for pool_key, base_key in (("pool1", "kx1"), ("pool8", "kx8")):
                pr, br = rate(row[pool_key]), rate(row[base_key])
                if pr and br:
                    pools.append(f"{pr / (CORES * br):.2f}")
                    if n <= 10**5 and pool_key == "pool1":
                        pool_ok.append(pr / (CORES * br) >= 0.8)
                else:
                    pools.append(PEND if not self.kx else "—")
                    if n <= 10**5 and pool_key == "pool1":
                        pool_ok.append(None)
            self.lines.append(
                f"| degree {degree} | {n:,} | {edges:,} | " + cell(row["kx8"], lambda r: fmt_rate(r["rate"])) + " | "
                + cell(row["kx1"], lambda r: fmt_rate(r["rate"])) + " | "
                + " | ".join(cell(row[k], lambda r: fmt_rate(r["rate"])) for k in peers)
                + f" | {shown_ratio} | " + cell(row["kx8"], lambda r: fmt_s(r["own_setup"])) + " | "
                + " | ".join(cell(row[k], lambda r: fmt_s(r["setup"])) for k in peers)
                + " | " + cell(row["pool1"], lambda r: fmt_rate(r["rate"])) + f" | {pools[0]} | "
                + cell(row["pool8"], lambda r: fmt_rate(r["rate"])) + f" | {pools[1]} |")
        self.lines.append("")
        if bandwidth:
            self.lines.append(f"One-core read bandwidth (NumPy sum over 512 MiB, best of 6): "
                              f"**{bandwidth / 1e9:.1f} GB/s**.")
            big = [(k, v) for k, v in table.items() if k[1] == 10**6]
            if big:
                shown = ["kx8", "kx1", *peers]
                self.lines += ["", "At n = 10^6, against the bandwidth floor (bytes per sweep = 8 × stored "
                               "nonzeros (each edge twice) + 9 × variables; floor rate = bandwidth / bytes per "
                               "sweep × variables):", "",
                               "| graph | bytes per sweep | floor rate | korvalix, 8 reads | korvalix, 1 read | "
                               + " | ".join(self.NAMES[k] for k in peers) + " |",
                               "|---|---|---|" + "---|" * len(shown)]
                for (degree, n), row in big:
                    edges = next((r["edges"] for r in row.values() if isinstance(r, dict) and "edges" in r), 0)
                    per_sweep = 8 * 2 * edges + 9 * n
                    floor = bandwidth / per_sweep * n
                    self.lines.append(
                        f"| degree {degree} | {per_sweep / 1e6:.1f} MB | {fmt_rate(floor)} | " + " | ".join(
                            cell(row[k], lambda r: f"{fmt_rate(r['rate'])} ({r['rate'] / floor:.0%})")
                            for k in shown) + " |")
        self.lines.append("")
        self.targets.append(("one-core rate ≥ 2× the faster peer at every n", self._summary(one_core_ok),
                             verdict(None if None in one_core_ok else all(one_core_ok))))
        self.targets.append(("pool rate (one read per worker) ≥ 0.8 × cores × one-core rate at n ≤ 10^5",
                             self._summary(pool_ok), verdict(None if None in pool_ok or not pool_ok else all(pool_ok))))
        self.throughput_table = table

    def scaling(self) -> None:
        """What the machine gives to many independent one-core processes, against korvalix's pool:
        tells the pool's own losses from the machine's."""
        if not self.kx:
            return
        sizes = [10**3] if self.quick else [10**3, 10**5]
        seconds = 0.2 if self.quick else 1.0
        rows = []
        for n in sizes:
            recipe = {"kind": "regular", "n": n, "degree": 3, "seed": 1}
            sweeps = max(1, int(seconds * 4e7 / n))
            args = {"kind": "korvalix", "recipe": recipe, "sweeps": sweeps}
            lead = 1.5 if self.quick else 3.0   # seconds for the processes to start before they run
            single = in_children("concurrent", [dict(args, start_at=time.time() + lead)])[0]
            many = in_children("concurrent", [dict(args, start_at=time.time() + 2 * lead)] * CORES)
            pool = in_children("concurrent", [dict(args, start_at=time.time() + lead, reads=CORES)], threads=None)[0]
            single8: dict[str, Any] = {}
            many8: list[dict[str, Any]] = [{}]
            pool8: dict[str, Any] = {}
            if not self.quick:
                args8 = dict(args, sweeps=max(1, sweeps // 4), reads=8)
                single8 = in_children("concurrent", [dict(args8, start_at=time.time() + 3)])[0]
                many8 = in_children("concurrent", [dict(args8, start_at=time.time() + 5)] * CORES)
                pool8 = in_children("concurrent", [dict(args8, start_at=time.time() + 3, reads=8 * CORES)],
                                    threads=None)[0]
            peers: list[Any] = []
            if "dwave-sa" in self.peers and not self.quick:
                pargs = {"kind": "dwave-sa", "recipe": recipe, "sweeps": max(1, int(seconds * 2e7 / n))}
                peers = [in_children("concurrent", [dict(pargs, start_at=time.time() + 3)])[0],
                         in_children("concurrent", [dict(pargs, start_at=time.time() + 6)] * CORES)]
            self.log("scaling", n, single, [r.get("rate") for r in many], pool, peers)
            rows.append((n, single, many, pool, peers, single8, many8, pool8))

        def eff(single: dict[str, Any], many: list[dict[str, Any]]) -> str:
            if "rate" not in single or any("rate" not in r for r in many):
                return "—"
            return f"{sum(r['rate'] for r in many) / (len(many) * single['rate']):.2f}"

        self.lines += ["## The machine's own scaling", "",
                       f"{CORES} separate one-core processes annealing at once (korvalix with 1 read each, "
                       "KORVALIXFUNC_NUM_THREADS=1; dwave-samplers likewise; each rate from the sampler's own "
                       f"sampling time, the processes started together): their summed rate over {CORES} × one "
                       f"such process alone; and korvalix's pool ({CORES} reads in one process) over {CORES} × "
                       "the one-process figure. Degree-3 graphs as in the throughput table.", "",
                       f"| n | korvalix 1 read: {CORES} processes | korvalix: pool, {CORES} reads | "
                       f"korvalix 8 reads: {CORES} processes | korvalix: pool, {8 * CORES} reads | "
                       f"dwave SimulatedAnnealing: {CORES} processes |", "|---|---|---|---|---|---|"]

        def over(pool: dict[str, Any], single: dict[str, Any]) -> str:
            return f"{pool['rate'] / (CORES * single['rate']):.2f}" if "rate" in pool and "rate" in single else "—"

        for n, single, many, pool, peers, single8, many8, pool8 in rows:
            self.lines.append(f"| {n:,} | {eff(single, many)} | {over(pool, single)} | {eff(single8, many8)} | "
                              f"{over(pool8, single8)} | " + (eff(peers[0], peers[1]) if peers else "—") + " |")
        self.lines.append("")

    @staticmethod
    def _summary(flags: list[bool | None]) -> str:
        known = [f for f in flags if f is not None]
        if not known:
            return PEND
        return f"{sum(known)} of {len(known)} sizes"

    # ------------------------------------------------------------ 2
    def setup(self) -> None:
        entries = 10**4 if self.quick else 10**6
        results: dict[str, Any] = {}
        results["export"] = in_child("setup", {"kind": "export", "entries": entries}, timeout=600)
        results["korvalix"] = in_child("setup", {"kind": "korvalix", "entries": entries}, threads=1,
                                       timeout=600) if self.kx else PEND
        for kind in self.peers:
            results[kind] = in_child("setup", {"kind": kind, "entries": entries}, timeout=900)
        self.log("setup", results)
        export = results["export"].get("export") if isinstance(results["export"], dict) else None
        count = next((r["entries"] for r in results.values() if isinstance(r, dict) and "entries" in r), entries)
        self.lines += [f"## 2. Setup: from a compiled model of {count:,} entries to the first sweep", "",
                       "A max-cut model built with korvalix's modelling API and compiled. korvalix: "
                       "`compiled.sample(num_sweeps=1, num_reads=1)` less its sweep (and its own timing['setup']); "
                       "the peers: `to_numpy_vectors()` → `BinaryQuadraticModel.from_numpy_vectors` → the sampler "
                       "with one sweep, less that sweep. Memory: the peak resident set added by that call, per QUBO "
                       "entry, each in a process of its own (the heap trimmed first, so that pages freed while "
                       "the model was built are not reused unseen).", "",
                       "Exporting the compiled model as coordinates: `korvalix.arrays.quad_to_coo` of its Quad "
                       f"**{fmt_s(export)}** (the reference below); `to_coo()` on a fresh compile "
                       f"{fmt_s(results['export'].get('to_coo') if isinstance(results['export'], dict) else None)} "
                       "(compile() has made the arrays already: it hands them out).",
                       "", "| sampler | to the first sweep | of which: conversion to a BQM | sampler's own setup | "
                       "× the export | peak RSS added | bytes per entry |", "|---|---|---|---|---|---|---|"]
        ours = results["korvalix"]
        if isinstance(ours, dict) and ours.get("graph_bytes"):
            self.lines[-2:-2] = [f"The samplers' copy of the QUBO alone (its `nbytes`): {ours['graph_bytes'] / 1e6:.1f} MB, "
                                 f"{ours['graph_bytes'] / ours['entries']:.1f} bytes per entry.", ""]
        for kind in ["korvalix", *self.peers]:
            r = results[kind]
            self.lines.append(
                f"| {self.NAMES[kind]} | " + cell(r, lambda r: fmt_s(r["to_first_sweep"])) + " | "
                + cell(r, lambda r: fmt_s(r.get("convert"))) + " | "
                + cell(r, lambda r: fmt_s(r.get("setup", r.get("sampler_setup")))) + " | "
                + cell(r, lambda r: f"{r['to_first_sweep'] / export:.1f}×" if export else "—") + " | "
                + cell(r, lambda r: f"{r['peak_growth'] / 1e6:.0f} MB" if r.get("peak_growth") is not None else "—")
                + " | " + cell(r, lambda r: f"{r['bytes_per_entry']:.1f}" if r.get("bytes_per_entry") is not None
                               else "—") + " |")
        self.lines.append("")
        ours = results["korvalix"]
        if isinstance(ours, dict) and "to_first_sweep" in ours and export:
            ratio = ours["to_first_sweep"] / export
            self.targets.append(("setup ≤ 3× the coordinate export", f"{ratio:.2f}×", verdict(ratio <= 3)))
            b = ours.get("bytes_per_entry")
            self.targets.append(("≤ 30 bytes resident per nonzero", f"{b:.1f} B" if b is not None else "—",
                                 verdict(b <= 30 if b is not None else None)))
        else:
            self.targets.append(("setup ≤ 3× the coordinate export", PEND, verdict(None)))
            self.targets.append(("≤ 30 bytes resident per nonzero", PEND, verdict(None)))

    # ------------------------------------------------------------ 3 and 4
    def quality_kinds(self, one_hot: bool) -> list[tuple[str, str, dict[str, Any] | None]]:
        """(label, child kind, korvalix parameters) of every contender."""
        out: list[tuple[str, str, dict[str, Any] | None]] = []
        for method in ("anneal", "tabu"):
            if one_hot and method == "anneal":
                for mode in ("auto", "off"):
                    out.append((f"kx-anneal-{mode}", "korvalix", {"one_hot": mode}))
            else:
                out.append((f"kx-{method}", "korvalix", {}))
        peers = (["dwave-sa", "dwave-tabu", "dwave-descent"] if self.dwave else []) + \
            (["openjij-sa"] if "openjij-sa" in self.peers else [])
        if not self.ours_only:
            out += [(k, k, None) for k in peers]
        return out

    def run_quality(self, label: str, kind: str, extra: dict[str, Any] | None, recipe: dict[str, Any],
                    budget: float, seeds: int) -> dict[str, Any] | str:
        if kind == "korvalix":
            if not self.kx:
                return PEND
            method = "tabu" if label == "kx-tabu" else "anneal"
            params = dict(extra or {}, method=method)
            result = in_child("quality", {"kind": kind, "recipe": recipe, "budget": budget, "seeds": seeds,
                                          "quick": self.quick, "kx_params": params}, threads=None,
                              timeout=120 + 4 * seeds * budget)
        else:
            result = in_child("quality", {"kind": kind, "recipe": recipe, "budget": budget, "seeds": seeds,
                                          "quick": self.quick}, threads=1, timeout=300 + 4 * seeds * budget)
        self.log("quality", recipe, label, {k: v for k, v in result.items() if k != "runs"},
                 [(r["best_energy"], round(r["wall"], 2)) for r in result.get("runs", [])])
        return result

    def quality(self) -> None:
        seeds = 2 if self.quick else 5
        cases: list[tuple[str, dict[str, Any], float, float | None]] = []
        if self.quick:
            cases.append(("G1", {"kind": "gset", "name": "G1"}, 0.1, None))
            cases.append(("dense n=200", {"kind": "dense", "n": 200}, 0.1, None))
        else:
            for name in ("G1", "G6", "G22", "G55"):
                cases.append((name, {"kind": "gset", "name": name}, 1.0, float(-BEST_KNOWN[name])))
            cases.append(("G55", {"kind": "gset", "name": "G55"}, 10.0, float(-BEST_KNOWN["G55"])))
            cases.append(("dense n=1000", {"kind": "dense", "n": 1000}, 1.0, DENSE_BEST))
        kinds = self.quality_kinds(False)
        self.lines += ["## 3. Quality at equal wall time", "",
                       f"Best over {seeds} seeds (and the median of the seeds' bests) of max-cut (cut = −energy) "
                       "and of the dense QUBO (energy), each call ~the budget with its setup (building the "
                       f"sampler's input from arrays) included. korvalix on its pool of {CORES} workers, `time_limit` = the "
                       "budget: anneal with num_sweeps fitted so that a wave of 8 reads per worker takes ~70% of "
                       "the budget and 16 waves asked for; tabu with one read per worker and num_iterations "
                       "= 10^12. Peers, one "
                       "core: TabuSampler's `timeout` (one read), SimulatedAnnealing/openjij with 8 reads and "
                       "num_sweeps tuned to the budget, SteepestDescent with num_reads tuned to it. Seeds at "
                       "the best known in brackets.", "",
                       "| instance | budget | best known | " + " | ".join(self.NAMES[k[0]] for k in kinds) + " |",
                       "|---|---|---|" + "---|" * len(kinds)]
        self.quality_results: dict[tuple[str, float], dict[str, Any]] = {}
        for name, recipe, budget, best in cases:
            row = {label: self.run_quality(label, kind, extra, recipe, budget, seeds) for label, kind, extra in kinds}
            self.quality_results[(name, budget)] = row
            sign = -1.0 if recipe["kind"] == "gset" else 1.0

            def show(r: dict[str, Any], sign: float = sign, best: float | None = best) -> str:
                values = [sign * x["best_energy"] for x in r["runs"]]
                top = max(values) if sign < 0 else min(values)
                hits = sum(1 for x in r["runs"] if best is not None and x["best_energy"] <= best + 1e-6)
                walls = max(x["wall"] for x in r["runs"])
                return f"{top:g} (median {np.median(values):g}) [{hits}/{len(values)}] max {walls:.2f} s"

            shown_best = f"{sign * best:g}" if best is not None else "—"
            self.lines.append(f"| {name} | {budget:g} s | {shown_best} | "
                              + " | ".join(cell(row[label], show) for label, _, _ in kinds) + " |")
        self.lines.append("")
        if not self.quick:
            self.quality_targets()

    def best_of(self, name: str, budget: float, labels: tuple[str, ...] = ("kx-anneal", "kx-tabu")) -> float | None:
        row = self.quality_results.get((name, budget), {})
        values = [x["best_energy"] for label in labels if isinstance(row.get(label), dict) and "runs" in row[label]
                  for x in row[label]["runs"]]
        return min(values) if values else None

    def quality_targets(self) -> None:
        for name, need in (("G1", 11624), ("G6", 2178), ("G22", 13358)):
            e = self.best_of(name, 1.0)
            self.targets.append((f"{name} ≥ {need} in ≤ 1 s", PEND if e is None else f"{-e:g}",
                                 verdict(None if e is None else -e >= need)))
        for budget, need in ((1.0, 10278), (10.0, 10289)):
            e = self.best_of("G55", budget)
            self.targets.append((f"G55 ≥ {need} at {budget:g} s", PEND if e is None else f"{-e:g}",
                                 verdict(None if e is None else -e >= need)))
        e = self.best_of("dense n=1000", 1.0)
        self.targets.append(("dense at −525480 in ≤ 1 s", PEND if e is None else f"{e:g}",
                             verdict(None if e is None else e <= DENSE_BEST + 1e-6)))

    def tsp(self) -> None:
        seeds = 2 if self.quick else 5
        cities = 8 if self.quick else 15
        budget = 0.1 if self.quick else 1.0
        kinds = self.quality_kinds(True)
        self.lines += [f"## 4. One-hot models: TSP, {cities} cities, ~{budget:g} s", "",
                       "Uniform random points in the unit square (`default_rng(3)` and `default_rng(4)`), "
                       "Euclidean distances; x[c, t] = city c at stop t, objective Σ d[a,b] x[a,t] x[b,t+1 mod n], "
                       "one-hot rules per city and per stop of weight 2 × the longest distance. Optimum by "
                       f"Held–Karp. Per sampler: best tour (gap to the optimum), seeds of {seeds} that reached "
                       "the optimum in brackets, and the share of the reads that are tours, of the reads a call "
                       "finished (per seed; korvalix's reads that its time limit cut mid-schedule are left out "
                       "of this share, not of the best). Same time control as above.", ""]
        rows: dict[int, dict[str, Any]] = {}
        for inst in ((3,) if self.quick else (3, 4)):
            recipe = {"kind": "tsp", "seed": inst, "cities": cities}
            rows[inst] = {label: self.run_quality(label, kind, extra, recipe, budget, seeds)
                          for label, kind, extra in kinds}
        self.lines += ["| instance | optimum | " + " | ".join(self.NAMES[k[0]] for k in kinds) + " |",
                       "|---|---|" + "---|" * len(kinds)]
        tsp_ok: list[bool | None] = []
        for inst, row in rows.items():
            optimum = next((r["optimum"] for r in row.values() if isinstance(r, dict) and "optimum" in r), None)

            def show(r: dict[str, Any], optimum: float | None = optimum) -> str:
                tours = [x["best_tour"] for x in r["runs"] if x["best_tour"] is not None]
                feasible, reads = feasible_share(r["runs"])
                if not tours:
                    return f"no tour; {feasible:.0%} feasible"
                top = min(tours)
                hits = sum(1 for t in tours if optimum is not None and t <= optimum * (1 + 1e-6))
                gap = f"+{max(0.0, top / optimum - 1):.1%}" if optimum else "?"
                return f"{top:.4f} ({gap}) [{hits}/{len(r['runs'])}] {feasible:.1%} of {reads}"

            self.lines.append(f"| rng {inst} | " + (f"{optimum:.4f}" if optimum else "—") + " | "
                              + " | ".join(cell(row[label], show) for label, _, _ in kinds) + " |")
            for label in ("kx-anneal-auto",):
                r = row.get(label)
                if isinstance(r, dict) and "runs" in r and optimum:
                    hits = sum(1 for x in r["runs"] if x["best_tour"] is not None
                               and x["best_tour"] <= optimum * (1 + 1e-6))
                    feasible, _ = feasible_share(r["runs"])
                    tsp_ok.append(hits >= 4 and feasible >= 0.99)
                    self.tsp_summary = getattr(self, "tsp_summary", []) + [f"rng {inst}: {hits}/5, {feasible:.1%}"]
                else:
                    tsp_ok.append(None)
        self.lines.append("")
        if not self.quick:
            self.targets.append(("TSP optimum in ≤ 1 s on ≥ 4 of 5 seeds, ≥ 99% feasible (anneal, one_hot auto)",
                                 "; ".join(getattr(self, "tsp_summary", [])) or PEND,
                                 verdict(None if None in tsp_ok else all(tsp_ok))))

    # ------------------------------------------------------------ 5
    def executor(self) -> None:
        reads = 16 if self.quick else 64
        workers = 2 if self.quick else 8
        per_read = 0.05 if self.quick else 0.3
        recipe = executor_problem(self.quick)
        self.lines += [f"## 5. Executors: {reads} reads through Dask against one process", ""]
        if not self.kx:
            self.lines += [f"korvalix: {PEND}.", ""]
            self.targets.append(("executor ≥ 5× with identical samples", PEND, verdict(None)))
            return
        if not self.dask:
            self.lines += ["dask/distributed is not installed here: left out.", ""]
            return
        probe = in_child("executor", {"mode": "probe", "recipe": recipe, "reads": 1, "sweeps": 2000, "workers": 1})
        sweeps = max(100, int(per_read / probe["per_sweep"])) if "per_sweep" in probe else 20_000
        local = in_child("executor", {"mode": "local", "recipe": recipe, "reads": reads, "sweeps": sweeps,
                                      "workers": 1}, threads=1, timeout=1200)
        dask = in_child("executor", {"mode": "dask", "recipe": recipe, "reads": reads, "sweeps": sweeps,
                                     "workers": workers}, threads=1, timeout=1200)
        self.log("executor", {k: v for k, v in local.items() if k != "row_digests"},
                 {k: v for k, v in dask.items() if k != "row_digests"})
        if "error" in local or "error" in dask:
            self.lines += [f"failed: {local.get('error') or dask.get('error')}", ""]
            self.targets.append(("executor ≥ 5× with identical samples", "failed", verdict(False)))
            return
        speedup = local["wall"] / dask["wall"]
        same = local["digest"] == dask["digest"]
        same_rows = sum(a == b for a, b in zip(local["row_digests"], dask["row_digests"]))
        self.lines += [
            f"{recipe['name']} ({sweeps:,} sweeps a read, ~{local['wall'] / reads:.2f} s a read), seed 11. "
            f"Local: one process, KORVALIXFUNC_NUM_THREADS=1. Dask: `LocalCluster(n_workers={workers}, "
            "threads_per_worker=1, processes=True)`, `executor=client.get_executor()`, workers started and "
            "korvalix imported before timing.", "",
            "| run | wall | speedup | samples |", "|---|---|---|---|",
            f"| one process, 1 thread | {fmt_s(local['wall'])} | 1.00× | — |",
            f"| Dask, {workers} workers | {fmt_s(dask['wall'])} | {speedup:.2f}× | "
            f"{'identical' if same else f'{same_rows} of {reads} reads identical'} |", ""]
        self.targets.append(("executor ≥ 5× with identical samples",
                             f"{speedup:.2f}×, {'identical' if same else 'different'}", verdict(speedup >= 5 and same)))

    # ------------------------------------------------------------
    def report(self, elapsed: float) -> str:
        head = ["# korvalix's samplers against dwave-samplers and openjij", "",
                f"Machine: {machine()}.", "", f"Versions: {versions()}.", "",
                f"One run of `python bench/bench_samplers.py{' --quick' if self.quick else ''}` "
                f"({elapsed / 60:.0f} min), each measurement in a child process of its own, one at a time."]
        if not self.kx:
            head += ["", f"korvalix's samplers are not in this build yet: its columns say '{PEND}'."]
        for kind in self.missing:
            head += ["", f"{self.NAMES[kind]} did not install here: its column is left out."]
        targets = ["## Targets", "", "| target | figure | verdict |", "|---|---|---|"]
        targets += [f"| {t} | {f} | {v} |" for t, f, v in self.targets]
        tail = ["", *self.bounds] if self.bounds else []
        return "\n".join(head + [""] + targets + [""] + self.lines + tail) + "\n"


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="tiny sizes and budgets: checks that everything runs")
    parser.add_argument("--out", help="write the Markdown results here")
    parser.add_argument("--only", default=",".join(SECTIONS), help="comma-separated: " + ", ".join(SECTIONS))
    parser.add_argument("--reuse", metavar="LOG",
                        help="take throughput figures from an earlier run's output instead of measuring them again")
    parser.add_argument("--remeasure", default="", metavar="N,...",
                        help="with --reuse: sizes n to measure again all the same")
    parser.add_argument("--peers-only", action="store_true",
                        help="with --reuse: take only the peers' figures, measure korvalix's again")
    parser.add_argument("--ours-only", action="store_true", help="quality and TSP: korvalix's columns only")
    parser.add_argument("--child", nargs=2, help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.child:
        child_main(args.child[0], json.loads(args.child[1]))
        return 0
    bench = Bench(args.quick)
    bench.ours_only = args.ours_only
    if args.reuse:
        import ast
        again = {int(x) for x in args.remeasure.split(",") if x}
        with open(args.reuse) as fh:
            for line in fh:
                words = line.split(" ", 5)
                if len(words) == 6 and words[:2] == ["[bench]", "throughput"] and words[2].isdigit():
                    degree, n, key = int(words[2]), int(words[3]), words[4]
                    result = ast.literal_eval(words[5].strip())
                    ours = not key.endswith("-sa")
                    if n not in again and isinstance(result, dict) and "error" not in result \
                            and not (args.peers_only and ours):
                        bench.reuse[(degree, n, key)] = result
    started = clock()
    failed = False
    for name in args.only.split(","):
        bench.log(f"{name} ...")
        try:
            getattr(bench, name.strip())()
        except Exception:  # noqa: BLE001 - one broken section must not lose the others
            traceback.print_exc()
            bench.lines += [f"## {name}: failed, see the run's output", ""]
            failed = True
        if args.out:   # the sections so far, in case a later one does not finish
            with open(args.out, "w") as fh:
                fh.write(bench.report(clock() - started))
    text = bench.report(clock() - started)
    print(text)
    if args.out:
        results.write(args.out, text, results.peer_versions(["korvalixfunc", "dwave-samplers", "openjij", "dimod", "distributed"]))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
