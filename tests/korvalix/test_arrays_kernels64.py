"""The float64 forms of korvalixfunc's expression functions in korvalix._arrays (add_lin64,
add_quad64, times_lin64, times_quad64, ...).

Each is held to its float32 function in two ways: on coefficients that float32 holds exactly (small
dyadic numbers, whose sums and products stay exact) both give the same lists, term for term, so the
merge and ordering rules are the same; on coefficients float32 cannot hold (0.1, 2**24 + 1) the
float64 form gives what Python's floats, which are IEEE doubles, give when folded in the order the
kernels fold."""

import doctest
import math
import re

import pytest

import korvalixfunc as kf
from korvalix import _arrays
from korvalix._arrays import Lin64, Quad64
from test_arrays_float64 import fold_reference

BIG = 2.0**24  # 2**24 + 1 is the first integer that float32 cannot hold


# --- building both forms of the same arguments ------------------------------------------------


def lin(index, coef):
    return ("lin", index, coef)


def quad(rows, cols, coefs):
    return ("quad", rows, cols, coefs)


def build(arg, wide):
    """An argument of the float32 function (wide False) or of its float64 form (wide True)."""
    if isinstance(arg, tuple) and arg and arg[0] == "lin":
        return (Lin64 if wide else kf.Lin)(arg[1], arg[2])
    if isinstance(arg, tuple) and arg and arg[0] == "quad":
        return (Quad64 if wide else kf.Quad)(arg[1], arg[2], arg[3])
    return arg


def lists(x):
    if isinstance(x, (kf.Lin, Lin64)):
        return x.index_list, x.coef_list
    if isinstance(x, (kf.Quad, Quad64)):
        return x.index_list, x.index_list_list, x.coef_list_list
    if isinstance(x, dict):
        return list(x.items())  # the order of the keys too
    return x


def same(x, y):
    """Equal as doubles, NaN matching NaN and the sign of zero counted."""
    if x != x or y != y:
        return x != x and y != y
    return x == y and math.copysign(1.0, x) == math.copysign(1.0, y)


def same_nested(xs, ys):
    if isinstance(xs, (list, tuple)):
        return isinstance(ys, (list, tuple)) and len(xs) == len(ys) and all(same_nested(x, y) for x, y in zip(xs, ys))
    if isinstance(xs, float) or isinstance(ys, float):
        return same(float(xs), float(ys))
    return xs == ys


def twins(name):
    wide = "quad64_todict" if name == "quad_todict" else name + "64"
    return getattr(kf, name), getattr(_arrays, wide)


# --- the same lists as the float32 function, where float32 is exact ----------------------------

