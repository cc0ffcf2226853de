"""prod_lin: the product of two linear expressions, built on two task threads."""

import re

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import korvalixfunc as kf
from products_helpers import run_isolated
from support import InternalFailure, f32, same_floats


def lists_of(q):
    return q.index_list, q.index_list_list, q.coef_list_list


def triples(q):
    return [(row, column, coef)
            for row, columns, coefs in zip(q.index_list, q.index_list_list, q.coef_list_list)
            for column, coef in zip(columns, coefs)]


def merge_positions(xs, ys):
    """When the merge that takes the front of xs on ties takes each element of xs and of ys."""
    at_x, at_y = [None] * len(xs), [None] * len(ys)
    i = j = 0
    while i < len(xs) or j < len(ys):
        if j == len(ys) or (i < len(xs) and xs[i] <= ys[j]):
            at_x[i] = i + j
            i += 1
        else:
            at_y[j] = i + j
            j += 1
    return at_x, at_y


@pytest.mark.parametrize(
    "lin, lin_, expected",
    [
        (([], []), ([], []), ([], [], [])),
        (([], []), ([1, 2], [1.0, 2.0]), ([], [], [])),
        (([1, 2], [1.0, 2.0]), ([], []), ([], [], [])),
        (([1, 2], [1.0, 2.0]), ([2, 3], [3.0, 4.0]), ([1, 2], [[2, 3], [2, 3]], [[3.0, 4.0], [6.0, 8.0]])),
        # the term of lin_ with the smaller index becomes the row
        (([2], [1.0]), ([1, 3], [5.0, 7.0]), ([1, 2], [[2], [3]], [[5.0], [7.0]])),
        # a shared variable has its diagonal once, and the two halves of each pair are added
        (([1, 2], [1.0, 1.0]), ([1, 2], [1.0, 1.0]), ([1, 2], [[1, 2], [2]], [[1.0, 2.0], [1.0]])),
        (([5], [2.0]), ([5], [3.0]), ([5], [[5]], [[6.0]])),
        # 1*-1 + 1*1 cancels and the entry goes
        (([1, 2], [1.0, 1.0]), ([1, 2], [1.0, -1.0]), ([1, 2], [[1], [2]], [[1.0], [-1.0]])),
        # coefficients beyond index_list are not read; a tail of lin_'s coefficients ending early is
        # just shorter
        (([1], [2.0, 9.0]), ([1, 2], [3.0]), ([1], [[1, 2]], [[6.0]])),
        # a zero product stays
        (([1], [0.0]), ([2], [-1.0]), ([1], [[2]], [[-0.0]])),
        (([1], [0.1]), ([2], [0.1]), ([1], [[2]], [[f32(f32(0.1) * f32(0.1))]])),
    ],
)
def test_products(lin, lin_, expected):
    q = kf.prod_lin(kf.Lin(*lin), kf.Lin(*lin_))
    assert lists_of(q)[:2] == expected[:2]
    assert same_floats(q.coef_list_list, expected[2])


def test_unsorted_lists_give_every_pair_once():
    q = kf.prod_lin(kf.Lin([0, 5], [1.0, 1.0]), kf.Lin([3, 1], [1.0, 1.0]))
    assert sorted(triples(q)) == sorted([(0, 3, 1.0), (0, 1, 1.0), (3, 5, 1.0), (1, 5, 1.0)])


indices = st.lists(st.integers(0, 50), max_size=10)
coefs = st.floats(width=32, allow_nan=False, allow_infinity=False)  # products without NaN


@settings(max_examples=300, deadline=None)
@given(indices, indices, st.data())
def test_each_pair_lands_once_on_the_side_the_merge_takes_first(xs, ys, data):
    # Even indices for lin and odd ones for lin_: no row variable is shared, so the addition
    # combines nothing and the result holds exactly the entries of the two partial products.
    xs = [2 * x for x in xs]
    ys = [2 * y + 1 for y in ys]
    a = data.draw(st.lists(coefs, min_size=len(xs), max_size=len(xs)))
    b = data.draw(st.lists(coefs, min_size=len(ys), max_size=len(ys)))
    at_x, at_y = merge_positions(xs, ys)
    expected = [(x, y, f32(ai * bk)) if at_x[i] < at_y[k] else (y, x, f32(ai * bk))
                for i, (x, ai) in enumerate(zip(xs, a)) for k, (y, bk) in enumerate(zip(ys, b))]
    assert sorted(triples(kf.prod_lin(kf.Lin(xs, a), kf.Lin(ys, b)))) == sorted(expected)


