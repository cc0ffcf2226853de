"""Builds small linear and quadratic expressions with korvalixfunc and reads them back."""

import korvalixfunc as kf


def main() -> None:
    # 3 x0 + 1.5 x2 - x5 over binary variables
    lin = kf.Lin([0, 2, 5], [3.0, 1.5, -1.0])
    lin.append(7, 0.25)
    print("Lin terms:", list(zip(lin.index_list, lin.coef_list)))

    # x0 x1 + 2 x1 x1 - 0.5 x0 x2, in row-list form
    quad = kf.Quad([0, 1], [[1, 2], [1]], [[1.0, -0.5], [2.0]])
    print("Quad rows:")
    for row, columns, coefs in zip(quad.index_list, quad.index_list_list, quad.coef_list_list):
        print(f"  row {row}: " + ", ".join(f"{c:+g}*x{row}*x{v}" for v, c in zip(columns, coefs)))
    print("dense:", quad.todense())


if __name__ == "__main__":
    main()
