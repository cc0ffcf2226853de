"""add_quad: the weighted sum of two Quad by a merge of their rows."""

import math
import random

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import korvalixfunc as kf
import reference_model as model
from support import InternalFailure, contents, f32, same_values

inf, nan = math.inf, math.nan
Q = kf.Quad


def check_against_model(quad, quad_, a, a_):
    try:
        expected = model.add_quad(contents(quad), contents(quad_), f32(a), f32(a_))
    except model.ModelFailure as failure:
        with pytest.raises(InternalFailure) as raised:
            kf.add_quad(quad, quad_, a, a_)
        assert str(raised.value) == str(failure)
        return
    result = kf.add_quad(quad, quad_, a, a_)
    assert type(result) is kf.Quad
    assert result.index_list == expected[0]
    assert result.index_list_list == expected[1]
    assert same_values(result.coef_list_list, expected[2])


@pytest.mark.parametrize(
    "quad, quad_, a, a_, expected",
    [
        (
            Q([1, 3], [[1], [3]], [[1.0], [2.0]]),
            Q([2, 3], [[2], [3, 4]], [[5.0], [1.0, 1.0]]),
            2.0, 3.0,
            ([1, 2, 3], [[1], [2], [3, 4]], [[2.0], [15.0], [7.0, 3.0]]),
        ),
        # a row whose terms cancel stays, empty
        (Q([1], [[2]], [[1.0]]), Q([1], [[2]], [[1.0]]), 1.0, -1.0, ([1], [[]], [[]])),
        (Q([4], [[4]], [[1.0]]), Q([], [], []), 2.0, 3.0, ([4], [[4]], [[2.0]])),
        # unsorted rows are combined only where the walk meets them together
        (
            Q([3, 1], [[3], [1]], [[1.0], [1.0]]),
            Q([1, 3], [[1], [3]], [[1.0], [1.0]]),
            1.0, 1.0,
            ([1, 3, 1], [[1], [3], [1]], [[1.0], [2.0], [1.0]]),
        ),
        (
            Q([2], [[2]], [[1.0]]),
            Q([2, 2], [[2], [5]], [[1.0], [1.0]]),
            1.0, 1.0,
            ([2, 2], [[2], [5]], [[2.0], [1.0]]),
        ),
        # rows of quad_ after the last row of quad are appended in their own order; a carried row
        # keeps its columns, duplicates and zeros
        (
            Q([1], [[1]], [[1.0]]),
            Q([5, 4], [[5, 5, 1], [4]], [[0.0, 1.0, 2.0], [1.0]]),
            1.0, -2.0,
            ([1, 5, 4], [[1], [5, 5, 1], [4]], [[1.0], [-0.0, -2.0, -4.0], [-2.0]]),
        ),
        # the row variable is not matched against the columns
        (Q([1], [[2]], [[1.0]]), Q([2], [[1]], [[-1.0]]), 1.0, 1.0, ([1, 2], [[2], [1]], [[1.0], [-1.0]])),
        (
            Q([1, 2**64 - 1], [[0], [0]], [[1.0], [1.0]]),
            Q([2**63], [[0]], [[1.0]]),
            1.0, 1.0,
            ([1, 2**63, 2**64 - 1], [[0], [0], [0]], [[1.0], [1.0], [1.0]]),
        ),
        # surplus rows of quad stay last and unscaled, behind rows inserted at the end
        (
            Q([5], [[5], [9]], [[1.0], [2.0]]),
            Q([7], [[7]], [[3.0]]),
            2.0, 1.0,
            ([5, 7], [[5], [7], [9]], [[2.0], [3.0], [2.0]]),
        ),
        (Q([5], [[5]], [[1.0], [2.0], [4.0]]), Q([5], [[5]], [[1.0]]), 2.0, 1.0, ([5], [[5]], [[3.0], [2.0], [4.0]])),
        # surplus rows of quad_ are never visited
        (Q([5], [[5]], [[1.0]]), Q([5], [[5], [8]], [[1.0], [1.0], [1.0]]), 1.0, 1.0, ([5], [[5]], [[2.0]])),
        # a short index_list_list of quad is fine as long as no row there is combined or inserted
        (Q([1, 2], [[1]], [[1.0], [1.0]]), Q([0], [[0]], [[1.0]]), 2.0, 1.0, ([0, 1, 2], [[0], [1]], [[1.0], [2.0], [2.0]])),
        # a surplus coefficient inside a combined row follows the linear merge
        (Q([1], [[1]], [[1.0, 5.0]]), Q([1], [[2]], [[1.0]]), 2.0, 3.0, ([1], [[1, 2]], [[2.0, 15.0, 1.0]])),
    ],
)
def test_merge(quad, quad_, a, a_, expected):
    result = kf.add_quad(quad, quad_, a, a_)
    assert (result.index_list, result.index_list_list) == expected[:2]
    assert same_values(result.coef_list_list, expected[2])
    check_against_model(quad, quad_, a, a_)


