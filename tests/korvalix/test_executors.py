"""Reads through executors: the model sent once, one deadline, Ctrl-C, honest failures, progress.

Every wait here is bounded: a call that would hang runs in a thread joined with a timeout.
"""

from __future__ import annotations

import concurrent.futures as cf
import multiprocessing
import pickle
import threading
import time
import types

import numpy as np
import pytest

import korvalix as kx
from korvalix import executors

from test_sampling import maxcut, tsp

distributed = pytest.importorskip("distributed")

BOUND = 60.0  # seconds: any wait longer than this is a hang


@pytest.fixture(scope="module")
def tour() -> kx.CompiledQubo:
    return tsp(6, 1)[0]


@pytest.fixture(scope="module")
def slow() -> kx.CompiledQubo:
    """A model whose reads take far longer than any test: they end only when stopped."""
    return maxcut(3000, 3)


@pytest.fixture(scope="module")
def threads():
    with cf.ThreadPoolExecutor(2) as pool:
        yield pool


@pytest.fixture(scope="module")
def processes():
    with cf.ProcessPoolExecutor(2, mp_context=multiprocessing.get_context("spawn")) as pool:
        # both workers started and korvalix imported there, so that no test's deadline pays for it
        list(pool.map(eval, ["__import__('korvalix.executors') and 0"] * 8))
        yield pool


@pytest.fixture(scope="module")
def client():
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=False, dashboard_address=":0") as cluster:
        with distributed.Client(cluster) as dask_client:
            yield dask_client


ENGINES = ["threads", "processes", "client"]


def bounded(function, *args, **kwargs):
    """``function(*args, **kwargs)`` in a thread; fails the test when it does not return in BOUND."""
    out: dict[str, object] = {}

    def target() -> None:
        try:
            out["value"] = function(*args, **kwargs)
        except BaseException as error:  # noqa: BLE001 - handed to the test
            out["error"] = error

    thread = threading.Thread(target=target, daemon=True)
    thread.start()
    thread.join(BOUND)
    assert not thread.is_alive(), f"{getattr(function, '__name__', function)} did not return in {BOUND} s"
    if "error" in out:
        raise out["error"]  # type: ignore[misc]
    return out["value"]


@pytest.mark.parametrize("engine", [*ENGINES, "client_executor"])
@pytest.mark.parametrize("tasks", [None, 5])
def test_every_engine_gives_the_local_samples(request, tour, engine, tasks):
    name = "client" if engine == "client_executor" else engine
    executor = request.getfixturevalue(name)
    if engine == "client_executor":
        executor = executor.get_executor()
    local = tour.sample(num_reads=10, seed=4, num_sweeps=60)
    remote = tour.sample(num_reads=10, seed=4, num_sweeps=60, executor=executor, tasks=tasks)
    assert np.array_equal(remote.samples, local.samples) and np.array_equal(remote.energies, local.energies)
    assert remote.stop_reason == "completed" and remote.finished.all()
    assert remote.parameters["reads_returned"] == 10 and remote.parameters["tasks_returned"] == remote.parameters["tasks"]


@pytest.mark.parametrize("engine", ENGINES)
def test_cardinality_moves_and_fixed_slots_through_every_engine(request, engine):
    executor = request.getfixturevalue(engine)
    rng = np.random.default_rng(8)
    m = kx.Model()
    x = m.binary_array("x", 14)
    y = m.binary_array("y", 3)
    m.minimize(x.dot(rng.normal(size=14)) + y.dot(rng.normal(size=3)) + x[0] * y[1] - x[5] * x[6])
    m.add_equality("four", x.sum(), 4, 0.5)
    m.fix(x[2], 1)
    compiled = m.compile()
    options = dict(num_reads=9, seed=6, num_sweeps=40, fixed={("y", 0): 1})
    local = compiled.sample(**options)
    remote = compiled.sample(**options, executor=executor, tasks=3)
    assert local.parameters["cardinality"] == {"four": 4} and local.parameters["fixed"] == 2
    assert np.array_equal(remote.samples, local.samples) and np.array_equal(remote.energies, local.energies)
    assert (remote.samples[:, :14].sum(axis=1) == 4).all() and (remote.samples[:, [2, 14]] == 1).all()


