"""The building blocks of korvalixfunc one by one, each with a small expression and what it returns.

Run:  python examples/tutorial.py
"""

from __future__ import annotations

import korvalixfunc as kf


def term(coef: float, factors: str, first: bool) -> str:
    number = "" if abs(coef) == 1.0 else f"{abs(coef):g}*"
    if first:
        return ("-" if coef < 0 else "") + number + factors
    return (" - " if coef < 0 else " + ") + number + factors


def show_lin(lin: kf.Lin) -> str:
    """The expression a Lin stands for: the sum of coef_list[k] * x[index_list[k]]."""
    parts = [term(c, f"x{i}", k == 0) for k, (i, c) in enumerate(zip(lin.index_list, lin.coef_list))]
    return "".join(parts) or "0"


def show_quad(quad: kf.Quad) -> str:
    """The expression a Quad stands for, row by row: entry j of row k is
    coef_list_list[k][j] * x[index_list[k]] * x[index_list_list[k][j]]."""
    parts: list[str] = []
    for row, columns, coefs in zip(quad.index_list, quad.index_list_list, quad.coef_list_list):
        for column, coef in zip(columns, coefs):
            parts.append(term(coef, f"x{row}*x{column}", not parts))
    return "".join(parts) or "0"


def section(title: str) -> None:
    print(f"\n## {title}")


def show(call: str, result: object) -> None:
    print(f"{call}\n    -> {result}")


def main() -> None:
    section("Lin: a linear expression, two parallel lists")
    lin = kf.Lin([0, 2, 5], [3.0, 1.5, -1.0])
    lin.append(7, 0.25)
    show("Lin([0, 2, 5], [3.0, 1.5, -1.0]) then .append(7, 0.25)", show_lin(lin))
    show("lin.index_list, lin.coef_list", (lin.index_list, lin.coef_list))
    show("Lin([1], [0.1]).coef_list  (coefficients are 32-bit floats)", kf.Lin([1], [0.1]).coef_list)

    section("Quad: a quadratic expression in row-list form")
    quad = kf.Quad([0, 1], [[0, 1], [1]], [[2.0, -1.0], [3.0]])
    show("Quad([0, 1], [[0, 1], [1]], [[2.0, -1.0], [3.0]])", show_quad(quad))
    show("quad.todense()  (row variable, column variable)", quad.todense())
    show("Quad([0, 0], [[1], [1]], [[1.0], [5.0]]).todense()  (entries on one cell add up)",
         kf.Quad([0, 0], [[1], [1]], [[1.0], [5.0]]).todense())

    section("Scaling: times_coef_list, times_lin, times_coef_list_list, times_quad")
    show("times_coef_list(3.0, [0.1, -2.0])  (rounded to float32 once)", kf.times_coef_list(3.0, [0.1, -2.0]))
    show("times_lin(2.0, lin)", show_lin(kf.times_lin(2.0, lin)))
    show("times_coef_list_list(2.0, [[1.0], [], [2.0, 3.0]])", kf.times_coef_list_list(2.0, [[1.0], [], [2.0, 3.0]]))
    show("times_quad(-1.0, quad)", show_quad(kf.times_quad(-1.0, quad)))

    section("Addition: add_lin and add_quad merge sorted index lists")
    a = kf.Lin([1, 3], [1.0, 2.0])
    b = kf.Lin([2, 3], [5.0, -2.0])
    show(f"add_lin({show_lin(a)}, {show_lin(b)}, 1.0, 1.0)  (x3 cancels and goes)",
         show_lin(kf.add_lin(a, b, 1.0, 1.0)))
    show("add_lin(..., 2.0, 3.0)", show_lin(kf.add_lin(a, b, 2.0, 3.0)))
    p = kf.Quad([1, 3], [[1], [3]], [[1.0], [2.0]])
    q = kf.Quad([2, 3], [[2], [3, 4]], [[5.0], [1.0, 1.0]])
    total = kf.add_quad(p, q, 2.0, 3.0)
    show(f"add_quad({show_quad(p)}, {show_quad(q)}, 2.0, 3.0)", show_quad(total))
    show("  its rows", (total.index_list, total.index_list_list, total.coef_list_list))

    section("Products: pow_lin, pow_cond_bin, prod_lin, pow_lin_parallel")
    x = kf.Lin([1, 2, 3], [1.0, 2.0, 3.0])
    square = kf.pow_lin(x)
    show(f"pow_lin({show_lin(x)})  (each pair once, in the row of the earlier position)", show_quad(square))
    one_hot = kf.Lin([1, 2, 3], [1.0, 1.0, 1.0])
    show(f"pow_cond_bin({show_lin(one_hot)}, -1.0)  ((x1 + x2 + x3 - 1)^2 without its constant 1)",
         show_quad(kf.pow_cond_bin(one_hot, -1.0)))
    y = kf.Lin([2, 4], [1.0, -1.0])
    show(f"prod_lin({show_lin(x)}, {show_lin(y)})", show_quad(kf.prod_lin(x, y)))
    parallel = kf.pow_lin_parallel(x)
    same = (parallel.index_list, parallel.index_list_list, parallel.coef_list_list) == (
        square.index_list, square.index_list_list, square.coef_list_list)
    show("pow_lin_parallel(x) equals pow_lin(x)", same)

    section("obj_bin: an objective over integer variables, rewritten over binary slots")
    # Variable 0 is 3 + y0 + 2*y1 (slots 0 and 1), variable 1 is y2 + 4*y3 (slots 2 and 3).
    first_slot = [0, 2]
    weights = [[1.0, 2.0], [1.0, 4.0]]
    ranges = [[3.0, 6.0], [0.0, 5.0]]
    objective = kf.Quad([0], [[0]], [[2.0]])  # 2 * v0^2
    linear = kf.Lin([1], [3.0])  # 3 * v1
    over_slots = kf.obj_bin(objective, linear, first_slot, weights, ranges)
    show("obj_bin(2*v0^2, 3*v1, [0, 2], [[1, 2], [1, 4]], [[3, 6], [0, 5]])  (constant 18 left out)",
         show_quad(over_slots))
    show("  its rows", (over_slots.index_list, over_slots.index_list_list, over_slots.coef_list_list))

    section("where_list: bisection in a sorted list")
    for index in (7, 8, 1, 10):
        show(f"where_list([5, 7, 9], {index})", kf.where_list([5, 7, 9], index))
    show("where_list([], 4)", kf.where_list([], 4))

    section("quad_todict: export with label pairs; equal keys add up, keys sorted")
    labels = [[7, 0], [7, 1]]
    export = kf.Quad([0, 1, 0], [[0, 1], [1], [1]], [[1.5, -2.0], [3.0], [0.5]])
    show(f"quad_todict({show_quad(export)}, {labels})", kf.quad_todict(export, labels))

    section("Errors")
    try:
        kf.times_lin(2.0, [1, 2])  # type: ignore[arg-type]
    except TypeError as error:
        show("times_lin(2.0, [1, 2])", f"TypeError: {error}")
    try:
        kf.pow_lin(kf.Lin([1, 2, 3], [1.0, 2.0]))
    except BaseException as error:  # the internal failure derives from BaseException only
        show("pow_lin(Lin([1, 2, 3], [1.0, 2.0]))  (diagnostic on stderr, then)",
             f"{type(error).__module__}.{type(error).__name__}: {error}")


if __name__ == "__main__":
    main()
