"""Scaling and addition: linear growth of the merges, and speed against plain Python.

Run from the checkout with the module installed: python -m bench.bench_merges [n].
Prints two Markdown tables. Times are medians of several repeats.
"""

import os
import sys
import time

import korvalixfunc as kf

from .suite import results
from .suite.timing import median_time

REPEATS = 11
PY_REPEATS = 3


# Operands whose indices interleave: every step of a merge takes from the other operand, which is
# the worst case for editing the first operand in place.
def interleaved_lins(n):
    even = kf.Lin(list(range(0, 2 * n, 2)), [1.0 + (k % 7) for k in range(n)])
    odd = kf.Lin(list(range(1, 2 * n, 2)), [2.0 - (k % 5) for k in range(n)])
    return even, odd


def quad_rows(rows, start, step, width):
    index_list = list(range(start, start + step * rows, step))
    return kf.Quad(index_list, [list(range(r, r + width)) for r in index_list],
                   [[1.0 + (c % 3) for c in range(width)] for _ in index_list])


def interleaved_quads(rows, width):
    return quad_rows(rows, 0, 2, width), quad_rows(rows, 1, 2, width)


def overlapping_quads(rows, width):
    # Every row variable in both operands: each row goes through the linear merge.
    return quad_rows(rows, 0, 1, width), quad_rows(rows, 0, 1, width // 2 + 1)


# Plain-Python versions of the same operations on the same lists (in double precision, which spares
# them the rounding to single precision the module does: the comparison favours them).
def py_times_coef_list(a, coef_list):
    return [c * a for c in coef_list]


def py_times_coef_list_list(a, coef_list_list):
    return [[c * a for c in row] for row in coef_list_list]


def py_times_lin(a, index_list, coef_list):
    return list(index_list), [c * a for c in coef_list]


def py_times_quad(a, index_list, index_list_list, coef_list_list):
    return list(index_list), [list(row) for row in index_list_list], [[c * a for c in row] for row in coef_list_list]


def py_add_lin(I, C, J, K, a, a_):
    out_i, out_c = [], []
    p = j = 0
    n, n_ = len(I), len(J)
    while p < n and j < n_:
        x, y = I[p], J[j]
        if x < y:
            out_i.append(x)
            out_c.append(C[p] * a)
            p += 1
        elif x > y:
            out_i.append(y)
            out_c.append(K[j] * a_)
            j += 1
        else:
            s = C[p] * a + K[j] * a_
            if s != 0:
                out_i.append(x)
                out_c.append(s)
            p += 1
            j += 1
    for k in range(p, n):
        out_i.append(I[k])
        out_c.append(C[k] * a)
    for k in range(j, n_):
        out_i.append(J[k])
        out_c.append(K[k] * a_)
    return out_i, out_c


def py_add_quad(X, XL, XC, Y, YL, YC, a, a_):
    il, ill, cll = [], [], []
    p = j = 0
    n, n_ = len(X), len(Y)
    while p < n or j < n_:
        if p < n and j < n_ and X[p] == Y[j]:
            cols, coefs = py_add_lin(XL[p], XC[p], YL[j], YC[j], a, a_)
            il.append(X[p])
            ill.append(cols)
            cll.append(coefs)
            p += 1
            j += 1
        elif j == n_ or (p < n and X[p] < Y[j]):
            il.append(X[p])
            ill.append(list(XL[p]))
            cll.append([c * a for c in XC[p]])
            p += 1
        else:
            il.append(Y[j])
            ill.append(list(YL[j]))
            cll.append([c * a_ for c in YC[j]])
            j += 1
    return il, ill, cll


def growth_table(n, width):
    print(f"### Merge time against size (interleaved sorted operands, rows of {width} columns)\n")
    print("| function | terms per operand | time (ms) | ratio to previous size |")
    print("|---|---:|---:|---:|")
    for name, make, call in [
        ("add_lin", lambda k: interleaved_lins(k), lambda x, y: kf.add_lin(x, y, 2.0, -1.5)),
        ("add_quad", lambda k: interleaved_quads(k // width, width), lambda x, y: kf.add_quad(x, y, 2.0, -1.5)),
        ("add_quad, every row combined", lambda k: overlapping_quads(k // width, width),
         lambda x, y: kf.add_quad(x, y, 2.0, -1.5)),
    ]:
        previous = None
        for size in (n, 2 * n, 4 * n):
            x, y = make(size)
            t = median_time(lambda: call(x, y), REPEATS)
            ratio = f"{t / previous:.2f}" if previous else ""
            print(f"| {name} | {size:,} | {t * 1e3:.2f} | {ratio} |")
            previous = t
    print()


def against_python_table(terms, width):
    rows = terms // width
    coefs = [0.5 + (k % 11) for k in range(terms)]
    coef_rows = [coefs[r * width:(r + 1) * width] for r in range(rows)]
    lin = kf.Lin(list(range(terms)), coefs)
    lin_data = (lin.index_list, lin.coef_list)
    quad = quad_rows(rows, 0, 1, width)
    quad_data = (quad.index_list, quad.index_list_list, quad.coef_list_list)
    x, y = interleaved_lins(terms)
    xy_data = (x.index_list, x.coef_list, y.index_list, y.coef_list)
    qx, qy = interleaved_quads(rows, width)
    qxy_data = (qx.index_list, qx.index_list_list, qx.coef_list_list, qy.index_list, qy.index_list_list,
                qy.coef_list_list)
    cases = [
        ("times_coef_list", lambda: kf.times_coef_list(1.5, coefs), lambda: py_times_coef_list(1.5, coefs)),
        ("times_lin", lambda: kf.times_lin(1.5, lin), lambda: py_times_lin(1.5, *lin_data)),
        ("times_coef_list_list", lambda: kf.times_coef_list_list(1.5, coef_rows),
         lambda: py_times_coef_list_list(1.5, coef_rows)),
        ("times_quad", lambda: kf.times_quad(1.5, quad), lambda: py_times_quad(1.5, *quad_data)),
        ("add_lin", lambda: kf.add_lin(x, y, 2.0, -1.5), lambda: py_add_lin(*xy_data, 2.0, -1.5)),
        ("add_quad", lambda: kf.add_quad(qx, qy, 2.0, -1.5), lambda: py_add_quad(*qxy_data, 2.0, -1.5)),
    ]
    print(f"### Against plain Python ({terms:,} terms per operand; Quad rows of {width} columns)\n")
    print("| function | module (ms) | Python (ms) | speed-up |")
    print("|---|---:|---:|---:|")
    for name, module_call, python_call in cases:
        t = median_time(module_call, REPEATS)
        t_py = median_time(python_call, PY_REPEATS)
        print(f"| {name} | {t * 1e3:.2f} | {t_py * 1e3:.1f} | {t_py / t:.0f}x |")
    print()


def main():
    sizes = [arg for arg in sys.argv[1:] if arg.isdigit()]
    n = int(sizes[0]) if sizes else 250_000
    threads = os.environ.get("KORVALIXFUNC_NUM_THREADS", "all")
    print(f"{time.strftime('%Y-%m-%d')}, {os.cpu_count()} logical CPUs, worker pool threads: {threads}\n")
    growth_table(n, 8)
    against_python_table(1_000_000, 8)


if __name__ == "__main__":
    with results.printed_as_data(sys.argv, ["korvalixfunc"]):
        main()
