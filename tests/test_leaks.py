"""Leaks: every function called many thousands of times, on its success, internal-failure and
argument-error paths, keeps Python memory (tracemalloc) and resident memory flat and leaves the
reference counts of its arguments, their elements and its results as they should be."""

import ctypes
import gc
import os
import sys
import tracemalloc

import pytest

import korvalixfunc as kf
from reliability_cases import (
    SANITIZER,
    argument_error_calls,
    failing_calls,
    registered,
    successful_calls,
)

# A leak of one small object per call shows as well over the limits below after this many calls.
ITERATIONS = 2000 if SANITIZER else 20000
PYTHON_GROWTH_LIMIT = 16 * 1024
RSS_GROWTH_LIMIT = 256 * 1024


def small_calls():
    """name -> fresh arguments of a small successful call (every argument a new object)."""
    lin = lambda: kf.Lin([3, 1, 4, 1], [0.5, -1.5, 2.25, 3.0])  # noqa: E731
    quad = lambda: kf.Quad([1, 2], [[1, 2], [2]], [[1.5, -2.5], [3.5]])  # noqa: E731
    return {
        "pow_lin_parallel": lambda: (lin(),),
        "pow_lin": lambda: (lin(),),
        "pow_cond_bin": lambda: (lin(), 0.75),
        "obj_bin": lambda: (quad(), kf.Lin([0, 2], [1.25, -1.0]), [0, 2, 4], [[1.0, 2.0], [1.0, 2.5], [0.5]],
                            [[0.5], [1.5], [2.5]]),
        "where_list": lambda: ([1, 5, 9, 12], 9),
        "prod_lin": lambda: (lin(), kf.Lin([1, 2], [2.5, -0.5])),
        "times_coef_list": lambda: (1.5, [0.5, 1.25, -2.5]),
        "times_lin": lambda: (1.5, lin()),
        "times_coef_list_list": lambda: (0.5, [[1.5, 2.5], [], [3.5]]),
        "times_quad": lambda: (2.5, quad()),
        "add_lin": lambda: (lin(), kf.Lin([1, 2], [1.5, 2.5]), 1.5, -0.5),
        "add_quad": lambda: (quad(), kf.Quad([0, 2], [[1], [2, 3]], [[1.5], [-3.5, 2.5]]), 1.5, 2.5),
        "quad_todict": lambda: (quad(), [[0, 0], [0, 1], [1, 0]]),
    }


def leaf_objects(value, out):
    """value and everything it holds, for reference counting (only objects the call reads)."""
    out.append(value)
    if isinstance(value, (list, tuple)):
        for item in value:
            leaf_objects(item, out)
    return out


try:
    _malloc_trim = ctypes.CDLL(None).malloc_trim
except (OSError, AttributeError):
    _malloc_trim = None


def resident_bytes():
    """Resident size, after handing freed memory of every malloc arena back to the system (worker
    threads allocate in arenas of their own, which otherwise keep what they once held)."""
    gc.collect()
    if _malloc_trim is not None:
        _malloc_trim(0)
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def expect_outcome(outcome):
    """A call's expected outcome: `outcome` is None for success or the exception class."""

    def run(function, args):
        if outcome is None:
            result = function(*args)
            # One reference for `result` (or the list), one for getrefcount's argument: nothing
            # extra kept. Counted outside the asserts, whose rewriting holds references of its own.
            counts = [sys.getrefcount(result)]
            if isinstance(result, list) and result:
                counts.append(sys.getrefcount(result[0]))
            assert counts == [2] * len(counts)
            return
        try:
            function(*args)
        except outcome:
            return
        pytest.fail(f"{function.__name__} did not raise {outcome.__name__}")

    return run


