"""korvalix's reads through executors: the bytes a call sends, the speedups on a Dask cluster beside
dwave-samplers spread over the same cluster by hand, and how time limits and Ctrl-C hold there.

What is measured, in one run:

1. Payload: the bytes one call sends to the workers, for a max-cut of 1.1·10^6 entries and a
   degree-3 max-cut of 10^5 variables, each given as a CompiledQubo and as its Quad: through a
   counting executor (the pickled size of every submit, summed over the call, on a
   ThreadPoolExecutor of W threads with tasks=W: an executor the library knows nothing of, which
   gets the job in every task) and through a Dask LocalCluster of W worker processes, passed as
   `executor=client` and, for comparison, as `client.get_executor()` (the TCP bytes the workers' processes received during the call and those the client's
   process, which also holds the scheduler, sent, as the kernel counts them per connection: `ss`,
   since distributed keeps no public count of what its comms carry). Set against the QUBO's coordinate
   bytes (rows + cols + values as the model exports them), against (W + 1) × those, and beside the
   pickle of dwave's BinaryQuadraticModel of the same QUBO.
2. Speedups: the 10^5-variable model, 64 and 512 reads of equal work (the same sweeps a read, no
   polish) on one single-threaded process, on the library's own threads in one process, and on
   LocalClusters of 2 / 4 / 8 (14 where the cores are there) single-threaded worker processes
   (`executor=client`; on 8 workers also `client.get_executor()`, tasks=8, for comparison);
   dwave-samplers' SimulatedAnnealingSampler in one process and spread by hand over the same
   clusters (the arrays scattered once to every worker, one task per worker building its BQM).
   Wall time, speedup over one process, and whether korvalix's samples equal the one-process run.
3. Time limits: 8 reads as tasks=8 on ThreadPoolExecutor(2) and on a 2-worker Dask cluster (the
   client, and its `get_executor()`), each read far longer than the limit: how long past the limit
   the call returns, and the reads and tasks that came back (`parameters["reads_returned"]`,
   `["tasks_returned"]`).
4. Ctrl-C: the same 8 reads, uncut about four times as long as the signal's delay, and a SIGINT
   sent to the process from a timer: how long until the call returns (and with how many reads),
   and until the workers are idle (their processes' CPU, sampled every 0.2 s).

Only korvalix's public API is used (kx.sample with executor=, tasks=, time_limit=, num_threads=,
seed=, num_reads=, num_sweeps=, polish=), so the script measures any version of the executor path.
Every measurement runs in a child process of its own (KORVALIXFUNC_NUM_THREADS=1, OMP_NUM_THREADS=1,
a time-out); a peer that is not installed leaves its rows out.

Run: tools/run-bench --script bench_executors [--quick] [--out PATH] [--only payload,speed,limit,interrupt]
                                            [--before OLD.md]
     (the full run writes bench/results_executors.md and .json; --quick, a smoke run of under a
     minute, writes to a scratch directory unless --out is given; --before keeps the tables of an
     earlier run's results file after this run's, their headings starting "Before: ", for comparison)
"""

from __future__ import annotations

import argparse
import hashlib
import importlib.util
import json
import os
import pickle
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import traceback
from concurrent.futures import Executor, Future, ProcessPoolExecutor, ThreadPoolExecutor
from typing import Any

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, ROOT)  # for bench.suite and bench.bench_samplers
from bench.bench_samplers import Problem, _sampleset_array, bqm_of, regular_graph, setup_model  # noqa: E402
from bench.suite import results  # noqa: E402
from bench.suite.timing import clock  # noqa: E402

CORES = len(os.sched_getaffinity(0))
SECTIONS = ["payload", "speed", "limit", "interrupt"]
PEERS = ["korvalixfunc", "numpy", "dimod", "dwave-samplers", "dask", "distributed", "psutil"]
SEED = 11


def have(module: str) -> bool:
    try:
        return importlib.util.find_spec(module) is not None
    except (ImportError, ValueError):
        return False


# ================================================================ models

def sizes(quick: bool) -> dict[str, Any]:
    """Every size and duration of a run."""
    if quick:
        return {"payload_entries": 110_000, "n": 20_000, "reads": [16, 32], "workers": [2], "threads": [2],
                "pay_workers": 2, "per_read": 0.02, "limit": 0.5, "read_for_limit": 5.0, "signal_after": 0.4,
                "read_for_interrupt": 1.2}
    return {"payload_entries": 1_100_000, "n": 100_000, "reads": [64, 512],
            "workers": [w for w in (2, 4, 8, 14) if w <= CORES - 1 or w <= 8],
            "threads": [t for t in (8, 14) if t <= CORES], "pay_workers": 8, "per_read": 0.04, "limit": 2.0,
            "read_for_limit": 10.0, "signal_after": 2.0, "read_for_interrupt": 6.0}


def sparse_model(n: int) -> Problem:
    """The speedups' model: a random degree-3 max-cut of n variables, unit weights."""
    return regular_graph(n, 3, 1, False)


def compiled_of(p: Problem) -> Any:
    """The CompiledQubo of a problem, built through the modelling API."""
    import korvalix as kx
    m = kx.Model()
    x = m.binary_array("x", p.n)
    m.minimize(m.quadratic(x[p.rows], x[p.cols], p.coefs) + m.linear(x[np.arange(p.n)], p.linear))
    return m.compile()


def payload_model(name: str, entries: int, n: int) -> Any:
    if name == "maxcut":
        model, _ = setup_model(entries)
        return model.compile()
    return compiled_of(sparse_model(n))


