"""korvalix.ray_executor: a ``concurrent.futures.Executor`` over Ray tasks, on a Ray of two CPUs
started for the module (on the loopback: tests/korvalix/conftest.py), and the package without Ray."""

from __future__ import annotations

import operator
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pytest

import korvalix as kx
from korvalix import arrays as kxa
from support import SANITIZER

# One Ray for the module, and its tests on one xdist worker: they occupy its CPUs and cancel tasks.
pytestmark = pytest.mark.xdist_group("ray")

WAIT = 120.0  # bound of every wait on a task


@pytest.fixture(scope="module")
def ray():
    ray = pytest.importorskip("ray")
    if SANITIZER:
        pytest.skip("Ray's own native processes would inherit the sanitizer runtime")
    # Ray interrupts a cancelled task through its worker's SIGINT handler, and its workers inherit
    # an ignored SIGINT (as a shell's background job has it) from the process that starts Ray.
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        ray.init(num_cpus=2, include_dashboard=False, log_to_driver=False, configure_logging=False)
    finally:
        signal.signal(signal.SIGINT, previous)
    # The helpers of this module run in Ray's workers, which cannot import the test module itself.
    ray.cloudpickle.register_pickle_by_value(sys.modules[__name__])
    try:
        yield ray
    finally:
        ray.shutdown()


@pytest.fixture
def executor(ray):
    from korvalix.ray_executor import RayExecutor

    executor = RayExecutor()
    yield executor
    executor.shutdown(cancel_futures=True)


def maxcut(n: int, seed: int) -> kx.CompiledQubo:
    rng = np.random.default_rng(seed)
    u, v = rng.integers(0, n, 3 * n), rng.integers(0, n, 3 * n)
    keep = u != v
    m = kx.Model()
    x = m.binary_array("x", n)
    m.minimize(m.quadratic(x[u[keep]], x[v[keep]], 2.0 * np.ones(int(keep.sum()))) - x.sum())
    return m.compile()


def hold(folder: str, name: str) -> str:
    """A task that runs until ``folder/release`` exists (at most a bounded time), then writes
    ``folder/name``: a test sees whether it ran to its end."""
    deadline = time.monotonic() + WAIT
    while not os.path.exists(os.path.join(folder, "release")) and time.monotonic() < deadline:
        time.sleep(0.01)
    Path(folder, name).write_text("done")
    return name


def fail(message: str) -> None:
    raise ValueError(message)


def wait_for(path: Path) -> None:
    deadline = time.monotonic() + WAIT
    while not path.exists():
        assert time.monotonic() < deadline, f"{path.name} did not appear"
        time.sleep(0.01)


def started(folder: Path, name: str) -> str:
    """``hold`` that says when it starts (with its process id) and when it ends, however it ends
    but by its process being killed."""
    Path(folder, f"{name}.pid").write_text(str(os.getpid()))
    os.replace(Path(folder, f"{name}.pid"), Path(folder, f"{name}.started"))  # whole when seen
    try:
        return hold(str(folder), name)
    finally:
        Path(folder, f"{name}.ended").write_text("")


def wait_until_ended(folder: Path, name: str) -> None:
    """Waits (bounded) until the task ``started`` as ``name`` has ended or its process is gone:
    Ray settles a cancelled task's reference before its worker has stopped running it."""
    pid = int((folder / f"{name}.started").read_text())
    deadline = time.monotonic() + WAIT
    while not (folder / f"{name}.ended").exists():
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            return
        assert time.monotonic() < deadline, f"{name} still runs"
        time.sleep(0.01)


@pytest.mark.parametrize("source", ["compiled", "quad"])
@pytest.mark.parametrize("method,options", [("anneal", {"num_sweeps": 60}), ("tabu", {"num_iterations": 200})])
def test_ray_tasks_give_the_local_samples(executor, source, method, options):
    compiled = maxcut(70, 2)
    if source == "compiled":
        qubo, extra = compiled, {}
    else:
        qubo, extra = kxa.quad_from_coo(*compiled.to_coo()), {"num_variables": compiled.num_variables}
    local = kx.sample(qubo, num_reads=7, seed=3, method=method, **options, **extra)
    for tasks in (executor.max_workers, 7):
        remote = kx.sample(qubo, num_reads=7, seed=3, method=method, executor=executor, tasks=tasks, **options, **extra)
        assert np.array_equal(remote.samples, local.samples), tasks
        assert np.array_equal(remote.energies, local.energies), tasks
        assert remote.stop_reason == "completed" and remote.finished.all()


@pytest.mark.parametrize("workers", [None, 3])
def test_sampling_splits_the_reads_into_max_workers_tasks(ray, workers):
    from korvalix.ray_executor import RayExecutor

    compiled = maxcut(40, 4)
    local = compiled.sample(num_reads=7, seed=8, num_sweeps=50)
    with RayExecutor(max_workers=workers) as executor:
        remote = compiled.sample(num_reads=7, seed=8, num_sweeps=50, executor=executor)
    assert remote.parameters["tasks"] == (workers or 2)  # else the Ray's 2 CPUs, one per task
    assert np.array_equal(remote.samples, local.samples) and np.array_equal(remote.energies, local.energies)


