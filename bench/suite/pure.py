"""Every computation against the plain Python a user would write without the module.

The Python versions work on the same data as plain lists, in double precision (sparing them the
rounding to single precision, which favours them). The module's calls include building and
freeing their result, as the Python versions do.
"""

import random

import korvalixfunc as kf

from ..bench_merges import (py_add_lin, py_add_quad, py_times_coef_list, py_times_coef_list_list, py_times_lin,
                            py_times_quad)
from ..bench_objective import objective_case, python_obj_bin, python_same_result
from .timing import Ratio, Table, run_sizes

LINEAR_BOUND = {
    "times_coef_list": "creating Python objects: the list of Python floats taken in and the one given back "
                       "(times_lin does the same multiplications on a Lin in 1/50 of the time).",
    "times_lin": "memory: one vectorised pass that copies the indices and scales the coefficients.",
    "add_lin": "the merge's compare-and-branch per term (arithmetic); the result is built by appending.",
}


def python_pow(index_list, coef_list, c=None):
    """The square of a linear expression (shifted by c), rows by position."""
    n = len(index_list)
    index_list_list, coef_list_list = [], []
    t = 0.0 if c is None else c + c
    for i in range(n):
        ci = coef_list[i]
        twice = ci + ci
        index_list_list.append(index_list[i:])
        row = [ci * ci if c is None else ci * (t + ci)]
        row += [twice * coef_list[j] for j in range(i + 1, n)]
        coef_list_list.append(row)
    return list(index_list), index_list_list, coef_list_list


def python_prod(x_index, x_coef, y_index, y_coef):
    """The product of two linear expressions, each pair in the row of its smaller variable."""
    rows = {}
    for x, a in zip(x_index, x_coef):
        for y, b in zip(y_index, y_coef):
            r, c = (x, y) if x <= y else (y, x)
            row = rows.setdefault(r, {})
            row[c] = row.get(c, 0.0) + a * b
    order = sorted(rows)
    return order, [list(rows[r]) for r in order], [list(rows[r].values()) for r in order]


def python_where(index_list, index):
    """Bisection in a sorted list: (found, position)."""
    lo, hi = 0, len(index_list)
    while lo < hi:
        mid = (lo + hi) // 2
        if index_list[mid] == index:
            return True, mid
        if index_list[mid] < index:
            lo = mid + 1
        else:
            hi = mid
    return False, lo


def lin_data(n, seed, step=1):
    rng = random.Random(seed)
    return list(range(0, step * n, step)), [rng.uniform(-10.0, 10.0) for _ in range(n)]


def quad_data(rows, width, seed, step=1):
    rng = random.Random(seed)
    index_list = list(range(0, step * rows, step))
    return (index_list, [list(range(r, r + width)) for r in index_list],
            [[rng.uniform(-10.0, 10.0) for _ in range(width)] for _ in index_list])


def sizes(settings, full):
    return full[:1] if settings.quick else full


def speedup(name, target=50):
    return Ratio(f"{name}: Python / module", f"{name}: Python", f"{name}: module", target, at_least=True)


def linear(settings):
    table = Table("pure_linear", "Linear functions against plain Python", "terms per operand")

    def contenders(n):
        idx, coef = lin_data(n, 1)
        lin = kf.Lin(idx, coef)
        x_data, y_data = lin_data(n, 2, step=2), lin_data(n, 3, step=2)
        y_data = ([i + 1 for i in y_data[0]], y_data[1])
        x, y = kf.Lin(*x_data), kf.Lin(*y_data)
        return {
            "times_coef_list: module": lambda: kf.times_coef_list(1.5, coef),
            "times_coef_list: Python": lambda: py_times_coef_list(1.5, coef),
            "times_lin: module": lambda: kf.times_lin(1.5, lin),
            "times_lin: Python": lambda: py_times_lin(1.5, idx, coef),
            "add_lin: module": lambda: kf.add_lin(x, y, 2.0, -1.5),
            "add_lin: Python": lambda: py_add_lin(*x_data, *y_data, 2.0, -1.5),
        }

    run_sizes(table, sizes(settings, [10_000, 100_000, 1_000_000]), contenders, settings)
    table.ratios = [speedup("times_coef_list"), speedup("times_lin"), speedup("add_lin", 30)]
    table.bound = " ".join(f"{name}: {text}" for name, text in LINEAR_BOUND.items())
    return table


def quadratic(settings):
    table = Table("pure_quadratic", "Quadratic scaling and addition against plain Python (rows of 8)",
                  "terms per operand")

    def contenders(n):
        rows = n // 8
        data = quad_data(rows, 8, 4)
        quad = kf.Quad(*data)
        x_data, y_data = quad_data(rows, 8, 5, step=2), quad_data(rows, 8, 6, step=2)
        y_data = ([i + 1 for i in y_data[0]],) + y_data[1:]
        x, y = kf.Quad(*x_data), kf.Quad(*y_data)
        return {
            "times_coef_list_list: module": lambda: kf.times_coef_list_list(1.5, data[2]),
            "times_coef_list_list: Python": lambda: py_times_coef_list_list(1.5, data[2]),
            "times_quad: module": lambda: kf.times_quad(1.5, quad),
            "times_quad: Python": lambda: py_times_quad(1.5, *data),
            "add_quad: module": lambda: kf.add_quad(x, y, 2.0, -1.5),
            "add_quad: Python": lambda: py_add_quad(*x_data, *y_data, 2.0, -1.5),
        }

    run_sizes(table, sizes(settings, [10_000, 100_000, 1_000_000]), contenders, settings)
    table.ratios = [speedup("times_coef_list_list"), speedup("times_quad"), speedup("add_quad", 30)]
    table.bound = ("times_coef_list_list: creating Python objects (floats in and out). times_quad, add_quad: memory: "
                   "the rows are flat arrays, copied or merged in one pass into room taken once; the pages of a fresh "
                   "result (or of a kept block reused) and the module's loops share the time.")
    return table