class Counting(cf.Executor):
    """Any executor, counting the bytes pickled into its tasks."""

    def __init__(self, inner: cf.Executor) -> None:
        self.inner, self.sent = inner, 0

    def submit(self, fn, /, *args, **kwargs):
        self.sent += len(pickle.dumps((fn, args, kwargs), protocol=pickle.HIGHEST_PROTOCOL))
        return self.inner.submit(fn, *args, **kwargs)


def counted(monkeypatch, target, names):
    """Counts the bytes pickled into ``target``'s calls of the methods ``names``."""
    sent = [0]
    for name in names:
        method = getattr(target, name)

        def wrapper(*args, _method=method, **kwargs):
            sent[0] += len(pickle.dumps((args, kwargs), protocol=pickle.HIGHEST_PROTOCOL))
            return _method(*args, **kwargs)

        monkeypatch.setattr(target, name, wrapper)
    return sent


@pytest.mark.parametrize("engine", ["any", "processes", "client"])
def test_the_model_is_sent_once_per_worker(request, monkeypatch, engine):
    big = maxcut(20000, 6, seed=3)
    coordinate_bytes = sum(a.nbytes for a in big.to_coo())
    workers = 2
    options = dict(num_reads=8, seed=1, num_sweeps=2)
    if engine == "any":
        inner = request.getfixturevalue("threads")
        executor = Counting(inner)
        result = big.sample(executor=executor, tasks=workers, **options)
        sent = executor.sent
    elif engine == "processes":
        executor = request.getfixturevalue("processes")
        count = counted(monkeypatch, executor, ["submit"])
        result = big.sample(executor=executor, tasks=8, **options)
        sent = count[0]
    else:
        executor = request.getfixturevalue("client")
        count = counted(monkeypatch, executor, ["submit", "scatter"])
        result = big.sample(executor=executor, tasks=8, **options)
        sent = count[0] * workers  # a scattered job goes to every worker
    assert len(result) == 8 and result.stop_reason == "completed"
    assert sent <= (workers + 1) * coordinate_bytes, (sent, coordinate_bytes)


@pytest.mark.parametrize("engine", ENGINES)
def test_one_deadline_for_the_call_with_queued_tasks(request, slow, engine):
    # two workers and eight tasks of one read each: the first two run to the deadline, the six
    # queued behind them start after it and run no read
    executor = request.getfixturevalue(engine)
    seen = []
    result = bounded(slow.sample, num_reads=8, seed=2, num_sweeps=10**8, time_limit=2.0, executor=executor,
                     tasks=8, progress=seen.append)
    assert result.stop_reason == "time_limit" and len(result) == 2 and not result.finished.any()
    assert result.parameters["tasks"] == 8 and result.parameters["reads_returned"] == 2
    assert np.array_equal(result.energies, slow.energies(result.samples))
    # progress came from the workers while they ran, and counts the reads cut short at the end
    assert any(0 < p.work_done for p in seen[:-1])
    assert seen[-1].reads_done == 2 and seen[-1].best_energy == result.best_energy


class Stuck(cf.Executor):
    """An executor whose tasks never come back (a stopped worker, a lost future)."""

    def __init__(self) -> None:
        self.futures: list[cf.Future] = []

    def submit(self, fn, /, *args, **kwargs):
        future: cf.Future = cf.Future()
        self.futures.append(future)
        return future


def test_a_future_that_never_completes_ends_by_the_deadline(tour):
    stuck = Stuck()
    result = bounded(tour.sample, num_reads=4, seed=1, time_limit=0.5, executor=stuck, tasks=2)
    assert result.stop_reason == "time_limit" and len(result) == 0
    assert result.parameters["tasks"] == 2 and result.parameters["tasks_returned"] == 0
    assert all(f.cancelled() for f in stuck.futures)


class HalfStuck(cf.Executor):
    """Runs the probe and the first ``answered`` tasks here; the others never come back and send
    no progress (a stopped worker, a lost future)."""

    def __init__(self, answered: int) -> None:
        self.answered, self.futures = answered, []

    def submit(self, fn, /, *args, **kwargs):
        future: cf.Future = cf.Future()
        if fn is not executors.run_task or self.answered > 0:
            self.answered -= fn is executors.run_task
            future.set_result(fn(*args, **kwargs))
        self.futures.append(future)
        return future


