"""add_lin: the weighted sum of two Lin by a merge of their index lists."""

import math
import random

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import korvalixfunc as kf
import reference_model as model
from support import InternalFailure, contents, f32, same_floats, same_values

inf, nan = math.inf, math.nan


def check_against_model(lin, lin_, a, a_):
    try:
        expected = model.add_lin(contents(lin), contents(lin_), f32(a), f32(a_))
    except model.ModelFailure as failure:
        with pytest.raises(InternalFailure) as raised:
            kf.add_lin(lin, lin_, a, a_)
        assert str(raised.value) == str(failure)
        return
    result = kf.add_lin(lin, lin_, a, a_)
    assert type(result) is kf.Lin
    assert result.index_list == expected[0]
    assert same_values(result.coef_list, expected[1])


L = kf.Lin


@pytest.mark.parametrize(
    "lin, lin_, a, a_, index_list, coef_list",
    [
        (L([1, 3], [1.0, 2.0]), L([3, 4], [1.0, 1.0]), 2.0, 3.0, [1, 3, 4], [2.0, 7.0, 3.0]),
        # 2 goes in front of 3, and 3 cancels and goes
        (L([1, 3], [1.0, 2.0]), L([2, 3], [5.0, -2.0]), 1.0, 1.0, [1, 2], [1.0, 5.0]),
        (L([], []), L([], []), 1.0, 1.0, [], []),
        (L([], []), L([5, 1], [1.0, 2.0]), 2.0, 3.0, [5, 1], [3.0, 6.0]),
        (L([5, 1], [1.0, 2.0]), L([], []), 2.0, 3.0, [5, 1], [2.0, 4.0]),
        # unsorted: 1 is met twice and not combined
        (L([1, 3], [1.0, 1.0]), L([3, 1], [1.0, 1.0]), 1.0, 1.0, [1, 3, 1], [1.0, 2.0, 1.0]),
        # a duplicate inside one operand: only its first occurrence is combined
        (L([2, 2], [1.0, 4.0]), L([2], [1.0]), 1.0, 1.0, [2, 2], [2.0, 4.0]),
        (L([2], [1.0]), L([2, 2], [1.0, 4.0]), 1.0, 1.0, [2, 2], [2.0, 4.0]),
        # a zero of its own, or after scaling, stays; only a combined zero removes a term
        (L([1], [0.0]), L([2], [1.0]), 1.0, 1.0, [1, 2], [0.0, 1.0]),
        (L([1, 2], [1e-30, 1e-30]), L([2, 3], [0.0, 1e-30]), 1e-20, 1.0, [1, 3], [0.0, f32(1e-30)]),
        # indices compare as unsigned 64-bit
        (L([1, 2**63], [1.0, 1.0]), L([2**64 - 1], [1.0]), 1.0, 1.0, [1, 2**63, 2**64 - 1], [1.0, 1.0, 1.0]),
        # products rounded first, then added with one more rounding
        (L([0], [0.1]), L([0], [0.2]), 3.0, 3.0, [0], [f32(f32(f32(0.1) * 3) + f32(f32(0.2) * 3))]),
        # a NaN factor is not zero: the merge runs
        (L([1], [1.0]), L([2], [1.0]), nan, 1.0, [1, 2], [nan, 1.0]),
        (L([1], [1.0]), L([1], [-1.0]), inf, inf, [1], [nan]),
        # surplus coefficients of lin stay behind, unscaled, and the rest of lin_ lands after them
        (L([1], [1.0, 5.0]), L([2], [1.0]), 2.0, 3.0, [1, 2], [2.0, 15.0, 1.0]),
        (L([3], [1.0, 5.0]), L([1], [1.0]), 2.0, 3.0, [1, 3], [3.0, 2.0, 5.0]),
        (L([1], [1.0, 5.0]), L([1], [1.0]), 2.0, 3.0, [1], [5.0, 5.0]),
        (L([1], [1.0, 5.0, 7.0]), L([2, 3], [1.0, 1.0, 9.0]), 2.0, 3.0, [1, 2, 3], [2.0, 15.0, 21.0, 1.0, 1.0, 9.0]),
        # surplus coefficients of lin_ are dropped unless the rest of lin_ is appended
        (L([5], [1.0]), L([1], [1.0, 9.0]), 1.0, 2.0, [1, 5], [2.0, 1.0]),
    ],
)
def test_merge(lin, lin_, a, a_, index_list, coef_list):
    result = kf.add_lin(lin, lin_, a, a_)
    assert result.index_list == index_list
    assert same_values(result.coef_list, coef_list)
    check_against_model(lin, lin_, a, a_)


