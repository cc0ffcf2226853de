"""korvalix.arrays coordinate paths: quad_from_coo against a Python model, quad_to_coo against
quad_todict (same keys, sums, order and failures), lin_to_arrays, and the output arrays."""

import array
import math
import re

import numpy as np
import pytest
from hypothesis import given
from hypothesis import strategies as st

import korvalixfunc as kf
import reference_model as model
from korvalix import arrays as ka
from reliability_cases import snapshot
from support import InternalFailure
from support import bits as raw_bits
from test_differential import BUDGET, coefficient, index, quad_lists, to_quad


def bits(x):
    """The float32 bits of x, every NaN alike (the module's rule for bit-for-bit equality)."""
    return "nan" if x != x else raw_bits(x)

# --- quad_from_coo ------------------------------------------------------------------------------


def coo_model(rows, cols, coefs):
    """Rows ascending; within a row columns ascending, equal columns in input order."""
    order = sorted(range(len(rows)), key=lambda t: (rows[t], cols[t], t))
    index_list, index_list_list, coef_list_list = [], [], []
    for t in order:
        if not index_list or index_list[-1] != rows[t]:
            index_list.append(rows[t])
            index_list_list.append([])
            coef_list_list.append([])
        index_list_list[-1].append(cols[t])
        coef_list_list[-1].append(model.f32(coefs[t]))
    return index_list, index_list_list, coef_list_list


def as_quad_lists(quad):
    return quad.index_list, quad.index_list_list, [[bits(c) for c in row] for row in quad.coef_list_list]


def bits_of(lists):
    rows, columns, coefs = lists
    return rows, columns, [[bits(c) for c in row] for row in coefs]


@st.composite
def triples(draw):
    variables = draw(st.sampled_from([st.integers(0, 5), index]))
    n = draw(st.integers(0, 12))
    rows = draw(st.lists(variables, min_size=n, max_size=n))
    cols = draw(st.lists(variables, min_size=n, max_size=n))
    coefs = draw(st.lists(coefficient, min_size=n, max_size=n))
    return rows, cols, coefs


def container(values, kind, numeric):
    if kind == "list":
        return values
    if kind == "tuple":
        return tuple(values)
    if numeric == "index":
        return np.array(values, dtype=np.uint64) if kind == "ndarray" else array.array("Q", values)
    with np.errstate(over="ignore"):
        return np.array(values, dtype=np.float64) if kind == "ndarray" else array.array("d", values)


@BUDGET
@given(data=triples(), kind=st.sampled_from(["list", "tuple", "ndarray", "array"]))
def test_quad_from_coo_matches_the_model(data, kind):
    rows, cols, coefs = data
    quad = ka.quad_from_coo(container(rows, kind, "index"), container(cols, kind, "index"),
                            container(coefs, kind, "coef"))
    assert type(quad) is kf.Quad
    assert as_quad_lists(quad) == bits_of(coo_model(rows, cols, coefs))


@pytest.mark.parametrize("n, top", [(200_000, 1_000), (200_000, 2**40), (70_000, 3)])
def test_quad_from_coo_large_inputs_match_the_model(n, top):
    # Dense rows take the counting sort, sparse ones the comparison sort; both must stay stable.
    rng = np.random.default_rng(n + top)
    rows = rng.integers(0, top, n, dtype=np.uint64)
    cols = rng.integers(0, 4, n, dtype=np.uint64)
    coefs = rng.standard_normal(n).astype(np.float32)
    quad = ka.quad_from_coo(rows, cols, coefs)
    order = np.lexsort((np.arange(n), cols, rows))
    assert quad.index_list == np.unique(rows).tolist()
    flat_cols = [c for row in quad.index_list_list for c in row]
    flat_coefs = np.array([c for row in quad.coef_list_list for c in row], dtype=np.float32)
    assert flat_cols == cols[order].tolist()
    assert np.array_equal(flat_coefs.view(np.uint32), coefs[order].view(np.uint32))


