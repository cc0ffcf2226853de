"""Memory exhaustion: under an address-space limit, requests too large to build raise MemoryError,
leave their arguments unchanged and leave the interpreter working; reported lengths that are far
too large neither overflow a size computation nor fail a call."""

import sys
import textwrap

import pytest

import korvalixfunc as kf
from reliability_cases import plain
from support import SANITIZER, needs_hooks, run_child

# Address space granted above what the process maps once its inputs are built.
HEADROOM = 256 * 1024 * 1024

SCENARIO = textwrap.dedent(
    """
    import gc, resource, signal
    signal.alarm(240)
    import korvalixfunc as kf
    from reliability_cases import plain
    from support import hooks

    def snapshot(args):
        # Plain lists compared with ==: enough for these inputs (no NaN, no -0.0), and quick.
        fields = {{kf.Lin: ("index_list", "coef_list"), kf.Quad: ("index_list", "index_list_list", "coef_list_list")}}
        return [[getattr(arg, f) for f in fields[type(arg)]] if type(arg) in fields else arg for arg in args]

    def mapped_bytes():
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith("VmSize:"):
                    return int(line.split()[1]) * 1024

    hooks.korvalixfunc_testing_worker_pool_size()  # the pool's threads and stacks exist first
    function = {function}
    args = {build}
    small = {small}
    before = snapshot(args)
    expected_small = plain(function(*small))
    gc.collect()
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (mapped_bytes() + {headroom}, hard))
    try:
        function(*args)
        outcome = "returned"
    except MemoryError:
        outcome = "MemoryError"
    except BaseException as error:
        outcome = type(error).__name__ + ": " + str(error)
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
    print("outcome:", outcome)
    assert snapshot(args) == before, "arguments changed"
    assert plain(function(*small)) == expected_small, "the interpreter no longer computes correctly"
    print("OK")
    """
)

LIN_1E6 = "(kf.Lin(range(10**6), [0.5] * 10**6),)"
SMALL_LIN = "(kf.Lin([1, 2, 3], [0.5, 1.5, 2.5]),)"

MEMORY_ERROR = {"MemoryError"}
# Running out while the result's Python objects are made is the interpreter's failure to create a
# result object: it ends the call with the internal failure "Python API call failed", or, when it
# is the insertion into the result dict that fails, "Failed to set_item on dict".
RESULT_OBJECTS = {
    "MemoryError",
    "InternalFailure: Python API call failed",
    "InternalFailure: Failed to set_item on dict",
}

CASES = [
    ("pow_lin", "kf.pow_lin", LIN_1E6, SMALL_LIN, HEADROOM, MEMORY_ERROR),
    ("pow_lin_parallel", "kf.pow_lin_parallel", LIN_1E6, SMALL_LIN, HEADROOM, MEMORY_ERROR),
    ("pow_cond_bin", "kf.pow_cond_bin", LIN_1E6[:-2] + ", -1.0)", SMALL_LIN[:-2] + ", -1.0)", HEADROOM, MEMORY_ERROR),
    ("prod_lin", "kf.prod_lin", "(kf.Lin(range(10**5), [0.5] * 10**5), kf.Lin(range(10**5), [1.5] * 10**5))",
     "(kf.Lin([1, 2], [0.5, 1.5]), kf.Lin([2, 3], [2.5, 3.5]))", HEADROOM, MEMORY_ERROR),
    ("todense", "kf.Quad.todense", "(kf.Quad(range(10**5), [[]] * 10**5, [[]] * 10**5),)",
     "(kf.Quad([0, 1], [[0, 1], [1]], [[1.5, 2.5], [3.5]]),)", HEADROOM, MEMORY_ERROR),
    # 5 * 10**6 terms: their keys alone need more than the 64 MiB granted.
    ("quad_todict", "kf.quad_todict",
     "(kf.Quad(range(5000), [list(range(1000))] * 5000, [[0.5] * 1000] * 5000), [[v, v] for v in range(5000)])",
     "(kf.Quad([0, 1], [[0, 1], [1]], [[1.5, 2.5], [3.5]]), [[7, 0], [7, 1]])", 64 * 1024 * 1024, MEMORY_ERROR),
    # 2 * 10**6 terms, distinct keys: the dict of tuples needs several times the keys' own memory.
    ("quad_todict-objects", "kf.quad_todict",
     "(kf.Quad(range(2000), [list(range(1000))] * 2000, [[0.5] * 1000] * 2000), [[v, 1] for v in range(2000)])",
     "(kf.Quad([0, 1], [[0, 1], [1]], [[1.5, 2.5], [3.5]]), [[7, 0], [7, 1]])", HEADROOM, RESULT_OBJECTS),
    ("obj_bin", "kf.obj_bin", "(kf.Quad([0], [[0]], [[1.0]]), kf.Lin([], []), [0], [[1.0] * 30000], [[0.0]])",
     "(kf.Quad([0], [[0]], [[2.0]]), kf.Lin([], []), [0, 2], [[1.0, 2.0], [1.0, 4.0]], [[3.0], [0.0]])", HEADROOM,
     MEMORY_ERROR),
]


