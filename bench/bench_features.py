"""The modelling features beyond QUBOs of binaries, against the forms they stand for, in one run:
spins against the same model written over binaries, a degree-4 polynomial against a quadratic
model of as many entries, a parameter changed after compile against one sum of the blocks, and
the memory a compiled QUBO keeps per entry in float64 and float32.

Each figure is the median of interleaved rounds with the garbage collector paused; before timing,
each pair of forms is checked to give the same energies.

Run: python bench/bench_features.py [--quick] [--out bench/results_features.md] (the data beside it, .json)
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
from bench.suite.timing import resident_bytes, trim_heap  # noqa: E402
from bench.suite.timing import rounds as timed_rounds  # noqa: E402
from korvalix import arrays as kxa  # noqa: E402


def measure(contenders: dict[str, Callable[[], Any]], rounds: int) -> dict[str, float]:
    return timed_rounds(contenders, rounds, rotate=True, pause_gc=True, time_free=True)


def fmt(seconds: float) -> str:
    return results.fmt(seconds, small_digits=0)


def same_energies(a: kx.CompiledQubo, b: kx.CompiledQubo, what: str, users: int | None = None) -> None:
    """Equal energies on random samples (over the first ``users`` variables of ``a``, whose others
    are set to the products they stand for when ``a`` is a reduced polynomial)."""
    rng = np.random.default_rng(1)
    samples = rng.integers(0, 2, size=(16, b.num_variables), dtype=np.int8)
    got_b = b.energies(samples)
    if users is None:
        got_a = a.energies(samples)
    else:
        got_a = a.decode_arrays(_with_auxiliaries(a, samples)).energies
    if not np.allclose(got_a, got_b, rtol=1e-9, atol=1e-9 * max(1.0, float(np.abs(got_b).max()))):
        raise AssertionError(f"{what}: energies differ: {got_a[:3]} against {got_b[:3]}")


def _with_auxiliaries(q: kx.CompiledQubo, samples: np.ndarray) -> np.ndarray:
    out = np.zeros((samples.shape[0], q.num_variables), dtype=np.int8)
    out[:, : samples.shape[1]] = samples
    for i, j, y in q._reductions:  # feasible auxiliaries: each the product of its pair
        out[:, y] = out[:, i] & out[:, j]
    return out


# ---------------------------------------------------------------- spins: max-cut from edge arrays

def cut_edges(edges: int) -> tuple[int, np.ndarray, np.ndarray, np.ndarray]:
    rng = np.random.default_rng(edges)
    nodes = max(10, edges // 10)
    u = rng.integers(0, nodes, edges)
    v = (u + rng.integers(1, nodes, edges)) % nodes
    return nodes, u, v, rng.integers(1, 5, edges).astype(float)


def cut_binary(nodes: int, u: np.ndarray, v: np.ndarray, w: np.ndarray) -> kx.Model:
    """Minus the cut over binaries: each edge adds w (2 x_u x_v - x_u - x_v)."""
    m = kx.Model()
    x = m.binary_array("x", nodes)
    m.minimize(m.quadratic(x[u], x[v], 2 * w) + m.linear(x[np.concatenate([u, v])], np.concatenate([-w, -w])))
    return m


def cut_spins(nodes: int, u: np.ndarray, v: np.ndarray, w: np.ndarray) -> kx.Model:
    """Minus the cut over spins: each edge adds w (s_u s_v - 1) / 2."""
    m = kx.Model()
    s = m.spin_array("x", nodes)
    m.minimize(m.quadratic(s[u], s[v], w / 2, constant=-float(w.sum()) / 2))
    return m


# ---------------------------------------------------------------- degree 4 against degree 2

def poly_data(terms: int) -> tuple[int, np.ndarray, np.ndarray]:
    rng = np.random.default_rng(terms)
    n = 2000
    slots = np.stack([rng.choice(n, 4, replace=False) for _ in range(terms)])
    return n, slots, rng.uniform(-1.0, 1.0, terms)


def poly_model(n: int, slots: np.ndarray, coefs: np.ndarray) -> kx.Model:
    m = kx.Model()
    x = m.binary_array("x", n)
    m.minimize(m.polynomial([x[slots[:, k]] for k in range(4)], coefs))
    return m


def pairs_data(entries: int) -> tuple[int, np.ndarray, np.ndarray, np.ndarray]:
    rng = np.random.default_rng(entries)
    n = 2000
    flat = rng.choice(n * (n - 1) // 2, entries, replace=False)
    u, v = np.triu_indices(n, 1)
    return n, u[flat], v[flat], rng.uniform(-1.0, 1.0, entries)


def pairs_model(n: int, u: np.ndarray, v: np.ndarray, coefs: np.ndarray) -> kx.Model:
    m = kx.Model()
    x = m.binary_array("x", n)
    m.minimize(m.quadratic(x[u], x[v], coefs))
    return m


# ---------------------------------------------------------------- a parameter changed after compile

def param_model(entries: int) -> tuple[kx.Model, kx.CompiledQubo]:
    n, u, v, c = pairs_data(entries)
    m = kx.Model()
    x = m.binary_array("x", n)
    p = m.parameter("p", 1.0)
    half = entries // 2
    m.minimize(m.quadratic(x[u[:half]], x[v[:half]], c[:half]) + p * m.quadratic(x[u[half:]], x[v[half:]], c[half:]))
    return m, m.compile()


# ---------------------------------------------------------------- memory per entry

def kept_per_entry(entries: int, dtype: type) -> tuple[float, float, int]:
    """Resident bytes kept by a model and its compiled QUBO of about ``entries`` entries, per
    entry, and the entry count: measured in a fresh interpreter, so that no block freed before
    (which the library keeps for reuse) hides the growth."""
    import json
    import subprocess
    code = (f"import json, numpy as np; from bench.bench_features import kept_in_process; "
            f"print(json.dumps(kept_in_process({entries}, np.{np.dtype(dtype).name})))")
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, cwd=root, check=True)
    model, compiled, count = json.loads(done.stdout.strip().splitlines()[-1])
    return float(model), float(compiled), int(count)


def _release_kept() -> None:
    """Unmaps the large blocks the library keeps for reuse (through the test hooks, which
    tools/run-bench builds in), so that resident memory shows what live objects hold."""
    import ctypes

    import korvalixfunc
    try:
        ctypes.CDLL(korvalixfunc.__file__).korvalixfunc_testing_release_kept_blocks()
    except AttributeError:  # a build without the hooks: the figure includes the kept blocks
        pass
    trim_heap()


def kept_in_process(entries: int, dtype: type) -> tuple[float, float, int]:
    n, u, v, c = pairs_data(entries)  # kept until after the measurement: only the model's growth counts
    # A small model first, so that the modules a model and its compile import on first use (some
    # megabytes, once per process) are not counted per entry.
    warm = kx.Model(dtype=dtype)
    w = warm.binary_array("w", 2)
    warm.minimize(warm.quadratic(w[[0]], w[[1]], [1.0]))
    warm.compile().to_coo()
    del warm, w
    _release_kept()
    before = resident_bytes()
    m = kx.Model(dtype=dtype)
    x = m.binary_array("x", n)
    m.minimize(m.quadratic(x[u], x[v], c))
    _release_kept()
    model = resident_bytes() - before
    q = m.compile()
    _release_kept()
    kept = resident_bytes() - before
    return model / len(q), kept / len(q), len(q)


def run(quick: bool) -> list[dict[str, Any]]:
    rows: list[dict[str, Any]] = []
    r = 2 if quick else 7
    for edges in ([10**3] if quick else [10**4, 10**5, 10**6]):
        data = cut_edges(edges)
        same_energies(cut_spins(*data).compile(), cut_binary(*data).compile(), f"max-cut {edges}")
        t = measure({"binaries": lambda: cut_binary(*data).compile(),
                     "spins": lambda: cut_spins(*data).compile()}, r)
        rows.append({"table": "spins", "size": f"{edges} edges", **t, "ratio": t["spins"] / t["binaries"]})
        print(rows[-1], flush=True)

    terms = 10**3 if quick else 10**5
    pdata = poly_data(terms)
    poly = poly_model(*pdata)
    reduced = poly.compile()
    qdata = pairs_data(terms)
    quad = pairs_model(*qdata)
    # and a quadratic model of as many entries as the reduced QUBO has
    wide_data = pairs_data(len(reduced))
    wide = pairs_model(*wide_data)
    same_energies(reduced, _plain(poly, reduced), "polynomial", users=pdata[0])
    t = measure({"quadratic: compile": quad.compile,
                 "wide quadratic: compile": wide.compile,
                 "degree 4: compile": poly.compile,
                 "quadratic: build + compile": lambda: pairs_model(*qdata).compile(),
                 "wide quadratic: build + compile": lambda: pairs_model(*wide_data).compile(),
                 "degree 4: build + compile": lambda: poly_model(*pdata).compile()}, r)
    rows.append({"table": "polynomial", "size": f"{terms} terms", "entries": len(reduced),
                 "auxiliaries": int(reduced._reductions.shape[0]), **t})
    print(rows[-1], flush=True)

    entries = 10**4 if quick else 10**6
    m, q = param_model(entries)
    base, block = q._objective[0], q._param_blocks["p"][0]
    t = measure({"one sum of the blocks": lambda: kxa.sum_quads([base, block], [1.0, 2.0]),
                 "with_parameters": lambda: q.with_parameters(p=2.0),
                 "set_parameter + compile": lambda: (m.set_parameter("p", 2.0), m.compile())}, r)
    rows.append({"table": "parameters", "size": f"{len(q)} entries", **t})
    print(rows[-1], flush=True)

    for dtype in (np.float64, np.float32):
        model, compiled, count = kept_per_entry(entries, dtype)
        rows.append({"table": "memory", "size": f"{count} entries", "dtype": np.dtype(dtype).name, "model": model,
                     "compiled": compiled})
        print(rows[-1], flush=True)
    return rows


def _plain(poly: kx.Model, reduced: kx.CompiledQubo) -> kx.CompiledQubo:
    """The polynomial's energy over its own variables, for the check: a model whose objective is
    the polynomial's value on the reduced QUBO's user variables (evaluated directly)."""
    class Direct:
        num_variables = reduced.num_variables - int(reduced._reductions.shape[0])

        @staticmethod
        def energies(samples: np.ndarray) -> np.ndarray:
            return np.asarray(poly.objective.value(samples), dtype=np.float64)
    return Direct()  # type: ignore[return-value]


PEERS = ("korvalixfunc", "numpy")


def markdown(rows: list[dict[str, Any]]) -> str:
    lines = [
        "# Modelling features against the forms they stand for",
        "",
        f"Python {platform.python_version()}, "
        + ", ".join(f"{k} {v}" for k, v in results.peer_versions(PEERS).items())
        + "; medians of interleaved rounds in one run, the garbage collector paused.",
        "",
        "## Spins: max-cut from edge arrays, model and compile",
        "",
        "| size | over binaries | over spins | spins / binaries |",
        "|---|---|---|---|",
    ]
    lines += [f"| {r['size']} | {fmt(r['binaries'])} | {fmt(r['spins'])} | {r['ratio']:.2f}× |"
              for r in rows if r["table"] == "spins"]
    for r in rows:
        if r["table"] == "polynomial":
            lines += [
                "",
                f"## A degree-4 polynomial of {r['size']} against a quadratic model of as many entries",
                "",
                f"The polynomial reduces to {r['entries']:,} QUBO entries with {r['auxiliaries']:,} auxiliaries. "
                f"Beside the quadratic model of {r['size'].split()[0]} entries, one of {r['entries']:,} entries "
                "(as many as the reduced QUBO has):",
                "",
                "| step | quadratic | degree 4 | degree 4 / quadratic | quadratic, reduced size | "
                "degree 4 / quadratic of the reduced size |",
                "|---|---|---|---|---|---|",
            ]
            for step in ("compile", "build + compile"):
                ours, small, wide = (r[f"degree 4: {step}"], r[f"quadratic: {step}"], r[f"wide quadratic: {step}"])
                lines.append(f"| {step} | {fmt(small)} | {fmt(ours)} | {ours / small:.0f}× | {fmt(wide)} | "
                             f"{ours / wide:.1f}× |")
        if r["table"] == "parameters":
            lines += [
                "",
                f"## A parameter changed after compile ({r['size']})",
                "",
                "| step | time |",
                "|---|---|",
                f"| one sum of the blocks (sum_quads) | {fmt(r['one sum of the blocks'])} |",
                f"| with_parameters | {fmt(r['with_parameters'])} |",
                f"| set_parameter + compile | {fmt(r['set_parameter + compile'])} |",
            ]
    mem = [r for r in rows if r["table"] == "memory"]
    if mem:
        lines += ["", f"## Resident memory per entry ({mem[0]['size']})", "",
                  "| coefficients | the model | the model and its compiled QUBO (coordinates kept for the exports) |",
                  "|---|---|---|"]
        lines += [f"| {r['dtype']} | {r['model']:.1f} B | {r['compiled']:.1f} B |" for r in mem]
    return "\n".join(lines) + "\n"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--out", default=None)
    args = parser.parse_args()
    text = markdown(run(args.quick))
    print(text)
    if args.out:
        results.write(args.out, text, results.peer_versions(PEERS))
    return 0


if __name__ == "__main__":
    sys.exit(main())
