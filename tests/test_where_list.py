"""where_list: bisection lookup of an index in a sorted list."""

import bisect

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import korvalixfunc as kf


@pytest.mark.parametrize(
    "index_list, index, expected",
    [
        # found: the first probe that meets the index decides the position
        ([5, 7, 9], 7, (True, 1)),
        ([5, 7, 9], 5, (True, 0)),
        ([5, 7, 9], 9, (True, 2)),
        ([5, 7], 7, (True, 1)),
        ([5, 7], 5, (True, 0)),
        ([5], 5, (True, 0)),
        ([3, 3, 3, 3], 3, (True, 1)),
        ([1, 3, 3, 3, 3, 3, 3, 3], 3, (True, 3)),
        # not found: the number of smaller elements
        ([], 0, (False, 0)),
        ([], 2**64 - 1, (False, 0)),
        ([5], 4, (False, 0)),
        ([5], 6, (False, 1)),
        ([5, 7], 1, (False, 0)),
        ([5, 7], 6, (False, 1)),
        ([5, 7], 8, (False, 2)),
        ([5, 7, 9], 1, (False, 0)),
        ([5, 7, 9], 6, (False, 1)),
        ([5, 7, 9], 8, (False, 2)),
        ([5, 7, 9], 10, (False, 3)),
        ([0, 2**64 - 1], 2**63, (False, 1)),
        ([0, 2**63, 2**64 - 1], 2**64 - 2, (False, 2)),
        # unsorted lists: the same probes, whatever they meet
        ([9, 5, 1], 1, (False, 0)),
        ([9, 1, 5], 1, (True, 1)),
        ([1, 9, 5, 7], 5, (False, 1)),
    ],
)
def test_lookup(index_list, index, expected):
    result = kf.where_list(index_list, index)
    assert result == expected
    assert type(result) is tuple and type(result[0]) is bool and type(result[1]) is int


@settings(max_examples=300, deadline=None)
@given(st.lists(st.integers(0, 40), max_size=40), st.integers(0, 45))
def test_sorted_lists_give_a_hit_or_the_insertion_point(values, index):
    values.sort()
    found, position = kf.where_list(values, index)
    assert found == (index in values)
    if found:
        assert values[position] == index
    else:
        assert position == bisect.bisect_left(values, index)


def test_large_sorted_list():
    values = list(range(0, 2_000_000, 2))
    assert kf.where_list(values, 1_234_568) == (True, 617_284)
    assert kf.where_list(values, 1_234_567) == (False, 617_284)
    assert kf.where_list(values, 10**12) == (False, len(values))


def test_arguments():
    assert kf.where_list(index=5, index_list=(5, 6)) == (True, 0)
    assert kf.where_list([3, True], 1) == (True, 1)
    assert kf.where_list(range(10), 2**64 - 1) == (False, 10)
    with pytest.raises(TypeError, match="^argument 'index_list': "):
        kf.where_list([1, 2.0], 1)
    with pytest.raises(TypeError, match="^argument 'index_list': "):
        kf.where_list("12", 1.5)
    with pytest.raises(TypeError, match="^argument 'index': "):
        kf.where_list([1], 1.0)
    for bad in (-1, 2**64):
        with pytest.raises(OverflowError) as caught:
            kf.where_list([1], bad)
        assert not str(caught.value).startswith("argument")
