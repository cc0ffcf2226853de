"""The Quad class: construction, attributes and the dense matrix."""

import math
import re

import pytest

import korvalixfunc as kf
from support import InternalFailure, same_floats


def test_class_shape():
    assert kf.Quad.__module__ == "builtins"
    assert kf.Quad.__qualname__ == "Quad"
    assert kf.Quad.__text_signature__ == "(index_list, index_list_list, coef_list_list)"
    assert kf.Quad.__doc__ is None
    assert kf.Quad.todense.__text_signature__ == "($self)"
    with pytest.raises(TypeError):
        type("M", (kf.Quad,), {})
    with pytest.raises(AttributeError):
        kf.Quad([], [], []).foo = 1
    with pytest.raises(TypeError):
        kf.Quad([], [], []).todense(1)


def test_construction_keeps_any_shape():
    quad = kf.Quad([1], [[2, 3]], [[1.0]])
    assert quad.index_list == [1]
    assert quad.index_list_list == [[2, 3]]
    assert quad.coef_list_list == [[1.0]]
    quad = kf.Quad(coef_list_list=((0.1,),), index_list=(4, 4), index_list_list=[range(2), b"\x05"])
    assert quad.index_list_list == [[0, 1], [5]]
    assert quad.coef_list_list == [[0.10000000149011612]]


def test_getters_return_new_lists_at_every_level():
    quad = kf.Quad([0], [[1]], [[1.0]])
    quad.index_list_list[0].append(9)
    quad.coef_list_list[0].append(9.0)
    assert quad.index_list_list == [[1]]
    assert quad.coef_list_list == [[1.0]]


def test_setters_replace_one_field():
    quad = kf.Quad([0], [[1]], [[1.0]])
    quad.coef_list_list = [[2.0], []]
    assert (quad.index_list, quad.index_list_list, quad.coef_list_list) == ([0], [[1]], [[2.0], []])
    with pytest.raises(TypeError, match="^argument 'index_list_list': "):
        quad.index_list_list = [[1], "x"]
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        del quad.index_list_list
    assert quad.index_list_list == [[1]]


def test_access_conflicts_from_hooks():
    quad = kf.Quad([0], [[0]], [[1.0]])

    class Hook:
        def __index__(self):
            # reading another instance is fine; reading this one is not exclusive here
            return len(quad.index_list)

    # a setter converts first, then takes exclusive access: reads during conversion are allowed
    quad.index_list = [Hook()]
    assert quad.index_list == [1]


@pytest.mark.parametrize(
    "quad, expected",
    [
        (([], [], []), []),
        (([], [[1]], [[1.0]]), []),
        (([0, 1], [[0, 1], [1]], [[1.0, 2.0], [3.0]]), [[1.0, 2.0], [0.0, 3.0]]),
        (([0, 1], [[1], []], [[2.0]]), [[0.0, 2.0], [0.0, 0.0]]),
        (([0], [[0]], [[1.0, 9.0]]), [[1.0]]),
        (([1, 0], [[0, 0], [1]], [[0.5, 0.25], [7.0]]), [[0.0, 7.0], [0.75, 0.0]]),
        # entries that land on one cell add up
        (([0, 0], [[1], [1]], [[1.0], [5.0]]), [[0.0, 6.0], [0.0, 0.0]]),
        # a single -0.0 entry stays -0.0; -0.0 + 0.0 folds to +0.0
        (([0, 1], [[0, 1], [1, 1]], [[-0.0, -0.0], [-0.0, 0.0]]), [[-0.0, -0.0], [0.0, 0.0]]),
        # summing rounds in float32 after every entry, in processing order
        (([0, 0, 0], [[0], [0], [0]], [[1e8], [-1e8], [1.0]]), [[1.0, 0.0, 0.0], [0.0] * 3, [0.0] * 3]),
        (([0, 0, 0], [[0], [0], [0]], [[1.0], [1e8], [-1e8]]), [[0.0, 0.0, 0.0], [0.0] * 3, [0.0] * 3]),
    ],
)
def test_todense(quad, expected):
    assert same_floats(kf.Quad(*quad).todense(), expected)


def test_todense_keeps_nan_and_infinity():
    dense = kf.Quad([0, 1], [[0, 1], [1]], [[math.nan, math.inf], [-math.inf]]).todense()
    assert math.isnan(dense[0][0]) and dense[0][1] == math.inf and dense[1][1] == -math.inf


def test_todense_rows_are_separate_lists():
    dense = kf.Quad([0, 1], [[], []], []).todense()
    dense[0][0] = 5.0
    assert dense[1][0] == 0.0


@pytest.mark.parametrize(
    "quad, length, index",
    [
        (([5], [[5]], [[1.0]]), 1, 5),
        (([0, 1], [[1]], [[1.0]]), 1, 1),
        (([0], [[0, 0]], [[1.0]]), 1, 1),
        (([7], [[0]], [[]]), 0, 0),
        (([0, 1], [[1], [1]], [[1.0]]), 1, 1),
        (([0, 1], [[1], [2]], [[1.0], [1.0]]), 2, 2),
    ],
)
def test_todense_failures(quad, length, index):
    message = f"index out of bounds: the len is {length} but the index is {index}"
    with pytest.raises(InternalFailure, match="^" + re.escape(message) + "$"):
        kf.Quad(*quad).todense()


def test_todense_while_held_exclusively():
    quad = kf.Quad([0], [[0]], [[1.0]])

    class Hook:
        def __iter__(self):
            quad.todense()
            return iter([])

        def __len__(self):
            return 0

        def __getitem__(self, i):
            raise IndexError

    # a setter converts before taking access, so todense inside the conversion works
    quad.coef_list_list = Hook()
    assert quad.coef_list_list == []


def test_todense_too_large_raises_memory_error_and_leaves_the_interpreter_working():
    quad = kf.Quad(list(range(300000)), [], [])
    with pytest.raises(MemoryError):
        quad.todense()
    assert quad.index_list[:3] == [0, 1, 2]
    assert kf.Quad([0], [[0]], [[2.0]]).todense() == [[2.0]]