def test_results_errors_and_map(executor):
    assert executor.submit(operator.add, 2, 3).result(WAIT) == 5
    assert executor.submit(dict, a=1).result(WAIT) == {"a": 1}
    assert list(executor.map(pow, [2, 3], [5, 2], timeout=WAIT)) == [32, 9]
    future = executor.submit(fail, "no such read")
    error = future.exception(WAIT)
    assert isinstance(error, ValueError) and "no such read" in str(error)
    with pytest.raises(ValueError, match="no such read"):
        future.result()


@pytest.mark.parametrize("options,workers", [({}, 2), ({"num_cpus": 2}, 1), ({"num_cpus": 0.5}, 4),
                                             ({"max_workers": 7}, 7)])
def test_max_workers_is_what_runs_at_once(ray, options, workers):
    from korvalix.ray_executor import RayExecutor

    assert RayExecutor(**options).max_workers == workers


def test_cancel_keeps_a_queued_task_from_running(executor, tmp_path):
    holders = [executor.submit(started, tmp_path, f"hold{k}") for k in range(2)]  # both CPUs busy
    for k in range(2):
        wait_for(tmp_path / f"hold{k}.started")
    queued = executor.submit(hold, str(tmp_path), "queued")
    assert queued.cancel() and queued.cancelled() and queued.done()
    (tmp_path / "release").write_text("")
    assert sorted(f.result(WAIT) for f in holders) == ["hold0", "hold1"]
    assert executor.submit(operator.neg, 1).result(WAIT) == -1  # a later task runs: the CPUs are free
    executor.shutdown(wait=True)
    assert not (tmp_path / "queued").exists()


def test_cancel_interrupts_a_running_task(executor, tmp_path):
    running = executor.submit(started, tmp_path, "running")
    wait_for(tmp_path / "running.started")
    assert running.cancel()
    executor.shutdown(wait=True)
    wait_until_ended(tmp_path, "running")
    (tmp_path / "release").write_text("")
    assert running.cancelled()
    assert not (tmp_path / "running").exists()


def test_shutdown_cancelling_ends_every_task_and_refuses_new_ones(executor, tmp_path):
    futures = [executor.submit(started, tmp_path, f"t{k}") for k in range(4)]  # two run, two wait
    for k in range(2):
        wait_for(tmp_path / f"t{k}.started")
    executor.shutdown(wait=True, cancel_futures=True)
    for k in range(2):
        wait_until_ended(tmp_path, f"t{k}")
    (tmp_path / "release").write_text("")
    assert all(f.cancelled() for f in futures)
    assert not any((tmp_path / f"t{k}").exists() for k in range(4))
    with pytest.raises(RuntimeError, match="after shutdown"):
        executor.submit(operator.neg, 1)
    executor.shutdown()  # again: nothing left to do


def test_shutdown_waits_for_the_running_tasks(executor, tmp_path):
    future = executor.submit(started, tmp_path, "last")
    wait_for(tmp_path / "last.started")
    (tmp_path / "release").write_text("")
    executor.shutdown(wait=True)
    assert future.done() and future.result() == "last"


@pytest.mark.parametrize("options,error,message", [
    ({"num_cpus": 0}, ValueError, "argument 'num_cpus'"),
    ({"num_cpus": float("nan")}, ValueError, "argument 'num_cpus'"),
    ({"num_cpus": "1"}, TypeError, "argument 'num_cpus'"),
    ({"num_cpus": True}, TypeError, "argument 'num_cpus'"),
    ({"max_workers": 0}, ValueError, "argument 'max_workers'"),
    ({"max_workers": 2.0}, TypeError, "argument 'max_workers'"),
])
def test_bad_arguments_are_refused_by_name(options, error, message):
    pytest.importorskip("ray")
    from korvalix.ray_executor import RayExecutor

    with pytest.raises(error, match=message):
        RayExecutor(**options)


def test_korvalix_runs_without_ray_and_the_module_names_the_extra(tmp_path):
    # A Ray that cannot be imported, first on the path, whether or not Ray is installed here.
    (tmp_path / "ray").mkdir()
    (tmp_path / "ray" / "__init__.py").write_text('raise ImportError("No module named \'ray\'", name="ray")\n')
    script = ("import sys, korvalix as kx\n"
              "m = kx.Model(); x = m.binary_array('x', 2); m.minimize(x.sum())\n"
              "assert len(m.compile().sample(num_reads=2, seed=0)) == 2\n"
              "assert 'ray' not in sys.modules and 'korvalix.ray_executor' not in sys.modules\n"
              "try:\n    import korvalix.ray_executor\nexcept ImportError as exc:\n    print(exc)\n")
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(p for p in (str(tmp_path), os.environ.get("PYTHONPATH")) if p)}
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env, timeout=WAIT)
    assert done.returncode == 0, done.stderr
    assert "needs Ray" in done.stdout and 'pip install ".[ray]"' in done.stdout