@pytest.mark.parametrize(
    "a, a_, index_list, coef_list",
    [
        (0.0, 0.0, [], []),
        (-0.0, 0.0, [], []),
        (1e-50, -1e-50, [], []),  # both narrow to zero
        # one factor zero: the other operand scaled, duplicates, zeros and surplus kept
        (0.0, 2.0, [2, 2], [2.0, 0.0, 6.0]),
        (-0.0, -1.0, [2, 2], [-1.0, -0.0, -3.0]),
        (3.0, 0.0, [4, 1], [3.0]),
    ],
)
def test_zero_factors_short_cut_the_merge(a, a_, index_list, coef_list):
    lin, lin_ = L([4, 1], [1.0]), L([2, 2], [1.0, 0.0, 3.0])
    result = kf.add_lin(lin, lin_, a, a_)
    assert result.index_list == index_list
    assert same_floats(result.coef_list, coef_list)
    assert contents(lin) == ([4, 1], [1.0]) and contents(lin_) == ([2, 2], [1.0, 0.0, 3.0])


def test_same_object_twice_cancels_and_is_not_changed():
    x = L([1, 4, 9], [1.0, -2.5, 3.0])
    assert contents(kf.add_lin(x, x, 1.0, -1.0)) == ([], [])
    assert contents(kf.add_lin(x, x, 1.0, 1.0)) == ([1, 4, 9], [2.0, -5.0, 6.0])
    assert contents(x) == ([1, 4, 9], [1.0, -2.5, 3.0])


@pytest.mark.parametrize(
    "lin, lin_, len_index",
    [
        (L([1, 2], [1.0]), L([3], [1.0]), 1),  # lin short, while walking (x < y)
        (L([1, 3], [1.0]), L([3], [1.0]), 1),  # lin short, at a combined term
        (L([4], [1.0]), L([1, 2], [1.0]), 1),  # lin_ short, at an insertion
        (L([1], [1.0]), L([1], []), 0),  # lin_ short, at a combined term
        (L([], []), L([1], []), 0),
        (L([1, 2, 3], [1.0]), L([0], [1.0]), 2),  # lin short, in the rest of lin
        (L([1], [1.0]), L([2, 3], [1.0]), 2),  # the rest of lin_ brings two indices, one coefficient
        (L([1, 2, 3], [1.0, 1.0, 1.0]), L([0, 2, 7, 8, 9], [1.0, -1.0, 1.0]), 4),
    ],
)
def test_missing_coefficients_fail_at_the_first_read(lin, lin_, len_index):
    message = f"index out of bounds: the len is {len_index} but the index is {len_index}"
    with pytest.raises(InternalFailure) as raised:
        kf.add_lin(lin, lin_, 1.0, 1.0)
    assert str(raised.value) == message and raised.value.args == (message,)
    check_against_model(lin, lin_, 1.0, 1.0)


def test_failures_are_checked_in_walk_order():
    # Both operands are short; lin would fail at 3 once the walk got there, lin_ fails first at 1.
    lin, lin_ = L([1, 5], [1.0]), L([2, 3], [1.0])
    with pytest.raises(InternalFailure, match="^index out of bounds: the len is 1 but the index is 1$"):
        kf.add_lin(lin, lin_, 1.0, 1.0)
    check_against_model(lin, lin_, 1.0, 1.0)
    # zero-factor cases read no length at all
    assert contents(kf.add_lin(lin, lin_, 0.0, 1.0)) == ([2, 3], [1.0])


def test_signature():
    assert kf.add_lin.__text_signature__ == "(lin, lin_, a, a_)"
    x = L([1], [1.0])
    assert contents(kf.add_lin(a_=1.0, a=2.0, lin_=x, lin=x)) == ([1], [3.0])
    with pytest.raises(TypeError, match="^argument 'lin_': 'list' object cannot be converted to 'Lin'$"):
        kf.add_lin(x, [1], "bad", 1.0)


indices = st.lists(st.sampled_from([0, 1, 2, 3, 5, 2**64 - 1]), max_size=6)
coefs = st.sampled_from([0.0, -0.0, 1.0, -1.0, 2.0, 0.5, -3.0, 1e-30, inf, nan])
factors = st.sampled_from([1.0, -1.0, 2.0, 0.5, 0.0, -0.0, 3.0, 1e-30, nan, inf])


@st.composite
def lins(draw):
    index_list = draw(indices)
    if draw(st.booleans()):
        index_list = sorted(set(index_list))
    extra = draw(st.sampled_from([0, 0, 0, -1, -2, 1, 2]))
    size = max(0, len(index_list) + extra)
    return L(index_list, draw(st.lists(coefs, min_size=size, max_size=size)))


@settings(max_examples=1000, deadline=None)
@given(lins(), lins(), factors, factors)
def test_agrees_with_inplace_editing(lin, lin_, a, a_):
    check_against_model(lin, lin_, a, a_)


def test_agrees_with_inplace_editing_on_long_operands():
    rng = random.Random(3)
    for _ in range(20):
        operands = []
        for _ in range(2):
            n = rng.randrange(0, 1500)
            index_list = sorted(rng.sample(range(3000), n)) if rng.random() < 0.7 else rng.choices(range(50), k=n)
            m = max(0, n + rng.choice([0, 0, -1, 3]))
            operands.append(L(index_list, [float(rng.randint(-3, 3)) for _ in range(m)]))
        check_against_model(*operands, rng.choice([1.0, -1.0, 0.5]), rng.choice([1.0, -1.0, 2.0]))
