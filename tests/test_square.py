"""pow_lin and pow_cond_bin: the square of a linear expression, plain and shifted by a constant."""

import math
import re

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import korvalixfunc as kf
from products_helpers import same_rows, square_rows
from support import InternalFailure, f32, same_floats

inf, nan = math.inf, math.nan

floats32 = st.floats(width=32)
lins = st.integers(0, 12).flatmap(
    lambda n: st.tuples(st.lists(st.integers(0, 2**64 - 1), min_size=n, max_size=n),
                        st.lists(floats32, min_size=n, max_size=n))
)


def lists_of(q):
    return q.index_list, q.index_list_list, q.coef_list_list


@pytest.mark.parametrize(
    "index_list, coef_list, expected",
    [
        ([], [], ([], [], [])),
        ([4], [3.0], ([4], [[4]], [[9.0]])),
        # rows follow input order, so the row of 3 holds the smaller column 1
        ([3, 1], [2.0, 5.0], ([3, 1], [[3, 1], [1]], [[4.0, 20.0], [25.0]])),
        # duplicate indices stay separate rows
        ([7, 7], [2.0, 3.0], ([7, 7], [[7, 7], [7]], [[4.0, 12.0], [9.0]])),
        # coefficients beyond index_list are ignored
        ([1, 2], [1.0, 2.0, 3.0], ([1, 2], [[1, 2], [2]], [[1.0, 4.0], [4.0]])),
        # zero coefficients keep their entries; -0.0 squares to +0.0 and doubles to -0.0
        ([1, 2, 3], [0.0, -0.0, 2.0], ([1, 2, 3], [[1, 2, 3], [2, 3], [3]], [[0.0, -0.0, 0.0], [0.0, -0.0], [4.0]])),
        # the doubling comes first: 3e38 + 3e38 overflows, although 2 * (3e38 * 0.5) would not
        ([1, 2], [3e38, 0.5], ([1, 2], [[1, 2], [2]], [[inf, inf], [0.25]])),
        ([1, 2], [f32(0.1), f32(0.3)], ([1, 2], [[1, 2], [2]], [[f32(f32(0.1) ** 2), f32(f32(0.2) * f32(0.3))],
                                                               [f32(f32(0.3) ** 2)]])),
    ],
)
def test_pow_lin_rows(index_list, coef_list, expected):
    q = kf.pow_lin(kf.Lin(index_list, coef_list))
    assert lists_of(q)[:2] == expected[:2]
    assert same_floats(q.coef_list_list, expected[2])


@pytest.mark.parametrize(
    "index_list, coef_list, c, expected",
    [
        ([], [], -3.0, ([], [], [])),
        # (x - 1)^2 = -x + 1 without the constant
        ([5], [1.0], -1.0, ([5], [[5]], [[-1.0]])),
        ([1, 2], [1.0, 1.0], -1.0, ([1, 2], [[1, 2], [2]], [[-1.0, 2.0], [-1.0]])),
        ([3, 1], [2.0, 5.0], 0.5, ([3, 1], [[3, 1], [1]], [[6.0, 20.0], [30.0]])),
        ([7, 7], [1.0, nan], 1.0, ([7, 7], [[7, 7], [7]], [[3.0, nan], [nan]])),
    ],
)
def test_pow_cond_bin_rows(index_list, coef_list, c, expected):
    q = kf.pow_cond_bin(kf.Lin(index_list, coef_list), c)
    assert lists_of(q)[:2] == expected[:2]
    assert same_rows(q.coef_list_list, expected[2])


def test_pow_cond_bin_diagonal_sums_before_multiplying():
    # c_i * ((c + c) + c_i) and c_i*c_i + 2*c*c_i round differently for these values
    ci, c = 1.9817403554916382, f32(-0.2)
    assert f32(ci * f32(f32(c + c) + ci)) != f32(f32(ci * ci) + f32(f32(c + c) * ci))
    q = kf.pow_cond_bin(kf.Lin([0], [ci]), c)
    assert q.coef_list_list == [[f32(ci * f32(f32(c + c) + ci))]]


@settings(max_examples=200, deadline=None)
@given(lins, floats32)
def test_squares_match_the_float32_model(lin, c):
    index_list, coef_list = lin
    q = kf.pow_lin(kf.Lin(index_list, coef_list))
    model = square_rows(index_list, coef_list)
    assert lists_of(q)[:2] == model[:2]
    assert same_rows(q.coef_list_list, model[2])

    shifted = kf.pow_cond_bin(kf.Lin(index_list, coef_list), c)
    model = square_rows(index_list, coef_list, c)
    assert lists_of(shifted)[:2] == model[:2]
    assert same_rows(shifted.coef_list_list, model[2])
    # the shift only reaches the diagonal
    assert same_floats([row[1:] for row in shifted.coef_list_list], [row[1:] for row in q.coef_list_list])


@settings(max_examples=100, deadline=None)
@given(lins)
def test_pow_cond_bin_without_shift_is_pow_lin(lin):
    x = kf.Lin(*lin)
    assert lists_of(kf.pow_cond_bin(x, 0.0))[:2] == lists_of(kf.pow_lin(x))[:2]
    # equal values; a -0.0 coefficient gives -0.0 * (0.0 + -0.0) = -0.0 on the diagonal, not +0.0
    assert same_rows(kf.pow_cond_bin(x, 0.0).coef_list_list, kf.pow_lin(x).coef_list_list, signed_zeros=False)


def test_shift_is_narrowed_to_float32():
    q = kf.pow_cond_bin(kf.Lin([0], [1.0]), 0.1)
    assert q.coef_list_list == [[f32(1.0 + f32(f32(0.1) + f32(0.1)))]]


@pytest.mark.parametrize("square", [kf.pow_lin, lambda lin: kf.pow_cond_bin(lin, 2.0)], ids=["pow_lin", "pow_cond_bin"])
@pytest.mark.parametrize(
    "index_list, coef_list, length",
    [([1, 2, 3], [1.0, 2.0], 2), ([5], [], 0), ([9, 9, 9, 9], [1.0], 1)],
)
def test_short_coef_list_fails_at_its_length(square, index_list, coef_list, length, capfd):
    message = f"index out of bounds: the len is {length} but the index is {length}"
    lin = kf.Lin(index_list, coef_list)
    with pytest.raises(InternalFailure, match=re.escape(message) + "$"):
        square(lin)
    assert message in capfd.readouterr().err
    assert (lin.index_list, lin.coef_list) == (index_list, coef_list)


def test_signatures_and_keywords():
    assert kf.pow_lin.__text_signature__ == "(lin)"
    assert kf.pow_cond_bin.__text_signature__ == "(lin, c)"
    x = kf.Lin([1, 2], [1.0, 3.0])
    assert kf.pow_cond_bin(c=1.0, lin=x).coef_list_list == kf.pow_cond_bin(x, 1.0).coef_list_list
    with pytest.raises(TypeError, match=re.escape("argument 'lin': 'float' object cannot be converted to 'Lin'")):
        kf.pow_cond_bin(1.0, "c")
    with pytest.raises(TypeError, match=re.escape("argument 'c': ")):
        kf.pow_cond_bin(x, "c")


def test_result_is_independent_of_the_argument():
    x = kf.Lin([1, 2], [1.0, 3.0])
    q = kf.pow_lin(x)
    x.append(3, 4.0)
    assert q.index_list == [1, 2]
    assert (x.index_list, x.coef_list) == ([1, 2, 3], [1.0, 3.0, 4.0])