@pytest.mark.parametrize(
    "quad, quad_, a, a_, expected",
    [
        (Q([1], [[1]], [[1.0]]), Q([2], [[2]], [[1.0]]), 0.0, -0.0, ([], [], [])),
        (Q([1], [[1]], [[1.0]]), Q([2], [[2]], [[1.0]]), 1e-50, 0.0, ([], [], [])),
        (Q([], [[1]], [[1.0]]), Q([], [[2]], [[1.0]]), 1.0, 1.0, ([], [], [])),
        # an empty quad with a zero a_ still yields quad_'s rows, multiplied by zero
        (Q([], [], []), Q([4], [[4, 5]], [[1.0, -2.0]]), 2.0, 0.0, ([4], [[4, 5]], [[0.0, -0.0]])),
        # one side short-cut: the other operand scaled as it stands, shape not checked
        (Q([1], [[1]], [[1.0]]), Q([3, 2], [[3, 3]], [[1.0], [2.0], [3.0]]), 0.0, 2.0,
         ([3, 2], [[3, 3]], [[2.0], [4.0], [6.0]])),
        (Q([2, 1], [], [[1.0, 0.0]]), Q([], [[9]], [[9.0]]), -1.0, 1.0, ([2, 1], [], [[-1.0, -0.0]])),
        # a NaN factor is not zero
        (Q([1], [[1]], [[1.0]]), Q([1], [[1]], [[1.0]]), nan, 1.0, ([1], [[1]], [[nan]])),
    ],
)
def test_zero_factors_and_empty_operands(quad, quad_, a, a_, expected):
    result = kf.add_quad(quad, quad_, a, a_)
    assert (result.index_list, result.index_list_list) == expected[:2]
    assert same_values(result.coef_list_list, expected[2])
    check_against_model(quad, quad_, a, a_)


@pytest.mark.parametrize(
    "quad, quad_, message",
    [
        # combine: quad's column list, then its coefficient list, then quad_'s two lists
        (Q([1, 3], [[1]], [[1.0], [1.0]]), Q([3], [[3]], [[1.0]]), "index out of bounds: the len is 1 but the index is 1"),
        (Q([1, 3], [[1], [3]], [[1.0]]), Q([3], [[3]], [[1.0]]), "index out of bounds: the len is 1 but the index is 1"),
        (Q([3], [[3]], [[1.0]]), Q([3], [], [[1.0]]), "index out of bounds: the len is 0 but the index is 0"),
        (Q([3], [[3]], [[1.0]]), Q([3], [[3]], []), "index out of bounds: the len is 0 but the index is 0"),
        # combine: a row's own coefficients short, reported by the linear merge in row positions
        (Q([3], [[1, 2]], [[1.0]]), Q([3], [[3]], [[1.0]]), "index out of bounds: the len is 1 but the index is 1"),
        # the index_list_list of quad runs out before a combined row far behind
        (Q([1, 2, 3, 4], [[1]], [[1.0]] * 4), Q([0, 4], [[0], [4]], [[1.0], [1.0]]),
         "index out of bounds: the len is 2 but the index is 4"),
        # carrying a row over: its coefficient list is missing
        (Q([1, 2], [[1], [2]], [[1.0]]), Q([5], [[5]], [[1.0]]), "index out of bounds: the len is 1 but the index is 1"),
        # inserting: quad_'s column list, the insertion into a short index_list_list, quad_'s coefficients
        (Q([5], [[5]], [[1.0]]), Q([1, 2], [[1]], [[1.0], [1.0]]), "index out of bounds: the len is 1 but the index is 1"),
        (Q([5, 6], [[5]], [[1.0], [1.0]]), Q([7], [[7]], [[1.0]]), "insertion index (is 2) should be <= len (is 1)"),
        (Q([1, 2, 3, 9], [], [[1.0]] * 4), Q([0, 5], [[0], [5]], [[1.0], [1.0]]),
         "insertion index (is 4) should be <= len (is 1)"),
        (Q([5], [[5]], [[1.0]]), Q([1, 2], [[1], [2]], [[1.0]]), "index out of bounds: the len is 1 but the index is 1"),
    ],
)
def test_failures(quad, quad_, message):
    before = contents(quad), contents(quad_)
    with pytest.raises(InternalFailure) as raised:
        kf.add_quad(quad, quad_, 1.0, 1.0)
    assert str(raised.value) == message
    assert (contents(quad), contents(quad_)) == before
    check_against_model(quad, quad_, 1.0, 1.0)


