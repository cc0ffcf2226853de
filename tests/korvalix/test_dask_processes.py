"""Sampling through a Dask cluster of real processes (``dask scheduler`` and ``dask worker``, as a
user starts them; tests/korvalix/cluster.py): the reads are the local ones, also when a worker is
killed halfway and Dask runs its task again elsewhere; what a worker without the package, a
stopped worker and Ctrl-C do to a call."""

from __future__ import annotations

import threading
import time

import distributed
import numpy as np
import pytest

import korvalix as kx
from korvalix import arrays as kxa

# One cluster for the module (its fixture is module-scoped), and its tests one after another on
# one xdist worker: they stop and kill its workers.
pytestmark = pytest.mark.xdist_group("dask-processes")

WAIT = 120.0  # bound of every wait for a call running in a thread


def maxcut(n: int, seed: int) -> kx.CompiledQubo:
    rng = np.random.default_rng(seed)
    u, v = rng.integers(0, n, 3 * n), rng.integers(0, n, 3 * n)
    keep = u != v
    m = kx.Model()
    x = m.binary_array("x", n)
    m.minimize(m.quadratic(x[u[keep]], x[v[keep]], 2.0 * np.ones(int(keep.sum()))) - x.sum())
    return m.compile()


@pytest.fixture(scope="module")
def cut() -> kx.CompiledQubo:
    return maxcut(80, 1)


def as_quad(compiled: kx.CompiledQubo) -> object:
    rows, cols, values = compiled.to_coo()
    return kxa.quad_from_coo(rows, cols, values)


@pytest.mark.parametrize("source", ["compiled", "quad"])
@pytest.mark.parametrize("method,options", [
    ("anneal", {"num_sweeps": 60}),
    ("tabu", {"num_iterations": 200}),
])
def test_the_process_cluster_gives_the_local_samples(dask_processes, cut, source, method, options):
    qubo, extra = (cut, {}) if source == "compiled" else (as_quad(cut), {"num_variables": cut.num_variables})
    local = kx.sample(qubo, num_reads=9, seed=5, method=method, **options, **extra)
    executor = dask_processes.client.get_executor()
    for tasks in (None, 4, 9):  # one task per worker, more tasks than workers, one per read
        remote = kx.sample(qubo, num_reads=9, seed=5, method=method, executor=executor, tasks=tasks, **options, **extra)
        assert np.array_equal(remote.samples, local.samples), tasks
        assert np.array_equal(remote.energies, local.energies), tasks
        assert remote.stop_reason == "completed" and remote.finished.all()


def wait_until_processing(cluster, worker) -> None:
    """Waits (bounded) until the scheduler has given the worker a task to run."""
    deadline = time.monotonic() + WAIT
    while not cluster.client.processing(workers=[worker.address]).get(worker.address):
        assert time.monotonic() < deadline, "the worker was given no task"
        time.sleep(0.02)


class Call(threading.Thread):
    """A call run in a daemon thread, so that the test can act on the cluster meanwhile and a
    call that never ends cannot hold the test run."""

    def __init__(self, fn):
        super().__init__(daemon=True)
        self.fn, self.result, self.error = fn, None, None

    def run(self) -> None:
        try:
            self.result = self.fn()
        except BaseException as exc:  # noqa: BLE001 - handed to the test's thread
            self.error = exc

    def outcome(self, client, within: float = WAIT):
        """The call's result (its error raised) once it ends; one still running after ``within``
        seconds has the client's tasks cancelled, so that it ends, and fails the test."""
        self.join(within)
        if self.is_alive():
            client.cancel([distributed.Future(key, client) for key in list(client.futures)])
            self.join(WAIT)
            pytest.fail(f"the call was still running {within:.0f} s after it started")
        if self.error is not None:
            raise self.error
        return self.result