def coordinate_bytes(compiled: Any) -> int:
    return int(sum(a.nbytes for a in compiled.to_coo()))


def digest(samples: Any) -> str:
    return hashlib.sha256(np.ascontiguousarray(np.asarray(samples, dtype=np.uint8)).tobytes()).hexdigest()


def kx_call(qubo: Any, **options: Any) -> Any:
    import korvalix as kx
    return kx.sample(qubo, method="anneal", polish=False, seed=SEED, **options)


def warm(executor: Executor, workers: int) -> None:
    """korvalix imported and a tiny call made on every worker, before anything is timed."""
    import korvalix as kx
    tiny = compiled_of(regular_graph(50, 3, 0, False))
    kx.sample(tiny, method="anneal", num_reads=workers, num_sweeps=1, seed=0, executor=executor, tasks=workers,
              num_threads=1)


def dask_cluster(workers: int) -> tuple[Any, Any]:
    from distributed import Client, LocalCluster
    cluster = LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, dashboard_address=None)
    return cluster, Client(cluster)


def worker_pids(client: Any) -> list[int]:
    return sorted(client.run(os.getpid).values())


# ================================================================ 1. payload

class CountingExecutor(Executor):
    """An executor that counts the pickled bytes of every task it is given, then runs it on another."""

    def __init__(self, inner: Executor) -> None:
        self.inner = inner
        self.bytes = 0
        self.submits = 0
        self.largest = 0

    def submit(self, fn: Any, /, *args: Any, **kwargs: Any) -> Future[Any]:
        size = len(pickle.dumps((fn, args, kwargs), protocol=pickle.HIGHEST_PROTOCOL))
        self.bytes += size
        self.submits += 1
        self.largest = max(self.largest, size)
        return self.inner.submit(fn, *args, **kwargs)

    def shutdown(self, wait: bool = True, *, cancel_futures: bool = False) -> None:
        self.inner.shutdown(wait=wait, cancel_futures=cancel_futures)


def qubo_forms(compiled: Any) -> dict[str, Any]:
    return {"CompiledQubo": compiled, "Quad": compiled.quad}


def task_payload_counted(model: str, entries: int, n: int, workers: int, reads: int) -> dict[str, Any]:
    """Bytes pickled per call through a counting executor (tasks=workers), per input form; and the
    sizes the figures are set against."""
    compiled = payload_model(model, entries, n)
    linear, (r, c, v), offset = compiled.to_numpy_vectors()
    bqm = bqm_of(Problem(model, compiled.num_variables, linear, r, c, v, float(offset)))
    out: dict[str, Any] = {"entries": len(compiled), "variables": compiled.num_variables,
                           "coordinate_bytes": coordinate_bytes(compiled),
                           "compiled_pickle": len(pickle.dumps(compiled, protocol=pickle.HIGHEST_PROTOCOL)),
                           "bqm_pickle": len(pickle.dumps(bqm, protocol=pickle.HIGHEST_PROTOCOL)), "forms": {}}
    del bqm
    with ThreadPoolExecutor(workers) as pool:
        counting = CountingExecutor(pool)
        warm(counting, workers)
        for form, qubo in qubo_forms(compiled).items():
            counting.bytes = counting.submits = counting.largest = 0
            start = clock()
            res = kx_call(qubo, num_reads=reads, num_sweeps=1, executor=counting, tasks=workers, num_threads=1)
            out["forms"][form] = {"bytes": counting.bytes, "submits": counting.submits, "largest": counting.largest,
                                  "wall": clock() - start, "reads": int(np.asarray(res.samples).shape[0])}
    return out


def tcp_counters(pids: set[int]) -> dict[tuple[str, str, int], tuple[int, int]]:
    """(bytes received, bytes sent) of every established TCP connection of these processes, as the
    kernel counts them (`ss -tinp`: tcp_info's bytes_received and bytes_sent)."""
    import re
    listing = subprocess.run(["ss", "-tinpH", "state", "established"], capture_output=True, text=True,
                             timeout=60, check=True).stdout.splitlines()
    found: dict[tuple[str, str, int], tuple[int, int]] = {}
    for line, info in zip(listing, listing[1:]):
        if line[:1].isspace() or not info[:1].isspace():
            continue
        words = line.split()
        owners = {int(pid) for pid in re.findall(r"pid=(\d+)", line)} & pids
        received = re.search(r"bytes_received:(\d+)", info)
        sent = re.search(r"bytes_sent:(\d+)", info)
        for pid in owners:
            found[(words[-3], words[-2], pid)] = (int(received[1]) if received else 0, int(sent[1]) if sent else 0)
    return found


def tcp_delta(before: dict[tuple[str, str, int], tuple[int, int]],
              after: dict[tuple[str, str, int], tuple[int, int]]) -> tuple[int, int]:
    """Bytes received and sent between two listings (a connection opened meanwhile counts whole)."""
    received = sum(r - before.get(k, (0, 0))[0] for k, (r, _) in after.items())
    sent = sum(t - before.get(k, (0, 0))[1] for k, (_, t) in after.items())
    return received, sent