@pytest.mark.parametrize("answered", [0, 1])
def test_a_silent_task_fails_the_call_after_its_task_timeout(tour, answered):
    executor = HalfStuck(answered)
    with pytest.raises(kx.SamplingFailed, match=r"no news from the tasks? of reads .*task_timeout") as info:
        bounded(tour.sample, num_reads=4, seed=1, num_sweeps=20, executor=executor, tasks=2, task_timeout=0.3)
    kept = info.value.result
    assert kept.stop_reason == "failed" and len(kept) == 2 * answered
    assert f"{2 * answered} of 4 reads came back" in str(info.value)
    if answered:  # the reads that came back are the local ones
        local = tour.sample(num_reads=4, seed=1, num_sweeps=20)
        assert np.array_equal(kept.samples, local.samples[:2])
    assert all(f.done() for f in executor.futures)  # the silent ones cancelled


@pytest.mark.parametrize("engine", ENGINES)
def test_tasks_that_report_progress_are_not_silent(request, slow, engine):
    # every task runs far longer than the task timeout, but speaks: the time limit ends the call
    executor = request.getfixturevalue(engine)
    result = bounded(slow.sample, num_reads=2, seed=2, num_sweeps=10**8, time_limit=3.0, executor=executor,
                     tasks=2, task_timeout=1.5)
    assert result.stop_reason == "time_limit" and len(result) == 2


@pytest.mark.parametrize("value,error", [(0, ValueError), (-1.0, ValueError), ("1", TypeError)])
def test_task_timeout_is_a_positive_number_of_seconds(tour, value, error):
    with pytest.raises(error, match="task_timeout"):
        tour.sample(num_reads=2, executor=HalfStuck(9), task_timeout=value)


@pytest.mark.parametrize("probe,message", [
    (ModuleNotFoundError("No module named 'korvalix'", name="korvalix"),
     r"a worker of the executor cannot import korvalix \(ModuleNotFoundError"),
    ("0.0.1", r"a worker of the executor has korvalix '0.0.1', this process '.*': install the same version"),
])
def test_a_worker_without_the_package_fails_the_call_before_any_task(tour, probe, message):
    executor = Answering(lambda piece: pytest.fail("a task of reads was sent"), probe=probe)
    with pytest.raises(kx.SamplingFailed, match=message) as info:
        tour.sample(num_reads=4, seed=2, num_sweeps=20, executor=executor, tasks=2)
    assert len(info.value.result) == 0


def test_an_executors_public_max_workers_gives_the_task_count(tour):
    # only an int >= 1 is believed; anything else leaves the default count
    local = tour.sample(num_reads=10, seed=4, num_sweeps=60)
    for value, tasks in [(3, 3), (True, None), (0, None), ("3", None), (3.0, None)]:
        executor = Answering(lambda piece: piece)
        executor.max_workers = value
        remote = tour.sample(num_reads=10, seed=4, num_sweeps=60, executor=executor)
        assert remote.parameters["tasks"] == (tasks or min(10, executors.default_tasks())), value
        assert np.array_equal(remote.samples, local.samples)


def interrupt_once_working():
    """A progress callback that presses Ctrl-C once the workers report work (or after 5 s)."""
    started = time.monotonic()

    def callback(p: kx.Progress) -> None:
        if p.work_done > 0 or time.monotonic() - started > 5:
            raise KeyboardInterrupt

    return callback


@pytest.mark.parametrize("engine", ENGINES)
def test_ctrl_c_stops_the_tasks_and_keeps_their_reads(request, slow, tour, engine):
    executor = request.getfixturevalue(engine)

    def interrupted():
        with pytest.raises(kx.SamplingInterrupted) as info:
            slow.sample(num_reads=4, seed=6, num_sweeps=10**8, executor=executor, tasks=2,
                        progress=interrupt_once_working())
        return info.value.result

    kept = bounded(interrupted)
    # each task runs one read at a time; a task that starts after the Ctrl-C runs none
    assert kept.stop_reason == "interrupted" and 1 <= len(kept) <= 2 and not kept.finished.any()
    assert np.array_equal(kept.energies, slow.energies(kept.samples))
    # nothing goes on computing: the workers take the next call at once
    plain = tour.sample(num_reads=4, seed=1, num_sweeps=20)
    again = bounded(tour.sample, num_reads=4, seed=1, num_sweeps=20, executor=executor, tasks=2, time_limit=20)
    assert np.array_equal(again.samples, plain.samples) and again.stop_reason == "completed"


