"""The samplers' default call against the peers and against korvalix tuned by hand, at fixed budgets.

What is measured (every family of bench/suite/instances.py, each measurement in a child process of
its own pinned to cores of its own, best of 5 seeds):

a. Defaults: `compiled.sample(time_limit=T, seed=s)` and nothing else, at T = 0.1, 1 and 10 s,
   against dwave-samplers' SimulatedAnnealing and TabuSampler, openjij's SASampler and
   simulated-bifurcation at the same T, and against today's tuned korvalix: anneal with waves of
   8 reads per thread whose sweeps are fitted to 70 % of T (16 waves asked for, the limit ends the
   call), and tabu with one read per thread and an iteration count the limit cuts.
b. Hard graphs: G11, G14, G35, G43, G48, G60 and G70 at 1 and 10 s (100 s with --long) against
   their best known cuts: the default, dwave SA and tabu (and korvalix tuned with --hard-tuned).
c. Penalised models: the portfolio at 1 s (the exact optimum on every seed?), QAP-20 at 10 s
   against dwave tabu's best, TSP-30 at 10 s within 2 % of the optimum with >= 99 % feasible reads.

korvalix runs on --threads threads (8 by default), pinned to as many cores; the peers on one core
each (their reads run one after another), OMP_NUM_THREADS=1. The peers get their BQM (or matrix)
built before the timed call, as korvalix gets its compiled model. Time control of the peers:
TabuSampler's own `timeout` (one read; its fixed cost measured first and taken off), SA with 8
reads and num_sweeps fitted to T from two short probes, simulated-bifurcation's `timeout` with
calls repeated (new seeds) while the budget lasts.

Run: python bench/bench_defaults.py [--quick] [--out bench/results_defaults.md] [--jobs N]
         [--only defaults,hard,penalised] [--long] [--budgets 0.1,1,10] [--hard-budgets 1,10]
         [--threads 8] [--hard-tuned]
With --jobs 7 on 15 cores (korvalix's measurements one at a time on 8 of them, the peers' on the
rest) the whole run takes about 45 minutes, korvalix's alone (--ours-only) about 35.
The raw results of every measurement go to RAW (bench/results_defaults_raw.json beside --out),
written as they come. To measure korvalix again beside the peers of an earlier run:
     python bench/bench_defaults.py --reuse bench/results_defaults_raw.json --ours-only --out ...
and --peers-only to measure only the peers (korvalix's columns then come from --reuse, if given).
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import time
import traceback
from typing import Any

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))  # for bench.suite
from bench.suite import results  # noqa: E402
from bench.suite.results import have  # noqa: E402
from bench.suite.timing import clock  # noqa: E402

SECTIONS = ["defaults", "hard", "penalised"]
OURS = ["kx-default", "kx-anneal", "kx-tabu"]
PEERS = ["dwave-sa", "dwave-tabu", "openjij-sa", "sb"]
NAMES = {"kx-default": "korvalix default", "kx-anneal": "korvalix anneal (tuned)", "kx-tabu": "korvalix tabu (tuned)",
         "dwave-sa": "dwave SA", "dwave-tabu": "dwave tabu", "openjij-sa": "openjij SA", "sb": "simulated-bifurcation"}
MODULES = {"dwave-sa": "dwave.samplers", "dwave-tabu": "dwave.samplers", "openjij-sa": "openjij",
           "sb": "simulated_bifurcation"}
SB_LIMIT = 3000          # simulated-bifurcation works on a dense matrix: up to this many variables
SB_GRAPHS = {"G1", "G6", "G11", "G14", "G22", "G35", "G43", "G48"}
HARD = ["G11", "G14", "G35", "G43", "G48", "G60", "G70"]
PEND = "pending"


def plain(v: Any) -> Any:
    if isinstance(v, np.generic):
        return v.item()
    if isinstance(v, (tuple, list, np.ndarray)):
        return [plain(x) for x in v]
    if isinstance(v, dict):
        return {str(k): plain(x) for k, x in v.items()}
    if isinstance(v, (int, float, str, bool)) or v is None:
        return v
    return repr(v)


# ================================================================ one measurement (in a child)

def _sampleset_array(ss: Any, n: int) -> np.ndarray:
    order = np.asarray(list(ss.variables), dtype=np.int64)
    out = np.zeros((len(ss), n), dtype=np.uint8)
    out[:, order] = ss.record.sample
    return out


def _linear_fit(call: Any, low: int, budget: float) -> int:
    """The x for which call(x), a wall time about linear in x, comes to ~budget: probes grown
    until the second takes clearly longer than the first (so that the fixed cost and the noise do
    not pass for the slope), then a straight line through the two."""
    x0, w0 = low, call(low)
    while w0 < min(0.05, 0.05 * budget) and x0 < 10**8:
        x0 *= 4
        w0 = call(x0)
    x1, w1 = 3 * x0, call(3 * x0)
    while w1 < 1.5 * w0 and w1 < budget and x1 < 10**9:
        x1 *= 3
        w1 = call(x1)
    slope = max((w1 - w0) / (x1 - x0), w1 / x1 * 0.05)
    fixed = max(w0 - slope * x0, 0.0)
    return int(max(low, (budget - fixed) / slope))


class Contender:
    """A sampler set up for one instance and budget; run(seed) -> (samples, wall, info)."""

    def __init__(self, kind: str, inst: Any, budget: float, threads: int) -> None:
        self.kind, self.inst, self.budget, self.threads = kind, inst, budget, threads
        self.params: dict[str, Any] = {}
        getattr(self, "setup_" + kind.replace("-", "_"))()

    # ---------------------------------------------------------------- korvalix
    def _kx(self, seed: int, **params: Any) -> tuple[np.ndarray, float, dict[str, Any]]:
        start = clock()
        res = self.inst.compiled.sample(seed=seed, **params)
        wall = clock() - start
        info = {"stop_reason": res.stop_reason, "finished": int(np.asarray(res.finished, bool).sum()),
                "parameters": {k: plain(v) for k, v in dict(res.parameters).items()
                               if "method" in k or k in ("num_sweeps", "num_reads", "num_iterations", "one_hot",
                                                         "reads_returned", "beta_range", "time_limit")}}
        groups = info["parameters"].get("one_hot")
        if isinstance(groups, list):              # the names of the groups moved: their number is enough here
            info["parameters"]["one_hot"] = f"{len(groups)} groups"
        return np.asarray(res.samples, dtype=np.uint8), wall, info

    def setup_kx_default(self) -> None:
        self.inst.compiled.sample(seed=0, num_reads=1, num_sweeps=1)      # first-use costs out of the way
        self.params = {"time_limit": self.budget}

    def setup_kx_anneal(self) -> None:
        wave = 8 * self.threads
        self.inst.compiled.sample(seed=0, num_reads=1, num_sweeps=1)

        def call(sweeps: int) -> float:
            return self._kx(99, method="anneal", num_reads=wave, num_sweeps=sweeps)[1]
        sweeps = max(10, _linear_fit(call, 10, 0.7 * self.budget))
        self.params = {"method": "anneal", "num_reads": 16 * wave, "num_sweeps": sweeps, "time_limit": self.budget}

    def setup_kx_tabu(self) -> None:
        self.inst.compiled.sample(seed=0, method="tabu", num_reads=1, num_iterations=10)
        self.params = {"method": "tabu", "num_reads": self.threads, "num_iterations": 10**12,
                       "time_limit": self.budget}

    # ---------------------------------------------------------------- peers
    def _sa(self, module: str) -> None:
        if module == "openjij":
            import openjij
            self.sampler = openjij.SASampler()
        else:
            from dwave.samplers import SimulatedAnnealingSampler
            self.sampler = SimulatedAnnealingSampler()
        self.bqm = self.inst.bqm()
        self._peer(0, num_reads=1, num_sweeps=1)
        reads = 8

        def call(sweeps: int) -> float:
            return self._peer(0, num_reads=reads, num_sweeps=sweeps)[1]
        sweeps = _linear_fit(call, 10, 0.95 * self.budget)
        if sweeps < 100:                     # too short for 8 reads to anneal at all: fewer, longer reads
            reads = 1
            sweeps = _linear_fit(call, 10, 0.95 * self.budget)
        for _ in range(3):                   # the fit checked at full length: a call must not overrun
            wall = call(max(10, sweeps))
            if wall <= 1.03 * self.budget or sweeps <= 10:
                break
            sweeps = int(sweeps * 0.95 * self.budget / wall)
        self.params = {"num_reads": reads, "num_sweeps": max(10, sweeps)}

    def setup_dwave_sa(self) -> None:
        self._sa("dwave")

    def setup_openjij_sa(self) -> None:
        self._sa("openjij")

    def setup_dwave_tabu(self) -> None:
        from dwave.samplers import TabuSampler
        self.sampler = TabuSampler()
        self.bqm = self.inst.bqm()
        fixed = min(self._peer(0, num_reads=1, timeout=1)[1] for _ in range(3)) - 1e-3
        self.params = {"num_reads": 1, "timeout": max(1, int((0.98 * self.budget - max(fixed, 0.0)) * 1000))}

    def _peer(self, seed: int, **params: Any) -> tuple[np.ndarray, float, dict[str, Any]]:
        start = clock()
        ss = self.sampler.sample(self.bqm, seed=seed, **params)
        wall = clock() - start
        return _sampleset_array(ss, self.inst.n), wall, {}

    def setup_sb(self) -> None:
        import torch
        torch.set_num_threads(1)
        q = self.inst.dense_matrix()
        lin = np.diag(q).copy()
        np.fill_diagonal(q, 0.0)
        self.matrix = torch.tensor(q, dtype=torch.float32)
        self.vector = torch.tensor(lin, dtype=torch.float32)
        self._sb_once(0, 0.05)                  # first-call costs out of the way
        self.params = {"agents": 128, "timeout": "the budget left", "repeated": True}

    def _sb_once(self, seed: int, timeout: float) -> np.ndarray:
        import simulated_bifurcation as sb
        import torch
        torch.manual_seed(seed)
        x, _ = sb.minimize(self.matrix, self.vector, domain="binary", agents=128, max_steps=10**6, best_only=False,
                           verbose=False, timeout=timeout)
        return np.asarray(x.numpy() > 0.5, dtype=np.uint8).reshape(-1, self.inst.n)

    def run(self, seed: int) -> tuple[np.ndarray, float, dict[str, Any]]:
        kind = self.kind
        if kind.startswith("kx-"):
            return self._kx(seed, **self.params)
        if kind == "sb":
            start = clock()
            rows, calls = [], 0
            while True:
                left = self.budget - (clock() - start)
                if left < 0.02 * self.budget and rows:
                    break
                rows.append(self._sb_once(1000 * seed + calls, max(0.9 * left, 0.01)))
                calls += 1
            return np.concatenate(rows), clock() - start, {"calls": calls}
        return self._peer(seed, **self.params)


def task_measure(instance: str, kind: str, budget: float, seeds: int, threads: int) -> dict[str, Any]:
    from bench.suite import instances
    inst = instances.make(instance)
    contender = Contender(kind, inst, budget, threads)
    runs = []
    for seed in range(seeds):
        samples, wall, info = contender.run(seed)
        figures = inst.score(samples)
        feasible = ~np.isnan(figures)
        item: dict[str, Any] = {"seed": seed, "wall": wall, "reads": int(samples.shape[0]),
                                "feasible": int(feasible.sum()),
                                "best": None if not feasible.any() else
                                float(np.nanmax(figures) if inst.sense > 0 else np.nanmin(figures)),
                                "best_energy": float(inst.energies(samples).min()) if samples.size else None}
        item.update(info)
        runs.append(item)
    return {"instance": inst.name, "n": inst.n, "params": plain(contender.params), "runs": runs,
            "reference": inst.best, "reference_kind": inst.best_kind, "sense": inst.sense}


def child_main(args: dict[str, Any]) -> None:
    result = task_measure(**args)
    print("RESULT " + json.dumps(result, default=plain), flush=True)


# ================================================================ scheduling children on cores

class Pool:
    """Children on disjoint cores: a job asks for k cores and starts when k are free (at most
    `jobs` children at once); each result goes to the raw file as it comes."""

    def __init__(self, jobs: int, raw_path: str | None, raw: dict[str, Any]) -> None:
        self.cores = sorted(os.sched_getaffinity(0))
        self.jobs = max(1, jobs)
        self.raw_path, self.raw = raw_path, raw
        self.code = commit()

    def run(self, todo: list[tuple[str, dict[str, Any], int, float]]) -> None:
        """todo: (key, child args, cores, timeout)."""
        free = list(self.cores)
        running: list[tuple[str, subprocess.Popen[str], list[int], float, float]] = []
        queue = list(todo)
        while queue or running:
            started = True
            while started and queue and len(running) < self.jobs:
                started = False
                for i, (key, args, want, timeout) in enumerate(queue):
                    want = min(want, len(self.cores))
                    if want <= len(free):
                        mine, free = free[:want], free[want:]
                        env = dict(os.environ, OMP_NUM_THREADS="1", KORVALIXFUNC_NUM_THREADS=str(want),
                                   MKL_NUM_THREADS="1")
                        cmd = ["taskset", "-c", ",".join(map(str, mine)), sys.executable, os.path.abspath(__file__),
                               "--child", json.dumps(args)]
                        proc = subprocess.Popen(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                                text=True)
                        running.append((key, proc, mine, time.time(), timeout))
                        del queue[i]
                        started = True
                        break
            time.sleep(0.2)
            for item in list(running):
                key, proc, mine, began, timeout = item
                if proc.poll() is None and time.time() - began < timeout:
                    continue
                if proc.poll() is None:
                    proc.kill()
                    proc.communicate()
                    result: dict[str, Any] = {"error": f"time-out after {timeout:.0f} s"}
                else:
                    stdout, stderr = proc.communicate()
                    line = next((x for x in reversed(stdout.splitlines()) if x.startswith("RESULT ")), None)
                    if line:
                        result = json.loads(line[7:])
                    else:
                        sys.stderr.write(f"[bench] {key} failed:\n{stderr[-3000:]}\n")
                        last = (stderr.strip().splitlines() or [f"exit code {proc.returncode}"])[-1]
                        result = {"error": last[:200]}
                running.remove(item)
                free = sorted(free + mine)
                result["code"], result["load"] = self.code, round(os.getloadavg()[0], 1)
                self.raw[key] = result
                short = {k: v for k, v in result.items() if k != "runs"}
                bests = [r.get("best") for r in result.get("runs", [])]
                print(f"[bench] {key} {short} bests={bests} ({time.time() - began:.0f} s)", flush=True)
                if self.raw_path:
                    with open(self.raw_path, "w") as fh:
                        json.dump(self.raw, fh, indent=1)


def key_of(instance: str, kind: str, budget: float) -> str:
    return f"{instance} {kind} {budget:g}"


# ================================================================ the report

def gap(value: float | None, ref: float | None, sense: int) -> float | None:
    """How far behind the reference, as a fraction of it (0 at it, negative beyond it; rounding
    of the figures below 1e-9 counts as at it)."""
    if value is None or ref is None:
        return None
    g = (ref - value) / abs(ref) if sense > 0 else (value - ref) / abs(ref)
    return 0.0 if abs(g) < 1e-9 else g


def best_of(result: Any) -> float | None:
    if not isinstance(result, dict) or "runs" not in result:
        return None
    values = [r["best"] for r in result["runs"] if r["best"] is not None]
    if not values:
        return None
    return max(values) if result["sense"] > 0 else min(values)


def fmt_value(v: float | None) -> str:
    if v is None:
        return "—"
    return f"{v:.0f}" if abs(v - round(v)) < 1e-9 and abs(v) >= 100 else f"{v:.4g}" if abs(v) < 100 else f"{v:.6g}"


class Report:
    def __init__(self, bench: "Bench") -> None:
        self.b = bench
        self.lines: list[str] = []
        self.targets: list[tuple[str, str, str]] = []

    def result(self, instance: str, kind: str, budget: float) -> Any:
        return self.b.raw.get(key_of(instance, kind, budget))

    def reference(self, instance: str) -> tuple[float | None, str, int]:
        """The figure to measure gaps from: the optimum or best known; for an instance without
        one, dwave tabu's best at the longest budget (else the best figure of the run)."""
        found = [r for k, r in self.b.raw.items()
                 if k.startswith(instance + " ") and isinstance(r, dict) and "runs" in r]
        if not found:
            return None, "unknown", -1
        sense = found[0]["sense"]
        if found[0]["reference"] is not None:
            return found[0]["reference"], found[0]["reference_kind"], sense
        tabu = sorted((float(k.rsplit(" ", 1)[1]), r) for k, r in self.b.raw.items()
                      if k.startswith(instance + " dwave-tabu ") and best_of(r) is not None)
        if tabu:
            return best_of(tabu[-1][1]), f"dwave tabu's best at {tabu[-1][0]:g} s", sense
        values = [best_of(r) for r in found if best_of(r) is not None]
        if not values:
            return None, "unknown", sense
        return (max(values) if sense > 0 else min(values)), "best of this run", sense

    def cell(self, instance: str, kind: str, budget: float) -> str:
        r = self.result(instance, kind, budget)
        if r is None:
            return "—"
        if isinstance(r, str):
            return r
        if "error" in r:
            return f"failed ({r['error'][:50]})"
        ref, _, sense = self.reference(instance)
        top = best_of(r)
        runs = r["runs"]
        hits = sum(1 for x in runs if x["best"] is not None and ref is not None
                   and gap(x["best"], ref, sense) <= 0)
        g = gap(top, ref, sense)
        shown = "no feasible read" if top is None else fmt_value(top) + (f" ({g:+.2%})" if g is not None else "")
        extra = [f"[{hits}/{len(runs)}]"]
        reads = sum(x["reads"] for x in runs)
        if "finished" in runs[0]:
            extra.append(f"fin {sum(x['finished'] for x in runs) / max(1, reads):.0%} of {reads / len(runs):.4g}")
        if r.get("sense", -1) < 0 and self.penalised(instance):
            extra.append(f"feas {sum(x['feasible'] for x in runs) / max(1, reads):.0%}")
        method = runs[0].get("parameters", {}).get("method") if kind == "kx-default" else None
        if method:
            extra.append(str(method))
        wall = max(x["wall"] for x in runs)
        if wall > 1.1 * budget + 0.05:
            extra.append(f"max {wall:.2f} s")
        return shown + " " + " ".join(extra)

    @staticmethod
    def penalised(instance: str) -> bool:
        return instance.startswith(("tsp", "qap", "portfolio"))

    def label(self, instance: str) -> str:
        found = next((r for k, r in self.b.raw.items() if k.startswith(instance + " ") and isinstance(r, dict)
                      and "instance" in r), None)
        return found["instance"] if found else instance

    def table(self, instances: list[str], budgets: list[float], kinds: list[str]) -> None:
        self.pair_table([(i, b) for i in instances for b in budgets], kinds)

    def pair_table(self, pairs: list[tuple[str, float]], kinds: list[str]) -> None:
        kinds = [k for k in kinds if any(self.result(i, k, b) is not None for i, b in pairs)]
        self.lines += ["| instance | budget | reference | " + " | ".join(NAMES[k] for k in kinds) + " |",
                       "|---|---|---|" + "---|" * len(kinds)]
        for instance, budget in pairs:
            ref, how, _ = self.reference(instance)
            self.lines.append(f"| {self.label(instance)} | {budget:g} s | {fmt_value(ref)} ({how}) | "
                              + " | ".join(self.cell(instance, k, budget) for k in kinds) + " |")
        self.lines.append("")

    def default_gap(self, instance: str, budget: float, kind: str = "kx-default") -> float | None:
        ref, _, sense = self.reference(instance)
        return gap(best_of(self.result(instance, kind, budget)), ref, sense)

    def summary(self, instances: list[str], budgets: list[float]) -> None:
        """The default's gap to the reference beside the best peer's and today's tuned korvalix's,
        one figure a cell (the guide's table reads these)."""
        self.lines += ["### Gaps at a glance", "",
                       "Gap of the best of the seeds to the reference (0% at it, negative beyond it).", "",
                       "| instance | budget | default | tuned korvalix | best peer |", "|---|---|---|---|---|"]
        for instance in instances:
            for budget in budgets:
                cells = []
                for kinds in (["kx-default"], ["kx-anneal", "kx-tabu"], self.b.peer_kinds):
                    gaps = [g for k in kinds if (g := self.default_gap(instance, budget, k)) is not None]
                    cells.append(f"{min(gaps):.2%}" if gaps else "—")
                self.lines.append(f"| {self.label(instance)} | {budget:g} s | " + " | ".join(cells) + " |")
        self.lines.append("")

    def verdict(self, ok: bool | None) -> str:
        return PEND if ok is None else ("met" if ok else "**not met**")