def test_reads_retried_after_a_killed_worker_are_the_local_ones(dask_processes, cut):
    options = {"num_reads": 6, "seed": 11, "num_sweeps": 300_000}  # long enough to be caught running
    local = cut.sample(**options)
    victim = dask_processes.add_worker()
    # The tasks go to the victim while it lives (loose restriction), and elsewhere once it is gone.
    executor = dask_processes.client.get_executor(workers=[victim.address], allow_other_workers=True)
    call = Call(lambda: cut.sample(**options, executor=executor, tasks=3))
    call.start()
    try:
        wait_until_processing(dask_processes, victim)
        victim.stop()  # its task cannot finish now; then it dies holding it
    finally:
        victim.kill()
    result = call.outcome(dask_processes.client)
    assert np.array_equal(result.samples, local.samples)
    assert np.array_equal(result.energies, local.energies)
    assert result.stop_reason == "completed"


@pytest.mark.parametrize("path", ["client", "get_executor"])
def test_a_worker_without_the_package_is_an_error_naming_it(dask_processes, cut, path):
    broken = dask_processes.add_worker(without_package=True)
    try:
        client = dask_processes.client
        if path == "client":  # every worker is asked, and the broken one named
            executor, named = client, rf"the worker {broken.address} cannot import korvalix"
        else:  # the executor's tasks can only go to the broken worker, which the engine does not name
            executor = client.get_executor(workers=[broken.address], allow_other_workers=False)
            named = r"a worker of the executor cannot import korvalix"
        call = Call(lambda: cut.sample(num_reads=2, seed=0, num_sweeps=10, executor=executor))
        call.start()
        with pytest.raises(kx.SamplingFailed, match=rf"{named} \(ImportError: korvalix is not installed") as info:
            call.outcome(client, within=60.0)
        assert len(info.value.result) == 0
        assert isinstance(info.value.__cause__, ImportError)
        assert broken.process.poll() is None  # the probe left it running: it read no task of korvalix
    finally:
        broken.kill()
        dask_processes.wait_until_gone(broken)


def test_a_stopped_worker_cannot_hold_the_call_past_its_time_limit(dask_processes, cut):
    frozen = dask_processes.add_worker()
    try:
        frozen.stop()
        # The tasks may run on the stopped worker alone: with loose placement, the scheduler
        # would give them to the others whenever it does not count the new worker as running yet.
        executor = dask_processes.client.get_executor(workers=[frozen.address], allow_other_workers=False)
        call = Call(lambda: cut.sample(num_reads=4, seed=2, num_sweeps=10, executor=executor, time_limit=1.0))
        call.start()
        try:
            result = call.outcome(dask_processes.client, within=15.0)  # the limit, and a wide margin
        finally:
            frozen.resume()  # so that a call still waiting for it can end
        assert result.stop_reason == "time_limit"
    finally:
        frozen.kill()
        dask_processes.wait_until_gone(frozen)


def test_ctrl_c_keeps_the_reads_that_came_back_and_leaves_no_task_running(dask_processes, cut):
    slow = maxcut(3000, 3)  # reads far longer than the test: they end only when stopped
    client = dask_processes.client

    def press_once_working(progress: kx.Progress) -> None:
        if progress.work_done > 0:  # a worker has reported work: its task is running
            raise KeyboardInterrupt

    def interrupted() -> kx.SampleResult:
        with pytest.raises(kx.SamplingInterrupted) as info:
            slow.sample(num_reads=2, seed=6, num_sweeps=10**8, executor=client, tasks=2, progress=press_once_working)
        return info.value.result

    call = Call(interrupted)
    call.start()
    kept = call.outcome(client)
    assert kept.stop_reason == "interrupted" and 1 <= len(kept) <= 2 and not kept.finished.any()
    assert np.array_equal(kept.energies, slow.energies(kept.samples))
    deadline = time.monotonic() + WAIT
    while any(client.processing().values()):
        assert time.monotonic() < deadline, f"tasks still running: {client.processing()}"
        time.sleep(0.05)
    # the scheduler forgets a cancelled task at once; the workers' threads are free only if the
    # tasks stopped: the next call's tasks then run at once on the single-threaded workers
    local = cut.sample(num_reads=2, seed=1, num_sweeps=20)
    again = Call(lambda: cut.sample(num_reads=2, seed=1, num_sweeps=20, executor=client, tasks=2, time_limit=30.0))
    again.start()
    result = again.outcome(client)
    assert result.stop_reason == "completed" and np.array_equal(result.samples, local.samples)
