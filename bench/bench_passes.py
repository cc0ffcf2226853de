"""The modelling layer's single native passes against the Python round trips they replaced, and
against one memory copy of the bytes they move.

- a Lin of 10^6 terms as a diagonal Quad (lin_to_arrays + quad_from_coo before), against one NumPy
  copy of the output's bytes;
- len() of a 10^6-term expression (a Python list of its slots before);
- pickle + unpickle of a CompiledQubo of about 10^6 entries (max-cut, 10^6 edges; nested lists
  before), against one copy of the flat arrays of its state;
- to_bqm on the models of bench_model.py (to_numpy_vectors and three conversions before).

The old paths are kept here as functions, so that both are timed in one run. Each figure is the
median of interleaved rounds (bench/suite/timing.py), the garbage collector paused.

Run: python bench/bench_passes.py [--quick] [--out bench/results_passes.md]
"""

from __future__ import annotations

import argparse
import pickle
import platform
import sys
from collections.abc import Callable
from typing import Any

import numpy as np

import korvalix as kx
import korvalixfunc as kf
from korvalix import _arrays
from korvalix import arrays as kxa
from korvalix.validation import quad_from_state

from bench_model import cut_data, cut_ours, knap_data, knap_ours, pen_data, pen_ours, tsp_data, tsp_ours, versions
from suite import results
from suite.timing import Settings, measure

try:
    import dimod
except ImportError:  # pragma: no cover - the bench venv has it
    dimod = None


# ---------------------------------------------------------------- the paths as they were

def old_diagonal_quad(lin: kf.Lin) -> kf.Quad:
    idx, coef = kxa.lin_to_arrays(lin)
    return kxa.quad_from_coo(idx, idx, coef)


def old_len(expr: kx.LinearExpr) -> int:
    return len(expr.lin.index_list)


def old_pickle_round(q: kx.CompiledQubo) -> kx.CompiledQubo:
    """The state with every Quad as its three lists, pickled, unpickled and checked as before."""
    def lists(quad: kf.Quad) -> tuple[Any, Any, Any]:
        return quad.index_list, quad.index_list_list, quad.coef_list_list
    state = {"quad": lists(q._quad), "objective": (lists(q._objective[0]), q._objective[1])}
    back = pickle.loads(pickle.dumps(state, protocol=pickle.HIGHEST_PROTOCOL))
    return (quad_from_state(back["quad"], q.num_variables, "CompiledQubo"),  # type: ignore[return-value]
            quad_from_state(back["objective"][0], q.num_variables, "CompiledQubo"))


def old_to_bqm(q: kx.CompiledQubo) -> Any:
    n = q.num_variables
    if 0 < n <= 4096 and 2 * len(q) >= n * (n + 1) // 2:
        return q.to_bqm()  # the dense branch, unchanged
    linear, (r, c, v), offset = q.to_numpy_vectors()
    return dimod.BinaryQuadraticModel.from_numpy_vectors(
        linear, (r.astype(np.int64), c.astype(np.int64), v.astype(np.float64)), offset, dimod.BINARY,
        variable_order=q.labels)


# ---------------------------------------------------------------- the runs

def same_quad(a: kf.Quad, b: kf.Quad) -> bool:
    return (a.index_list == b.index_list and a.index_list_list == b.index_list_list
            and np.array_equal(np.asarray(kxa.quad_to_coo(a)[2]), np.asarray(kxa.quad_to_coo(b)[2])))