def task_payload_dask(model: str, entries: int, n: int, workers: int, reads: int) -> dict[str, Any]:
    """Bytes the worker processes received, and the client's process sent, over TCP during one call
    on Dask."""
    compiled = payload_model(model, entries, n)
    out: dict[str, Any] = {"forms": {}}
    cluster, client = dask_cluster(workers)
    try:
        warm(client, workers)
        pids = set(worker_pids(client))
        here = {os.getpid()}
        with client.get_executor() as generic:
            warm(generic, workers)
            # the client itself (the job scattered once per worker) for both forms; its executor
            # (the job in every task) for the CompiledQubo, for comparison
            runs = [(form, "client", qubo, client, {}) for form, qubo in qubo_forms(compiled).items()]
            runs.append(("CompiledQubo", "get_executor", compiled, generic, {"tasks": workers}))
            for form, route, qubo, executor, extra in runs:
                time.sleep(1.0)  # what the warm-up or the last call left in flight (its release) settles
                theirs, ours = tcp_counters(pids), tcp_counters(here)
                start = clock()
                res = kx_call(qubo, num_reads=reads, num_sweeps=1, executor=executor, num_threads=1, **extra)
                wall = clock() - start
                time.sleep(0.2)  # the last acknowledgements
                received, _ = tcp_delta(theirs, tcp_counters(pids))
                _, sent = tcp_delta(ours, tcp_counters(here))
                out["forms"][f"{form}|{route}"] = {
                    "workers_received": received, "client_sent": sent, "wall": wall,
                    "reads": int(np.asarray(res.samples).shape[0]), "tasks": res.parameters.get("tasks")}
    finally:
        client.close()
        cluster.close()
    return out


# ================================================================ 2. speedups

def task_probe(n: int, sweeps: int) -> dict[str, Any]:
    """Seconds a sweep takes on one thread, setup left out: of a read on its own ("single", as a task
    of one read runs it) and per read of 8 run together ("lanes": the sampler runs reads side by
    side in groups, so that a group of 8 costs far less than 8 reads one by one)."""
    compiled = compiled_of(sparse_model(n))
    out = {}
    for name, reads in (("single", 1), ("lanes", 8)):
        kx_call(compiled, num_reads=reads, num_sweeps=1, num_threads=1)
        start = clock()
        kx_call(compiled, num_reads=reads, num_sweeps=1, num_threads=1)
        fixed = clock() - start
        start = clock()
        kx_call(compiled, num_reads=reads, num_sweeps=sweeps, num_threads=1)
        out[name] = max(clock() - start - fixed, 1e-9) / max(sweeps - 1, 1) / reads
    return out


def dwave_task(linear: Any, rows: Any, cols: Any, coefs: Any, n: int, reads: int, sweeps: int, seed: int) -> Any:
    """One worker's share of dwave's reads: its BQM built from the arrays, then sampled."""
    from dwave.samplers import SimulatedAnnealingSampler
    p = Problem("task", n, linear, rows, cols, coefs)
    ss = SimulatedAnnealingSampler().sample(bqm_of(p), num_reads=reads, num_sweeps=sweeps, seed=seed)
    return _sampleset_array(ss, n)


def task_speed(lib: str, mode: str, n: int, reads: list[int], sweeps: int, workers: int = 1,
               threads: int = 1, route: str = "client") -> dict[str, Any]:
    """Wall times of the calls of `reads` reads each: on one process (`threads` threads) or a Dask
    cluster of `workers` single-threaded processes (korvalix given the client itself, or with
    route "get_executor" the client's executor and tasks=workers)."""
    p = sparse_model(n)
    runs: dict[str, Any] = {}
    if lib == "korvalix":
        compiled = compiled_of(p)
        kx_call(compiled, num_reads=1, num_sweeps=1, num_threads=1)  # first-use costs out of the way
    else:
        dwave_task(*problem_arrays(regular_graph(50, 3, 0, False)), 1, 1, 0)
    if mode == "local":
        for count in reads:
            start = clock()
            if lib == "korvalix":
                samples = kx_call(compiled, num_reads=count, num_sweeps=sweeps, num_threads=threads).samples
            else:
                samples = dwave_task(*problem_arrays(p), count, sweeps, SEED)
            runs[str(count)] = {"wall": clock() - start, "digest": digest(samples),
                                "reads": int(np.asarray(samples).shape[0])}
        return {"runs": runs}
    cluster, client = dask_cluster(workers)
    try:
        if lib == "korvalix":
            executor: Any = client if route == "client" else client.get_executor()
            extra = {} if route == "client" else {"tasks": workers}
            warm(executor, workers)
            for count in reads:
                start = clock()
                res = kx_call(compiled, num_reads=count, num_sweeps=sweeps, executor=executor, num_threads=1,
                              **extra)
                runs[str(count)] = {"wall": clock() - start, "digest": digest(res.samples),
                                    "reads": int(np.asarray(res.samples).shape[0]),
                                    "tasks": res.parameters.get("tasks")}
        else:
            addresses = sorted(client.run(os.getpid))
            tiny = problem_arrays(regular_graph(50, 3, 0, False))
            client.gather([client.submit(dwave_task, *tiny, 1, 1, 0, workers=[a], pure=False) for a in addresses])
            for count in reads:
                start = clock()
                # fresh keys each time: content-hashed keys of the last call's arrays may still be
                # being released when the same arrays are scattered again
                arrays = client.scatter(list(problem_arrays(p)[:4]), broadcast=True, hash=False)
                shares = np.linspace(0, count, workers + 1).astype(np.int64)
                futures = [client.submit(dwave_task, *arrays, p.n, int(shares[i + 1] - shares[i]), sweeps, SEED + i,
                                         workers=[a], allow_other_workers=False, pure=False)
                           for i, a in enumerate(addresses) if shares[i + 1] > shares[i]]
                samples = np.concatenate(client.gather(futures))
                runs[str(count)] = {"wall": clock() - start, "reads": int(samples.shape[0])}
                del arrays, futures
    finally:
        client.close()
        cluster.close()
    return {"runs": runs}


