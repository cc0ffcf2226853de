"""korvalix.arrays.prod_lin against korvalixfunc.prod_lin: the same Quad bit for bit, the same
failures with the same messages, for any two Lins."""

import re

import pytest
from hypothesis import given
from hypothesis import strategies as st

import korvalixfunc as kf
from korvalix import arrays as ka
from support import InternalFailure, contents, same_floats
from test_differential import BUDGET, lin_lists


def outcome(function, *args):
    try:
        result = function(*args)
    except BaseException as error:  # noqa: BLE001 - the failure itself is compared
        return type(error), str(error)
    assert type(result) is kf.Quad
    return contents(result)


def assert_same_outcome(*args):
    got, expected = outcome(ka.prod_lin, *args), outcome(kf.prod_lin, *args)
    if isinstance(expected[0], type):
        assert got == expected
    else:
        assert got[:2] == expected[:2] and same_floats(got[2], expected[2]), (got, expected)


@BUDGET
@given(lin=lin_lists(), lin_=lin_lists(), same=st.booleans())
def test_prod_lin_matches_korvalixfunc(lin, lin_, same):
    first = kf.Lin(*lin)
    assert_same_outcome(first, first if same else kf.Lin(*lin_))


@pytest.mark.parametrize(
    "lin, lin_",
    [
        (([1, 2], [1.0]), ([2, 3], [3.0, 4.0])),  # task 1 misses a coefficient of lin
        (([5], [1.0]), ([1, 2, 5], [3.0])),  # task 1 starts a row beyond lin_'s coefficients
        (([0, 9], [1.0, 2.0]), ([4], [])),  # task 2 misses a coefficient of lin_
        (([2, 3], [1.0, 2.0]), ([9, 1], [1.0, 2.0])),  # unsorted: both tasks make rows
    ],
)
def test_prod_lin_fails_as_korvalixfunc_does(lin, lin_):
    assert_same_outcome(kf.Lin(*lin), kf.Lin(*lin_))


NAN, INF = float("nan"), float("inf")


@pytest.mark.parametrize("x, y", [(3, 7), (7, 3), (5, 5), (0, 2**64 - 1), (2**64 - 1, 0)])
@pytest.mark.parametrize("a, b", [(1.5, -2.0), (-0.0, 3.0), (0.1, 0.3), (NAN, 2.0), (INF, 0.0), (3.4e38, 10.0),
                                  (1e-30, 1e-30)])
def test_prod_lin_of_two_single_terms_matches_korvalixfunc(x, y, a, b):
    assert_same_outcome(kf.Lin([x], [a]), kf.Lin([y], [b]))
    assert_same_outcome(kf.Lin([x], [a, 1.0]), kf.Lin([y], [b]))  # a longer list takes the general path
    assert_same_outcome(kf.Lin([x], [a]), kf.Lin([y], []))


def test_prod_lin_of_large_expressions_matches_korvalixfunc():
    lin = kf.Lin(list(range(0, 3000, 3)), [0.1 * k for k in range(1000)])
    lin_ = kf.Lin(list(range(2999, -1, -2)), [1.0 / (k + 1) for k in range(1500)])
    assert_same_outcome(lin, lin_)


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda: ka.prod_lin(kf.Lin([], [])), TypeError, "prod_lin() missing 1 required positional argument: 'lin_'"),
        (lambda: ka.prod_lin(lin_=kf.Lin([], []), lin=[1]), TypeError,
         "argument 'lin': 'list' object cannot be converted to 'Lin'"),
        (lambda: ka.prod_lin(kf.Lin([], []), kf.Quad([], [], [])), TypeError,
         "argument 'lin_': 'Quad' object cannot be converted to 'Lin'"),
    ],
)
def test_prod_lin_arguments(call, error, message):
    with pytest.raises(error, match="^" + re.escape(message) + "$"):
        call()


def test_prod_lin_failure_is_korvalixfunc_internal_failure():
    with pytest.raises(InternalFailure, match="^waiting for task thread 1 failed: "):
        ka.prod_lin(kf.Lin([1], []), kf.Lin([1], [1.0]))