def run(quick: bool, settings: Settings) -> list[tuple[str, dict[str, float], dict[str, str]]]:
    n = 10**4 if quick else 10**6
    rng = np.random.default_rng(0)
    sections = []

    lin = kf.Lin(np.arange(n, dtype=np.uint64) * 3, rng.standard_normal(n).astype(np.float32))
    new = _arrays.lin_to_diagonal_quad(lin)
    assert same_quad(new, old_diagonal_quad(lin))
    copy_name = "one copy of the output's bytes"
    out_bytes = np.ones(8 * n + 2 * 8 * (n + 1) + 8 * n + 4 * n, dtype=np.uint8)  # rows, offsets twice, columns, coefs
    # The old path is timed on its own: its large blocks, interleaved, would take the memory that the
    # others reuse and make them fault in fresh pages.
    t = measure({
        "one pass (lin_to_diagonal_quad)": lambda: _arrays.lin_to_diagonal_quad(lin),
        copy_name: lambda: out_bytes.copy(),
    }, settings)
    t.update(measure({"before: lin_to_arrays + quad_from_coo": lambda: old_diagonal_quad(lin)}, settings))
    sections.append((f"A Lin of {n:,} terms as a diagonal Quad", t,
                     {"one pass / one copy": f"{t['one pass (lin_to_diagonal_quad)'] / t[copy_name]:.2f}× (target ≤ 2×)"}))

    m = kx.Model()
    x = m.binary_array("x", n)
    expr = x.dot(rng.standard_normal(n))
    assert len(expr) == old_len(expr) == n
    t = measure({"len(expr)": lambda: len(expr), "before: len of the slot list": lambda: old_len(expr)}, settings)
    sections.append((f"len() of a {n:,}-term expression", t, {"len(expr)": f"{t['len(expr)'] * 1e6:.2f} µs (target ≤ 1 µs)"}))

    q = cut_ours(*cut_data(n)).compile()
    state = q.__getstate__()
    flat = [np.frombuffer(part, dtype=np.uint8) for part in (*state["quad"], *state["objective"][0])
            if isinstance(part, bytes)]  # the byte order tag aside
    back = pickle.loads(pickle.dumps(q))
    assert same_quad(back._quad, q._quad) and same_quad(back._objective[0], q._objective[0])
    contenders: dict[str, Callable[[], Any]] = {
        f"pickle + unpickle (protocol {p})": (lambda p=p: pickle.loads(pickle.dumps(q, protocol=p)))
        for p in sorted({pickle.DEFAULT_PROTOCOL, pickle.HIGHEST_PROTOCOL})
    }
    contenders["one copy of the state's arrays"] = lambda: [a.copy() for a in flat]
    t = measure(contenders, settings)
    t.update(measure({"before: the Quads' lists, pickled and checked": lambda: old_pickle_round(q)}, settings))
    copy = t["one copy of the state's arrays"]
    notes = {name: f"{t[name] / copy:.1f}× one copy (target ≤ 3×)" for name in t if name.startswith("pickle")}
    sections.append((f"A CompiledQubo of {len(q):,} entries (quad and objective: "
                     f"{sum(a.nbytes for a in flat) / 1e6:.1f} MB of flat arrays), pickled and unpickled", t, notes))

    if dimod is not None:
        tsp, knap, pen = (8, 20, 10) if quick else (20, 200, 1000)
        cases = [(f"TSP-style n = {tsp}", tsp_ours, (tsp,) + tsp_data(tsp)),
                 (f"integer knapsack, {knap} integers", knap_ours, knap_data(knap)),
                 (f"k penalties, k = {pen}", pen_ours, pen_data(pen))]
        cases += [(f"max-cut, {e:,} edges", cut_ours, cut_data(e)) for e in ([1000] if quick else [10**4, 10**5, 10**6])]
        for name, build, data in cases:
            compiled = build(*data).compile()
            compiled.to_coo()  # the coordinates are cached by both paths alike
            got, want = compiled.to_bqm(), old_to_bqm(compiled)
            assert list(got.variables) == list(want.variables) and got.offset == want.offset
            assert list(got.linear.items()) == list(want.linear.items())
            assert list(got.quadratic.items()) == list(want.quadratic.items())
            t = measure({"to_bqm": compiled.to_bqm, "before": lambda: old_to_bqm(compiled)}, settings)
            sections.append((f"to_bqm: {name} ({len(compiled):,} entries)", t,
                             {"before / now": f"{t['before'] / t['to_bqm']:.2f}×"}))
    return sections


def fmt(seconds: float) -> str:
    return results.fmt(seconds, 0 if seconds >= 1e-5 else 2)


def markdown(sections: list[tuple[str, dict[str, float], dict[str, str]]]) -> str:
    lines = ["# Single native passes of the modelling layer", "",
             f"Python {platform.python_version()}, {versions()}; medians of interleaved rounds in one run (bench/suite/timing.py). Each new path "
             "was checked to give what the old one gives before timing.", ""]
    for title, times, notes in sections:
        lines += [f"## {title}", "", "| path | time | |", "|---|---|---|"]
        lines += [f"| {name} | {fmt(value)} | {notes.get(name, '')} |" for name, value in times.items()]
        lines += [f"| *{name}* | | {text} |" for name, text in notes.items() if name not in times]
        lines.append("")
    lines += [
        "Pickling passes over the arrays four times at least: the state's bytes copied out of the Quads "
        "(on the worker pool), the pickler's copy into its output, the unpickler's copy into new bytes "
        "objects, and the Quads rebuilt from them in place (on the worker pool, the slots checked as they "
        "are copied); the two in the middle are the pickle module's own. Copies into fresh memory depend "
        "on the allocator (glibc's adaptive mmap threshold decides whether a large block faults in new "
        "pages), so one copy of the same bytes measures several times apart from one run to another; "
        "the ratios are taken within one run, the old paths timed apart from the new ones and the copies.",
        "",
        "to_bqm: the split is a pass over the compiled coordinates; the rest is dimod's own build of its "
        "adjacency, which costs about the same whatever the index and bias types handed to it "
        "(int64/float64, uint64/float32 and int32/float64 were measured within 10% of each other at 10^6 "
        "couplings), so the types stay those of before.",
        "",
    ]
    return "\n".join(lines)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--out", default=None)
    args = parser.parse_args()
    if dimod is None:
        print("bench_passes: dimod is not installed; the to_bqm tables are left out", file=sys.stderr)
    settings = Settings(repeats=2, slow_repeats=1, quick=True) if args.quick else Settings()
    text = markdown(run(args.quick, settings))
    print(text)
    if args.out:
        results.write(args.out, text, results.peer_versions(["numpy", "dimod"]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