PARITY = {
    "add_lin merge with cancellations": (
        "add_lin", lin([0, 2, 5], [1.5, 2.0, -3.0]), lin([1, 2, 5], [4.0, -1.0, 1.5]), 1.0, 2.0),
    "add_lin unsorted and repeated": ("add_lin", lin([3, 1, 3], [1.0, 2.0, 4.0]), lin([1, 3], [1.0, 1.0]), 1.0, -1.0),
    "add_lin first factor zero": ("add_lin", lin([0], [1.0]), lin([2, 1], [3.0, 5.0]), 0.0, 2.0),
    "add_lin second factor zero": ("add_lin", lin([4, 0], [1.0, 0.0]), lin([2], [3.0]), -0.5, 0.0),
    "add_lin both factors zero": ("add_lin", lin([0], [1.0]), lin([1], [1.0]), 0.0, 0.0),
    "add_lin surplus coefficients": ("add_lin", lin([0], [1.0, 2.0, 3.0]), lin([1], [4.0, 5.0]), 1.0, 1.0),
    "add_lin empty operand": ("add_lin", lin([], []), lin([1, 0], [4.0, 5.0]), 1.0, 0.25),
    "add_quad rows merged": (
        "add_quad", quad([0, 2], [[0, 1], [2]], [[1.0, 2.0], [3.0]]),
        quad([1, 2], [[1], [2, 3]], [[0.5], [-3.0, 1.0]]), 1.0, 1.0),
    "add_quad unsorted and repeated rows": (
        "add_quad", quad([2, 0, 2], [[2], [0, 1], [3]], [[1.0], [2.0, 4.0], [8.0]]),
        quad([0, 2], [[1], [2]], [[-1.0], [-1.0]]), 2.0, 4.0),
    "add_quad surplus rows": (
        "add_quad", quad([0], [[0], [1]], [[1.0], [2.0], [3.0]]), quad([1], [[1]], [[1.0]]), 2.0, 1.0),
    "add_quad one factor zero": ("add_quad", quad([0], [[1]], [[1.0]]), quad([3], [[3]], [[2.0]]), 0.0, 3.0),
    "add_quad empty operand": ("add_quad", quad([], [], []), quad([3], [[3, 4]], [[2.0, 1.0]]), 1.0, 0.5),
    "times_lin": ("times_lin", -1.5, lin([3, 1, 3], [1.0, 2.0, -0.0])),
    "times_lin surplus coefficients": ("times_lin", 2.0, lin([0], [1.0, 2.0])),
    "times_quad": ("times_quad", 0.5, quad([0, 1], [[0, 2], [1]], [[1.0, 2.0], [3.0]])),
    "times_quad short rows": ("times_quad", 4.0, quad([0, 1, 2], [[0]], [[1.0], [2.0, 3.0]])),
    "pow_lin": ("pow_lin", lin([3, 1, 3, 0], [1.5, -2.0, 0.25, 4.0])),
    "pow_lin surplus coefficients": ("pow_lin", lin([2, 0], [1.0, 3.0, 5.0])),
    "pow_lin empty": ("pow_lin", lin([], [])),
    "pow_cond_bin": ("pow_cond_bin", lin([3, 1, 3], [1.5, -2.0, 0.25]), -0.75),
    "pow_cond_bin zero shift": ("pow_cond_bin", lin([0, 1], [2.0, 3.0]), 0.0),
    "obj_bin every kind of term": (
        "obj_bin", quad([0, 1], [[0, 1], [1]], [[1.0, 2.0], [0.5]]), lin([0, 2], [3.0, 4.0]),
        [0, 2, 3], [[1.0, 2.0], [1.0], [4.0]], [[5.0], [6.0], [7.0]]),
    "obj_bin shared variable without a square": (
        "obj_bin", quad([1], [[0]], [[2.0]]), lin([1], [3.0]), [0, 1], [[1.0], [2.0, 4.0]], [[1.0], [-1.0]]),
    "obj_bin unsorted parts and a variable without slots": (
        "obj_bin", quad([2, 0], [[2, 0], [1]], [[1.0, 1.0], [0.25]]), lin([1, 0], [1.0, 2.0]),
        [0, 1, 1], [[1.0], [], [2.0, 8.0]], [[0.5], [2.0], [-3.0]]),
    "obj_bin empty": ("obj_bin", quad([], [], []), lin([], []), [], [], []),
    "quad_todict keys sorted and summed": (
        "quad_todict", quad([2, 0, 2], [[0, 2, 0], [1], [0]], [[1.0, 2.0, 4.0], [8.0], [0.5]]),
        [[9, 1], [0, 5], [0, 4]]),
    "quad_todict variables sharing a label pair": (
        "quad_todict", quad([0, 1], [[1], [0, 2]], [[1.0], [2.0, -1.0]]), [[3, 3], [3, 3, 7], [1, 0]]),
    "quad_todict rows beyond index_list left out": ("quad_todict", quad([0], [[0], [0]], [[1.0], [2.0]]), [[0, 0]]),
    "quad_todict empty": ("quad_todict", quad([], [], []), []),
}


@pytest.mark.parametrize("case", PARITY)
def test_same_lists_as_the_float32_function(case):
    name, *args = PARITY[case]
    narrow, wide = twins(name)
    want = lists(narrow(*(build(a, False) for a in args)))
    got = wide(*(build(a, True) for a in args))
    assert type(got) in (Lin64, Quad64, dict)
    assert same_nested(lists(got), want)


# --- values in double ------------------------------------------------------------------------


def merged(lin_a, lin_b, a, a_):
    """add_lin's sum of two lists of distinct sorted indices and non-zero factors, in Python floats:
    sum_quads' fold of two operands."""
    folded = fold_reference([dict(zip(*lin_a)), dict(zip(*lin_b))], [a, a_])
    return list(folded), list(folded.values())


ADD_LIN_VALUES = [
    (([0, 1], [0.1, BIG + 1]), ([1, 2], [0.2, 0.3]), 3.0, 0.7),
    (([0], [1.0]), ([0, 5], [1.0, 2.0]), 0.1, BIG + 1),  # the factors are not narrowed
    (([0, 1], [0.1, 0.1]), ([0, 1], [-0.1, -0.3]), 3.0, 1.0),  # 0.3 - 0.1 * 3 is not zero in double
]


