"""Argument matching and conversion by parameter kind, seen through the classes' entries."""

import array
import re

import pytest

import korvalixfunc as kf


def raises(exc, message):
    return pytest.raises(exc, match="^" + re.escape(message) + "$")


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: kf.Lin([1], [1.0], 3), "Lin.__new__() takes 2 positional arguments but 3 were given"),
        (lambda: kf.Lin([1], index_list=[1]), "Lin.__new__() got multiple values for argument 'index_list'"),
        (lambda: kf.Lin([1], [1.0], y=1), "Lin.__new__() got an unexpected keyword argument 'y'"),
        (lambda: kf.Lin(y=1), "Lin.__new__() got an unexpected keyword argument 'y'"),
        (lambda: kf.Lin(), "Lin.__new__() missing 2 required positional arguments: 'index_list' and 'coef_list'"),
        (lambda: kf.Lin(coef_list=[]), "Lin.__new__() missing 1 required positional argument: 'index_list'"),
        (lambda: kf.Quad(), "Quad.__new__() missing 3 required positional arguments: "
                            "'index_list', 'index_list_list', and 'coef_list_list'"),
        (lambda: kf.Quad([], coef_list_list=[]), "Quad.__new__() missing 1 required positional argument: "
                                                 "'index_list_list'"),
        (lambda: kf.Lin([], []).append(1), "Lin.append() missing 1 required positional argument: 'a'"),
        (lambda: kf.Lin([], []).append(1, 2, 3), "Lin.append() takes 2 positional arguments but 3 were given"),
        (lambda: kf.Lin([], []).append(1, index=2), "Lin.append() got multiple values for argument 'index'"),
    ],
)
def test_matching_messages(call, message):
    with raises(TypeError, message):
        call()


L = kf.Lin([1], [1.0])


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: kf.pow_lin(L, L), "pow_lin() takes 1 positional arguments but 2 were given"),
        (lambda: kf.where_list([1], 1, 2), "where_list() takes 2 positional arguments but 3 were given"),
        (lambda: kf.pow_lin(L, lin=L), "pow_lin() got multiple values for argument 'lin'"),
        (lambda: kf.pow_lin(y=1), "pow_lin() got an unexpected keyword argument 'y'"),
        (lambda: kf.add_lin(L), "add_lin() missing 3 required positional arguments: 'lin_', 'a', and 'a_'"),
        (lambda: kf.add_lin(L, L, 1.0), "add_lin() missing 1 required positional argument: 'a_'"),
        (lambda: kf.add_lin(L, a=1.0, a_=2.0), "add_lin() missing 1 required positional argument: 'lin_'"),
        (lambda: kf.times_lin(1.0, [1, 2]), "argument 'lin': 'list' object cannot be converted to 'Lin'"),
        (lambda: kf.times_lin("x", [1]), "argument 'a': must be real number, not str"),
        (lambda: kf.times_quad(1.0, L), "argument 'quad': 'Lin' object cannot be converted to 'Quad'"),
        (lambda: kf.times_coef_list(2, {1: 2}), "argument 'coef_list': 'dict' object cannot be converted to 'Sequence'"),
        (lambda: kf.where_list([1, 2.0], 1), "argument 'index_list': 'float' object cannot be interpreted as an integer"),
    ],
)
def test_module_function_messages(call, message):
    with raises(TypeError, message):
        call()


def test_keyword_call_equals_positional_call():
    assert kf.pow_lin(lin=L).coef_list_list == kf.pow_lin(L).coef_list_list
    assert kf.where_list([3, True], 1) == (True, 1)
    assert kf.times_coef_list(2, (1, 2)) == [2.0, 4.0]


@pytest.mark.parametrize("index", [-1, 2**64])
def test_scalar_index_out_of_range_is_overflow_without_prefix(index):
    with pytest.raises(OverflowError) as info:
        kf.where_list([1], index)
    assert not str(info.value).startswith("argument")
    assert kf.where_list([2**64 - 1], 2**64 - 1) == (True, 0)