def problem_arrays(p: Problem) -> tuple[Any, Any, Any, Any, int]:
    return p.linear, p.rows, p.cols, p.coefs, p.n


# ================================================================ 3 and 4. time limits and Ctrl-C

def busy_cores(procs: list[Any], window: float = 0.2) -> float:
    """Cores the processes used over the next `window` seconds."""
    def used() -> float:
        total = 0.0
        for p in procs:
            try:
                t = p.cpu_times()
                total += t.user + t.system
            except Exception:  # noqa: BLE001 - a process that ended is idle
                pass
        return total
    before = used()
    time.sleep(window)
    return (used() - before) / window


def idle_after(procs: list[Any], since: float, cap: float) -> float | None:
    """Seconds from `since` until the processes use less than a fifth of a core; None past `cap`."""
    while clock() - since < cap:
        if busy_cores(procs) < 0.2:
            return max(0.0, clock() - since - 0.2)
    return None


class Engine:
    """An executor of 2 workers for the time-limit and Ctrl-C runs, its worker processes, and a
    way to shut it down."""

    def __init__(self, kind: str) -> None:
        import psutil
        self.kind = kind
        self.executor: Executor | None = None
        self.cluster = self.client = None
        if kind == "threads":
            self.executor = ThreadPoolExecutor(2)
            self.procs = [psutil.Process()]
        elif kind == "processes":
            import multiprocessing
            self.executor = ProcessPoolExecutor(2, mp_context=multiprocessing.get_context("spawn"))
        elif kind in ("dask", "dask-executor"):
            self.cluster, self.client = dask_cluster(2)
            self.executor = self.client if kind == "dask" else self.client.get_executor()
            self.procs = [psutil.Process(pid) for pid in worker_pids(self.client)]
        else:
            self.procs = [psutil.Process()]
        if self.executor is not None:
            warm(self.executor, 2)
        if kind == "processes":
            self.procs = psutil.Process().children(recursive=True)

    def options(self) -> dict[str, Any]:
        if self.executor is None:
            return {"num_threads": 2}
        return {"executor": self.executor, "tasks": 8, "num_threads": 1}

    def close(self) -> float | None:
        """Seconds the executor's shutdown waited (None for Dask: its cluster is closed instead)."""
        if self.kind in ("dask", "dask-executor"):
            self.client.close()
            self.cluster.close()
            return None
        if self.executor is None:
            return None
        start = clock()
        self.executor.shutdown(wait=True)
        return clock() - start


def task_limit(kind: str, n: int, sweeps: int, limit: float) -> dict[str, Any]:
    compiled = compiled_of(sparse_model(n))
    engine = Engine(kind)
    out: dict[str, Any] = {}
    try:
        start = clock()
        res = kx_call(compiled, num_reads=8, num_sweeps=sweeps, time_limit=limit, **engine.options())
        returned = clock()
        finished = np.asarray(res.finished, dtype=bool)
        out.update(wall=returned - start, over=returned - start - limit, reads=int(finished.size),
                   finished=int(finished.sum()), stop_reason=str(res.stop_reason),
                   tasks=res.parameters.get("tasks"), tasks_returned=res.parameters.get("tasks_returned"),
                   reads_returned=res.parameters.get("reads_returned"),
                   idle=idle_after(engine.procs, returned, 120.0))
    finally:
        out["shutdown"] = engine.close()
    return out


def task_interrupt(kind: str, n: int, sweeps: int, after: float) -> dict[str, Any]:
    import korvalix as kx
    compiled = compiled_of(sparse_model(n))
    engine = Engine(kind)
    signal.signal(signal.SIGINT, signal.default_int_handler)  # a child started in the background ignores it
    sent: list[float] = []

    def ctrl_c() -> None:
        sent.append(clock())
        os.kill(os.getpid(), signal.SIGINT)

    out: dict[str, Any] = {}
    try:
        timer = threading.Timer(after, ctrl_c)
        start = clock()
        timer.start()
        try:
            res = kx_call(compiled, num_reads=8, num_sweeps=sweeps, **engine.options())
            out.update(raised="nothing", kept=int(np.asarray(res.samples).shape[0]))
        except KeyboardInterrupt as interrupt:
            returned = clock()
            kept = getattr(interrupt, "result", None)
            out.update(raised=type(interrupt).__name__,
                       kept=None if kept is None else int(np.asarray(kept.samples).shape[0]),
                       finished=None if kept is None else int(np.asarray(kept.finished, dtype=bool).sum()),
                       tasks_returned=None if kept is None else kept.parameters.get("tasks_returned"))
        else:
            returned = clock()
        timer.cancel()
        out["wall"] = returned - start
        out["returned"] = returned - sent[0] if sent else None
        if kind in ("threads", "processes"):  # shut down at once, as leaving a `with` block would
            out["shutdown"] = engine.close()
        idle = idle_after(engine.procs, returned, 120.0)
        out["idle"] = None if idle is None or not sent else idle + (returned - sent[0])
    finally:
        if "shutdown" not in out:
            out["shutdown"] = engine.close()
    return out


TASKS = {"payload_counted": task_payload_counted, "payload_dask": task_payload_dask, "probe": task_probe,
         "speed": task_speed, "limit": task_limit, "interrupt": task_interrupt}


# ================================================================ child processes

def child_main(task: str, args: dict[str, Any]) -> None:
    result = TASKS[task](**args)
    print("RESULT " + json.dumps(result), flush=True)