@pytest.mark.parametrize("lin_a, lin_b, a, a_", ADD_LIN_VALUES)
def test_add_lin64_values(lin_a, lin_b, a, a_):
    got = _arrays.add_lin64(Lin64(*lin_a), Lin64(*lin_b), a, a_)
    assert same_nested(lists(got), merged(lin_a, lin_b, a, a_))


def test_add_quad64_values():
    a, a_ = 0.1, 3.0
    q = Quad64([0, 1], [[0, 1], [1]], [[0.1, BIG + 1], [0.7]])
    q_ = Quad64([0, 2], [[1, 2], [2]], [[0.2, 1.0], [BIG + 1]])
    got = _arrays.add_quad64(q, q_, a, a_)
    assert got.index_list == [0, 1, 2]
    assert got.index_list_list == [[0, 1, 2], [1], [2]]
    want = [[0.1 * a, (BIG + 1) * a + 0.2 * a_, 1.0 * a_], [0.7 * a], [(BIG + 1) * a_]]
    assert same_nested(got.coef_list_list, want)


def test_scaling_values():
    assert _arrays.times_lin64(0.1, Lin64([2, 0], [3.0, BIG + 1])).coef_list == [0.1 * 3.0, (BIG + 1) * 0.1]
    got = _arrays.times_quad64(BIG + 1, Quad64([0], [[0, 1]], [[0.1, 1e302]]))
    assert same_nested(got.coef_list_list, [[0.1 * (BIG + 1), math.inf]])


def square_rows(index, coef, diagonal):
    """pow_lin's rows in Python floats: row r is position r with every later position."""
    n = len(index)
    return (index, [index[r:] for r in range(n)],
            [[diagonal(coef[r])] + [(coef[r] + coef[r]) * coef[j] for j in range(r + 1, n)] for r in range(n)])


SQUARES = [
    ([0, 1, 2], [0.1, BIG + 1, -0.3]),
    ([5, 2, 5], [1e-200, 1e200, 0.7]),  # 1e-200 squared underflows to 0.0; 1e200 squared overflows
]


@pytest.mark.parametrize("index, coef", SQUARES)
def test_pow_lin64_values(index, coef):
    got = _arrays.pow_lin64(Lin64(index, coef))
    assert same_nested(lists(got), square_rows(index, coef, lambda c: c * c))


@pytest.mark.parametrize("index, coef", SQUARES)
@pytest.mark.parametrize("c", [0.1, -(BIG + 1)])
def test_pow_cond_bin64_values(index, coef, c):
    got = _arrays.pow_cond_bin64(Lin64(index, coef), c)
    assert same_nested(lists(got), square_rows(index, coef, lambda c_i: c_i * ((c + c) + c_i)))


def test_large_pow_lin64_matches():
    np = pytest.importorskip("numpy")
    n = 1500
    rng = np.random.default_rng(7)
    index = rng.integers(0, 400, n)
    coef = rng.standard_normal(n)
    got = _arrays.pow_lin64(Lin64(index.tolist(), coef.tolist()))
    assert got.index_list == index.tolist()
    rows, coefs = got.index_list_list, got.coef_list_list
    for r in range(n):
        assert rows[r] == index[r:].tolist()
        want = np.concatenate(([coef[r] * coef[r]], (coef[r] + coef[r]) * coef[r + 1:]))
        assert np.array_equal(np.array(coefs[r]), want), r


def obj_bin_rows(c, l, w, r):
    """obj_bin's rows, in Python floats, for quad [[x0*x0 (c[0]), x0*x1 (c[1])], [x1*x1 (c[2])]] and
    lin l[0]*x1 + l[1]*x2, where x_v = r[v] + w[v] . slots of v: x0 quadratic only, x1 shared, x2 linear only."""
    (w0a, w0b), (w1,), (w2,) = w
    square_0 = [[(c[0] * w0a) * (w0a + (r[0] + r[0])), ((c[0] + c[0]) * w0a) * w0b], [(c[0] * w0b) * (w0b + (r[0] + r[0]))]]
    product_01 = [[(c[1] * w0a) * r[1], (c[1] * w0a) * w1], [(c[1] * w0b) * r[1], (c[1] * w0b) * w1],
                  [(c[1] * w1) * r[0]]]
    square_1 = [[(l[0] * w1) + (w1 * (w1 * c[2]))]]
    linear_2 = [[l[1] * w2]]
    return square_0 + product_01 + square_1 + linear_2