def test_quad_from_coo_reads_every_native_format_and_narrows_like_the_module():
    for dtype in [np.int8, np.uint8, np.int16, np.uint16, np.int32, np.uint32, np.int64, np.uint64]:
        quad = ka.quad_from_coo(np.array([2, 1], dtype=dtype), np.array([0, 1], dtype=dtype), [1, 2])
        assert quad.index_list == [1, 2], dtype
    values = [0.1, 1e40, -1e40, 1e-50, 2**60]
    for coefs in [values, np.array(values), array.array("d", values)]:
        quad = ka.quad_from_coo([0] * 5, list(range(5)), coefs)
        assert quad.coef_list_list == kf.Quad([0], [list(range(5))], [values]).coef_list_list
    quad = ka.quad_from_coo(np.array([0, 0]), np.array([0, 1]), np.array([1.5, 2.5], dtype=np.float16))
    assert quad.coef_list_list == [[1.5, 2.5]]


@pytest.mark.parametrize(
    "row, col, coef, error, message",
    [
        ([0, 1], [0], [1.0, 1.0], ValueError, "argument 'col': length 1 differs from the length 2 of row"),
        ([0], [0], [1.0, 2.0], ValueError, "argument 'coef': length 2 differs from the length 1 of row"),
        ([-1], [0], [1.0], ValueError, "argument 'row': indices must be between 0 and 2**64 - 1"),
        ([0], np.array([-3]), [1.0], ValueError, "argument 'col': indices must be between 0 and 2**64 - 1"),
        ([0], [2**64], [1.0], ValueError, "argument 'col': indices must be between 0 and 2**64 - 1"),
        ([0.5], [0], [1.0], TypeError, "argument 'row': "),
        (np.array([1.0]), [0], [1.0], TypeError, "argument 'row': "),
        ([0], [0], ["x"], TypeError, "argument 'coef': "),
        ("ab", [0], [1.0], TypeError, "argument 'row': "),
        (np.zeros((1, 1), dtype=np.int64), [0], [1.0], ValueError,
         "argument 'row': expected a one-dimensional array, got 2 dimensions"),
        ([0], [0], np.zeros((1, 1)), ValueError, "argument 'coef': expected a one-dimensional array, got 2 dimensions"),
        ([0], np.int64(3), [1.0], ValueError, "argument 'col': expected a one-dimensional array, got 0 dimensions"),
    ],
)
def test_quad_from_coo_refuses_bad_arguments(row, col, coef, error, message):
    with pytest.raises(error, match="^" + re.escape(message)):
        ka.quad_from_coo(row, col, coef)


# --- quad_to_coo --------------------------------------------------------------------------------


def outcome(compute):
    try:
        return ("ok", compute())
    except (InternalFailure, model.ModelFailure) as failure:
        return ("fail", str(failure.args[0]))


def coo_as_dict(row, col, coef, labelled):
    row, col = row.tolist(), col.tolist()
    if labelled:
        return {(tuple(r), tuple(c)): bits(float(v)) for r, c, v in zip(row, col, coef)}
    return {(r, c): bits(float(v)) for r, c, v in zip(row, col, coef)}


@BUDGET
@given(lists=quad_lists(elements=st.integers(0, 5)), labelled=st.booleans())
def test_quad_to_coo_agrees_with_quad_todict(lists, labelled):
    quad = to_quad(lists)
    before = snapshot([quad.index_list, quad.index_list_list, quad.coef_list_list])
    labels = [[v % 3, 7 - v] for v in range(5)] if labelled else [[v, 0] for v in range(6)]
    expected = outcome(lambda: kf.quad_todict(quad, labels))
    got = outcome(lambda: ka.quad_to_coo(quad, labels if labelled else None))
    assert got[0] == expected[0], (got, expected)
    if got[0] == "fail":
        assert got[1] == expected[1]
    else:
        if labelled:
            keys = {key: bits(v) for key, v in expected[1].items()}
        else:
            keys = {(r[0], c[0]): bits(v) for (r, c), v in expected[1].items()}
        assert coo_as_dict(*got[1], labelled) == keys
        assert list(coo_as_dict(*got[1], labelled)) == list(keys), "keys not ascending"
    assert snapshot([quad.index_list, quad.index_list_list, quad.coef_list_list]) == before