def check_flat(function, args, run):
    """Calls function(*args) ITERATIONS times; memory stays flat and reference counts unchanged.

    The counts are taken after a collection: garbage of earlier tests (cycles that hold the same
    constants as these arguments) would otherwise be freed during the calls and lower them. A
    leak grows memory in every round of calls, so a round that stays within the limits passes;
    a one-off growth (another thread of the process, an arena that grows once) gets two more."""
    objects = [obj for arg in args for obj in leaf_objects(arg, [])]
    for _ in range(ITERATIONS // 4):
        run(function, args)
    gc.collect()
    counts = [sys.getrefcount(obj) for obj in objects]
    for attempt in range(3):
        rss_before = resident_bytes()
        tracemalloc.start()
        try:
            traced_before = tracemalloc.get_traced_memory()[0]
            for _ in range(ITERATIONS):
                run(function, args)
            gc.collect()
            traced_growth = tracemalloc.get_traced_memory()[0] - traced_before
        finally:
            tracemalloc.stop()
        rss_growth = resident_bytes() - rss_before
        # Sanitizers keep freed memory in quarantine, so resident size says nothing there.
        if traced_growth < PYTHON_GROWTH_LIMIT and (SANITIZER or rss_growth < RSS_GROWTH_LIMIT):
            break
    gc.collect()
    assert [sys.getrefcount(obj) for obj in objects] == counts, "an argument's reference count changed"
    assert traced_growth < PYTHON_GROWTH_LIMIT, f"Python memory grew by {traced_growth} bytes"
    if not SANITIZER:
        assert rss_growth < RSS_GROWTH_LIMIT, f"resident memory grew by {rss_growth} bytes"


def internal_failure():
    from support import InternalFailure

    return InternalFailure


@pytest.mark.parametrize("name, make", registered(small_calls()), ids=lambda v: v if isinstance(v, str) else "")
def test_success_path_is_flat(name, make):
    check_flat(getattr(kf, name), make(), expect_outcome(None))


@pytest.mark.parametrize("name, case", registered(failing_calls()), ids=lambda v: v if isinstance(v, str) else "")
def test_internal_failure_path_is_flat(name, case, capfd):
    check_flat(getattr(kf, name), case[0](), expect_outcome(internal_failure()))
    capfd.readouterr()  # the failures' diagnostics


@pytest.mark.parametrize("name, make", registered(argument_error_calls()), ids=lambda v: v if isinstance(v, str) else "")
def test_argument_error_path_is_flat(name, make):
    check_flat(getattr(kf, name), make(), expect_outcome(TypeError))


@pytest.mark.parametrize("name, make", registered(small_calls()), ids=lambda v: v if isinstance(v, str) else "")
def test_argument_matching_errors_are_flat(name, make):
    args = make()
    function = getattr(kf, name)
    check_flat(lambda *a: function(*a, *a), args, expect_outcome(TypeError))
    check_flat(lambda *a: function(*a, no_such_parameter=a[0]), args, expect_outcome(TypeError))


@pytest.mark.parametrize("name, make", registered(successful_calls()), ids=lambda v: v if isinstance(v, str) else "")
def test_large_calls_on_the_worker_pool_are_flat(name, make):
    args = make()
    function = getattr(kf, name)
    objects = [obj for arg in args for obj in leaf_objects(arg, [])]
    gc.collect()  # garbage of earlier tests holding these objects is freed before they are counted
    counts = [sys.getrefcount(obj) for obj in objects]
    # Worker threads warm up malloc arenas of their own, so resident size settles after a few
    # rounds; a leak (of 2 KiB or more a call) grows it in every round.
    growths = []
    for _ in range(2 if SANITIZER else 16):
        gc.collect()
        before = resident_bytes()
        for _ in range(5 if SANITIZER else 30):
            function(*args)
        gc.collect()
        growths.append(resident_bytes() - before)
        if not SANITIZER and growths[-1] < 64 * 1024:
            break
    assert [sys.getrefcount(obj) for obj in objects] == counts
    if not SANITIZER:
        assert growths[-1] < 64 * 1024, f"resident memory grew in every round: {growths}"


CLASS_CALLS = [
    ("Lin", lambda: (kf.Lin, ([1, 2], [1.5, 2.5]), None)),
    ("Lin bad coefficient", lambda: (kf.Lin, ([1, 2], [1.5, "x"]), TypeError)),
    ("Lin negative index", lambda: (kf.Lin, ([1, -2], [1.5, 2.5]), OverflowError)),
    ("Quad", lambda: (kf.Quad, ([1], [[1, 2]], [[1.5, 2.5]]), None)),
    ("Quad inner str", lambda: (kf.Quad, ([1], [[1, 2]], ["ab"]), TypeError)),
    ("todense", lambda: (kf.Quad.todense, (kf.Quad([0, 1], [[0, 1], [1]], [[1.5, 2.5], [3.5]]),), None)),
    ("todense failure", lambda: (kf.Quad.todense, (kf.Quad([5], [[5]], [[1.5]]),), "internal")),
    ("Lin getter", lambda: (lambda lin: lin.coef_list, (kf.Lin([1, 2], [1.5, 2.5]),), None)),
    ("Quad getter", lambda: (lambda quad: quad.coef_list_list, (kf.Quad([1], [[1, 2]], [[1.5, 2.5]]),), None)),
]


@pytest.mark.parametrize("label, make", CLASS_CALLS, ids=[label for label, _ in CLASS_CALLS])
def test_class_operations_are_flat(label, make, capfd):
    function, args, outcome = make()
    check_flat(function, args, expect_outcome(internal_failure() if outcome == "internal" else outcome))
    capfd.readouterr()


def test_setters_and_append_are_flat():
    def change(lin, values, index, a):
        lin.coef_list = values
        lin.index_list = [7, 8]
        lin.append(index, a)
        try:
            lin.coef_list = [1.5, "x"]
        except TypeError:
            pass
        try:
            lin.append(index, "x")
        except TypeError:
            pass

    lin = kf.Lin([], [])
    check_flat(change, (lin, [1.5, 2.5, 3.5], 5, 2.5), lambda function, args: function(*args))
    assert lin.index_list == [7, 8, 5] and lin.coef_list == [1.5, 2.5, 3.5, 2.5]