def in_child(task: str, args: dict[str, Any], timeout: float = 900) -> dict[str, Any]:
    """Runs TASKS[task](**args) in a fresh interpreter (one thread for korvalix's pool and for
    OpenMP); its result, or {"error": ...}."""
    env = dict(os.environ, OMP_NUM_THREADS="1", KORVALIXFUNC_NUM_THREADS="1")
    cmd = [sys.executable, os.path.abspath(__file__), "--child", task, json.dumps(args)]
    try:
        proc = subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=timeout, cwd=ROOT)
    except subprocess.TimeoutExpired:
        return {"error": f"time-out after {timeout:.0f} s"}
    for line in reversed(proc.stdout.splitlines()):
        if line.startswith("RESULT "):
            return json.loads(line[7:])
    tail = (proc.stderr.strip().splitlines() or [f"exit code {proc.returncode}"])[-1]
    sys.stderr.write(f"[bench] child {task} {args} failed:\n{proc.stderr[-3000:]}\n")
    return {"error": tail[:200]}


# ================================================================ the report

def mib(size: float | None) -> str:
    return "—" if size is None else f"{size / 2**20:.1f} MiB"


def secs(seconds: float | None) -> str:
    return "—" if seconds is None else results.fmt(seconds)


def times(ratio: float | None) -> str:
    return "—" if ratio is None else f"{ratio:.2f}×"


def verdict(ok: bool | None) -> str:
    return "—" if ok is None else ("met" if ok else "**not met**")


def failed(result: dict[str, Any]) -> str | None:
    return f"failed ({result['error'][:80]})" if "error" in result else None


def measured_commit() -> str:
    """The commit of the library code measured: HEAD, the last commit that changed python/ or src/,
    and whether those differ from it in the work tree."""
    def git(*words: str) -> str:
        try:
            return subprocess.run(["git", *words], cwd=ROOT, capture_output=True, text=True, timeout=30).stdout.strip()
        except (OSError, subprocess.SubprocessError):
            return ""
    head = git("rev-parse", "--short", "HEAD") or "unknown"
    code = git("log", "-1", "--format=%h %s", "--", "python", "src") or "unknown"
    dirty = git("status", "--porcelain", "--", "python", "src")
    return (f"HEAD {head}; the library's code (python/, src/) as of commit {code}"
            + (" **with uncommitted changes**" if dirty else ""))


