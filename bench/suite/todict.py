"""quad_todict against a minimal C loop that builds the same dict (bench/cext, benchmark only)."""

import numpy as np

import korvalixfunc as kf

from .cext import todict_floor
from .timing import Ratio, Table, run_sizes

SLOTS = 8  # label pairs (variable, slot): 8 binary slots per integer variable


def flat_terms(quad):
    """The quadratic's terms as three flat arrays: row variable, column variable, coefficient."""
    columns = quad.index_list_list
    rows = np.repeat(np.array(quad.index_list, dtype=np.uint64), [len(c) for c in columns])
    cols = np.fromiter((c for row in columns for c in row), dtype=np.uint64, count=len(rows))
    coefs = np.fromiter((v for row in quad.coef_list_list for v in row), dtype=np.float32, count=len(rows))
    return rows, cols, coefs


def run(settings):
    floor = todict_floor()
    table = Table("todict", "quad_todict against a minimal C loop with cached label tuples",
                  "entries (square of n variables)")

    def contenders(n):
        quad = kf.pow_cond_bin(kf.Lin(list(range(n)), [1.0 + (k % 9) for k in range(n)]), -4.0)
        labels = [[v // SLOTS, v % SLOTS] for v in range(n)]
        rows, cols, coefs = flat_terms(quad)
        # Ascending variables with ascending labels: the C loop's insertion order is the sorted one.
        assert floor.build(rows, cols, coefs, labels) == kf.quad_todict(quad, labels)
        return {"quad_todict": lambda: kf.quad_todict(quad, labels),
                "C loop (floor)": lambda: floor.build(rows, cols, coefs, labels)}

    variables = [100] if settings.quick else [300, 1000, 2000]
    run_sizes(table, variables, contenders, settings)
    table.sizes = [n * (n + 1) // 2 for n in table.sizes]
    table.ratios = [Ratio("module / C loop", "quad_todict", "C loop (floor)", 1.5, at_least=False)]
    table.bound = ("creating Python objects, on both sides: the interpreter's dict probing (28 % of quad_todict), the "
                   "allocation of one key tuple and one float per entry and the kernel's page faults for them; the "
                   "module's checks, ranking and parallel sort are 6 %.")
    return [table]
