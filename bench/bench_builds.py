"""Two builds of the package side by side in one run: a baseline revision against this checkout.

    tools/run-bench --script bench_builds                 # baseline cfdc071 against this build,
                                                          # writes bench/results_builds.md (+ .json)
    tools/run-bench --script bench_builds --quick         # a smoke run (under a minute once the
                                                          # baseline is built), into a scratch directory
    .venv-bench/bin/python -m bench.bench_builds --base REV --current-python PATH --rounds 7
    .venv-bench/bin/python -m bench.bench_builds --only quad_to_coo,max-cut --rounds 9 --out /tmp/r.md

The baseline gets a venv of its own, .venv-bench-base at the top of this checkout (made once per
revision and reused: its stamp holds the commit): a `git worktree add --detach` of the revision
into a temporary folder, `pip install` of it (with the same build options as tools/run-bench) and
of NumPy and dimod, then the temporary worktree is removed. The current build is the interpreter
running this script (tools/run-bench's .venv-bench) unless --current-python names another.

Both builds run the same worker code (this file, `--worker`), each round as one fresh process per
build, the order alternating from round to round (base, new, new, base, base, new, ...), so that
a drift of a shared machine's load falls on both alike. A worker builds every input once, times
each case with bench.suite.timing.measure (calls batched to at least 20 ms a sample, the median of
the samples) and digests each case's result; a case whose digests differ between the builds is
flagged in the results. The figure of a build is the median of its rounds, its spread the range
of the rounds around it; new / base below 1 is faster.

The worker uses only public API present in both builds: korvalixfunc's functions, korvalix.arrays,
the modelling classes, and the public pickle path for a CompiledQubo (whose state format differs
between the builds by design).
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
from collections.abc import Callable
from typing import Any

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, ROOT)  # for bench.suite when run as a file

from bench.suite import results  # noqa: E402

BASE = "cfdc071"
BASE_VENV = os.path.join(ROOT, ".venv-bench-base")
STAMP = ".korvalix-revision"
BUILD_OPTIONS = ["-C", "cmake.define.KORVALIX_TEST_HOOKS=ON"]  # as tools/run-bench builds the current one
PEERS = ["korvalixfunc", "numpy", "dimod"]


# ---------------------------------------------------------------- the baseline's venv


def _run(cmd: list[str], **kwargs: Any) -> str:
    return subprocess.run(cmd, check=True, capture_output=True, text=True, **kwargs).stdout.strip()


def _pip(python: str, *args: str) -> None:
    subprocess.run([python, "-m", "pip", "--quiet", "--disable-pip-version-check", "install", *args], check=True)


def base_python(revision: str, venv: str) -> tuple[str, str]:
    """(the interpreter of the baseline's venv, the full commit), made unless its stamp names the commit."""
    commit = _run(["git", "-C", ROOT, "rev-parse", "--verify", f"{revision}^{{commit}}"])
    python = os.path.join(venv, "bin", "python")
    stamp = os.path.join(venv, STAMP)
    if os.path.isfile(stamp) and os.access(python, os.X_OK):
        with open(stamp) as found:
            if found.read().strip() == commit:
                return python, commit
    print(f"[builds] building {revision} ({commit[:10]}) into {venv} (a few minutes)", flush=True)
    if not os.access(python, os.X_OK):
        subprocess.run([_run([os.path.join(ROOT, "tools", "python313")]), "-m", "venv", venv], check=True)
    if os.path.exists(stamp):
        os.remove(stamp)  # a failed build is tried again next time
    _pip(python, "numpy", "dimod")
    checkout = tempfile.mkdtemp(prefix="korvalix-bench-base-")
    os.rmdir(checkout)  # git worktree add makes it
    subprocess.run(["git", "-C", ROOT, "worktree", "add", "--detach", checkout, commit], check=True,
                   stdout=subprocess.DEVNULL)
    try:
        subprocess.run([python, "-m", "pip", "--quiet", "uninstall", "-y", "korvalixfunc"], check=True)
        _pip(python, *BUILD_OPTIONS, checkout)
    finally:
        subprocess.run(["git", "-C", ROOT, "worktree", "remove", "--force", checkout], check=True)
    with open(stamp, "w") as out:
        out.write(commit + "\n")
    return python, commit


# ---------------------------------------------------------------- the worker's cases


class Case:
    """One timed call: `make()` builds its inputs and returns the call (or the call and its size, when
    the size is known only once the input is built)."""

    def __init__(self, table: str, name: str, size: str, make: Callable[[], Any]) -> None:
        self.table, self.name, self.size, self.make = table, name, size, make

    @property
    def key(self) -> str:
        return f"{self.table} | {self.name} | {self.size}"


def digest(value: Any) -> str:
    """A short fingerprint of a result, equal for equal results of the two builds."""
    import hashlib

    import numpy as np

    import korvalixfunc as kf
    from korvalix import arrays as ka

    h = hashlib.sha1()

    def feed(part: Any) -> None:
        if isinstance(part, np.ndarray):
            h.update(str(part.dtype).encode())
            h.update(np.ascontiguousarray(part).tobytes())
        elif isinstance(part, kf.Quad):
            for array in ka.quad_to_coo(part):
                feed(np.asarray(array))
        elif isinstance(part, kf.Lin):
            for array in ka.lin_to_arrays(part):
                feed(np.asarray(array))
        elif isinstance(part, (tuple, list)):
            for item in part:
                feed(item)
        elif isinstance(part, dict):
            h.update(repr(list(part.items())[:1000]).encode())
            h.update(repr((len(part), float(sum(part.values())))).encode())
        elif hasattr(part, "to_numpy_vectors") and hasattr(part, "num_interactions"):  # a dimod BQM
            labels = list(part.variables)
            linear, (row, col, coef), offset = part.to_numpy_vectors(variable_order=labels)
            h.update(repr(labels[:1000]).encode())
            feed((linear, row, col, coef, np.float64(offset)))
        elif hasattr(part, "to_coo") and hasattr(part, "labels"):  # a CompiledQubo
            feed(tuple(part.to_coo()))
            h.update(repr(list(part.labels)[:1000]).encode())
        elif hasattr(part, "to_coo"):  # a QuadraticExpr
            feed(tuple(part.to_coo()))
            h.update(repr(part.constant).encode())
        else:
            h.update(repr(part).encode())

    feed(value)
    return h.hexdigest()[:12]


def cases(quick: bool) -> list[Case]:
    import numpy as np

    import korvalix as kx
    import korvalixfunc as kf
    from bench import bench_model as bm
    from korvalix import arrays as ka

    scale = 100 if quick else 1
    found: list[Case] = []

    def coo(entries: int, variables: int, seed: int, ordered: bool = False) -> tuple[Any, Any, Any]:
        rng = np.random.default_rng(seed)
        row = rng.integers(0, variables, entries, dtype=np.uint64)
        col = rng.integers(0, variables, entries, dtype=np.uint64)
        coef = rng.standard_normal(entries).astype(np.float32)
        if ordered:
            order = np.lexsort((col, row))
            row, col, coef = row[order], col[order], coef[order]
        return row, col, coef

    def quad(entries: int, variables: int, seed: int) -> Any:
        return ka.quad_from_coo(*coo(entries, variables, seed))

    def lin(entries: int, seed: int) -> Any:
        rng = np.random.default_rng(seed)
        return kf.Lin(np.sort(rng.choice(4 * entries, entries, replace=False)).astype(np.uint64),
                      rng.standard_normal(entries).astype(np.float32))

    def add(table: str, name: str, size: str) -> Callable[[Callable[[], Any]], None]:
        def register(make: Callable[[], Any]) -> None:
            found.append(Case(table, name, size, make))
        return register

    # sum_quads: k operands summing to about `total` entries, random rows and columns
    arrays = "korvalix.arrays and korvalixfunc"
    for k, total in [(2, 10**4), (2, 10**6), (2, 10**7), (5, 10**6), (100, 10**6), (10000, 10**6)]:
        total = max(k * 10, total // scale)

        @add(arrays, f"sum_quads, k = {k}", f"{total:,} entries")
        def _(k: int = k, total: int = total) -> Callable[[], Any]:
            variables = max(10, int(total ** 0.5) * 4)
            operands = [quad(total // k, variables, seed) for seed in range(k)]
            factors = [1.0 + (s % 7) * 0.25 for s in range(k)]
            return lambda: ka.sum_quads(operands, factors)

    # the modelling layer's case: an objective and many small one-hot penalty blocks
    blocks_k = 2000 if not quick else 40

    @add(arrays, f"sum_quads, one-hot penalties (k = {blocks_k + 1})", "32 of 2,000 variables each")
    def _() -> Callable[[], Any]:
        n, members, _, _ = bm.pen_data(blocks_k)
        members = [np.random.default_rng(k).choice(n, 32, replace=False) for k in range(len(members))]
        model = bm.pen_ours(n, members, [np.ones(32) for _ in members], [1.0] * len(members))
        blocks = [model.objective.to_quadratic().quad] + [c.block for c in model.constraints.values()]
        factors = [1.0] + [c.weight for c in model.constraints.values()]
        return lambda: ka.sum_quads(blocks, factors)

    for entries in (10**6, 10**7):
        entries //= scale
        for ordered in (False, True):
            @add(arrays, f"quad_from_coo, {'sorted' if ordered else 'random'} order", f"{entries:,} entries")
            def _(entries: int = entries, ordered: bool = ordered) -> Callable[[], Any]:
                parts = coo(entries, max(10, entries // 10), 1, ordered)
                return lambda: ka.quad_from_coo(*parts)

        @add(arrays, "quad_to_coo", f"{entries:,} entries")
        def _(entries: int = entries) -> Callable[[], Any]:
            q = quad(entries, max(10, entries // 10), 2)
            return lambda: ka.quad_to_coo(q)

        @add(arrays, "add_quad", f"2 × {entries:,} entries")
        def _(entries: int = entries) -> Callable[[], Any]:
            a, b = quad(entries, max(10, entries // 10), 3), quad(entries, max(10, entries // 10), 4)
            return lambda: kf.add_quad(a, b, 1.0, -0.5)

        @add(arrays, "add_lin", f"2 × {entries:,} terms")
        def _(entries: int = entries) -> Callable[[], Any]:
            a, b = lin(entries, 5), lin(entries, 6)
            return lambda: kf.add_lin(a, b, 1.0, -0.5)

    entries = 10**6 // scale

    @add(arrays, "quad_todict", f"{entries:,} entries")
    def _() -> Callable[[], Any]:
        variables = max(10, entries // 10)
        q = quad(entries, variables, 7)
        labels = [[v // 100, v % 100] for v in range(variables)]  # each variable's two labels
        return lambda: kf.quad_todict(q, labels)

    @add(arrays, "energies", f"{entries:,} entries, 100 samples of 10,000 variables")
    def _() -> Callable[[], Any]:
        q = quad(entries, 10_000, 8)
        samples = np.random.default_rng(9).integers(0, 2, size=(100, 10_000), dtype=np.int8)
        return lambda: ka.energies(q, samples)

    # CompiledQubo.to_bqm on bench_model's models, compiled once
    models = "CompiledQubo.to_bqm"
    specs: list[tuple[str, str, Callable[[], Any]]] = []
    for n in ([8] if quick else [20, 40]):
        specs.append(("TSP-style", f"n = {n}", lambda n=n: bm.tsp_ours(n, *bm.tsp_data(n))))
    for k in ([20] if quick else [200, 1000]):
        specs.append(("integer knapsack", f"{k} integers", lambda k=k: bm.knap_ours(*bm.knap_data(k))))
    for e in ([1000] if quick else [10**4, 10**5, 10**6]):
        specs.append(("max-cut", f"{e:,} edges", lambda e=e: bm.cut_ours(*bm.cut_data(e))))
    for k in ([10] if quick else [10, 100, 1000]):
        specs.append(("k penalties", f"k = {k}", lambda k=k: bm.pen_ours(*bm.pen_data(k))))
    for model, size, build in specs:
        @add(models, model, size)
        def _(build: Callable[[], Any] = build) -> Callable[[], Any]:
            compiled = build().compile()
            return compiled.to_bqm

    # the modelling layer's round trips, each beside one NumPy copy of the bytes it moves
    trips = "modelling round trips"
    terms = 10**6 // scale

    def linear_expr() -> Any:
        m = kx.Model()
        x = m.binary_array("x", terms)
        return m, x.dot(np.random.default_rng(10).standard_normal(terms))

    @add(trips, "LinearExpr.to_quadratic", f"{terms:,} terms")
    def _() -> Callable[[], Any]:
        _, expr = linear_expr()
        return expr.to_quadratic

    @add(trips, "len(LinearExpr)", f"{terms:,} terms")
    def _() -> Callable[[], Any]:
        _, expr = linear_expr()
        return lambda: len(expr)

    @add(trips, "NumPy copy of the terms (uint64 + float32)", f"{terms:,} terms")
    def _() -> Callable[[], Any]:
        _, expr = linear_expr()
        slots, coefs = (np.array(a) for a in expr.terms())
        return lambda: (slots.copy(), coefs.copy())

    def compiled_qubo() -> Any:
        return bm.cut_ours(*bm.cut_data(terms)).compile()

    @add(trips, "pickle + unpickle of a CompiledQubo", "")
    def _() -> Any:
        import pickle

        compiled = compiled_qubo()
        return (lambda: pickle.loads(pickle.dumps(compiled, protocol=pickle.HIGHEST_PROTOCOL)),
                f"max-cut, {len(compiled):,} entries")

    @add(trips, "NumPy copy of its (row, col, coef)", "")
    def _() -> Any:
        compiled = compiled_qubo()
        row, col, coef = (np.array(a) for a in compiled.to_coo())
        return lambda: (row.copy(), col.copy(), coef.copy()), f"max-cut, {len(compiled):,} entries"

    return found


def worker(quick: bool, out: str, only: list[str]) -> int:
    """Times every case once in this process and writes {key: {seconds, digest}} as JSON to `out`."""
    import gc
    import warnings

    os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
    import korvalixfunc

    from bench.suite.timing import Settings, measure

    settings = Settings(repeats=2, slow_repeats=1) if quick else Settings(repeats=5, slow_repeats=3)
    measured: dict[str, Any] = {}
    warnings.simplefilter("ignore")  # the models' float32 warnings: the same in both builds
    for case in cases(quick):
        if only and not any(part in case.key for part in only):
            continue
        call = case.make()
        if isinstance(call, tuple):  # the size known once the input is built
            call, case.size = call
        fingerprint = digest(call())
        seconds = measure({"call": call}, settings)["call"]
        measured[case.key] = {"seconds": seconds, "digest": fingerprint, "table": case.table,
                              "name": case.name, "size": case.size}
        del call
        gc.collect()
    record = {"library": os.path.realpath(korvalixfunc.__spec__.origin), "cases": measured,
              "versions": results.peer_versions(PEERS)}
    with open(out, "w") as target:
        json.dump(record, target)
    return 0


# ---------------------------------------------------------------- the parent: rounds and the report


def run_worker(python: str, quick: bool, only: str) -> dict[str, Any]:
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "PYTHONHOME")}
    with tempfile.NamedTemporaryFile(suffix=".json", delete=False) as target:
        path = target.name
    try:
        cmd = [python, "-m", "bench.bench_builds", "--worker", path, "--only", only] + (["--quick"] if quick else [])
        subprocess.run(cmd, check=True, cwd=ROOT, env=env)
        with open(path) as found:
            return json.load(found)
    finally:
        os.remove(path)


def spread(values: list[float]) -> str:
    """The range of the rounds around their median, in percent."""
    mid = statistics.median(values)
    return f"−{(mid - min(values)) / mid * 100:.0f}/+{(max(values) - mid) / mid * 100:.0f} %"


def ratio(value: float) -> str:
    if value >= 10:
        return f"{value:.0f}×"
    return f"{value:.2f}×" if value >= 0.01 else f"{value:.2g}×"


# A round trip's reference: the NumPy copy of the bytes it moves, measured in the same worker.
REFERENCES = {
    "LinearExpr.to_quadratic": "NumPy copy of the terms (uint64 + float32)",
    "len(LinearExpr)": "NumPy copy of the terms (uint64 + float32)",
    "pickle + unpickle of a CompiledQubo": "NumPy copy of its (row, col, coef)",
}


def markdown(names: dict[str, str], rounds: dict[str, list[dict[str, Any]]], title: str,
             start: tuple[float, float, float], end: tuple[float, float, float], minutes: float) -> str:
    fmt = results.fmt
    first = rounds["base"][0]["cases"]
    cores = os.cpu_count() or 1
    lines = [
        f"# Two builds side by side: {title}",
        "",
        f"One run on {results.cpu_name()} ({cores} hardware threads, shared), {len(rounds['base'])} rounds, "
        "each round one fresh worker process per build, the order alternating (base, new, new, base, ...); "
        f"{minutes:.1f} min in all. Load average (1, 5, 15 min) {start[0]:.1f}, {start[1]:.1f}, {start[2]:.1f} "
        f"at the start, {end[0]:.1f}, {end[1]:.1f}, {end[2]:.1f} at the end.",
        "A figure is the median over the rounds of each worker's median (bench.suite.timing.measure: "
        "calls batched to at least 20 ms a sample); the spread is the range of the rounds around it. "
        "new / base below 1.00 is faster. The two builds' results were compared by a digest of each "
        "case's result; a case marked ≠ gave different results.",
        "",
    ]
    peak = max(start[0], end[0])
    if peak > cores / 2:
        lines += [f"The machine was loaded (a load average up to {peak:.1f} on {cores} threads): the figures "
                  "are noisier than on an idle machine; read the ratios with their spreads.", ""]

    def times(build: str, key: str) -> list[float]:
        return [r["cases"][key]["seconds"] for r in rounds[build]]

    def median(build: str, key: str) -> float:
        return statistics.median(times(build, key))

    def same(key: str) -> str:
        digests = {r["cases"][key]["digest"] for build in rounds for r in rounds[build]}
        return "" if len(digests) == 1 else " ≠"

    by_table: dict[str, list[str]] = {}
    for key, case in first.items():
        by_table.setdefault(case["table"], []).append(key)
    for table, members in by_table.items():
        keyed = {first[key]["name"]: key for key in members}
        with_copy = any(first[key]["name"] in REFERENCES for key in members)
        head = "| case | size | base | base spread | new | new spread | new / base |"
        rule = "|---|---|---|---|---|---|---|"
        if with_copy:
            head += " base / copy | new / copy |"
            rule += "---|---|"
        lines += [f"## {table}", "", head, rule]
        for key in members:
            case = first[key]
            row = (f"| {case['name']}{same(key)} | {case['size']} | {fmt(median('base', key))} | "
                   f"{spread(times('base', key))} | {fmt(median('new', key))} | {spread(times('new', key))} | "
                   f"{ratio(median('new', key) / median('base', key))} |")
            if with_copy:
                reference = keyed.get(REFERENCES.get(case["name"], ""))
                row += (" — | — |" if reference is None else
                        f" {ratio(median('base', key) / median('base', reference))} |"
                        f" {ratio(median('new', key) / median('new', reference))} |")
            lines.append(row)
        lines.append("")
    for build in ("base", "new"):
        versions = ", ".join(f"{k} {v}" for k, v in rounds[build][0]["versions"].items())
        lines.append(f"{build.capitalize()}: {names[build]}; {versions}; library {rounds[build][0]['library']}.")
    lines.append("")
    return "\n".join(lines)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="python -m bench.bench_builds", description=__doc__.splitlines()[0])
    parser.add_argument("--base", default=BASE, help=f"the baseline git revision (default {BASE})")
    parser.add_argument("--base-venv", default=BASE_VENV, help="the baseline's venv (made or reused)")
    parser.add_argument("--current-python", default=sys.executable,
                        help="the interpreter of the current build (default: this one)")
    parser.add_argument("--rounds", type=int, default=None, help="rounds per build (default 5, 2 with --quick)")
    parser.add_argument("--quick", action="store_true", help="sizes a hundredth, few repeats: a smoke run")
    parser.add_argument("--out", default=None,
                        help="the Markdown results (default bench/results_builds.md, or a scratch file with --quick)")
    parser.add_argument("--only", default="",
                        help="comma-separated parts of case names: only the cases whose table, name or size "
                             "contains one (e.g. 'quad_to_coo,max-cut'); default: every case")
    parser.add_argument("--worker", metavar="JSON", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.worker:
        return worker(args.quick, args.worker, [part.strip() for part in args.only.split(",") if part.strip()])
    if args.out is None:
        args.out = (os.path.join(tempfile.mkdtemp(prefix="korvalix-bench-builds-"), "results_builds.md")
                    if args.quick else os.path.join(HERE, "results_builds.md"))
    count = args.rounds or (2 if args.quick else 5)

    from bench.suite.timing import clock

    pythons = {"new": args.current_python}
    pythons["base"], commit = base_python(args.base, args.base_venv)
    # the last commit that changed the package (bench/ is not built into it)
    head = _run(["git", "-C", ROOT, "log", "-1", "--format=%h", "--abbrev=10", "--", ".", ":!bench"])
    dirty = _run(["git", "-C", ROOT, "status", "--porcelain", "--untracked-files=no", "--", ".", ":!bench"])
    title = f"{args.base} against {head}{' with local changes' if dirty else ''}"
    names = {"base": f"{args.base} ({commit[:10]}) in {pythons['base']}",
             "new": f"{head}{' with local changes' if dirty else ''} as installed in {pythons['new']}"}
    started, start_load = clock(), os.getloadavg()
    rounds: dict[str, list[dict[str, Any]]] = {"base": [], "new": []}
    for r in range(count):
        order = ["base", "new"] if r % 2 == 0 else ["new", "base"]
        for build in order:
            print(f"[builds] round {r + 1}/{count}: {build}", flush=True)
            rounds[build].append(run_worker(pythons[build], args.quick, args.only))
    libraries = {build: rounds[build][0]["library"] for build in rounds}
    if libraries["base"] == libraries["new"]:
        print(f"[builds] both builds import the same library {libraries['base']}", file=sys.stderr)
        return 1
    text = markdown(names, rounds, title, start_load, os.getloadavg(), (clock() - started) / 60)
    print(text)
    peers = {f"{build} {name}": version for build in ("base", "new")
             for name, version in rounds[build][0]["versions"].items()}
    with open(args.out, "w") as out:
        out.write(text)
    record = results.data(text, peers)
    record["rounds"] = {build: [{key: case["seconds"] for key, case in r["cases"].items()} for r in rounds[build]]
                        for build in rounds}  # every worker's figure, seconds per call
    results.write_json(results.json_path(args.out), record)
    print(f"[builds] wrote {args.out} (and .json)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
