"""The float64 forms of korvalix.arrays (Lin64, Quad64 and the functions over them) against exact
references: Python floats, which are IEEE doubles, folded in the order the kernels fold. Their
float32 twins are the rest of the suite's."""

import math

import pytest

import korvalixfunc as kf
from korvalix import _arrays
from korvalix import arrays as ka
from korvalix.arrays import Lin64, Quad64

BIG = 2.0**24  # the last integer float32 holds exactly is 2**24; 2**24 + 1 is not one
INF = math.inf


def same(x, y):
    """Equal as doubles, NaN matching NaN and the sign of zero counted."""
    if x != x or y != y:
        return x != x and y != y
    return x == y and math.copysign(1.0, x) == math.copysign(1.0, y)


def same_lists(xs, ys):
    return len(xs) == len(ys) and all(same(x, y) for x, y in zip(xs, ys))


def coo_of(quad):
    row, col, coef = ka.quad_to_coo(quad)
    return list(zip(row.tolist(), col.tolist())), coef.tolist()


# --- the classes -----------------------------------------------------------------------------


def test_lists_keep_float64_values_and_are_new_lists():
    values = [0.1, BIG + 1, 1e300, -0.0, INF, 5e-324]
    lin = Lin64(range(6), values)
    assert same_lists(lin.coef_list, values)
    lin.coef_list.append(1.0)  # a copy: the record is not changed through it
    lin.append(7, BIG + 3)
    assert lin.index_list == [0, 1, 2, 3, 4, 5, 7]
    assert same_lists(lin.coef_list, values + [BIG + 3])
    quad = Quad64([0], [[1, 2]], [[0.1, 1e300]])
    quad.coef_list_list = [[BIG + 1, 0.2]]
    assert quad.coef_list_list == [[BIG + 1, 0.2]]
    assert kf.Lin([0], [0.1]).coef_list != [0.1]  # the float32 class still narrows


@pytest.mark.parametrize(
    "make, error",
    [
        (lambda: Lin64([0], ["x"]), TypeError),
        (lambda: Lin64([-1], [1.0]), OverflowError),
        (lambda: Lin64([0], [10**400]), OverflowError),  # float32 would make it inf; float64 cannot hold it
        (lambda: Quad64([0], [[0]], "a"), TypeError),
        (lambda: Lin64([], []).append(0, None), TypeError),
    ],
)
def test_refused_values(make, error):
    with pytest.raises(error):
        make()


@pytest.mark.parametrize(
    "call",
    [
        lambda q, lin: _arrays.quad64_to_coo(kf.Quad([], [], [])),
        lambda q, lin: ka.sum_quads([q, kf.Quad([], [], [])], [1.0, 1.0]),
        lambda q, lin: ka.energies(q, [[1, 1]], kf.Lin([0], [1.0])),
        lambda q, lin: ka.prod_lin(lin, kf.Lin([0], [1.0])),
        lambda q, lin: ka.quad_to_coo(q, [[0, 0], [0, 1]]),
    ],
    ids=["quad64_to_coo(Quad)", "mixed sum", "Quad64 with Lin", "Lin64 by Lin", "labels"],
)
def test_the_two_forms_do_not_mix(call):
    with pytest.raises(TypeError):
        call(Quad64([0], [[1]], [[1.0]]), Lin64([0], [1.0]))


def test_quad_from_coo_dtype():
    q32 = ka.quad_from_coo([1, 0, 1], [2, 0, 1], [0.1, BIG + 1, 2.0])
    q64 = ka.quad_from_coo([1, 0, 1], [2, 0, 1], [0.1, BIG + 1, 2.0], dtype="float64")
    assert isinstance(q32, kf.Quad) and isinstance(q64, Quad64)
    assert (q64.index_list, q64.index_list_list) == (q32.index_list, q32.index_list_list)
    assert q64.coef_list_list == [[BIG + 1], [2.0, 0.1]]
    with pytest.raises(ValueError, match="dtype"):
        ka.quad_from_coo([0], [0], [1.0], dtype="float16")


# --- sums ------------------------------------------------------------------------------------

# (row, col, coef) triples; quad_to_coo sums equal keys as a left fold in row order.
COO_CASES = {
    "distinct": ([0, 1, 1], [1, 0, 2], [0.5, 0.25, 3.0]),
    "repeated pair": ([0, 0, 0], [1, 1, 1], [BIG, 1.0, 1.0]),
    "float32 loses the digit": ([2, 2], [3, 3], [BIG, 1.0]),
    "cancels to zero": ([0, 0, 1], [1, 1, 1], [0.1, -0.1, 1.0]),
    "nan": ([0, 0], [0, 0], [math.nan, 1.0]),
    "inf minus inf": ([0, 0], [0, 0], [INF, -INF]),
    "huge": ([0, 0], [0, 0], [1e308, 1e308]),
    "tiny": ([0, 0], [0, 0], [5e-324, 5e-324]),
}


