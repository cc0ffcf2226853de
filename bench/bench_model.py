"""The modelling layer (korvalix) against dimod's and PyQUBO's own model construction.

Every table is measured in one run, the contenders in interleaved rounds; each figure is the
median of the rounds, with the garbage collector paused. Before timing, each model's QUBO is
checked equal to the peers' on random samples (energies within float32 rounding).

Run: python bench/bench_model.py [--quick] [--out bench/results_model.md] (the data beside it, .json)
"""

from __future__ import annotations

import argparse
import os
import platform
import sys
from collections.abc import Callable
from typing import Any

import numpy as np

import korvalix as kx

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))  # for bench.suite
from bench.suite import results  # noqa: E402
from bench.suite.timing import rounds as timed_rounds  # noqa: E402
from korvalix import arrays as kxa

try:
    import dimod
except ImportError:  # pragma: no cover - the bench venv has it
    dimod = None
try:
    import pyqubo
except ImportError:
    pyqubo = None


def measure(contenders: dict[str, Callable[[], Any]], rounds: int) -> dict[str, float]:
    """Median seconds of each contender, the contenders interleaved round by round; each timed
    call includes freeing its result."""
    return timed_rounds(contenders, rounds, rotate=False, pause_gc=True, time_free=True)


def fmt(seconds: float) -> str:
    return results.fmt(seconds, small_digits=0)


def check_equal(ours: kx.CompiledQubo, bqm: Any, label_of: Callable[[Any], Any], what: str, count: int = 20) -> None:
    """Energies of random samples of our QUBO against a peer's BQM (labels mapped by label_of)."""
    rng = np.random.default_rng(0)
    samples = rng.integers(0, 2, size=(count, ours.num_variables), dtype=np.int8)
    peer_labels = [label_of(lab) for lab in ours.labels]
    want = bqm.energies((samples, peer_labels))
    got = ours.energies(samples)
    scale = max(1.0, float(np.max(np.abs(want))))
    if not np.allclose(got, want, rtol=1e-5, atol=1e-5 * scale):
        raise AssertionError(f"{what}: energies differ: {got[:3]} against {want[:3]}")


# ---------------------------------------------------------------- TSP-style model

def tsp_data(n: int) -> tuple[np.ndarray, float]:
    rng = np.random.default_rng(n)
    pts = rng.uniform(0, 10, size=(n, 2))
    d = np.sqrt(((pts[:, None, :] - pts[None, :, :]) ** 2).sum(axis=2)).round(3)
    return d, float(d.max() * 2)


def tsp_ours(n: int, d: np.ndarray, A: float, dtype: type = np.float64) -> kx.Model:
    m = kx.Model(dtype=dtype)
    x = m.binary_array("x", (n, n))  # x[i, t]: city i at stop t
    i, j, t = np.meshgrid(np.arange(n), np.arange(n), np.arange(n), indexing="ij")
    off = i != j
    i, j, t = i[off], j[off], t[off]
    m.minimize(m.quadratic(x[i, t], x[j, (t + 1) % n], d[i, j]))
    for k in range(n):
        m.add_one_hot(("city", k), x[k, :], A)
        m.add_one_hot(("stop", k), x[:, k], A)
    return m


def tsp_dimod(n: int, d: np.ndarray, A: float) -> Any:
    bqm = dimod.BinaryQuadraticModel("BINARY")
    for i in range(n):
        for j in range(n):
            if i != j:
                dij = float(d[i, j])
                for t in range(n):
                    bqm.add_quadratic((i, t), (j, (t + 1) % n), dij)
    for k in range(n):
        bqm.add_linear_equality_constraint([((k, t), 1.0) for t in range(n)], A, -1.0)
        bqm.add_linear_equality_constraint([((i, k), 1.0) for i in range(n)], A, -1.0)
    return bqm