moderate = st.floats(2.0**-20, 2.0**20, width=32) | st.floats(-(2.0**20), -(2.0**-20), width=32)


@settings(max_examples=200, deadline=None)
@given(st.lists(st.tuples(st.integers(0, 2**64 - 1), moderate), max_size=12, unique_by=lambda t: t[0]))
def test_product_with_itself_is_the_square(terms):
    terms.sort()
    x = kf.Lin([i for i, _ in terms], [c for _, c in terms])
    q, square = kf.prod_lin(x, x), kf.pow_lin(x)
    assert lists_of(q)[:2] == lists_of(square)[:2]
    assert same_floats(q.coef_list_list, square.coef_list_list)


def diagnostics(err):
    """(thread id, message) of every failure diagnostic on standard error."""
    return re.findall(r"^korvalixfunc: thread (\d+) failed at \S+: (.*)$", err, re.MULTILINE)


@pytest.mark.parametrize(
    "lin, lin_, task, message",
    [
        (([1, 2], [1.0]), ([1, 2], [1.0, 2.0]), 1, "index out of bounds: the len is 1 but the index is 1"),
        (([5], [1.0]), ([1, 2, 6], [1.0]), 1, "range start index 2 out of range for slice of length 1"),
        (([1, 2], [1.0, 2.0]), ([0], []), 2, "index out of bounds: the len is 0 but the index is 0"),
        # task 1 fails, so task 2 (which would fail on lin_'s missing coefficient) never runs
        (([1, 2], [1.0]), ([0, 3], []), 1, "range start index 1 out of range for slice of length 0"),
    ],
)
def test_failed_task_fails_the_call_at_its_wait(lin, lin_, task, message, capfd):
    x, y = kf.Lin(*lin), kf.Lin(*lin_)
    wait = f"waiting for task thread {task} failed: {message}"
    with pytest.raises(InternalFailure, match="^" + re.escape(wait) + "$"):
        kf.prod_lin(x, y)
    (task_thread, task_message), (calling_thread, wait_message) = diagnostics(capfd.readouterr().err)
    assert (task_message, wait_message) == (message, wait)
    assert task_thread != calling_thread
    # the arguments are unchanged and free again
    assert (x.index_list, x.coef_list, y.index_list, y.coef_list) == (*lin, *lin_)
    x.append(9, 1.0)
    assert kf.prod_lin(kf.Lin([1], [2.0]), kf.Lin([1], [3.0])).coef_list_list == [[6.0]]


def test_thread_that_cannot_start_fails_the_call():
    out, err = run_isolated("""
        x = kf.Lin([1, 2], [1.0, 2.0])
        restore = tight(4 << 20)  # less than a thread stack
        print(outcome(lambda: kf.prod_lin(x, x)))
        restore()
        print(kf.prod_lin(x, x).coef_list_list)
    """)
    failed, after = out.splitlines()
    assert failed.startswith("InternalFailure: failed to spawn thread")
    assert after == "[[1.0, 4.0], [4.0]]"
    assert "failed to spawn thread" in err


def test_memory_running_out_on_a_task_thread_is_a_memory_error():
    out, _ = run_isolated("""
        x = kf.Lin(list(range(15000)), [1.0] * 15000)  # about 1.3 GB of partial product
        restore = tight(64 << 20)
        print(outcome(lambda: kf.prod_lin(x, x)))
        restore()
        print(kf.prod_lin(kf.Lin([1], [2.0]), kf.Lin([1], [3.0])).coef_list_list)
    """)
    assert out.splitlines() == ["MemoryError: ", "[[6.0]]"]


def test_signature_and_argument_order():
    assert kf.prod_lin.__text_signature__ == "(lin, lin_)"
    x = kf.Lin([1], [2.0])
    assert kf.prod_lin(lin_=x, lin=kf.Lin([2], [1.0])).index_list == [1]
    with pytest.raises(TypeError, match=re.escape("argument 'lin': 'int' object cannot be converted to 'Lin'")):
        kf.prod_lin(1, 2)
    with pytest.raises(TypeError, match=re.escape("argument 'lin_': 'int' object cannot be converted to 'Lin'")):
        kf.prod_lin(x, 2)