@pytest.mark.parametrize("c, l, w, r", [
    ([0.1, BIG + 1, 0.3], [0.7, -0.1], [[0.1, BIG + 1], [3.0], [0.2]], [0.3, BIG + 1, 0.0]),
    ([1e200, 1e-200, 1.0], [1e300, 1.0], [[1e200, 1.0], [1e-300], [1e10]], [1e100, 1.0, 0.0]),
])
def test_obj_bin64_values(c, l, w, r):
    args = (Quad64([0, 1], [[0, 1], [1]], [[c[0], c[1]], [c[2]]]), Lin64([1, 2], l), [0, 2, 3], w, [[x] for x in r])
    got = _arrays.obj_bin64(*args)
    assert got.index_list == [0, 1, 0, 1, 2, 2, 3]
    assert got.index_list_list == [[0, 1], [1], [0, 2], [1, 2], [2], [2], [3]]
    assert same_nested(got.coef_list_list, obj_bin_rows(c, l, w, r))


def test_quad64_todict_sums_in_double():
    # equal keys add in term order: 2**24 + 1 + 1 is exact in double, lost in float32
    q = Quad64([0, 1, 0], [[1, 1], [0], [1]], [[BIG, 1.0], [0.1], [1.0]])
    table = [[0, 0], [0, 1]]
    got = _arrays.quad64_todict(q, table)
    assert lists(got) == [(((0, 0), (0, 1)), BIG + 2.0), (((0, 1), (0, 0)), 0.1)]
    assert kf.quad_todict(kf.Quad(q.index_list, q.index_list_list, q.coef_list_list), table)[((0, 0), (0, 1))] == BIG


def test_quad64_todict_reads_a_numpy_label_table():
    np = pytest.importorskip("numpy")
    q = Quad64([0, 1], [[1], [1]], [[0.1], [0.2]])
    table = np.broadcast_to(np.array([[5, 6]]), (10**6, 2))  # only the rows looked up are read
    assert _arrays.quad64_todict(q, table) == {((5, 6), (5, 6)): 0.1 + 0.2}


def test_results_are_new_records():
    lin_ = Lin64([0], [1.0])
    scaled = _arrays.times_lin64(1.0, lin_)
    summed = _arrays.add_lin64(lin_, Lin64([], []), 1.0, 1.0)
    lin_.append(1, 2.0)
    assert lists(scaled) == lists(summed) == ([0], [1.0])


# --- failures and refusals, worded as the float32 function's ----------------------------------


def outcome(call):
    try:
        call()
    except BaseException as error:  # noqa: BLE001 - the exception itself is what is compared
        return type(error).__name__, str(error)
    return None


def narrow_wording(message):
    """A message of a float64 form as its float32 function would word it."""
    message = re.sub(r"(\w+)64\(\)", r"\1()", message)
    return message.replace("'Lin64'", "'Lin'").replace("'Quad64'", "'Quad'")