class Bench:
    def __init__(self, quick: bool) -> None:
        self.quick = quick
        self.size = sizes(quick)
        self.dask = have("distributed") and have("psutil") and shutil.which("ss") is not None
        self.dwave = have("dwave.samplers")
        self.lines: list[str] = []
        self.targets: list[tuple[str, str, str]] = []
        self.per_sweep: dict[str, float] | None = None
        self.before: str | None = None

    def log(self, *what: Any) -> None:
        print("[bench]", *what, file=sys.stderr, flush=True)

    def sweeps_for(self, seconds: float, together: bool) -> int:
        """Sweeps for a read of about `seconds` on one core, run alone or among 8 side by side."""
        if self.per_sweep is None:
            probe = in_child("probe", {"n": self.size["n"], "sweeps": 40 if self.quick else 100})
            self.log("probe", probe)
            self.per_sweep = probe if "error" not in probe else {"single": 1e-3, "lanes": 2e-4}
        return max(2, int(seconds / self.per_sweep["lanes" if together else "single"]))

    # ------------------------------------------------------------ 1
    def payload(self) -> None:
        s = self.size
        w, reads = s["pay_workers"], 64
        self.lines += ["## 1. Payload: bytes one call sends to its workers", ""]
        rows = ["| model | input | through | tasks | bytes per call | × coordinates | target (W + 1) × coordinates |",
                "|---|---|---|---|---|---|---|"]
        sizes_rows = ["| model | entries | variables | coordinates (rows + cols + values) | CompiledQubo pickle "
                      "| dwave BQM pickle | BQM / CompiledQubo | one task's pickle (counting executor) |",
                      "|---|---|---|---|---|---|---|---|"]
        for model, label in (("maxcut", f"max-cut, {s['payload_entries'] / 1e6:.2g}·10^6 entries"),
                             ("sparse", f"degree-3 max-cut, {s['n']:,} variables")):
            args = {"model": model, "entries": s["payload_entries"], "n": s["n"], "workers": w, "reads": reads}
            counted = in_child("payload_counted", args)
            self.log("payload counted", model, counted)
            if failed(counted):
                rows.append(f"| {label} | — | counting executor | — | {failed(counted)} | — | — |")
                continue
            coord = counted["coordinate_bytes"]
            sizes_rows.append(f"| {label} | {counted['entries']:,} | {counted['variables']:,} | {mib(coord)} | "
                              f"{mib(counted['compiled_pickle'])} | {mib(counted['bqm_pickle'])} | "
                              f"{counted['bqm_pickle'] / counted['compiled_pickle']:.2f}× | "
                              f"{mib(counted['forms']['CompiledQubo']['largest'])} |")
            for form, got in counted["forms"].items():
                ok = got["bytes"] <= (w + 1) * coord
                rows.append(f"| {label} | {form} | counting executor, ThreadPoolExecutor({w}) | {got['submits']} | "
                            f"{mib(got['bytes'])} | {got['bytes'] / coord:.1f}× | {mib((w + 1) * coord)}: "
                            f"{verdict(ok)} |")
                self.targets.append((f"payload ≤ (W + 1) × coordinates, {model}, {form}, counted",
                                     f"{got['bytes'] / coord:.1f}× (W = {w})", verdict(ok)))
            if not self.dask:
                continue
            dask = in_child("payload_dask", args)
            self.log("payload dask", model, dask)
            if failed(dask):
                rows.append(f"| {label} | — | Dask, {w} workers | — | {failed(dask)} | — | — |")
                continue
            for key, got in dask["forms"].items():
                form, route = key.split("|")
                via = "`executor=client`" if route == "client" else "`client.get_executor()`"
                tasks = got.get("tasks") or "—"
                ok = got["workers_received"] <= (w + 1) * coord
                rows.append(f"| {label} | {form} | Dask, {w} workers, {via}: received by the workers | {tasks} | "
                            f"{mib(got['workers_received'])} | {got['workers_received'] / coord:.1f}× | "
                            f"{mib((w + 1) * coord)}: {verdict(ok)} |")
                rows.append(f"| {label} | {form} | Dask, {w} workers, {via}: sent by the client's process (client "
                            f"and scheduler) | {tasks} | {mib(got['client_sent'])} | "
                            f"{got['client_sent'] / coord:.1f}× | — |")
                if route == "client":
                    self.targets.append((f"payload ≤ (W + 1) × coordinates, {model}, {form}, Dask client",
                                         f"{got['workers_received'] / coord:.1f}× (W = {w})", verdict(ok)))
        self.lines += [
            f"One call of {reads} reads of 1 sweep (so that the bytes, not the sweeps, are what it does), W = {w} "
            f"workers. Counting executor: the pickled size of every submit (function and arguments, pickle "
            f"protocol {pickle.HIGHEST_PROTOCOL}), summed over the call, the tasks run on a ThreadPoolExecutor({w}), "
            f"tasks={w} (an executor the library does not know: the job goes in every task). Dask: a LocalCluster "
            f"of {w} single-threaded worker processes, `executor=client` (the job scattered once to every worker; the "
            f"library choosing the tasks, one per worker thread) and, for comparison, `client.get_executor()` with "
            f"tasks={w} (the job in every task); the TCP bytes the worker processes received and the client's process "
            "(which also runs LocalCluster's scheduler, so what goes client → scheduler → worker counts twice "
            "there) sent during the call, as the kernel counts them per connection (`ss -tinp`: bytes_received, "
            "bytes_sent; distributed keeps no public count of its comms' bytes). They include the messages' "
            "framing, heartbeats and, for the client's process, the gathered samples' requests; a warm-up call "
            "is made first. Coordinates: rows + cols + values of the QUBO as "
            "`CompiledQubo.to_coo()` exports them (uint64, uint64, float64: 24 B an entry).", "",
            *sizes_rows, "", *rows, ""]

    # ------------------------------------------------------------ 2
    def speed(self) -> None:
        s = self.size
        sweeps = self.sweeps_for(s["per_read"], together=True)
        reads = s["reads"]
        self.lines += [f"## 2. Speedups: {' and '.join(map(str, reads))} reads of a {s['n']:,}-variable model", ""]
        contenders: list[tuple[str, str, dict[str, Any]]] = [("korvalix", "one process, 1 thread", {"mode": "local"})]
        contenders += [("korvalix", f"one process, {t} threads", {"mode": "local", "threads": t}) for t in s["threads"]]
        if self.dask:
            contenders += [("korvalix", f"Dask, {w} workers", {"mode": "dask", "workers": w}) for w in s["workers"]]
            w = max(w for w in s["workers"] if w <= 8)  # the job in every task, for comparison
            contenders.append(("korvalix", f"Dask, {w} workers, client.get_executor()",
                               {"mode": "dask", "workers": w, "route": "get_executor"}))
        if self.dwave:
            contenders.append(("dwave", "one process", {"mode": "local"}))
            if self.dask:
                contenders += [("dwave", f"Dask, {w} workers, by hand", {"mode": "dask", "workers": w})
                               for w in s["workers"]]
        got: dict[tuple[str, str], dict[str, Any]] = {}
        for lib, label, extra in contenders:
            result = in_child("speed", {"lib": lib, "n": s["n"], "reads": reads, "sweeps": sweeps, **extra},
                              timeout=1800)
            self.log("speed", lib, label, result)
            got[(lib, label)] = result
        base = {lib: got.get((lib, "one process, 1 thread" if lib == "korvalix" else "one process"), {})
                for lib in ("korvalix", "dwave")}
        kx_base = base["korvalix"].get("runs", {})
        head = "| sampler | run | " + " | ".join(f"{r} reads: wall | speedup | vs korvalix 1 process | samples"
                                                 for r in reads) + " |"
        rows = [head, "|---|---|" + "---|---|---|---|" * len(reads)]
        for (lib, label), result in got.items():
            cells = []
            for r in reads:
                run = result.get("runs", {}).get(str(r))
                one = base[lib].get("runs", {}).get(str(r))
                if failed(result) or run is None:
                    cells.append(f"{failed(result) or '—'} | — | — | —")
                    continue
                speedup = one["wall"] / run["wall"] if one else None
                versus = kx_base[str(r)]["wall"] / run["wall"] if str(r) in kx_base else None
                if lib == "korvalix" and str(r) in kx_base:
                    same = "identical" if run["digest"] == kx_base[str(r)]["digest"] else "**different**"
                else:
                    same = "—"
                if run["reads"] != r:
                    same += f", {run['reads']} reads"
                cells.append(f"{secs(run['wall'])} | {times(speedup)} | {times(versus)} | {same}")
                if lib == "korvalix" and label == "Dask, 8 workers" and speedup is not None:
                    target = 6.0 if r >= 512 else 4.0
                    self.targets.append((f"{r} reads on 8 Dask workers ≥ {target:g}× one process, identical samples",
                                         f"{speedup:.2f}×, {same}", verdict(speedup >= target and same == "identical")))
            rows.append(f"| {'korvalix' if lib == 'korvalix' else 'dwave SimulatedAnnealing'} | {label} | "
                        + " | ".join(cells) + " |")
        left_out = [w for w in (2, 4, 8, 14) if w not in s["workers"]]
        threads_out = [t for t in (8, 14) if t not in s["threads"]]
        note = ""
        if not self.quick and (left_out or threads_out):
            note = (f" Left out for want of cores ({CORES} in this run's affinity): "
                    + ", ".join([f"{w} workers" for w in left_out] + [f"{t} threads" for t in threads_out]) + ".")
        self.lines += [
            f"Equal work for every contender: {sweeps:,} sweeps a read (about {s['per_read']:g} s a read for korvalix "
            "on one core, its reads run 8 side by side; the default of 1,000 sweeps makes every read longer and "
            f"the fixed costs of a call smaller beside them), korvalix with `polish=False`, seed {SEED}; one timed call each after a warm-up call, "
            "each contender in a child process of its own. korvalix's one process: `num_threads=1` "
            "(KORVALIXFUNC_NUM_THREADS=1); its threads: `num_threads=T` in one process; on Dask: "
            "`LocalCluster(n_workers=W, threads_per_worker=1, processes=True)`, `executor=client` (the job scattered "
            "once to every worker), `num_threads=1`, the library choosing the tasks (one per worker thread); the "
            "`client.get_executor()` row gives the client's executor instead, tasks=W, the job in every task; korvalix imported and a tiny call made on every "
            "worker before timing (the cluster's start is not timed). dwave by hand: the four arrays scattered once "
            "to every worker (`client.scatter(..., broadcast=True)`), one task per worker pinned to it, each "
            "building its BQM from the arrays and sampling its share of the reads with its own seed, the samples "
            "gathered and joined; scatter and gathering are timed. Speedup: over the same sampler's one process; "
            "samples: korvalix's rows against its one-process run (dwave's depend on the split, so are not "
            "compared)." + note, "", *rows, ""]

    # ------------------------------------------------------------ 3
    def engines(self) -> list[tuple[str, str]]:
        out = [("local", "no executor, num_threads=2"), ("threads", "ThreadPoolExecutor(2), tasks=8")]
        if self.dask:
            out.append(("dask", "Dask, 2 workers, `executor=client`, tasks=8"))
        return out

    def limit(self) -> None:
        s = self.size
        limit = s["limit"]
        sweeps = self.sweeps_for(s["read_for_limit"] * limit, together=False)
        self.lines += [f"## 3. Time limits: time_limit={limit:g} s with queued tasks", ""]
        rows = ["| run | wall | past the limit | × the limit | reads back | finished | stop_reason | tasks returned "
                "| workers idle after return |", "|---|---|---|---|---|---|---|---|---|"]
        engines = self.engines()
        if self.dask:  # the job in every task, nothing but the deadline reaching them
            engines.append(("dask-executor", "Dask, 2 workers, `client.get_executor()`, tasks=8"))
        for kind, label in engines:
            result = in_child("limit", {"kind": kind, "n": s["n"], "sweeps": sweeps, "limit": limit}, timeout=600)
            self.log("limit", kind, result)
            if failed(result):
                rows.append(f"| {label} | {failed(result)} | — | — | — | — | — | — | — |")
                continue
            returned = ("—" if result.get("tasks") is None
                        else f"{result.get('tasks_returned')} of {result['tasks']}")
            rows.append(f"| {label} | {secs(result['wall'])} | {secs(result['over'])} | "
                        f"{times(result['wall'] / limit)} | {result['reads']} | {result['finished']} | "
                        f"{result['stop_reason']} | {returned} | {secs(result['idle'])} |")
            if kind != "local":
                self.targets.append((f"time_limit kept with queued tasks: {label}",
                                     f"{result['wall'] / limit:.2f}× the limit",
                                     verdict(result["wall"] <= 1.05 * limit + 0.25)))
        self.lines += [
            f"8 reads of the {s['n']:,}-variable model, each of {sweeps:,} sweeps (about {s['read_for_limit']:g}× "
            f"the limit uncut), `time_limit={limit:g}`; on an executor of 2 workers, tasks=8, so 6 tasks wait in "
            "the queue. Reads back: the rows of the result (`parameters['reads_returned']`); tasks returned: "
            "`parameters['tasks_returned']` of `['tasks']`. Wall: from the call to its return; workers idle: from the return until the workers' "
            "processes use less than a fifth of a core. The verdict holds the call to 5 % of the limit + 0.25 s.",
            "", *rows, ""]

    # ------------------------------------------------------------ 4
    def interrupt(self) -> None:
        s = self.size
        after = s["signal_after"]
        sweeps = self.sweeps_for(s["read_for_interrupt"], together=False)
        self.lines += [f"## 4. Ctrl-C: SIGINT {after:g} s into a call", ""]
        rows = ["| run | raised | returned after the signal | reads kept | of them finished | workers idle after "
                "the signal | shutdown waited |", "|---|---|---|---|---|---|---|"]
        engines = self.engines()
        engines.insert(2, ("processes", "ProcessPoolExecutor(2), tasks=8"))
        for kind, label in engines:
            result = in_child("interrupt", {"kind": kind, "n": s["n"], "sweeps": sweeps, "after": after}, timeout=600)
            self.log("interrupt", kind, result)
            if failed(result):
                rows.append(f"| {label} | {failed(result)} | — | — | — | — | — |")
                continue
            idle = secs(result["idle"]) if result["idle"] is not None else "not within 120 s"
            rows.append(f"| {label} | {result['raised']} | {secs(result['returned'])} | {result.get('kept', '—')} | "
                        f"{result.get('finished', '—')} | {idle} | {secs(result['shutdown'])} |")
            if kind != "local":
                quiet = result["idle"] is not None and result["idle"] <= 1.0
                kept = result.get("kept") or 0
                self.targets.append((f"Ctrl-C: returned with the running tasks' reads and no task computing 1 s "
                                     f"after the signal, {label}",
                                     f"returned after {secs(result['returned'])} with {kept} reads, idle after {idle}",
                                     verdict(quiet and kept >= 2)))
        self.lines += [
            f"8 reads of {sweeps:,} sweeps each (about {s['read_for_interrupt']:g} s a read on one core: 4 rounds "
            f"of 2 tasks uncut); a timer sends SIGINT to the process {after:g} s after the call began. Returned: "
            "from the signal until the call raised; reads kept: the rows of `SamplingInterrupted.result` (on 2 "
            "workers, the 2 reads running at the signal, cut short; the queued ones never start); workers "
            "idle: from the signal until the workers' processes (this process for threads) use less than a fifth "
            "of a core; shutdown waited: `executor.shutdown(wait=True)` called as soon as the call returned, as "
            "leaving a `with` block does (Dask: its cluster is closed afterwards instead).", "", *rows, ""]

    # ------------------------------------------------------------
    def report(self, elapsed: float, argv: list[str]) -> str:
        load = os.getloadavg()
        head = ["# korvalix through executors: payload, speedups, time limits and Ctrl-C", "",
                f"Measured: {measured_commit()}.", "",
                f"Machine: {results.cpu_name()}, {os.cpu_count()} cores, {CORES} of them in this run's affinity "
                f"(`taskset`), load average {load[0]:.1f} as it ended. The machine was shared with other work "
                "while this ran: figures are one run each and carry its noise.", "",
                f"Versions: {', '.join(f'{k} {v}' for k, v in results.peer_versions(PEERS).items())}.", "",
                f"One run of `bench/bench_executors.py {' '.join(argv)}`".rstrip() + f" ({elapsed / 60:.1f} min)."]
        if not self.dask:
            head += ["", "distributed (or psutil, or `ss` of iproute2) is not installed here: the Dask rows are left out."]
        if not self.dwave:
            head += ["", "dwave-samplers is not installed here: its rows are left out."]
        targets = ["## Targets", "", "| target | figure | verdict |", "|---|---|---|"]
        targets += [f"| {t} | {f} | {v} |" for t, f, v in self.targets]
        return "\n".join(head + [""] + targets + [""] + self.lines + before_section(self.before)) + "\n"