def tsp_pyqubo(n: int, d: np.ndarray, A: float) -> Any:
    x = pyqubo.Array.create("x", shape=(n, n), vartype="BINARY")
    dist = sum(float(d[i, j]) * x[i, t] * x[j, (t + 1) % n] for i in range(n) for j in range(n) if i != j for t in range(n))
    cons = sum(A * pyqubo.Constraint((sum(x[k, t] for t in range(n)) - 1) ** 2, f"city{k}") for k in range(n))
    cons += sum(A * pyqubo.Constraint((sum(x[i, k] for i in range(n)) - 1) ** 2, f"stop{k}") for k in range(n))
    return (dist + cons).compile()


# ---------------------------------------------------------------- integer knapsack / assignment

def knap_data(k: int) -> tuple[np.ndarray, np.ndarray, int, int, float]:
    rng = np.random.default_rng(k)
    profit = rng.integers(1, 20, k).astype(float)
    size = rng.integers(1, 10, k).astype(float)
    upper = 7
    capacity = int(size.sum() * upper / 3)
    return profit, size, upper, capacity, float(profit.max() * 2)


def knap_ours(profit: np.ndarray, size: np.ndarray, upper: int, capacity: int, A: float, dtype: type = np.float64) -> kx.Model:
    m = kx.Model(dtype=dtype)
    v = m.integer_array("n", profit.size, 0, upper)
    m.minimize(v.dot(-profit))
    m.add_equality("capacity", v.dot(size), capacity, A)
    return m


def _log_bits(upper: int) -> list[int]:
    weights, total = [], 0
    while total < upper:
        weights.append(min(1 << len(weights), upper - total))
        total += weights[-1]
    return weights


def knap_dimod(profit: np.ndarray, size: np.ndarray, upper: int, capacity: int, A: float) -> Any:
    bqm = dimod.BinaryQuadraticModel("BINARY")
    w = _log_bits(upper)
    terms = []
    for i in range(profit.size):
        for b, wb in enumerate(w):
            bqm.add_linear((("n", i), b), -float(profit[i]) * wb)
            terms.append(((("n", i), b), float(size[i]) * wb))
    bqm.add_linear_equality_constraint(terms, A, -float(capacity))
    return bqm


def knap_pyqubo(profit: np.ndarray, size: np.ndarray, upper: int, capacity: int, A: float) -> Any:
    v = [pyqubo.LogEncInteger(f"n{i}", (0, upper)) for i in range(profit.size)]
    obj = sum(-float(p) * x for p, x in zip(profit, v))
    con = A * pyqubo.Constraint((sum(float(s) * x for s, x in zip(size, v)) - capacity) ** 2, "capacity")
    return (obj + con).compile()


# ---------------------------------------------------------------- max-cut from edge arrays

