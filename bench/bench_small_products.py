"""Small products as natural modelling code makes them: korvalix.arrays.prod_lin against
korvalixfunc.prod_lin, and a model of 10^5 products built term by term against dimod.

Run from the checkout in an environment with the package (tools/run-bench's .venv-bench, or
.venv, which has dimod for the tests):
    python -m bench.bench_small_products [--quick] [--out bench/results_small_products.md]
Prints Markdown tables (medians of interleaved, batched repeats) and writes them to the file given
with --out, and their data beside it (.json). dimod is optional: without it its row is left out.
"""

import os
import sys

import korvalixfunc as kf
from korvalix import arrays as ka

from .suite import results
from .suite.timing import Settings, measure

try:
    import dimod
except ImportError:
    dimod = None

QUICK = "--quick" in sys.argv
SETTINGS = Settings(repeats=3 if QUICK else 7, quick=QUICK)
lines = []


def say(text=""):
    print(text, flush=True)
    lines.append(text)


def single_products():
    say("## One product of two small Lins, per call")
    say()
    say("| operands | korvalix.arrays.prod_lin | korvalixfunc.prod_lin | speed-up | target |")
    say("|---|---:|---:|---:|---|")
    cases = [
        ("1 x 1 variable", kf.Lin([3], [1.5]), kf.Lin([1], [2.0]), "≤ 2 µs"),
        ("10 x 10 variables", kf.Lin(range(0, 20, 2), [0.5] * 10), kf.Lin(range(1, 20, 2), [1.5] * 10), ""),
        ("100 x 100 variables", kf.Lin(range(100), [0.5] * 100), kf.Lin(range(50, 150), [1.5] * 100), ""),
    ]
    import korvalix as kx

    m = kx.Model()
    x = m.binary_array("x", 2)
    a, b = x[0], x[1]
    t = measure({"ours": lambda: a * b, "theirs": lambda: kf.prod_lin(a.lin_ref, b.lin_ref)}, SETTINGS)
    met = "met" if t["ours"] <= 2e-6 else "missed"
    say(f"| `x * y` of two model variables (`LinearExpr`) | {t['ours'] * 1e6:.2f} µs | "
        f"{t['theirs'] * 1e6:.1f} µs | {t['theirs'] / t['ours']:.0f}x | ≤ 2 µs {met} |")
    for label, lin, lin_, target in cases:
        t = measure({"ours": lambda: ka.prod_lin(lin, lin_), "theirs": lambda: kf.prod_lin(lin, lin_)}, SETTINGS)
        ours, theirs = t["ours"], t["theirs"]
        met = "" if not target else ("met" if ours <= 2e-6 else "missed")
        say(f"| {label} | {ours * 1e6:.2f} µs | {theirs * 1e6:.1f} µs | {theirs / ours:.0f}x | {target} {met} |")
    say()


def model_term_by_term():
    n = 10**4 if QUICK else 10**5
    variables = 1000
    pairs = [((7 * k) % variables, (13 * k + 1) % variables, 0.25 + k % 7) for k in range(n)]

    def ours():
        # x_u * (w x_v) for each pair, the products summed in one pass.
        quads = [ka.prod_lin(kf.Lin([u], [1.0]), kf.Lin([v], [w])) for u, v, w in pairs]
        return ka.sum_quads(quads, [1.0] * len(quads))

    def theirs():
        bqm = dimod.BinaryQuadraticModel(variables, "BINARY")
        for u, v, w in pairs:
            bqm.add_quadratic(u, v, w)
        return bqm

    def products_only():
        return [ka.prod_lin(kf.Lin([u], [1.0]), kf.Lin([v], [w])) for u, v, w in pairs]

    sample = pairs[: 200 if QUICK else 1000]

    def korvalixfunc_products():
        return [kf.prod_lin(kf.Lin([u], [1.0]), kf.Lin([v], [w])) for u, v, w in sample]

    import korvalix as kx

    def modelling():
        # the natural modelling code: labelled variables, w * x[u] * x[v] per pair, one quicksum
        m = kx.Model()
        x = m.binary_array("x", variables)
        return kx.quicksum(w * x[u] * x[v] for u, v, w in pairs)

    def theirs_labelled():
        bqm = dimod.BinaryQuadraticModel("BINARY")
        for u, v, w in pairs:
            bqm.add_quadratic(("x", u), ("x", v), w)
        return bqm

    contenders = {"ours": ours, "products": products_only, "kf": korvalixfunc_products, "model": modelling}
    if dimod is not None:
        contenders["dimod"] = theirs
        contenders["dimod_labels"] = theirs_labelled
    t = measure(contenders, Settings(repeats=3, slow_repeats=3, quick=QUICK))
    say(f"## A model of {n:,} products x_u · (w x_v), built term by term")
    say()
    say("| route | time | per product |")
    say("|---|---:|---:|")
    say(f"| `korvalix.arrays.prod_lin` per pair, then `sum_quads` | {t['ours'] * 1e3:.1f} ms | "
        f"{t['ours'] / n * 1e6:.2f} µs |")
    say(f"| of it the {n:,} `prod_lin` calls (with their two `Lin`s each) | {t['products'] * 1e3:.1f} ms | "
        f"{t['products'] / n * 1e6:.2f} µs |")
    say(f"| `korvalixfunc.prod_lin` per pair ({len(sample):,} of them, scaled to {n:,}) | "
        f"{t['kf'] / len(sample) * n:.2f} s | {t['kf'] / len(sample) * 1e6:.1f} µs |")
    say(f"| korvalix model: `quicksum(w * x[u] * x[v] ...)` over a `binary_array` | {t['model'] * 1e3:.1f} ms | "
        f"{t['model'] / n * 1e6:.2f} µs |")
    if dimod is not None:
        say(f"| dimod: `BinaryQuadraticModel.add_quadratic` per pair, int labels | {t['dimod'] * 1e3:.1f} ms | "
            f"{t['dimod'] / n * 1e6:.2f} µs |")
        say(f"| dimod: the same with labels `('x', u)` | {t['dimod_labels'] * 1e3:.1f} ms | "
            f"{t['dimod_labels'] / n * 1e6:.2f} µs |")
        say()
        say(f"korvalix.arrays / dimod: {t['ours'] / t['dimod']:.2f}; korvalix model / dimod with int labels: "
            f"{t['model'] / t['dimod']:.2f}, with tuple labels: {t['model'] / t['dimod_labels']:.2f} "
            f"(target: at most 1)")
    else:
        say()
        say("dimod is not importable here: its row is left out.")
    say()


def main():
    say("# Small products")
    say()
    say(f"{os.cpu_count()} hardware threads; korvalixfunc's worker pool as configured"
        + (f"; dimod {dimod.__version__}." if dimod is not None else "; without dimod."))
    say()
    single_products()
    model_term_by_term()
    results.write_from_argv(sys.argv, lines, ["korvalixfunc", "dimod"])


if __name__ == "__main__":
    main()