class Bench:
    def __init__(self, args: argparse.Namespace) -> None:
        self.quick = args.quick
        self.seeds = 2 if self.quick else 5
        self.threads = args.threads
        self.long = args.long
        # the hard graphs judge the default; korvalix tuned by hand there only when asked (it doubles the run)
        self.hard_ours = OURS if args.hard_tuned else ["kx-default"]
        self.peer_kinds = [k for k in PEERS if have(MODULES[k])]
        self.missing = [k for k in PEERS if k not in self.peer_kinds]
        self.raw: dict[str, Any] = {}
        if self.quick:
            self.budgets = [0.05]
            self.a_instances = ["G1", "dense200", "tsp8-3", "qap6", "portfolio"]
            self.hard, self.hard_budgets = ["G11", "G14"], [0.1]
            self.c = [("portfolio", 0.1), ("qap8", 0.2), ("tsp12-3", 0.2)]
        else:
            self.budgets = [float(x) for x in args.budgets.split(",")]
            self.a_instances = ["G22", "dense", "tsp15-3", "tsp15-4", "qap12", "portfolio"]
            self.hard = HARD
            self.hard_budgets = [float(x) for x in args.hard_budgets.split(",")] + ([100.0] if self.long else [])
            self.c = [("portfolio", 1.0), ("qap20", 10.0), ("tsp30-3", 10.0)]

    def codes(self) -> str:
        """The commits of korvalix's measurements (a run may take the peers' from an earlier one)."""
        found = sorted({str(r.get("code", "unknown")) for k, r in self.raw.items()
                        if isinstance(r, dict) and k.split(" ")[1].startswith("kx-")})
        return ", ".join(found) if found else "none"

    def loads(self) -> str:
        found = [r["load"] for r in self.raw.values() if isinstance(r, dict) and "load" in r]
        return f"{min(found):.0f}-{max(found):.0f} on {os.cpu_count()} cores" if found else "not recorded"

    def jobs(self, sections: list[str], ours: bool, peers: bool) -> list[tuple[str, dict[str, Any], int, float]]:
        want: dict[str, tuple[str, str, float]] = {}

        def add(instance: str, kinds: list[str], budget: float) -> None:
            for kind in kinds:
                if kind == "sb" and instance.startswith("G") and instance not in SB_GRAPHS:
                    continue          # a dense matrix of more than SB_LIMIT variables
                want[key_of(instance, kind, budget)] = (instance, kind, budget)
        kinds = ([*OURS] if ours else []) + (self.peer_kinds if peers else [])
        if "defaults" in sections:
            for instance in self.a_instances:
                for budget in self.budgets:
                    add(instance, kinds, budget)
        if "hard" in sections:
            hard_kinds = [k for k in kinds if k in (*self.hard_ours, "dwave-sa", "dwave-tabu")]
            for instance in self.hard:
                for budget in self.hard_budgets:
                    add(instance, hard_kinds, budget)
        if "penalised" in sections:
            for instance, budget in self.c:
                add(instance, [k for k in kinds if k != "sb" or not instance.startswith("tsp30")], budget)
                if peers and instance.startswith("qap") and "dwave-tabu" in self.peer_kinds:
                    add(instance, ["dwave-tabu"], budget)
        out = []
        # longest first, korvalix's (many cores) before the peers' (one core) at equal length
        for key, (instance, kind, budget) in sorted(want.items(),
                                                    key=lambda kv: (-kv[1][2], not kv[1][1].startswith("kx"))):
            cores = self.threads if kind.startswith("kx-") else 1
            setup = 60 + 3 * budget + (60 if instance.startswith(("G6", "G7", "portfolio")) else 0)
            out.append((key, {"instance": instance, "kind": kind, "budget": budget, "seeds": self.seeds,
                              "threads": cores}, cores, setup + 3 * self.seeds * budget))
        return out

    def report(self, sections: list[str], elapsed: float) -> str:
        rep = Report(self)
        kinds = OURS + self.peer_kinds
        if "defaults" in sections:
            rep.lines += ["## Defaults: `compiled.sample(time_limit=T)` against the peers and tuned korvalix", "",
                          f"Best of {self.seeds} seeds in the family's own figure: cut (larger is better), energy, "
                          "tour length, assignment cost, portfolio objective (smaller is better); the gap to the "
                          "reference in brackets; [seeds at the reference]; for korvalix the share of returned "
                          "reads that finished their work (fin) and, for the default, the method it ran; for "
                          "models with rules the share of reads that keep them (feas); the longest call when it "
                          f"overran its budget. korvalix on {self.threads} threads, the peers on one core each. Tuned "
                          "tabu's reads run until the limit stops them (fin 0% by design); the peers' reads "
                          "all finish (their work is fitted to the budget beforehand).", ""]
            rep.table(self.a_instances, self.budgets, kinds)
            rep.summary(self.a_instances, self.budgets)
            for budget in self.budgets:
                beats_peer, beats_tuned = [], []
                for instance in self.a_instances:
                    d = rep.default_gap(instance, budget)
                    p = [g for k in self.peer_kinds if (g := rep.default_gap(instance, budget, k)) is not None]
                    t = [g for k in ("kx-anneal", "kx-tabu") if (g := rep.default_gap(instance, budget, k)) is not None]
                    beats_peer.append(None if d is None or not p else d <= min(p) + 1e-9)
                    beats_tuned.append(None if d is None or not t else d <= min(t) + 1e-9)
                for what, flags in (("the best peer", beats_peer), ("today's tuned korvalix", beats_tuned)):
                    known = [f for f in flags if f is not None]
                    rep.targets.append((f"default at {budget:g} s at least as good as {what}",
                                        f"{sum(known)} of {len(known)} instances" if known else PEND,
                                        rep.verdict(None if not known else all(known))))
        if "hard" in sections:
            hard_kinds = [k for k in kinds if k in (*OURS, "dwave-sa", "dwave-tabu")]
            rep.lines += [f"## Hard graphs on {self.threads} threads", "",
                          "G-set toroidal grids (G11, G48), planar unions (G14, G35) and sparse random graphs "
                          "(G43, G60, G70) against their best known cuts; cells as above.", ""]
            rep.table(self.hard, self.hard_budgets, hard_kinds)
            for budget in self.hard_budgets:
                gaps = [rep.default_gap(g, budget) for g in self.hard]
                known = [g for g in gaps if g is not None]
                ok = [g <= 5e-4 for g in known]
                rep.targets.append((f"hard graphs within 0.05 % of the best known at {budget:g} s (default)",
                                    f"{sum(ok)} of {len(known)}; worst {max(known):.2%}" if known else PEND,
                                    rep.verdict(None if len(known) < len(gaps) or not known else all(ok))))
        if "penalised" in sections:
            rep.lines += ["## Penalised models", "",
                          "The portfolio (exact optimum by enumeration), QAP-20 (against dwave tabu's best at the "
                          "same budget) and TSP-30 (optimum by HiGHS); cells as above.", ""]
            rep.pair_table(self.c, kinds)
            for instance, budget in self.c:
                r = rep.result(instance, "kx-default", budget)
                ref, how, sense = rep.reference(instance)
                runs = r["runs"] if isinstance(r, dict) and "runs" in r else None
                label = rep.label(instance)
                if instance == "portfolio":
                    hits = None if runs is None or ref is None else \
                        sum(1 for x in runs if x["best"] is not None and gap(x["best"], ref, sense) <= 0)
                    rep.targets.append((f"{label}: exact optimum at {budget:g} s on {self.seeds} of {self.seeds} seeds",
                                        PEND if hits is None else f"{hits} of {len(runs)}",
                                        rep.verdict(None if hits is None else hits == len(runs))))
                elif instance.startswith("qap"):
                    g = rep.default_gap(instance, budget)
                    rep.targets.append((f"{label} at {budget:g} s at least as good as dwave tabu's best",
                                        PEND if g is None
                                        else f"{fmt_value(best_of(r))} against {fmt_value(ref)} ({g:+.2%})",
                                        rep.verdict(None if g is None else g <= 1e-9)))
                else:
                    if runs is None or ref is None:
                        rep.targets.append((f"{label} at {budget:g} s within 2 % on every seed, ≥ 99 % feasible",
                                            PEND, rep.verdict(None)))
                        continue
                    gaps = [gap(x["best"], ref, sense) for x in runs]
                    feas = sum(x["feasible"] for x in runs) / max(1, sum(x["reads"] for x in runs))
                    ok = all(g is not None and g <= 0.02 for g in gaps) and feas >= 0.99
                    worst = max((g for g in gaps if g is not None), default=None)
                    rep.targets.append((f"{label} at {budget:g} s within 2 % on every seed, ≥ 99 % feasible",
                                        f"worst {'—' if worst is None else f'{worst:+.2%}'}, {feas:.1%} feasible",
                                        rep.verdict(ok)))
        head = ["# The default call against the peers", "",
                f"Machine: {results.cpu_name()}, {len(os.sched_getaffinity(0))} cores given to the run.", "",
                "Versions: " + ", ".join(f"{k} {v}" for k, v in results.peer_versions(
                    ["korvalixfunc", "dwave-samplers", "openjij", "simulated-bifurcation", "torch",
                     "highspy"]).items()) + ".", "",
                f"Code measured: {self.codes()}. Load average (1 min) as the measurements ended: "
                f"{self.loads()}; a loaded machine slows every contender.", "",
                f"One run of `python bench/bench_defaults.py{' --quick' if self.quick else ''}` "
                f"({elapsed / 60:.0f} min); "
                "every measurement in a child process of its own on cores of its own (measurements taken "
                "from an earlier run's raw file keep that run's figures)."]
        head += [f"{NAMES[k]} is not installed here: its column is left out." for k in self.missing]
        targets = ["## Targets", "", "| target | figure | verdict |", "|---|---|---|"]
        targets += [f"| {t} | {f} | {v} |" for t, f, v in rep.targets]
        return "\n".join(head + [""] + targets + [""] + rep.lines) + "\n"


