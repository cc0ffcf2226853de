"""The worker pool and parallel_map, through the extension's test hooks."""

import os

import pytest

from support import NO_HOOKS, hooks, run_child

pytestmark = pytest.mark.skipif(hooks is None, reason=NO_HOOKS)


@pytest.mark.parametrize("n, grain", [(0, 1), (1, 1), (7, 1), (1000, 1), (1000, 16), (50000, 100), (100, 1000)])
def test_parallel_map_keeps_order_and_nests(n, grain):
    assert hooks.korvalixfunc_testing_parallel_map_nested(n, grain) == 1


@pytest.mark.parametrize(
    "n, every, first, expected",
    [(1000, 1, 500, 500), (1000, 7, 3, 3), (1000, 100, 999, 999), (1000, 1, 1000, -1), (5000, 13, 0, 0)],
)
def test_lowest_failing_position_wins(n, every, first, expected):
    for _ in range(20):
        assert hooks.korvalixfunc_testing_parallel_map_failure(n, every, first) == expected


def pool_size_with(value):
    env = {} if value is None else {"KORVALIXFUNC_NUM_THREADS": value}
    code = "from support import hooks; print(hooks.korvalixfunc_testing_worker_pool_size())"
    run = run_child(code, timeout=60, env=env, unset=("KORVALIXFUNC_NUM_THREADS",))
    assert run.returncode == 0, run.stderr
    return int(run.stdout)


@pytest.mark.parametrize("value, expected", [("3", 3), ("1", 1), ("17", 17)])
def test_pool_size_follows_the_variable(value, expected):
    assert pool_size_with(value) == expected


@pytest.mark.parametrize("value", [None, "0", "-2", "abc", "2.5", "", " 4"])
def test_invalid_values_fall_back_to_hardware_threads(value):
    assert pool_size_with(value) == os.cpu_count()
