"""Fork safety: a child made by os.fork() or by multiprocessing's fork start method, after the
worker pool has started in the parent, computes every function correctly and does not hang.

Each scenario runs in a fresh interpreter with a timeout; every forked process also arms an alarm
so that a hang ends it instead of leaving it behind."""

import textwrap

import pytest

from support import CHILD_TIMEOUT, NO_HOOKS, SANITIZER, hooks, run_child

# ThreadSanitizer keeps the parent's threads in its registry across fork() and stops the child
# when a new thread there reuses one's id ("dup thread with used id"): it does not support threads
# in the child of a multi-threaded process, so those scenarios run in the other builds only.
# Every scenario checks the pool through the test hooks.
pytestmark = pytest.mark.skipif(hooks is None, reason=NO_HOOKS)
parent_has_threads = pytest.mark.skipif(SANITIZER == "thread", reason="TSan cannot follow threads across fork()")

PRELUDE = textwrap.dedent(
    f"""
    import os, signal, sys
    signal.alarm({CHILD_TIMEOUT - 30})
    import korvalixfunc as kf
    from reliability_cases import call_plain, failing_calls, message_matches, registered, successful_calls
    from support import InternalFailure, hooks

    NAMES = [name for name, _ in registered(successful_calls())]

    def check_all(expected):
        # Every function again, compared with what the parent computed; then the failing calls.
        bad = [name for name in NAMES if call_plain(name) != expected[name]]
        for name, (make, message) in registered(failing_calls()):
            try:
                getattr(kf, name)(*make())
                bad.append(name + " did not fail")
            except InternalFailure as error:
                if not message_matches(str(error), message):
                    bad.append(name + ": " + str(error))
        if hooks.korvalixfunc_testing_parallel_map_nested(3000, 1) != 1:
            bad.append("nested parallel_map")
        return bad

    def in_child(body):
        # Runs body() in a forked child; returns the child's exit code.
        pid = os.fork()
        if pid == 0:
            signal.alarm({CHILD_TIMEOUT - 60})
            code = 1
            try:
                bad = body()
                print("child:", bad, flush=True)
                code = 0 if not bad else 3
            except BaseException as error:
                print("child raised:", repr(error), flush=True)
            finally:
                os._exit(code)
        _, status = os.waitpid(pid, 0)
        return os.waitstatus_to_exitcode(status)
    """
)


def run_scenario(body):
    run = run_child(PRELUDE + textwrap.dedent(body))
    assert run.returncode == 0, run.stdout + run.stderr
    assert "OK" in run.stdout, run.stdout + run.stderr


@parent_has_threads
def test_os_fork_after_the_pool_started():
    run_scenario(
        """
        assert hooks.korvalixfunc_testing_worker_pool_size() >= 1
        expected = {name: call_plain(name) for name in NAMES}
        assert in_child(lambda: check_all(expected)) == 0
        # The parent's pool still works after the fork.
        assert check_all(expected) == []
        print("OK")
        """
    )


def test_os_fork_before_the_pool_started_gives_the_child_a_pool():
    run_scenario(
        """
        import hashlib
        digest = lambda: hashlib.sha256(repr([call_plain(name) for name in NAMES]).encode()).hexdigest()
        # The parent has not touched the pool: the child starts its own, and its results are then
        # compared with the parent's, sent back through a pipe.
        read_end, write_end = os.pipe()
        def child():
            assert hooks.korvalixfunc_testing_worker_pool_size() >= 1
            os.write(write_end, digest().encode())
            return [] if hooks.korvalixfunc_testing_parallel_map_nested(3000, 1) == 1 else ["nested parallel_map"]
        assert in_child(child) == 0
        os.close(write_end)
        assert os.read(read_end, 64).decode() == digest()
        print("OK")
        """
    )


@parent_has_threads
def test_fork_of_a_forked_child():
    run_scenario(
        """
        expected = {name: call_plain(name) for name in NAMES}
        def grandchild():
            bad = check_all(expected)
            code = in_child(lambda: check_all(expected))
            return bad + ([] if code == 0 else ["grandchild exited with %d" % code])
        assert in_child(grandchild) == 0
        print("OK")
        """
    )


@parent_has_threads
@pytest.mark.parametrize("processes", [1, 3])
def test_multiprocessing_fork_pool(processes):
    run_scenario(
        f"""
        import multiprocessing, warnings
        warnings.simplefilter("ignore", DeprecationWarning)  # fork with threads running: that is the point
        expected = [call_plain(name) for name in NAMES]
        with multiprocessing.get_context("fork").Pool({processes}) as pool:
            results = pool.map(call_plain, NAMES * 2, chunksize=1)
        assert results == expected * 2, "results differ"
        process = multiprocessing.get_context("fork").Process(target=lambda: sys.exit(len(check_all(dict(zip(NAMES, expected))))))
        process.start()
        process.join({CHILD_TIMEOUT - 60})
        assert process.exitcode == 0, process.exitcode
        print("OK")
        """
    )
