"""korvalix.arrays.sum_quads against the left fold of add_quad it stands for, bit for bit and
failure for failure, on operands in row order (the merge) and out of it (the fold itself)."""

import math
import re

import numpy as np
import pytest
from hypothesis import given
from hypothesis import strategies as st

import korvalixfunc as kf
from korvalix import arrays as ka
from support import InternalFailure
from support import bits as raw_bits
from test_differential import BUDGET, coefficient, quad_lists, to_quad


def bits(x):
    """The float32 bits of x, every NaN alike (the module's rule for bit-for-bit equality)."""
    return "nan" if x != x else raw_bits(x)


def lists_of(quad):
    return (quad.index_list, quad.index_list_list, [[bits(c) for c in row] for row in quad.coef_list_list])


def fold(quads, factors):
    if not quads:
        return kf.Quad([], [], [])
    if len(quads) == 1:
        return kf.times_quad(factors[0], quads[0])
    total = kf.add_quad(quads[0], quads[1], factors[0], factors[1])
    for quad, factor in zip(quads[2:], factors[2:]):
        total = kf.add_quad(total, quad, 1.0, factor)
    return total


def outcome(compute):
    try:
        return ("ok", lists_of(compute()))
    except InternalFailure as failure:
        return ("fail", str(failure))


@st.composite
def row_ordered(draw):
    """A Quad in row order: row variables and each row's columns non-decreasing (repeats included)."""
    variable = st.integers(0, 4)
    index_list = sorted(draw(st.lists(variable, max_size=5)))
    index_list_list = [sorted(draw(st.lists(variable, max_size=4))) for _ in index_list]
    coef_list_list = [draw(st.lists(coefficient, min_size=len(r), max_size=len(r))) for r in index_list_list]
    return kf.Quad(index_list, index_list_list, coef_list_list)


factor = st.one_of(st.sampled_from([0.0, -0.0, 1.0, -1.0, 2.0, 0.5, math.nan, math.inf]), coefficient)
any_quad = st.one_of(row_ordered(), row_ordered(), quad_lists(elements=st.integers(0, 4)).map(to_quad))


@BUDGET
@given(quads=st.lists(st.one_of(row_ordered(), any_quad), max_size=7), data=st.data())
def test_sum_quads_is_the_left_fold_bit_for_bit(quads, data):
    factors = data.draw(st.lists(factor, min_size=len(quads), max_size=len(quads)))
    before = [lists_of(q) for q in quads]
    assert outcome(lambda: ka.sum_quads(quads, factors)) == outcome(lambda: fold(quads, factors))
    assert [lists_of(q) for q in quads] == before


@BUDGET
@given(quads=st.lists(row_ordered(), min_size=2, max_size=12), data=st.data())
def test_sum_quads_of_row_ordered_operands_with_cancellations(quads, data):
    # Factors of +-1 and equal operands make many sums exactly zero, which the fold drops.
    quads = quads + quads[::-1]
    factors = data.draw(st.lists(st.sampled_from([1.0, -1.0, 0.0, 2.0]), min_size=len(quads), max_size=len(quads)))
    assert outcome(lambda: ka.sum_quads(quads, factors)) == outcome(lambda: fold(quads, factors))


def test_sum_quads_of_many_larger_operands():
    rng = np.random.default_rng(3)
    quads = []
    for _ in range(60):
        n = int(rng.integers(0, 400))
        rows = rng.integers(0, 300, n)
        quads.append(ka.quad_from_coo(rows, rng.integers(0, 300, n), rng.integers(-3, 4, n).astype(np.float64)))
    factors = rng.choice([1.0, -1.0, 0.5, 3.0], len(quads)).tolist()
    assert lists_of(ka.sum_quads(quads, factors)) == lists_of(fold(quads, factors))


def test_sum_quads_small_cases():
    q = kf.Quad([0, 2], [[0, 1], [2]], [[1.0, 2.0], [3.0]])
    assert lists_of(ka.sum_quads([], [])) == ([], [], [])
    assert lists_of(ka.sum_quads([q], [2.0])) == lists_of(kf.times_quad(2.0, q))
    assert lists_of(ka.sum_quads((q, q, q), np.array([1.0, 1.0, -2.0]))) == ([0, 2], [[], []], [[], []])
    # A literal fold's failure: the insertion past the end of a short index_list_list.
    short = kf.Quad([5, 6], [[5]], [[1.0], [1.0]])
    message = "insertion index (is 2) should be <= len (is 1)"
    with pytest.raises(InternalFailure, match="^" + re.escape(message) + "$"):
        ka.sum_quads([short, kf.Quad([7], [[7]], [[1.0]])], [1.0, 1.0])


@pytest.mark.parametrize(
    "quads, factors, error, message",
    [
        ([kf.Quad([], [], [])], [1.0, 2.0], ValueError, "argument 'factors': length 2 differs from the number 1 of quads"),
        ([kf.Quad([], [], []), 3], [1.0, 2.0], TypeError,
         "argument 'quads': item 1: 'int' object cannot be converted to 'Quad'"),
        (kf.Quad([], [], []), [1.0], TypeError, "argument 'quads': 'Quad' object cannot be converted to 'Sequence'"),
        ([kf.Quad([], [], [])], ["x"], TypeError, "argument 'factors': "),
    ],
)
def test_sum_quads_refuses_bad_arguments(quads, factors, error, message):
    with pytest.raises(error, match="^" + re.escape(message)):
        ka.sum_quads(quads, factors)