def commit() -> str:
    """The checkout's commit (and whether it has changes), for telling runs of merged code apart."""
    try:
        head = subprocess.run(["git", "rev-parse", "--short", "HEAD"], cwd=HERE, capture_output=True, text=True,
                              timeout=10).stdout.strip()
        dirty = subprocess.run(["git", "status", "--porcelain", "--untracked-files=no"], cwd=HERE,
                               capture_output=True, text=True, timeout=10).stdout.strip()
    except (OSError, subprocess.SubprocessError):
        return "unknown"
    return (head or "unknown") + (" with local changes" if dirty else "")


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="small instances and budgets: checks that everything runs")
    parser.add_argument("--out", help="write the Markdown results here (and its data beside it)")
    parser.add_argument("--raw", help="the raw results file (default: beside --out, else none)")
    parser.add_argument("--only", default=",".join(SECTIONS), help="comma-separated: " + ", ".join(SECTIONS))
    parser.add_argument("--budgets", default="0.1,1,10", help="the defaults section's budgets in seconds")
    parser.add_argument("--hard-budgets", default="1,10", help="the hard graphs' budgets in seconds")
    parser.add_argument("--long", action="store_true", help="the hard graphs at 100 s too")
    parser.add_argument("--hard-tuned", action="store_true", help="the hard graphs with korvalix tuned by hand too")
    parser.add_argument("--jobs", type=int, default=1, help="children at once, each on cores of its own")
    parser.add_argument("--threads", type=int, default=8, help="korvalix's threads (and cores)")
    parser.add_argument("--reuse", metavar="RAW", help="take the measurements of an earlier run's raw file")
    parser.add_argument("--ours-only", action="store_true", help="measure korvalix only (the peers from --reuse)")
    parser.add_argument("--peers-only", action="store_true", help="measure the peers only (korvalix from --reuse)")
    parser.add_argument("--report-only", action="store_true", help="measure nothing: the report of --reuse")
    parser.add_argument("--child", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.child:
        child_main(json.loads(args.child))
        return 0
    sections = [s.strip() for s in args.only.split(",") if s.strip()]
    bench = Bench(args)
    if args.reuse:
        with open(args.reuse) as fh:
            old = json.load(fh)
        for key, value in old.items():
            ours = key.split(" ")[1].startswith("kx-")
            if (ours and args.ours_only) or (not ours and args.peers_only):
                continue                      # measured again
            bench.raw[key] = value
    raw_path = args.raw or (os.path.splitext(args.out)[0] + "_raw.json" if args.out else None)
    started = clock()
    failed = False
    if not args.report_only:
        todo = [j for j in bench.jobs(sections, not args.peers_only, not args.ours_only) if j[0] not in bench.raw]
        core_seconds = sum(j[2] * j[1]["seeds"] * j[1]["budget"] for j in todo)
        print(f"[bench] {len(todo)} measurements, {core_seconds / 60:.0f} core-minutes of sampling", flush=True)
        try:
            Pool(args.jobs, raw_path, bench.raw).run(todo)
        except Exception:  # noqa: BLE001 - report what was measured
            traceback.print_exc()
            failed = True
    text = bench.report(sections, clock() - started)
    print(text)
    if args.out:
        results.write(args.out, text, results.peer_versions(
            ["korvalixfunc", "dwave-samplers", "openjij", "simulated-bifurcation", "dimod", "highspy"]))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