def cut_data(edges: int) -> tuple[int, np.ndarray, np.ndarray]:
    rng = np.random.default_rng(edges)
    nodes = max(10, edges // 10)
    u = rng.integers(0, nodes, edges)
    v = (u + rng.integers(1, nodes, edges)) % nodes
    return nodes, u, v


def cut_ours(nodes: int, u: np.ndarray, v: np.ndarray, dtype: type = np.float64) -> kx.Model:
    m = kx.Model(dtype=dtype)
    x = m.binary_array("x", nodes)
    # minus the cut: each edge adds 2 x_u x_v - x_u - x_v
    m.minimize(m.quadratic(x[u], x[v], np.full(u.size, 2.0))
               + m.linear(x[np.concatenate([u, v])], np.full(2 * u.size, -1.0)))
    return m


def cut_dimod(nodes: int, u: np.ndarray, v: np.ndarray) -> Any:
    bqm = dimod.BinaryQuadraticModel("BINARY")
    bqm.add_variables_from((("x", i), 0.0) for i in range(nodes))
    ul, vl = u.tolist(), v.tolist()
    bqm.add_quadratic_from(((("x", a), ("x", b), 2.0) for a, b in zip(ul, vl)))
    bqm.add_linear_from(((("x", a), -1.0) for a in ul + vl))
    return bqm


def cut_dimod_arrays(nodes: int, u: np.ndarray, v: np.ndarray) -> Any:
    """dimod's own fast path for edge arrays: NumPy vectors, integer labels."""
    linear = -np.bincount(np.concatenate([u, v]), minlength=nodes).astype(float)
    return dimod.BinaryQuadraticModel.from_numpy_vectors(linear, (u, v, np.full(u.size, 2.0)), 0.0, "BINARY")


def cut_pyqubo(nodes: int, u: np.ndarray, v: np.ndarray) -> Any:
    x = pyqubo.Array.create("x", shape=nodes, vartype="BINARY")
    return sum(2 * x[a] * x[b] - x[a] - x[b] for a, b in zip(u.tolist(), v.tolist())).compile()


# ---------------------------------------------------------------- k small penalties

def pen_data(k: int) -> tuple[int, list[np.ndarray], list[np.ndarray], list[float]]:
    rng = np.random.default_rng(k)
    n = 2000
    members = [rng.choice(n, 20, replace=False) for _ in range(k)]
    coefs = [rng.integers(1, 5, 20).astype(float) for _ in range(k)]
    rhs = [float(c.sum() // 2) for c in coefs]
    return n, members, coefs, rhs


def pen_ours(n: int, members: list[np.ndarray], coefs: list[np.ndarray], rhs: list[float], dtype: type = np.float64) -> kx.Model:
    m = kx.Model(dtype=dtype)
    x = m.binary_array("x", n)
    m.minimize(x.sum())
    for k, (s, c, b) in enumerate(zip(members, coefs, rhs)):
        m.add_equality(("p", k), x[s].dot(c), b, 1.0 + k % 3)
    return m


def pen_parametric(n: int, members: list[np.ndarray], coefs: list[np.ndarray], rhs: list[float]) -> kx.Model:
    """The model of pen_ours with each penalty a parameter times its square in the objective."""
    m = kx.Model()
    x = m.binary_array("x", n)
    obj: Any = x.sum()
    for k, (s, c, b) in enumerate(zip(members, coefs, rhs)):
        obj = obj + m.parameter(("q", k), 1.0 + k % 3) * (x[s].dot(c) - b) ** 2
    m.minimize(obj)
    return m


def pen_dimod(n: int, members: list[np.ndarray], coefs: list[np.ndarray], rhs: list[float]) -> Any:
    bqm = dimod.BinaryQuadraticModel("BINARY")
    bqm.add_linear_from((("x", i), 1.0) for i in range(n))
    for k, (s, c, b) in enumerate(zip(members, coefs, rhs)):
        bqm.add_linear_equality_constraint([(("x", int(i)), float(a)) for i, a in zip(s, c)], 1.0 + k % 3, -b)
    return bqm


def pen_pyqubo(n: int, members: list[np.ndarray], coefs: list[np.ndarray], rhs: list[float]) -> Any:
    x = pyqubo.Array.create("x", shape=n, vartype="BINARY")
    h = sum(x[i] for i in range(n))
    for k, (s, c, b) in enumerate(zip(members, coefs, rhs)):
        h += (1.0 + k % 3) * pyqubo.Constraint((sum(float(a) * x[int(i)] for i, a in zip(s, c)) - b) ** 2, f"p{k}")
    return h.compile()


# ---------------------------------------------------------------- runner

def pyqubo_label(lab: Any) -> str:
    if isinstance(lab, tuple) and isinstance(lab[0], tuple):  # an integer's slot: (("n", i), b)
        return f"n{lab[0][1]}[{lab[1]}]"
    return f"{lab[0]}" + "".join(f"[{i}]" for i in lab[1:])


def dimod_label(model: str) -> Callable[[Any], Any]:
    if model == "tsp":
        return lambda lab: (lab[1], lab[2])
    return lambda lab: lab


def run(quick: bool) -> tuple[list[str], list[dict[str, Any]]]:
    rounds = 2 if quick else 5
    cases: list[tuple[str, str, tuple[Any, ...], Callable[..., Any], Callable[..., Any], Callable[..., Any] | None]] = []
    for n in ([8] if quick else [20, 40]):
        d, A = tsp_data(n)
        cases.append(("TSP-style", f"n = {n}", (n, d, A), tsp_ours, tsp_dimod, tsp_pyqubo))
    for k in ([20] if quick else [200, 1000]):
        cases.append(("integer knapsack", f"{k} integers", knap_data(k), knap_ours, knap_dimod,
                      knap_pyqubo if k <= 200 else None))
    for e in ([1000] if quick else [10**4, 10**5, 10**6]):
        cases.append(("max-cut", f"{e} edges", cut_data(e), cut_ours, cut_dimod, cut_pyqubo if e <= 10**4 else None))
    for k in ([10] if quick else [10, 100, 1000]):
        cases.append(("k penalties", f"k = {k}", pen_data(k), pen_ours, pen_dimod, pen_pyqubo if k <= 100 else None))

    rows: list[dict[str, Any]] = []
    for model, size, data, ours, peer, pq in cases:
        key = {"TSP-style": "tsp"}.get(model, model)
        compiled = ours(*data).compile()
        check_equal(compiled, peer(*data), dimod_label(key), f"{model} {size} (dimod)")
        check_equal(ours(*data, dtype=np.float32).compile(), peer(*data), dimod_label(key), f"{model} {size} (float32)")
        if model == "max-cut":
            check_equal(compiled, cut_dimod_arrays(*data), lambda lab: lab[1], f"{model} {size} (dimod arrays)")
        if pq is not None and pyqubo is not None:
            check_equal(compiled, pq(*data).to_bqm(), pyqubo_label, f"{model} {size} (PyQUBO)")
        contenders: dict[str, Callable[[], Any]] = {
            "ours → BQM": lambda: ours(*data).compile().to_bqm(),
            "ours → dict": lambda: ours(*data).compile().to_dict(),
            "ours → arrays": lambda: ours(*data).compile().to_numpy_vectors(),
            "ours float32 → BQM": lambda: ours(*data, dtype=np.float32).compile().to_bqm(),
            "ours float32 → dict": lambda: ours(*data, dtype=np.float32).compile().to_dict(),
            "dimod → BQM": lambda: peer(*data),
            "dimod → dict": lambda: peer(*data).to_qubo(),
        }
        if model == "max-cut":
            contenders["dimod arrays → BQM"] = lambda: cut_dimod_arrays(*data)
        if pq is not None and pyqubo is not None:
            contenders["PyQUBO → BQM"] = lambda: pq(*data).to_bqm()
            contenders["PyQUBO → dict"] = lambda: pq(*data).to_qubo()
        t = measure(contenders, 1 if (pq is not None and model == "max-cut" and not quick) else rounds)
        rows.append({"model": model, "size": size, "entries": len(compiled), **t})
        print(model, size, {k: fmt(v) for k, v in t.items()}, flush=True)

    # Changing one penalty weight of a compiled model of about 10^6 entries.
    n, members, coefs, rhs = pen_data(4 if quick else 2000)
    members = [np.random.default_rng(k).choice(n, 8 if quick else 32, replace=False) for k in range(len(members))]
    coefs = [np.ones(s.size) for s in members]
    rhs = [1.0] * len(members)
    model = pen_ours(n, members, coefs, rhs)
    compiled = model.compile()
    blocks = [model.objective.to_quadratic().quad] + [c.block for c in model.constraints.values()]
    factors = [1.0] + [c.weight for c in model.constraints.values()]
    parametric = pen_parametric(n, members, coefs, rhs).compile()
    check_equal(parametric, compiled.to_bqm(), lambda lab: lab, "parameters (the same QUBO)")
    t = measure({
        "one sum of the blocks (sum_quads)": lambda: kxa.sum_quads(blocks, factors),
        "reweighted": lambda: compiled.reweighted({("p", 0): 5.0}),
        "reweighted + to_coo": lambda: compiled.reweighted({("p", 0): 5.0}).to_coo(),
        "with_parameters (one weight)": lambda: compiled.with_parameters({("p", 0): 5.0}),
        "with_parameters (one parameter of the objective)": lambda: parametric.with_parameters({("q", 0): 5.0}),
        "rebuild + compile": lambda: pen_ours(n, members, coefs, rhs).compile(),
    }, rounds)
    rows.append({"model": "reweight", "size": f"{len(members)} blocks", "entries": len(compiled), **t})
    print("reweight", {k: fmt(v) for k, v in t.items()}, flush=True)
    return [], rows


PEERS = ("korvalixfunc", "numpy", "dimod", "pyqubo")


def versions() -> str:
    return ", ".join(f"{name} {version}" for name, version in results.peer_versions(PEERS).items())


def ratio(a: float | None, b: float | None) -> str:
    return f"{b / a:.1f}×" if a and b else "—"


def markdown(rows: list[dict[str, Any]]) -> str:
    lines = [
        "# The modelling layer against dimod and PyQUBO",
        "",
        f"Python {platform.python_version()}, {versions()}; medians of interleaved rounds in one run "
        "(one round where PyQUBO takes seconds). Every model's energies were checked equal to dimod's "
        "and PyQUBO's on random samples before timing. 'ours' is the whole path from the modelling "
        "API: building the model (float64 coefficients, the default), compiling, exporting.",
        "",
        "| model | size | QUBO entries | ours → BQM | dimod → BQM | PyQUBO → BQM | BQM: dimod / ours | BQM: PyQUBO / ours "
        "| ours → dict | dimod + to_qubo | PyQUBO to_qubo | dict: dimod / ours | dict: PyQUBO / ours | ours → arrays "
        "| dimod from arrays (int labels) |",
        "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|",
    ]
    for r in rows:
        if r["model"] == "reweight":
            continue
        g = r.get
        lines.append(
            f"| {r['model']} | {r['size']} | {r['entries']:,} | {fmt(r['ours → BQM'])} | {fmt(r['dimod → BQM'])} | "
            f"{fmt(g('PyQUBO → BQM')) if g('PyQUBO → BQM') else '—'} | {ratio(r['ours → BQM'], r['dimod → BQM'])} | "
            f"{ratio(r['ours → BQM'], g('PyQUBO → BQM'))} | {fmt(r['ours → dict'])} | {fmt(r['dimod → dict'])} | "
            f"{fmt(g('PyQUBO → dict')) if g('PyQUBO → dict') else '—'} | {ratio(r['ours → dict'], r['dimod → dict'])} | "
            f"{ratio(r['ours → dict'], g('PyQUBO → dict'))} | {fmt(r['ours → arrays'])} | "
            f"{fmt(g('dimod arrays → BQM')) if g('dimod arrays → BQM') else '—'} |")
    lines += [
        "",
        "The same models with float32 coefficients (`Model(dtype=numpy.float32)`, korvalixfunc's kernels) "
        "beside the default float64, in the same run:",
        "",
        "| model | size | float64 → BQM | float32 → BQM | float64 → dict | float32 → dict |",
        "|---|---|---|---|---|---|",
    ]
    for r in rows:
        if r["model"] != "reweight":
            lines.append(f"| {r['model']} | {r['size']} | {fmt(r['ours → BQM'])} | {fmt(r['ours float32 → BQM'])} | "
                         f"{fmt(r['ours → dict'])} | {fmt(r['ours float32 → dict'])} |")
    for r in rows:
        if r["model"] == "reweight":
            lines += [
                "",
                f"Changing one penalty weight of a compiled model ({r['size']}, {r['entries']:,} entries):",
                "",
                "| step | time |",
                "|---|---|",
            ]
            for k, v in r.items():
                if k not in ("model", "size", "entries"):
                    lines.append(f"| {k} | {fmt(v)} |")
    lines += ["", "The targets, and why some are missed: the guide's page on modelling (docs/modelling.md)."]
    return "\n".join(lines) + "\n"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--out", default=None)
    args = parser.parse_args()
    if dimod is None:
        print("bench_model: dimod is needed (pip install dimod)", file=sys.stderr)
        return 1
    if pyqubo is None:
        print("bench_model: PyQUBO is not installed; its columns are left out", file=sys.stderr)
    _, rows = run(args.quick)
    text = markdown(rows)
    print(text)
    if args.out:
        results.write(args.out, text, results.peer_versions(PEERS))
    return 0


if __name__ == "__main__":
    sys.exit(main())