def coo_reference(rows, cols, coefs):
    sums = {}
    for key, c in zip(zip(rows, cols), coefs):  # stable by key: input order within a key
        sums[key] = sums[key] + c if key in sums else c
    keys = sorted(sums)
    return keys, [sums[k] for k in keys]


@pytest.mark.parametrize("case", COO_CASES)
def test_quad_to_coo_sums_in_float64(case):
    rows, cols, coefs = COO_CASES[case]
    keys, values = coo_of(ka.quad_from_coo(rows, cols, coefs, dtype="float64"))
    want_keys, want_values = coo_reference(rows, cols, coefs)
    assert keys == want_keys
    assert same_lists(values, want_values)


def test_quad_to_coo_unsorted_terms_are_sorted_and_summed():
    # rows out of order and a repeated row variable: the sort path, not the ordered one
    quad = Quad64([3, 1, 3], [[0, 0], [2], [0]], [[BIG, 1.0], [0.5], [1.0]])
    assert coo_of(quad) == ([(1, 2), (3, 0)], [0.5, BIG + 2])


def fold_reference(operands, factors):
    """sum_quads' fold on operands with distinct keys: scaled terms, equal keys summed as they are
    met, a sum of zero (either sign) dropped, a term met alone kept even when zero."""
    acc = {}
    for terms, f in zip(operands, factors):
        if f == 0.0 and acc:
            continue
        for key, c in terms.items():
            if key in acc:
                s = acc.pop(key) + c * f
                if s != 0.0:
                    acc[key] = s
            else:
                acc[key] = c * f
    return dict(sorted(acc.items()))


SUM_CASES = {
    "large plus one": ([{(0, 0): BIG}, {(0, 0): 1.0}, {(0, 0): 1.0}], [1.0, 1.0, 1.0]),
    "cancellation drops the key": ([{(0, 1): 0.1, (1, 1): 2.0}, {(0, 1): 0.1}, {(0, 1): -0.2}], [1.0, 1.0, 1.0]),
    "dropped key comes back": ([{(0, 0): 1.0}, {(0, 0): -1.0}, {(0, 0): 3.0}], [1.0, 1.0, 0.5]),
    "factors in float64": ([{(0, 0): 0.1}, {(1, 2): 0.3}, {(0, 0): 0.2}], [3.0, 0.1, 7.0]),
    "nan and inf kept": ([{(0, 0): INF}, {(0, 0): -INF}, {(0, 0): 1.0, (2, 2): math.nan}], [1.0, 1.0, 1.0]),
    "zero factor skipped": ([{(0, 0): 1.0}, {(0, 0): 5.0}, {(1, 1): 2.0}], [2.0, 0.0, 1.5]),
    "overflow": ([{(0, 0): 1e308}, {(0, 0): 1e308}, {(1, 1): 1.0}], [1.0, 1.0, 1.0]),
}


def quad64_of(terms):
    keys = sorted(terms)
    return ka.quad_from_coo([k[0] for k in keys], [k[1] for k in keys], [terms[k] for k in keys], dtype="float64")


@pytest.mark.parametrize("case", SUM_CASES)
def test_sum_quads_against_the_float64_fold(case):
    operands, factors = SUM_CASES[case]
    got = ka.sum_quads([quad64_of(t) for t in operands], factors)
    assert isinstance(got, Quad64)
    keys, values = coo_of(got)
    want = fold_reference(operands, factors)
    assert keys == list(want)
    assert same_lists(values, list(want.values()))


def test_sum_quads_merge_matches_the_pairwise_fold():
    # one operand out of row order takes the fold; the same operands in order take the k-way merge
    a = Quad64([0, 2], [[0, 1], [2]], [[BIG, 0.1], [1.0]])
    b = Quad64([0], [[1]], [[-0.1]])
    c_sorted = Quad64([0, 2], [[0], [2]], [[1.0], [BIG]])
    c_unsorted = Quad64([2, 0], [[2], [0]], [[BIG], [1.0]])
    factors = [1.0, 1.0, 1.0]
    pairwise = ka.sum_quads([ka.sum_quads([a, b], [1.0, 1.0]), c_sorted], [1.0, 1.0])
    merged = ka.sum_quads([a, b, c_sorted], factors)
    folded = ka.sum_quads([a, b, c_unsorted], factors)
    assert merged.index_list == pairwise.index_list == [0, 2]
    assert merged.index_list_list == pairwise.index_list_list == [[0], [2]]
    assert merged.coef_list_list == pairwise.coef_list_list == [[BIG + 1], [BIG + 1]]
    assert coo_of(folded) == coo_of(merged)


