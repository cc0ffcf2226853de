"""The Lin class: construction, attributes, append, access conflicts and the class's shape."""

import copy
import pickle
import re

import pytest

import korvalixfunc as kf


def test_class_shape():
    assert kf.Lin.__module__ == "builtins"
    assert kf.Lin.__qualname__ == "Lin"
    assert kf.Lin.__text_signature__ == "(index_list, coef_list)"
    assert kf.Lin.__doc__ is None
    assert kf.Lin.append.__text_signature__ == "($self, index, a)"
    assert kf.Lin.append.__doc__ is None
    with pytest.raises(TypeError):
        type("M", (kf.Lin,), {})
    lin = kf.Lin([], [])
    with pytest.raises(AttributeError):
        lin.foo = 1
    with pytest.raises(TypeError):
        __import__("weakref").ref(lin)
    assert not __import__("gc").is_tracked(lin)


@pytest.mark.parametrize("action", [pickle.dumps, copy.copy, copy.deepcopy])
def test_instances_cannot_be_pickled_or_copied(action):
    with pytest.raises(TypeError):
        action(kf.Lin([1], [1.0]))


@pytest.mark.parametrize(
    "args, kwargs, index_list, coef_list",
    [
        (([], []), {}, [], []),
        (([1, 2], [0.5]), {}, [1, 2], [0.5]),
        (([3, 3], [1.0, 2.0]), {}, [3, 3], [1.0, 2.0]),
        (((1, 2), (0.5, 2)), {}, [1, 2], [0.5, 2.0]),
        ((), {"coef_list": [1.0], "index_list": [4]}, [4], [1.0]),
    ],
)
def test_construction_keeps_lists_as_given(args, kwargs, index_list, coef_list):
    lin = kf.Lin(*args, **kwargs)
    assert lin.index_list == index_list
    assert lin.coef_list == coef_list
    assert all(type(c) is float for c in lin.coef_list)


def test_getters_return_new_lists():
    lin = kf.Lin([1], [1.0])
    assert lin.index_list is not lin.index_list
    lin.index_list.append(9)
    lin.coef_list.append(9.0)
    assert (lin.index_list, lin.coef_list) == ([1], [1.0])


def test_setters_replace_one_field():
    lin = kf.Lin([1], [1.0])
    lin.index_list = [5, 6, 7]
    assert (lin.index_list, lin.coef_list) == ([5, 6, 7], [1.0])
    lin.coef_list = [1e39]
    assert lin.coef_list == [float("inf")]


@pytest.mark.parametrize(
    "field, value, exc, message",
    [
        ("index_list", [1.5], TypeError, "argument 'index_list': 'float' object cannot be interpreted as an integer"),
        ("coef_list", {1: 1}, TypeError, "argument 'coef_list': 'dict' object cannot be converted to 'Sequence'"),
        ("index_list", [-1], OverflowError, None),
    ],
)
def test_failed_setter_leaves_instance_unchanged(field, value, exc, message):
    lin = kf.Lin([1], [1.0])
    with pytest.raises(exc) as info:
        setattr(lin, field, value)
    if message:
        assert str(info.value) == message
    assert (lin.index_list, lin.coef_list) == ([1], [1.0])


@pytest.mark.parametrize("field", ["index_list", "coef_list"])
def test_delete_refused(field):
    lin = kf.Lin([1], [1.0])
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        delattr(lin, field)


def test_append():
    lin = kf.Lin([1], [1.0])
    assert lin.append(2, 0.5) is None
    lin.append(index=7, a=1)
    lin.append(2, 3)
    assert lin.index_list == [1, 2, 7, 2]
    assert lin.coef_list == [1.0, 0.5, 1.0, 3.0]


def test_append_keeps_a_length_difference():
    lin = kf.Lin([1, 2], [1.0])
    lin.append(3, 3.0)
    assert (lin.index_list, lin.coef_list) == ([1, 2, 3], [1.0, 3.0])


@pytest.mark.parametrize(
    "args, exc, message",
    [
        ((-1, 1.0), OverflowError, None),
        ((2**64, 1.0), OverflowError, None),
        ((1, "x"), TypeError, "argument 'a': must be real number, not str"),
        ((1.5, 1.0), TypeError, "argument 'index': 'float' object cannot be interpreted as an integer"),
    ],
)
def test_failed_append_pushes_nothing(args, exc, message):
    lin = kf.Lin([1], [1.0])
    with pytest.raises(exc) as info:
        lin.append(*args)
    if message:
        assert str(info.value) == message
    assert (lin.index_list, lin.coef_list) == ([1], [1.0])


def test_append_grows_large_lists():
    lin = kf.Lin([], [])
    for i in range(10000):
        lin.append(i, i)
    assert lin.index_list == list(range(10000))


class ReadsDuringConversion:
    """An index hook that reads (or writes) an instance while a call holds it."""

    def __init__(self, action):
        self.action = action

    def __index__(self):
        self.action()
        return 1

    def __float__(self):
        self.action()
        return 1.0


def test_reading_self_inside_append_is_refused():
    lin = kf.Lin([1], [1.0])
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        lin.append(ReadsDuringConversion(lambda: lin.index_list), 1.0)
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        lin.append(1, ReadsDuringConversion(lambda: lin.coef_list))
    assert (lin.index_list, lin.coef_list) == ([1], [1.0])


def test_writing_self_inside_append_is_refused():
    lin = kf.Lin([1], [1.0])

    def write():
        lin.index_list = [9]

    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        lin.append(ReadsDuringConversion(write), 1.0)
    assert lin.index_list == [1]
    # the access was released on the failure path
    lin.append(2, 2.0)
    assert lin.index_list == [1, 2]


def test_nested_append_on_the_same_instance_is_refused():
    lin = kf.Lin([], [])
    with pytest.raises(RuntimeError, match=re.escape("Already borrowed")):
        lin.append(ReadsDuringConversion(lambda: lin.append(5, 5.0)), 1.0)
    assert lin.index_list == []