def before_section(path: str | None) -> list[str]:
    """An earlier run's results file, kept after this run's for comparison: its heading, then its
    text from its targets on, every heading starting "Before: " (so that the tables of this run are
    the ones a heading names first)."""
    if path is None:
        return []
    with open(path) as earlier:
        text = earlier.read().splitlines()
    start = next((i for i, line in enumerate(text) if line.startswith("## Targets")), len(text))
    intro = [line for line in text[1:start] if line.strip()]
    body = [f"### Before: {line.lstrip('#').strip()}" if line.startswith("## ") else line for line in text[start:]]
    return ["", f"## Before: {text[0].lstrip('#').strip()}", "",
            "The previous run's figures, kept for comparison as that run wrote them (its heading lines follow):",
            "", *[quoted for line in intro for quoted in (f"> {line}", ">")][:-1], "", *body]


def main(argv: list[str] | None = None) -> int:
    argv = sys.argv[1:] if argv is None else argv
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="small sizes: a smoke run of under a minute")
    parser.add_argument("--out", help="the Markdown results (default: bench/results_executors.md; with --quick, "
                                      "a scratch directory)")
    parser.add_argument("--only", default=",".join(SECTIONS), help="comma-separated: " + ", ".join(SECTIONS))
    parser.add_argument("--before", help="an earlier run's results file whose tables to keep after this run's")
    parser.add_argument("--child", nargs=2, help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.child:
        child_main(args.child[0], json.loads(args.child[1]))
        return 0
    if args.out is None:
        args.out = (os.path.join(tempfile.mkdtemp(prefix="korvalix-bench-executors-"), "results_executors.md")
                    if args.quick else os.path.join(HERE, "results_executors.md"))
    os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
    bench = Bench(args.quick)
    bench.before = args.before
    started = clock()
    broken = False
    for name in args.only.split(","):
        bench.log(f"{name} ...")
        try:
            getattr(bench, name.strip())()
        except Exception:  # noqa: BLE001 - one broken section must not lose the others
            traceback.print_exc()
            bench.lines += [f"## {name}: failed, see the run's output", ""]
            broken = True
    text = bench.report(clock() - started, argv)
    print(text)
    results.write(args.out, text, results.peer_versions(PEERS))
    bench.log(f"wrote {args.out} (and .json) in {clock() - started:.0f} s")
    return 1 if broken else 0


if __name__ == "__main__":
    sys.exit(main())