def test_ctrl_c_leaves_a_pool_that_shuts_down_at_once(slow):
    pool = cf.ProcessPoolExecutor(2, mp_context=multiprocessing.get_context("spawn"))
    try:
        with pytest.raises(kx.SamplingInterrupted):
            bounded(slow.sample, num_reads=2, seed=6, num_sweeps=10**8, executor=pool, tasks=2,
                    progress=interrupt_once_working())
    finally:
        bounded(pool.shutdown, wait=True)


class Answering(cf.Executor):
    """Runs each task of reads here, then hands back ``change(piece)`` or raises ``error``; the
    probe before them runs here as it is, unless ``probe`` answers it (an answer, or an error)."""

    def __init__(self, change=None, error: BaseException | None = None, probe=None) -> None:
        self.change, self.error, self.probe = change, error, probe

    def submit(self, fn, /, *args, **kwargs):
        future: cf.Future = cf.Future()
        if fn is not executors.run_task:
            answer = fn(*args, **kwargs) if self.probe is None else self.probe
            if isinstance(answer, BaseException):
                future.set_exception(answer)
            else:
                future.set_result(answer)
        elif self.error is not None:
            future.set_exception(self.error)
        else:
            future.set_result(self.change(fn(*args, **kwargs)))
        return future


def truncated(piece):
    first, count, samples, status, numbers, stopped, reached, work = piece
    n = len(samples) // len(status)
    return first, count, samples[:n], status[:1], numbers[:8], stopped, reached, work


def renumbered(piece):
    first, count, samples, status, numbers, stopped, reached, work = piece
    return first, count, samples, status, numbers[::-1], True, reached, work


def lost_import():
    return ModuleNotFoundError("No module named 'korvalix'", name="korvalix")


@pytest.mark.parametrize("executor,message", [
    (Answering(truncated), r"gave back 1 reads, 1 finished, of 2, without being stopped"),
    (Answering(renumbered), r"read numbers outside its reads or out of order"),
    (Answering(lambda piece: piece[:3]), r"not a piece of reads"),
    (Answering(error=lost_import()), r"a worker cannot import korvalix"),
    (Answering(error=distributed.KilledWorker("task", types.SimpleNamespace(address="tcp://w:1"), 3)), r"killed every worker.*memory limit"),
    (Answering(error=cf.CancelledError()), r"cancelled .*lost scheduler"),
    (Answering(error=cf.process.BrokenProcessPool("gone")), r"executor broke.*worker process died"),
    (Answering(error=MemoryError()), r"ran out of memory"),
])
def test_failures_are_named_and_keep_what_came_back(tour, executor, message):
    with pytest.raises(kx.SamplingFailed, match=message) as info:
        tour.sample(num_reads=8, seed=2, num_sweeps=20, executor=executor, tasks=4)
    kept = info.value.result
    assert kept.stop_reason == "failed" and len(kept) < 8
    assert "of 8 reads came back" in str(info.value)


def test_a_worker_keeps_no_graph_after_the_call(client, processes, tour):
    tour.sample(num_reads=4, seed=1, num_sweeps=10, executor=client)
    # Bounded waits by the clock, not by a count of polls: on a machine busier than its cores the
    # workers' event loops and polls run late.
    deadline = time.monotonic() + BOUND
    while executors._CACHE and time.monotonic() < deadline:  # the release runs in the workers' event loops
        time.sleep(0.05)  # (an in-process cluster's workers share this process's cache)
    assert not executors._CACHE
    tour.sample(num_reads=4, seed=1, num_sweeps=10, executor=processes, tasks=2)
    # Each probe lands on whichever worker is free: until both have answered since the call, a
    # run of zeros may all come from one of them.
    probe = "(__import__('os').getpid(), len(__import__('korvalix.executors').executors._CACHE))"
    latest: dict[int, int] = {}
    deadline = time.monotonic() + BOUND
    while time.monotonic() < deadline:  # a worker process frees its graph within a few of its polls
        pid, kept = processes.submit(eval, probe).result(timeout=BOUND)
        latest[pid] = kept
        if len(latest) == 2 and not any(latest.values()):
            break
        time.sleep(0.01)
    assert len(latest) == 2 and not any(latest.values()), latest