def test_same_object_twice_and_signature():
    q = Q([1, 2], [[1, 2], [2]], [[1.0, -1.0], [0.5]])
    assert contents(kf.add_quad(q, q, 1.0, -1.0)) == ([1, 2], [[], []], [[], []])
    assert contents(kf.add_quad(quad_=q, a_=1.0, a=1.0, quad=q)) == ([1, 2], [[1, 2], [2]], [[2.0, -2.0], [1.0]])
    assert contents(q) == ([1, 2], [[1, 2], [2]], [[1.0, -1.0], [0.5]])
    assert kf.add_quad.__text_signature__ == "(quad, quad_, a, a_)"
    with pytest.raises(TypeError, match="^argument 'quad_': 'Lin' object cannot be converted to 'Quad'$"):
        kf.add_quad(q, kf.Lin([], []), "bad", 1.0)


row_variables = st.lists(st.sampled_from([0, 1, 2, 4, 2**64 - 1]), max_size=5)
columns = st.lists(st.sampled_from([0, 1, 3]), max_size=3)
coefs = st.sampled_from([0.0, -0.0, 1.0, -1.0, 2.0, 0.5, 1e-30, inf, nan])
factors = st.sampled_from([1.0, -1.0, 2.0, 0.5, 0.0, -0.0, 1e-30, nan])
shifts = st.sampled_from([0, 0, 0, 0, -1, -2, 1])


@st.composite
def quads(draw):
    index_list = draw(row_variables)
    if draw(st.booleans()):
        index_list = sorted(set(index_list))
    n = len(index_list)
    index_list_list = []
    for _ in range(max(0, n + draw(shifts))):
        row = draw(columns)
        index_list_list.append(sorted(set(row)) if draw(st.booleans()) else row)
    coef_list_list = []
    for k in range(max(0, n + draw(shifts))):
        size = max(0, (len(index_list_list[k]) if k < len(index_list_list) else 1) + draw(shifts))
        coef_list_list.append(draw(st.lists(coefs, min_size=size, max_size=size)))
    return Q(index_list, index_list_list, coef_list_list)


@settings(max_examples=1000, deadline=None)
@given(quads(), quads(), factors, factors)
def test_agrees_with_inplace_editing(quad, quad_, a, a_):
    check_against_model(quad, quad_, a, a_)


def test_agrees_with_inplace_editing_on_long_operands():
    rng = random.Random(5)
    for _ in range(10):
        operands = []
        for _ in range(2):
            n = rng.randrange(0, 400)
            rows = sorted(rng.sample(range(800), n)) if rng.random() < 0.7 else rng.choices(range(30), k=n)
            ill = [sorted(rng.sample(range(60), rng.randrange(0, 8))) for _ in range(n)]
            cll = [[float(rng.randint(-2, 2)) for _ in row] for row in ill]
            operands.append(Q(rows, ill, cll))
        check_against_model(*operands, rng.choice([1.0, -1.0, 0.5]), rng.choice([1.0, -1.0, 2.0]))