@pytest.mark.parametrize("shuffled", [False, True])
def test_quad_to_coo_sums_long_runs_as_one_left_fold(shuffled):
    # Runs of equal keys longer than a block of the parallel export, across block boundaries, in
    # key order and out of it: each sum must still be the sequential float32 fold.
    rng = np.random.default_rng(7)
    width = 150_000
    columns = np.sort(rng.integers(0, 3, width)).tolist()
    coefs = (rng.standard_normal(width) * 10.0 ** rng.integers(-6, 6, width)).astype(np.float32).tolist()
    rows = [[0, 2, 1] if shuffled else [0, 1, 2]][0]
    quad = kf.Quad(rows, [columns] * 3, [coefs] * 3)
    expected = kf.quad_todict(quad, [[0, 0], [1, 0], [2, 0]])
    row, col, coef = ka.quad_to_coo(quad)
    got = {((r, 0), (c, 0)): float(v) for r, c, v in zip(row.tolist(), col.tolist(), coef)}
    assert list(got) == list(expected)
    assert [bits(v) for v in got.values()] == [bits(v) for v in expected.values()]


@pytest.mark.parametrize(
    "lists, labels, message",
    [
        (([0, 1], [[0]], [[1.0]]), None, "index out of bounds: the len is 1 but the index is 1"),
        (([0, 1], [[0], [1]], [[1.0]]), None, "index out of bounds: the len is 1 but the index is 1"),
        (([0], [[0, 1]], [[1.0]]), None, "index out of bounds: the len is 1 but the index is 1"),
        (([0], [[1]], [[1.0]]), [[0, 0], [5]], "index out of bounds: the len is 1 but the index is 1"),
        (([0], [[2]], [[1.0]]), [[0, 0], [1, 1]], "index out of bounds: the len is 2 but the index is 2"),
    ],
)
def test_quad_to_coo_fails_as_quad_todict(lists, labels, message):
    with pytest.raises(InternalFailure, match="^" + re.escape(message) + "$"):
        ka.quad_to_coo(kf.Quad(*lists), labels)
    assert ka.InternalFailure is InternalFailure


def test_quad_to_coo_shapes_and_types():
    quad = kf.Quad([1, 0], [[0, 0], [1]], [[1.0, 2.0], [0.1]])
    row, col, coef = ka.quad_to_coo(quad)
    assert (row.dtype, col.dtype, coef.dtype) == (np.uint64, np.uint64, np.float32)
    assert row.tolist() == [0, 1] and col.tolist() == [1, 0] and coef.tolist() == [model.f32(0.1), 3.0]
    row, col, coef = ka.quad_to_coo(quad, [[5, 6], [7, 8]])
    assert row.shape == (2, 2) and row.tolist() == [[5, 6], [7, 8]] and col.tolist() == [[7, 8], [5, 6]]
    empty = ka.quad_to_coo(kf.Quad([], [], []))
    assert [a.shape for a in empty] == [(0,), (0,), (0,)]
    assert [a.shape for a in ka.quad_to_coo(kf.Quad([], [], []), [])] == [(0, 2), (0, 2), (0,)]


# --- lin_to_arrays and the arrays ---------------------------------------------------------------


def test_lin_to_arrays_keeps_both_lists_as_held():
    index, coef = ka.lin_to_arrays(kf.Lin([3, 2**64 - 1, 3], [0.5, -0.0]))
    assert index.dtype == np.uint64 and index.tolist() == [3, 2**64 - 1, 3]
    assert coef.dtype == np.float32 and [bits(float(c)) for c in coef] == [bits(0.5), bits(-0.0)]
    with pytest.raises(TypeError, match=re.escape("argument 'lin': 'Quad' object cannot be converted to 'Lin'")):
        ka.lin_to_arrays(kf.Quad([], [], []))


def test_outputs_are_writable_views_of_memory_that_lives_as_long_as_they_do():
    row, col, coef = ka.quad_to_coo(ka.quad_from_coo(np.arange(1000), np.arange(1000), np.ones(1000)))
    assert not row.flags.owndata and row.flags.writeable
    view = row[10:20]
    del row, col, coef
    view[0] = 5  # the memory is still there: the view holds the buffer object
    assert view.tolist() == [5] + list(range(11, 20))
