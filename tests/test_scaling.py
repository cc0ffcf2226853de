"""Scaling coefficient lists, Lin and Quad by a scalar."""

import math
import random
import re

import numpy as np
import pytest

import korvalixfunc as kf
from support import contents, same_floats, same_values

inf, nan = math.inf, math.nan


def scaled(a, coefs):
    """The single-precision products, computed by numpy."""
    return (np.asarray(coefs, dtype=np.float32) * np.float32(a)).tolist()


@pytest.mark.parametrize(
    "a, coef_list, expected",
    [
        (2.0, [], []),
        (0.5, [1.0, -3.0], [0.5, -1.5]),
        (2, (1, 2), [2.0, 4.0]),
        (0.1, [1.0], [0.10000000149011612]),  # the factor is narrowed first
        (3.0, [0.1], [0.30000001192092896]),  # the product is rounded to single precision
        (0.0, [-1.0, 1.0], [-0.0, 0.0]),
        (1e-50, [-1.0], [-0.0]),  # narrows to zero
        (1e38, [10.0, -10.0], [inf, -inf]),  # single-precision overflow
        (1.0, [1e40, -1e40, 1e-50], [inf, -inf, 0.0]),
        (nan, [1.0, 0.0, inf], [nan, nan, nan]),
        (inf, [0.0, 2.0, -1.0], [nan, inf, -inf]),
        (-inf, [-0.0, nan], [nan, nan]),
    ],
)
def test_times_coef_list(a, coef_list, expected):
    result = kf.times_coef_list(a, coef_list)
    assert same_values(result, expected)
    assert all(type(c) is float for c in result)


def test_times_coef_list_list_keeps_the_shape():
    assert kf.times_coef_list_list(2.0, []) == []
    assert kf.times_coef_list_list(2.0, [[1.0], [], [2.0, 3.0]]) == [[2.0], [], [4.0, 6.0]]
    assert same_floats(kf.times_coef_list_list(0.0, [[-1.0], []]), [[-0.0], []])
    assert kf.times_coef_list_list(3.0, ([0.1],)) == [[0.30000001192092896]]


def test_long_lists_match_a_sequential_loop():
    # Long enough to be split over the worker pool: every product must land at its own position.
    rng = random.Random(7)
    coefs = [rng.uniform(-1e3, 1e3) for _ in range(200_003)]
    assert kf.times_coef_list(1.7, coefs) == scaled(1.7, coefs)
    rows = [[rng.uniform(-5, 5) for _ in range(rng.choice([0, 1, 3, 40, 20_000]))] for _ in range(300)]
    assert kf.times_coef_list_list(-0.3, rows) == [scaled(-0.3, row) for row in rows]


def test_times_lin_keeps_indices_order_and_lengths():
    cases = [
        kf.Lin([5, 3, 5], [1.0, 2.0, 3.0]),
        kf.Lin([1], [1.0, 2.0]),  # every coefficient is scaled, also beyond index_list
        kf.Lin([1, 2], [1.0]),
        kf.Lin([], []),
        kf.Lin([2**64 - 1, 0], [0.0, -1.0]),
    ]
    for lin in cases:
        before = (lin.index_list, lin.coef_list)
        result = kf.times_lin(2.0, lin)
        assert type(result) is kf.Lin and result is not lin
        assert result.index_list == before[0]
        assert result.coef_list == scaled(2.0, before[1])
        assert (lin.index_list, lin.coef_list) == before


def test_times_quad_scales_every_row_and_keeps_the_shape():
    shapes = [
        kf.Quad([1, 2], [[1, 2], [2]], [[1.0, -2.0], [0.5]]),
        kf.Quad([1, 2, 3], [[1]], [[1.0, 2.0], [], [3.0], [4.0]]),  # ragged: nothing is validated
        kf.Quad([], [[7, 7]], []),
        kf.Quad([], [], []),
    ]
    for quad in shapes:
        before = (quad.index_list, quad.index_list_list, quad.coef_list_list)
        result = kf.times_quad(-1.0, quad)
        assert type(result) is kf.Quad and result is not quad
        assert (result.index_list, result.index_list_list) == before[:2]
        assert same_floats(result.coef_list_list, [[-c for c in row] for row in before[2]])
        assert (quad.index_list, quad.index_list_list, quad.coef_list_list) == before


@pytest.mark.parametrize(
    "function, params, second",
    [
        (kf.times_coef_list, "a, coef_list", [1.0]),
        (kf.times_lin, "a, lin", kf.Lin([1], [1.0])),
        (kf.times_coef_list_list, "a, coef_list_list", [[1.0]]),
        (kf.times_quad, "a, quad", kf.Quad([1], [[1]], [[1.0]])),
    ],
)
def test_signatures_and_keywords(function, params, second):
    assert function.__text_signature__ == f"({params})"
    assert function.__doc__ is None
    name = params.split(", ")[1]
    assert contents(function(**{name: second, "a": 2.0})) == contents(function(2.0, second))
    # the first parameter in order is the one an error names
    with pytest.raises(TypeError, match="^" + re.escape("argument 'a': ")):
        function("x", "not a list")
    with pytest.raises(TypeError, match="^" + re.escape(f"argument '{name}': ")):
        function(2.0, {1: 2})