def test_instance_read_by_a_call_cannot_be_changed_from_a_later_hook():
    lin = kf.Lin([1, 2], [1.0, 2.0])

    class Hook:
        def __float__(self):
            lin.append(3, 3.0)
            return 1.0

    with raises(RuntimeError, "Already borrowed"):
        kf.add_lin(lin, lin, 1.0, Hook())
    assert lin.index_list == [1, 2]
    # every access was released: the instance can be changed again
    lin.append(3, 3.0)
    assert lin.index_list == [1, 2, 3]


def test_instance_held_exclusively_cannot_be_read_by_a_nested_call():
    lin = kf.Lin([1], [1.0])

    class Hook:
        def __index__(self):
            kf.pow_lin(lin)
            return 2

    with raises(RuntimeError, "Already mutably borrowed"):
        lin.append(Hook(), 1.0)
    assert lin.index_list == [1]


def test_keywords_match_by_value_not_identity():
    # Keyword names built at run time are not the interned parameter strings.
    names = ["".join(["index", "_list"]), "".join(["coef", "_list"])]
    lin = kf.Lin(**{names[1]: [1.0], names[0]: [4]})
    assert (lin.index_list, lin.coef_list) == ([4], [1.0])


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class Number:
    def __float__(self):
        return 2.5


class IntSub(int):
    pass


@pytest.mark.parametrize(
    "value, expected",
    [
        ([1, 2, 3], [1, 2, 3]),
        ((4, 5), [4, 5]),
        (range(3), [0, 1, 2]),
        (b"\x01\x02", [1, 2]),
        (array.array("Q", [7, 2**64 - 1]), [7, 2**64 - 1]),
        ([True, False], [1, 0]),
        ([Index(9), IntSub(3)], [9, 3]),
        ([2**64 - 1, 0], [2**64 - 1, 0]),
        ([], []),
    ],
)
def test_index_lists_accepted(value, expected):
    lin = kf.Lin(value, [])
    assert lin.index_list == expected
    assert all(type(v) is int for v in lin.index_list)


@pytest.mark.parametrize(
    "value, expected",
    [
        ([1, 2.5], [1.0, 2.5]),
        ((0.1,), [0.10000000149011612]),
        ([Number(), Index(3), True], [2.5, 3.0, 1.0]),
        ([1e40, -1e40, 1e-50, -1e-50], [float("inf"), float("-inf"), 0.0, -0.0]),
        (array.array("d", [0.5, 3]), [0.5, 3.0]),
        ([2**24 + 1], [16777216.0]),  # ties to even
        ([3.40282356e38], [3.4028234663852886e38]),  # rounds down to the largest float32
        ([3.4028235677973366e38], [float("inf")]),  # the midpoint ties to even: infinity
    ],
)
def test_coefficient_lists_accepted_and_narrowed(value, expected):
    got = kf.Lin([], value).coef_list
    assert [repr(x) for x in got] == [repr(x) for x in expected]


def test_nan_stays_nan():
    (value,) = kf.Lin([], [float("nan")]).coef_list
    assert value != value


@pytest.mark.parametrize(
    "value, message",
    [
        ({1: 2}, "'dict' object cannot be converted to 'Sequence'"),
        ({1, 2}, "'set' object cannot be converted to 'Sequence'"),
        ((i for i in range(2)), "'generator' object cannot be converted to 'Sequence'"),
        (iter([1]), "'list_iterator' object cannot be converted to 'Sequence'"),
        (5, "'int' object cannot be converted to 'Sequence'"),
        (None, "'NoneType' object cannot be converted to 'Sequence'"),
        ([[1]], "'list' object cannot be interpreted as an integer"),
        ([1.0], "'float' object cannot be interpreted as an integer"),
        (["1"], "'str' object cannot be interpreted as an integer"),
    ],
)
def test_index_list_refusals_are_prefixed(value, message):
    with raises(TypeError, "argument 'index_list': " + message):
        kf.Lin(value, [])


@pytest.mark.parametrize("value", ["12", "", type("S", (str,), {})("x")])
def test_str_is_refused_as_a_list(value):
    with pytest.raises(TypeError, match=r"^argument 'coef_list': .*str"):
        kf.Lin([], value)