FAILURES = {
    "add_lin short coefficients": ("add_lin", (lin([0, 1], [1.0]), lin([0, 2], [1.0, 2.0]), 1.0, 1.0), {}),
    "add_lin short second": ("add_lin", (lin([0], [1.0]), lin([0, 1], []), 1.0, 1.0), {}),
    "add_quad missing row": ("add_quad", (quad([0, 1], [[0]], [[1.0]]), quad([1], [[1]], [[1.0]]), 1.0, 1.0), {}),
    "add_quad short coefficients": (
        "add_quad", (quad([0], [[0, 1]], [[1.0]]), quad([0], [[1, 2]], [[1.0, 1.0]]), 1.0, 1.0), {}),
    "add_quad row past a short row list": (
        "add_quad", (quad([2, 5], [[2]], [[1.0]]), quad([3], [[3]], [[1.0]]), 1.0, 1.0), {}),
    "factor not a number": ("add_lin", (lin([0], [1.0]), lin([0], [1.0]), "2", 1.0), {}),
    "factor too large": ("times_lin", (10**400, lin([0], [1.0])), {}),
    "wrong class": ("add_quad", (lin([0], [1.0]), quad([0], [[0]], [[1.0]]), 1.0, 1.0), {}),
    "missing argument": ("times_quad", (1.0,), {}),
    "keyword arguments": ("add_lin", (), {"lin": lin([0], [1.0]), "lin_": lin([1], [1.0]), "a": 1.0, "b": 1.0}),
    "too many arguments": ("times_lin", (1.0, lin([0], [1.0]), 3), {}),
    "pow_lin short coefficients": ("pow_lin", (lin([0, 1, 2], [1.0]),), {}),
    "pow_cond_bin short coefficients": ("pow_cond_bin", (lin([0, 1], []), 1.0), {}),
    "pow_cond_bin shift not a number": ("pow_cond_bin", (lin([0], [1.0]), None), {}),
    "pow_lin wrong class": ("pow_lin", (quad([0], [[0]], [[1.0]]),), {}),
    "obj_bin variable without a first slot": ("obj_bin", (quad([0], [[1]], [[1.0]]), lin([], []), [0], [[1.0]], [[0.0]]), {}),
    "obj_bin variable without weights": ("obj_bin", (quad([], [], []), lin([1], [1.0]), [0, 1], [[1.0]], [[0.0]]), {}),
    "obj_bin variable without a range": ("obj_bin", (quad([1], [[1]], [[1.0]]), lin([], []), [0, 1], [[1.0], [1.0]], [[0.0]]), {}),
    "obj_bin empty range": ("obj_bin", (quad([0], [[0]], [[1.0]]), lin([], []), [0], [[1.0]], [[]]), {}),
    "obj_bin missing coefficient": ("obj_bin", (quad([0], [[0, 0]], [[1.0]]), lin([], []), [0], [[1.0]], [[0.0]]), {}),
    "obj_bin short linear coefficients": ("obj_bin", (quad([], [], []), lin([0], []), [0], [[1.0]], [[0.0]]), {}),
    "obj_bin weights not numbers": ("obj_bin", (quad([], [], []), lin([], []), [0], [["x"]], [[0.0]]), {}),
    "obj_bin negative first slot": ("obj_bin", (quad([], [], []), lin([], []), [-1], [[1.0]], [[0.0]]), {}),
    "quad_todict variable without labels": ("quad_todict", (quad([0], [[3]], [[1.0]]), [[0, 0]]), {}),
    "quad_todict one label": ("quad_todict", (quad([0], [[0]], [[1.0]]), [[0]]), {}),
    "quad_todict missing coefficient": ("quad_todict", (quad([0], [[0, 0]], [[1.0]]), [[0, 0]]), {}),
    "quad_todict missing row": ("quad_todict", (quad([0, 0], [[0]], [[1.0]]), [[0, 0]]), {}),
    "quad_todict table not a sequence": ("quad_todict", (quad([0], [[0]], [[1.0]]), 3), {}),
}


@pytest.mark.parametrize("case", FAILURES)
def test_failures_worded_as_the_float32_function(case):
    name, args, kwargs = FAILURES[case]
    narrow, wide = twins(name)
    want = outcome(lambda: narrow(*(build(a, False) for a in args),
                                  **{k: build(v, False) for k, v in kwargs.items()}))
    got = outcome(lambda: wide(*(build(a, True) for a in args), **{k: build(v, True) for k, v in kwargs.items()}))
    assert want is not None
    assert got is not None and (got[0], narrow_wording(got[1])) == want


def test_float32_classes_refused():
    with pytest.raises(TypeError, match=r"argument 'lin_': 'Lin' object cannot be converted to 'Lin64'"):
        _arrays.add_lin64(Lin64([], []), kf.Lin([], []), 1.0, 1.0)
    with pytest.raises(TypeError, match=r"argument 'quad': 'Quad' object cannot be converted to 'Quad64'"):
        _arrays.times_quad64(1.0, kf.Quad([], [], []))


# --- docstrings ------------------------------------------------------------------------------

DOCUMENTED = ["add_lin64", "add_quad64", "times_lin64", "times_quad64", "pow_lin64", "pow_cond_bin64", "obj_bin64",
              "quad64_todict"]


@pytest.mark.parametrize("name", DOCUMENTED)
def test_docstring_examples_run(name):
    func = getattr(_arrays, name)
    assert func.__text_signature__ is not None
    for section in ("Parameters", "Returns", "Examples"):
        assert f"\n{section}\n---" in func.__doc__
    test = doctest.DocTestParser().get_doctest(func.__doc__, {}, name, None, 0)
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
    runner.run(test)
    assert runner.summarize(verbose=False).failed == 0