def products(settings):
    table = Table("pure_products", "Products and powers against plain Python", "variables n (n(n+1)/2 entries)")

    def contenders(n):
        idx, coef = lin_data(n, 7)
        lin = kf.Lin(idx, coef)
        other_idx, other_coef = lin_data(n, 8, step=2)
        lin_ = kf.Lin(other_idx, other_coef)
        return {
            "pow_lin: module": lambda: kf.pow_lin(lin),
            "pow_lin: Python": lambda: python_pow(idx, coef),
            "pow_cond_bin: module": lambda: kf.pow_cond_bin(lin, -3.0),
            "pow_cond_bin: Python": lambda: python_pow(idx, coef, -3.0),
            "pow_lin_parallel: module": lambda: kf.pow_lin_parallel(lin),
            "prod_lin: module": lambda: kf.prod_lin(lin, lin_),
            "prod_lin: Python": lambda: python_prod(idx, coef, other_idx, other_coef),
        }

    run_sizes(table, sizes(settings, [100, 300, 1000]), contenders, settings)
    table.ratios = [speedup("pow_lin"), speedup("pow_cond_bin"),
                    Ratio("pow_lin_parallel: Python / module", "pow_lin: Python", "pow_lin_parallel: module", 50, True),
                    speedup("prod_lin")]
    table.bound = ("pow_lin, pow_cond_bin: memory (the index tails copied and the coefficients written into slices of "
                   "two arrays sized once); below n = 300 the fixed cost of a call. pow_lin_parallel: with the machine's "
                   "own processor count it plans one worker, and pays for starting the thread. prod_lin: at n = 100 its two "
                   "task threads; above, writing its two partial products and merging them with add_quad.")
    return table


def objective(settings):
    table = Table("pure_objective", "Index lookup and export against plain Python", "size n")

    def contenders(n):
        sorted_list = list(range(0, 3 * n, 3))
        idx, coef = lin_data(int(n ** 0.5) + 1, 9)
        quad = kf.pow_lin(kf.Lin(idx, coef))
        quad_lists = (quad.index_list, quad.index_list_list, quad.coef_list_list)
        labels = [[v // 10, v % 10] for v in range(len(idx))]
        return {
            "where_list: module": lambda: kf.where_list(sorted_list, 3 * (n // 2) + 1),
            "where_list: Python": lambda: python_where(sorted_list, 3 * (n // 2) + 1),
            "quad_todict: module": lambda: kf.quad_todict(quad, labels),
            "quad_todict: Python": lambda: python_same_result(*quad_lists, labels),
        }

    run_sizes(table, sizes(settings, [10_000, 100_000, 1_000_000]), contenders, settings)
    table.ratios = [speedup("where_list"), speedup("quad_todict")]
    table.notes = ["quad_todict is run on the square of a Lin of about √n terms (about n/2 entries)."]
    table.bound = ("where_list: converting the list argument, every element (the bisection itself is log2(n) steps). "
                   "quad_todict: creating the Python key tuples and floats and inserting them into the dict; a minimal "
                   "C loop doing only that is as slow (see its own table).")
    return table


def assembly(settings):
    table = Table("pure_assembly", "obj_bin against plain Python (10 slots per variable, 20 off-diagonal terms per row)",
                  "variables")

    def contenders(n):
        case = objective_case(n, 10, 20)
        quad, lin, binindptr, weights, ranges = case
        quad_obj, lin_obj = kf.Quad(*quad), kf.Lin(*lin)
        return {"obj_bin: module": lambda: kf.obj_bin(quad_obj, lin_obj, binindptr, weights, ranges),
                "obj_bin: Python": lambda: python_obj_bin(*case)}

    run_sizes(table, sizes(settings, [100, 400]), contenders, settings)
    table.ratios = [speedup("obj_bin")]
    table.bound = ("memory: the result rows are written forward into room counted exactly by a first pass over the "
                   "merge; the module's loop and the pages of the result share the time.")
    table.notes = ["bench/bench_objective.py holds obj_bin to 30× over this Python rewrite; this suite holds it to 50× "
                   "like every other computation."]
    return table


REQUIRED = {
    linear: ["times_coef_list", "times_lin", "add_lin"],
    quadratic: ["times_coef_list_list", "times_quad", "add_quad"],
    products: ["pow_lin", "pow_cond_bin", "pow_lin_parallel", "prod_lin"],
    objective: ["where_list", "quad_todict", "pow_lin"],
    assembly: ["obj_bin"],
}


def run(settings):
    results = []
    for group, names in REQUIRED.items():
        missing = [name for name in names if not hasattr(kf, name)]
        if missing:
            results.append(f"{group.__name__} against Python: the module has no {', '.join(missing)} yet")
        else:
            results.append(group(settings))
    return results