@pytest.mark.parametrize(
    "field, value",
    [("index_list_list", "ab"), ("index_list_list", ["ab"]), ("coef_list_list", [[1.0], "x"])],
)
def test_str_refused_at_any_depth(field, value):
    args = {"index_list": [1], "index_list_list": [[1]], "coef_list_list": [[1.0]], field: value}
    with pytest.raises(TypeError, match=f"^argument '{field}': .*str"):
        kf.Quad(**args)


def test_inner_non_sequence_names_outer_parameter():
    with raises(TypeError, "argument 'index_list_list': 'int' object cannot be converted to 'Sequence'"):
        kf.Quad([1], [[1], 2], [[1.0]])


@pytest.mark.parametrize("value", [-1, 2**64, Index(-5)])
def test_out_of_range_indices_raise_overflow_without_prefix(value):
    with pytest.raises(OverflowError) as info:
        kf.Lin([value], [])
    assert not str(info.value).startswith("argument")


def test_int_too_large_for_float_is_overflow_without_prefix():
    with pytest.raises(OverflowError) as info:
        kf.Lin([], [10**400])
    assert not str(info.value).startswith("argument")


def test_earlier_parameter_is_reported_first():
    with pytest.raises(TypeError, match="^argument 'index_list': "):
        kf.Lin(["x"], "y")


def test_prefixed_error_keeps_cause_and_drops_context():
    class Bad:
        def __index__(self):
            try:
                raise KeyError("inner")
            except KeyError as error:
                raise TypeError("bad index") from error

    with pytest.raises(TypeError) as info:
        kf.Lin([Bad()], [])
    assert str(info.value) == "argument 'index_list': bad index"
    assert isinstance(info.value.__cause__, KeyError)
    assert not isinstance(info.value.__context__, TypeError) or info.value.__context__ is info.value.__cause__


def test_type_error_subclass_is_not_prefixed():
    class MyTypeError(TypeError):
        pass

    class Bad:
        def __index__(self):
            raise MyTypeError("mine")

    with raises(MyTypeError, "mine"):
        kf.Lin([Bad()], [])


@pytest.mark.parametrize("exc", [ValueError, RuntimeError, MemoryError, KeyError])
def test_other_errors_pass_unchanged(exc):
    class Bad:
        def __float__(self):
            raise exc("from hook")

    with pytest.raises(exc) as info:
        kf.Lin([], [Bad()])
    assert type(info.value) is exc


class LyingLength(list):
    def __init__(self, items, length):
        super().__init__(items)
        self.length = length

    def __len__(self):
        if isinstance(self.length, Exception):
            raise self.length
        return self.length


@pytest.mark.parametrize("length", [2**62, 0, ValueError("no length"), 10**6])
def test_lying_len_neither_crashes_nor_fails(length):
    lin = kf.Lin(LyingLength([1, 2, 3], length), [])
    assert lin.index_list == [1, 2, 3]


def test_iteration_error_ends_conversion():
    class Broken(list):
        def __iter__(self):
            raise ValueError("no iteration")

    with raises(ValueError, "no iteration"):
        kf.Lin(Broken([1]), [])


def test_hook_that_grows_the_list_is_followed_like_iteration():
    values = [1, 2]

    class Grow:
        def __index__(self):
            if len(values) < 5:
                values.append(len(values) + 1)
            return 0

    values.append(Grow())
    lin = kf.Lin(values, [])
    assert lin.index_list == [1, 2, 0, 4]  # the appended element is converted too


def test_hook_that_empties_the_list_is_safe():
    values = []

    class Clear:
        def __index__(self):
            values.clear()
            return 7

    values.extend([Clear(), 1, 2])
    assert kf.Lin(values, []).index_list == [7]


def test_internal_failure_from_a_hook_is_resumed(capfd):
    from support import InternalFailure

    class Failing:
        def __index__(self):
            kf.Quad([5], [[5]], [[1.0]]).todense()

    with pytest.raises(InternalFailure, match="^index out of bounds: the len is 1 but the index is 5$") as info:
        kf.Lin([Failing()], [])
    assert info.value.__context__ is None or type(info.value.__context__) is InternalFailure
    assert "internal failure came back" in capfd.readouterr().err
