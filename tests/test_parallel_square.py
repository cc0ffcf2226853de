"""pow_lin_parallel: the square built by worker threads, equal to pow_lin bit for bit."""

import contextlib
import ctypes
import math
import os
import random
import re
import threading
import time

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import korvalixfunc as kf
from products_helpers import run_isolated
from support import InternalFailure, hooks, require_hooks, same_floats

if hooks is not None:
    hooks.korvalixfunc_testing_set_processor_count.argtypes = [ctypes.c_long]
    hooks.korvalixfunc_testing_set_processor_count.restype = None

SYSTEM = 0  # the configured count of logical processors
PROCESSOR_COUNTS = [SYSTEM, 1, 16, 64]


@contextlib.contextmanager
def processors(p):
    if p == SYSTEM and hooks is None:  # the system's count is what a build without hooks has
        yield
        return
    require_hooks()
    hooks.korvalixfunc_testing_set_processor_count(p)
    try:
        yield
    finally:
        hooks.korvalixfunc_testing_set_processor_count(0)


def thread_count(n, p):
    if p == SYSTEM:
        p = os.sysconf("SC_NPROCESSORS_CONF")
    return 0 if n < 2 else max(1, min(n // 2, p // 8))


def assert_same_as_pow_lin(x):
    q, reference = kf.pow_lin_parallel(x), kf.pow_lin(x)
    assert q.index_list == reference.index_list
    assert q.index_list_list == reference.index_list_list
    assert same_floats(q.coef_list_list, reference.coef_list_list)


special = st.sampled_from([math.nan, -math.nan, math.inf, -math.inf, -0.0, 0.0, 3e38, -1e-45])
terms = st.integers(0, 40).flatmap(
    lambda n: st.tuples(
        st.lists(st.integers(0, 2**64 - 1), min_size=n, max_size=n),
        st.lists(st.floats(width=32) | special, min_size=n, max_size=n + 2),
    )
)


@pytest.mark.parametrize("p", PROCESSOR_COUNTS)
@settings(max_examples=150, deadline=None)
@given(terms)
def test_equals_pow_lin_bit_for_bit(p, lin):
    with processors(p):
        assert_same_as_pow_lin(kf.Lin(*lin))


@pytest.mark.parametrize("p", PROCESSOR_COUNTS)
@pytest.mark.parametrize("n", [2, 3, 17, 64, 501, 1000])
def test_equals_pow_lin_for_longer_expressions(p, n):
    rng = random.Random(n * 100 + p)
    x = kf.Lin([rng.randrange(2**64) for _ in range(n)],
               [rng.choice([rng.uniform(-1e3, 1e3), rng.uniform(-1e-3, 1e-3), 0.0, -0.0]) for _ in range(n)])
    with processors(p):
        assert_same_as_pow_lin(x)


def test_empty_and_single_term():
    q = kf.pow_lin_parallel(kf.Lin([], []))
    assert (q.index_list, q.index_list_list, q.coef_list_list) == ([], [], [])
    q = kf.pow_lin_parallel(kf.Lin([4], [3.0]))
    assert (q.index_list, q.index_list_list, q.coef_list_list) == ([4], [[4]], [[9.0]])
    assert kf.pow_lin_parallel.__text_signature__ == "(lin)"


def diagnostics(err):
    """(thread id, message) of every failure diagnostic on standard error."""
    return [(int(t), m) for t, m in re.findall(r"^korvalixfunc: thread (\d+) failed at \S+: (.*)$", err, re.MULTILINE)]


@pytest.mark.parametrize("n, m", [(3, 2), (5, 0), (41, 7), (41, 30)])
@pytest.mark.parametrize("p", [1, 64])
def test_short_coef_list_with_odd_length_fails_on_the_middle_row(n, m, p, capfd):
    # the calling thread meets the shortage before any worker starts
    message = f"index out of bounds: the len is {m} but the index is {max(m, n // 2)}"
    x = kf.Lin(list(range(n)), [1.0] * m)
    with processors(p), pytest.raises(InternalFailure, match="^" + re.escape(message) + "$"):
        kf.pow_lin_parallel(x)
    assert diagnostics(capfd.readouterr().err) == [(threading.get_native_id(), message)]
    x.append(0, 1.0)  # the argument is free again


def collect_diagnostics(capfd, count, timeout=10.0):
    """Waits until `count` failure diagnostics have been written (workers that the call did not wait
    for write theirs on their own time)."""
    err, deadline = "", time.monotonic() + timeout
    while len(diagnostics(err)) < count and time.monotonic() < deadline:
        time.sleep(0.01)
        err += capfd.readouterr().err  # a read may end inside a line, so parse the whole text
    return diagnostics(err)


@pytest.mark.parametrize("n, m", [(2, 0), (6, 0), (16, 0), (16, 5), (1000, 999)])
@pytest.mark.parametrize("p", PROCESSOR_COUNTS + [7])
def test_short_coef_list_with_even_length_fails_in_every_worker(n, m, p, capfd):
    workers = thread_count(n, p)
    x = kf.Lin(list(range(n)), [1.0] * m)
    wait = f"waiting for worker thread 0 failed: index out of bounds: the len is {m} but the index is {m}"
    with processors(p), pytest.raises(InternalFailure, match="^" + re.escape(wait) + "$"):
        kf.pow_lin_parallel(x)
    seen = collect_diagnostics(capfd, workers + 1)
    main = threading.get_native_id()
    assert (main, wait) in seen
    by_index = sorted((text for t, text in seen if t != main), key=lambda text: int(text.split()[-1]))
    # worker t fails on its first row, row t, whose first missing coefficient is max(m, t)
    assert by_index == [f"index out of bounds: the len is {m} but the index is {max(m, t)}" for t in range(workers)]
    assert len({t for t, _ in seen if t != main}) == workers
    # nothing was left broken: the same interpreter squares as before
    with processors(p):
        assert_same_as_pow_lin(kf.Lin(list(range(n)), [0.5] * n))


def test_failed_calls_leave_no_threads_behind():
    require_hooks()
    out, _ = run_isolated("""
        import os, time
        def threads():
            return len(os.listdir("/proc/self/task"))
        before = threads()
        set_count = __import__("ctypes").CDLL(kf.__file__).korvalixfunc_testing_set_processor_count
        set_count(64)
        x = kf.Lin(list(range(64)), [1.0] * 10)
        for _ in range(50):
            outcome(lambda: kf.pow_lin_parallel(x))
        deadline = time.monotonic() + 20
        while threads() > before and time.monotonic() < deadline:
            time.sleep(0.01)
        print(threads() - before)
        print(kf.pow_lin_parallel(kf.Lin([1, 2], [1.0, 2.0])).coef_list_list)
    """, KORVALIXFUNC_NUM_THREADS="1")
    assert out.splitlines() == ["0", "[[1.0, 4.0], [4.0]]"]


def test_thread_that_cannot_start_fails_the_call():
    out, err = run_isolated("""
        x = kf.Lin([1, 2], [1.0, 2.0])
        restore = tight(4 << 20)  # less than a thread stack
        print(outcome(lambda: kf.pow_lin_parallel(x)))
        restore()
        print(kf.pow_lin_parallel(x).coef_list_list)
    """)
    failed, after = out.splitlines()
    assert failed.startswith("InternalFailure: failed to spawn thread")
    assert after == "[[1.0, 4.0], [4.0]]"
    assert "failed to spawn thread" in err


@pytest.mark.parametrize("p", [1, 64])
def test_memory_running_out_fails_the_call_cleanly(p):
    require_hooks()
    out, _ = run_isolated(f"""
        __import__("ctypes").CDLL(kf.__file__).korvalixfunc_testing_set_processor_count({p})
        x = kf.Lin(list(range(20000)), [1.0] * 20000)  # about 2.4 GB of rows
        restore = tight(160 << 20)
        print(outcome(lambda: kf.pow_lin_parallel(x)))
        restore()
        print(kf.pow_lin_parallel(kf.Lin([1, 2], [1.0, 2.0])).coef_list_list)
    """)
    assert out.splitlines() == ["MemoryError: ", "[[1.0, 4.0], [4.0]]"]


@pytest.mark.parametrize("n", [100000, 100001])
def test_huge_square_with_missing_coefficients_fails_on_them_not_on_memory(n):
    out, _ = run_isolated(f"""
        x = kf.Lin(list(range({n})), [1.0] * 3)  # its square would take 60 GB
        restore = tight(256 << 20)
        print(outcome(lambda: kf.pow_lin_parallel(x)))
    """)
    first = f"index out of bounds: the len is 3 but the index is {n // 2 if n % 2 else 3}"
    assert out.splitlines() == [f"InternalFailure: {first}" if n % 2 else
                                f"InternalFailure: waiting for worker thread 0 failed: {first}"]