# --- energies, products, passes ---------------------------------------------------------------


def test_energies_sum_in_term_order():
    # 2**53 + 1 rounds back to 2**53, so the order of the terms shows in the result
    quad = Quad64([0, 1], [[0, 1], [1]], [[2.0**53, 1.0], [1.0]])
    lin = Lin64([0, 1], [0.1, -(2.0**53)])
    samples = [[1, 1], [1, 0], [0, 1], [0, 0]]
    got = ka.energies(quad, samples, lin, offset=0.5).tolist()
    terms = [((0, 0), 2.0**53), ((0, 1), 1.0), ((1, 1), 1.0), ((0,), 0.1), ((1,), -(2.0**53))]
    want = []
    for x in samples:
        total = 0.0
        for variables, c in terms:
            if all(x[v] for v in variables):
                total += c
        want.append(total + 0.5)
    assert got == want
    # float32 coefficients would have lost 0.1's digits
    assert ka.energies(Quad64([0], [[0]], [[0.1]]), [[1]]).tolist() == [0.1]
    assert ka.energies(kf.Quad([0], [[0]], [[0.1]]), [[1]]).tolist() != [0.1]


@pytest.mark.parametrize(
    "lin, lin_",
    [
        (([0, 2], [0.1, BIG + 1]), ([1, 2], [3.0, 0.7])),
        (([1], [1e200]), ([0], [1e200])),  # past float64's range: inf
        (([0, 0], [1.0, 2.0]), ([0], [0.3])),  # repeated index: two terms, not folded
    ],
)
def test_prod_lin_has_the_float32_terms_in_float64(lin, lin_):
    got = ka.prod_lin(Lin64(*lin), Lin64(*lin_))
    twin = ka.prod_lin(kf.Lin(lin[0], [1.0] * len(lin[0])), kf.Lin(lin_[0], [1.0] * len(lin_[0])))
    assert (got.index_list, got.index_list_list) == (twin.index_list, twin.index_list_list)
    coefs = sorted(x * y for x in lin[1] for y in lin_[1])
    assert sorted(c for row in got.coef_list_list for c in row) == coefs


def test_lin_to_arrays_and_diagonal():
    lin = Lin64([2, 0, 2], [BIG + 1, 0.1, -0.0])
    index, coef = ka.lin_to_arrays(lin)
    assert index.tolist() == [2, 0, 2] and same_lists(coef.tolist(), [BIG + 1, 0.1, -0.0])
    diagonal = _arrays.lin64_to_diagonal_quad(lin)
    coo = ka.quad_from_coo([2, 0, 2], [2, 0, 2], [BIG + 1, 0.1, -0.0], dtype="float64")
    assert (diagonal.index_list, diagonal.index_list_list) == (coo.index_list, coo.index_list_list)
    assert [same_lists(x, y) for x, y in zip(diagonal.coef_list_list, coo.coef_list_list)] == [True, True]
    assert _arrays.lin64_size(lin) == 3
    with pytest.raises(ValueError, match="coefficients for"):
        _arrays.lin64_to_diagonal_quad(Lin64([0, 1], [1.0]))


def test_flat_round_trip_keeps_every_double():
    quad = Quad64([0, 3], [[1, 2], [3]], [[0.1, math.nan], [BIG + 1]])
    assert _arrays.quad64_sizes(quad) == (2, 3, 3)
    rows, offsets, columns, coefs = _arrays.quad64_to_flat(quad)
    assert len(coefs) == 3 * 8
    back = _arrays.quad64_from_flat(*(memoryview(b).cast("Q") for b in (rows, offsets, columns)),
                                    memoryview(coefs).cast("d"), 4)
    assert (back.index_list, back.index_list_list) == (quad.index_list, quad.index_list_list)
    assert [same_lists(x, y) for x, y in zip(back.coef_list_list, quad.coef_list_list)] == [True, True]
    assert _arrays.quad64_to_flat(Quad64([0], [[1]], [])) is None
    with pytest.raises(ValueError, match="not below the limit 3"):
        _arrays.quad64_from_flat(*(memoryview(b).cast("Q") for b in (rows, offsets, columns)),
                                 memoryview(coefs).cast("d"), 3)


def test_split_qubo_folds_in_float64():
    # (1, 0) joins (0, 1): 2**24 + 1, which a float32 sum would round to 2**24
    linear, rows, cols, coefs = _arrays.split_qubo64([0, 0, 1, 1], [0, 1, 0, 1], [0.1, BIG, 1.0, 0.3], 2)
    assert memoryview(linear).tolist() == [0.1, 0.3]
    assert (memoryview(rows).tolist(), memoryview(cols).tolist()) == ([0], [1])
    assert memoryview(coefs).tolist() == [BIG + 1]
