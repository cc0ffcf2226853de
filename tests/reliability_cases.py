"""Calls of every module function for the reliability tests: one that succeeds (sized so that the
parallel paths run) and one that fails inside the computation, plus helpers shared by those tests."""

import array
import math

import korvalixfunc as kf
from support import SANITIZER  # noqa: F401 - the reliability tests read it from here

# Large enough that the scaling, the export and the collection of rows go to the worker pool.
BIG = 40000


def _big_lin(n, start=0, step=1):
    return kf.Lin(list(range(start, start + n * step, step)), [((k * 7) % 13 - 6) * 0.25 for k in range(n)])


def _quad(rows, width, start=0):
    index_list = list(range(start, start + rows))
    index_list_list = [[(r + k) % (rows + width) for k in range(width)] for r in range(rows)]
    coef_list_list = [[((r * width + k) % 11 - 5) * 0.5 for k in range(width)] for r in range(rows)]
    return kf.Quad(index_list, index_list_list, coef_list_list)


def _labels(count):
    return [[v // 4, v % 4] for v in range(count)]


def _objective():
    quad = kf.Quad([0, 1, 2], [[0, 1], [1, 2], [2]], [[1.5, -2.0], [0.5, 1.0], [3.0]])
    lin = kf.Lin([0, 2, 3], [1.0, -1.0, 2.0])
    return quad, lin, [0, 3, 5, 9], [[1.0, 2.0, 4.0], [1.0, 2.0], [1.0, 2.0, 4.0, 8.0], [1.0]], [
        [0.0], [1.0], [-2.0], [0.0]]


def successful_calls(size=BIG):
    """name -> a function that builds fresh arguments for a call that succeeds; `size` scales the
    lists (above 16384 the element-wise loops run on the worker pool)."""
    rows = max(size // 8, 1)
    return {
        "pow_lin_parallel": lambda: (_big_lin(size // 100),),
        "pow_lin": lambda: (_big_lin(size // 130),),
        "pow_cond_bin": lambda: (_big_lin(size // 130), -1.5),
        "obj_bin": _objective,
        "where_list": lambda: (list(range(0, 3 * size, 3)), 3 * 1234 + 1),
        "prod_lin": lambda: (_big_lin(3, start=5, step=7), _big_lin(size)),
        "times_coef_list": lambda: (0.3, [k * 0.125 for k in range(size)]),
        "times_lin": lambda: (-2.5, _big_lin(size)),
        "times_coef_list_list": lambda: (1.5, [[k * 0.5] * (k % 5) for k in range(size // 2)] + [[0.25] * size]),
        "times_quad": lambda: (0.7, _quad(rows, 8)),
        "add_lin": lambda: (_big_lin(size), _big_lin(size, start=1, step=2), 1.5, -0.5),
        "add_quad": lambda: (_quad(size // 20, 4), _quad(size // 20, 3, start=size // 40), 2.0, 0.5),
        "quad_todict": lambda: (_quad(rows, 8), _labels(rows + 8)),
    }


class Waited(str):
    """The message of a failure on a thread of the call: the call's own message reports the failed
    wait and ends with this one."""


def message_matches(actual, expected):
    if isinstance(expected, Waited):
        return actual.startswith("waiting for") and actual.endswith(": " + expected)
    return actual == expected


def failing_calls():
    """name -> (a function that builds arguments for a call that fails in the computation, message)."""
    bounds = "index out of bounds: the len is {} but the index is {}".format
    return {
        "pow_lin_parallel": (lambda: (kf.Lin([1, 2, 3], [1.0, 2.0]),), bounds(2, 2)),
        "pow_lin": (lambda: (kf.Lin([1, 2, 3], [1.0, 2.0]),), bounds(2, 2)),
        "pow_cond_bin": (lambda: (kf.Lin([1, 2, 3], [1.0, 2.0]), 0.5), bounds(2, 2)),
        "obj_bin": (lambda: (kf.Quad([], [], []), kf.Lin([3], [1.0]), [0], [[1.0]], [[0.0]]), bounds(1, 3)),
        "where_list": None,  # no input makes the lookup fail
        "prod_lin": (lambda: (kf.Lin([1, 2], [1.0]), kf.Lin([1, 2], [1.0, 1.0])), Waited(bounds(1, 1))),
        "times_coef_list": None,
        "times_lin": None,
        "times_coef_list_list": None,
        "times_quad": None,
        "add_lin": (lambda: (kf.Lin([1, 2], [1.0]), kf.Lin([3], [1.0]), 1.0, 1.0), bounds(1, 1)),
        "add_quad": (
            lambda: (kf.Quad([5, 6], [[5]], [[1.0], [1.0]]), kf.Quad([7], [[7]], [[1.0]]), 1.0, 1.0),
            "insertion index (is 2) should be <= len (is 1)",
        ),
        "quad_todict": (lambda: (kf.Quad([0], [[5]], [[1.0]]), [[0, 0]]), bounds(1, 5)),
    }


def argument_error_calls():
    """name -> a function that builds arguments whose last one fails to convert (a TypeError)."""
    lin = kf.Lin([1], [1.0])
    quad = kf.Quad([1], [[1]], [[1.0]])
    return {
        "pow_lin_parallel": lambda: ([1],),
        "pow_lin": lambda: ("lin",),
        "pow_cond_bin": lambda: (lin, "c"),
        "obj_bin": lambda: (quad, lin, [0, 1], [[1.0], [2.0]], [[0.0], ["x"]]),
        "where_list": lambda: ([1, 2, 3], 1.5),
        "prod_lin": lambda: (lin, None),
        "times_coef_list": lambda: (1.0, [1.0, 2.0, "x"]),
        "times_lin": lambda: (1.0, quad),
        "times_coef_list_list": lambda: (1.0, [[1.0], "ab"]),
        "times_quad": lambda: (1.0, lin),
        "add_lin": lambda: (lin, lin, 1.0, object()),
        "add_quad": lambda: (quad, quad, 1.0, []),
        "quad_todict": lambda: (quad, [[1, 2], [3, -1.0]]),
    }


def registered(table):
    """The entries of `table` (those not None) in registration order. A name the module lacks is
    an error, not a case to leave out."""
    missing = [name for name in table if name not in kf.__all__]
    if missing:
        raise AssertionError(f"not registered: {missing}")
    return [(name, table[name]) for name in kf.__all__[2:] if name in table and table[name] is not None]


def call_plain(name):
    """The plain form of the result of the successful call of `name` (for child processes)."""
    return plain(getattr(kf, name)(*successful_calls()[name]()))


def plain(value):
    """A result as plain, comparable data: floats by their bits (every NaN alike), instances by
    their lists."""
    kind = type(value)
    if kind is list and value and all(type(item) is float for item in value):
        return ("floats", array.array("d", [math.nan if item != item else item for item in value]).tobytes())
    if kind is list and all(type(item) is int for item in value):
        return ("ints", tuple(value))
    if kind is float:
        return ("floats", array.array("d", [math.nan if value != value else value]).tobytes())
    if kind in (bool, int) or value is None:
        return value
    if kind is kf.Lin:
        return ("Lin", plain(value.index_list), plain(value.coef_list))
    if kind is kf.Quad:
        return ("Quad", plain(value.index_list), plain(value.index_list_list), plain(value.coef_list_list))
    if kind in (list, tuple):
        return (kind.__name__, [plain(item) for item in value])
    if kind is dict:
        return ("dict", [(plain(k), plain(v)) for k, v in value.items()])
    if kind in (array.array, bytes, bytearray, memoryview) or type(value).__name__ == "ndarray":
        return ("buffer", kind.__name__, memoryview(value).format, memoryview(value).tobytes())
    raise TypeError(f"no plain form for {kind.__name__}")


def snapshot(args):
    """The plain form of a call's arguments, to show that a call left them as they were."""
    return [plain(arg) for arg in args]