def available(function):
    name = function.split(".")[1]
    return name in kf.__all__ or name == "Quad"


@pytest.mark.skipif(bool(SANITIZER), reason="sanitizers reserve terabytes of address space for their shadow")
@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc")
@needs_hooks
@pytest.mark.parametrize("label, function, build, small, headroom, outcomes", CASES, ids=[case[0] for case in CASES])
def test_too_large_request_raises_memory_error(label, function, build, small, headroom, outcomes):
    assert available(function), f"{function} is not registered"
    code = SCENARIO.format(function=function, build=build, small=small, headroom=headroom)
    run = run_child(code, timeout=300)
    assert run.returncode == 0 and "OK" in run.stdout, run.stdout + run.stderr[-3000:]
    outcome = run.stdout.split("outcome: ", 1)[1].splitlines()[0]
    assert outcome in outcomes, run.stdout


class LyingSequence:
    """A sequence of three indices whose __len__ says something else."""

    def __init__(self, length):
        self.length = length

    def __len__(self):
        if isinstance(self.length, Exception):
            raise self.length
        return self.length

    def __getitem__(self, position):
        if position >= 3:
            raise IndexError(position)
        return position + 1


@pytest.mark.parametrize("length", [0, 1, 2**31, 2**62, sys.maxsize, ValueError("no length"), MemoryError()],
                         ids=["0", "1", "2**31", "2**62", "maxsize", "raises", "memory"])
def test_reported_length_is_only_a_hint(length):
    assert kf.Lin(LyingSequence(length), LyingSequence(length)).index_list == [1, 2, 3]
    quad = kf.Quad(LyingSequence(length), [LyingSequence(length)] * 3, [LyingSequence(length)])
    assert quad.index_list_list == [[1, 2, 3]] * 3
    if "times_coef_list_list" in kf.__all__:
        assert kf.times_coef_list_list(2.0, [LyingSequence(length)]) == [[2.0, 4.0, 6.0]]
    if "where_list" in kf.__all__:
        assert kf.where_list(LyingSequence(length), 3) == (True, 2)


def test_interpreter_refuses_lengths_beyond_maxsize():
    # len() itself refuses these; the conversion treats that failure like any other failed hint.
    assert kf.Lin(LyingSequence(2**64), LyingSequence(-1)).coef_list == [1.0, 2.0, 3.0]


def test_large_list_after_memory_error_still_converts():
    # A MemoryError raised by a hint is not left pending behind a successful call.
    result = kf.Lin(LyingSequence(MemoryError()), [1.0, 2.0, 3.0])
    assert plain(result.coef_list) == plain([1.0, 2.0, 3.0])
