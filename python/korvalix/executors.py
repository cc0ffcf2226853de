"""The reads of a call of :func:`korvalix.sample` as tasks of an executor.

A call splits its reads into tasks; every task gets the same :class:`Job` (the samplers' inputs
as flat NumPy arrays: the QUBO's coordinates once, in 32-bit indices, and the plan of the reads),
rebuilds the samplers' graph from it and runs its reads with the call's seed, so that the samples
are the local run's. How the job reaches the workers depends on the engine:

- a ``ThreadPoolExecutor`` runs in this process: its tasks read the call's own graph (no copy);
- a ``ProcessPoolExecutor`` gets the job once, in one block of shared memory that its tasks name;
  a worker process builds the graph on its first task of the call and keeps it for the next ones,
  until the call has ended;
- a ``distributed.Client`` (Dask) gets it once per worker (``scatter(..., broadcast=True)``), every
  task naming the one scattered future; a worker keeps its graph until the call has ended;
- any other executor gets the job pickled into each task (``tasks=`` of them; by default one per
  processor of this machine, ``os.process_cpu_count()``).

The call has one deadline, in wall-clock seconds (``time.time()``), given to every task: a task
that starts after it runs no read, a running one stops its reads there, and the client returns
at it (plus a short grace for the pieces on their way) with what has come back, whatever the
workers do. Ctrl-C, a target energy reached, the deadline or a failure raise the call's stop flag
(a ``threading.Event``-like word in memory the tasks share, a ``distributed.Event`` for Dask) that
running tasks poll; the client then waits a bounded time for the reads they cut short. Tasks also
report their progress through the same channel. A piece of reads coming back is checked before it
is believed; failures of the engine are :class:`SamplingFailed`, naming their cause.

Before the tasks go, the workers are asked to ``import korvalix`` and give its version (every
worker of a Dask client, through ``client.run``; one worker of any other executor, through a first
task waited for): a worker without the package, or with another version, fails the call at once,
named where the engine says which it is. A ``task_timeout`` bounds the wait for silent tasks: see
:class:`_News`.
"""

from __future__ import annotations

import concurrent.futures as cf
import os
import sys
import threading
import time
import uuid
from collections.abc import Callable, Iterable
from concurrent.futures import ProcessPoolExecutor, ThreadPoolExecutor
from dataclasses import dataclass, field, replace
from multiprocessing import shared_memory
from typing import Any

import numpy as np
import numpy.typing as npt

from . import _arrays as _native

_POLL = 0.05  # seconds between a task's looks at its stop flag, and between the client's looks at its tasks
_DASK_POLL = 0.25  # a Dask task asks the scheduler for the stop flag this often
_DASK_REPORT = 0.5  # and sends its progress at most this often
_GRACE = (0.03, 0.25)  # after the deadline the client waits 3 % of the limit + 0.25 s for the pieces cut short
_STOP_WAIT = 5.0  # after Ctrl-C or a failure, seconds the running tasks get to send back their reads
_SCATTER_WAIT = 30.0  # seconds a Dask client waits for every worker to take the job
_FINISHED, _CUT = 1, 2  # a read's status: did all its work, or was cut short
# What a probe of a worker runs: ``import korvalix`` there, answering its version. It is ``eval``
# of this line, not a function of korvalix, so that a worker without the package can read it (a
# task naming a function of korvalix cannot even be read there: a Dask worker given one ends, and
# its task waits for ever for a worker able to run it). Its globals name the call, so that an
# engine that names a task by its arguments (Dask) runs a new probe for every call.
_PROBE = "__import__('korvalix').__version__"


def _probe(key: str) -> tuple[Any, ...]:
    return eval, _PROBE, {"korvalix_call": key}


class SamplingFailed(RuntimeError):
    """The engine of an executor could not run the reads: a worker that cannot import korvalix, a
    task the engine lost or cancelled (a lost scheduler), a worker that died (``KilledWorker``,
    often a memory limit), or a piece of reads that is not what its task was asked for. The
    message names the cause (also chained as ``__cause__``); ``result`` holds the reads that came
    back, as a :class:`SampleResult` with ``stop_reason == "failed"``.

    Examples
    --------
    >>> issubclass(kx.SamplingFailed, RuntimeError)
    True
    """

    def __init__(self, message: str, result: Any = None) -> None:
        super().__init__(message)
        self.result = result


class TaskFailure(Exception):
    """What the client learnt about a failed task; the call makes a :class:`SamplingFailed` of it."""


# -- the job -----------------------------------------------------------------------------------------

@dataclass(frozen=True)
class Job:
    """Everything a task needs, in flat arrays: the QUBO (``rows``/``cols``/``values`` and
    ``offset`` over ``n`` slots) and the reads' plan, as ``korvalix._arrays.start_sampling`` takes it."""

    key: str  # the call's own name: a worker keeps one call's graph, by this key
    n: int
    rows: npt.NDArray[np.uint32]
    cols: npt.NDArray[np.uint32]
    values: npt.NDArray[Any]  # float32 or float64
    offset: float
    method: int
    seed: int
    betas: npt.NDArray[np.float64]  # an explicit schedule; empty when ``geometric`` gives it
    geometric: tuple[float, float, int] | None
    polish: bool
    iterations: int
    tenure: int
    restart_after: int
    free: npt.NDArray[np.uint32]
    group_starts: npt.NDArray[np.uint32]
    group_members: npt.NDArray[np.uint32]
    grid_size: int
    grid: npt.NDArray[np.uint32]
    initial: npt.NDArray[np.uint8] | None
    target: float | None
    group_ones: npt.NDArray[np.uint32] = field(default_factory=lambda: np.zeros(0, np.uint32))  # empty: one-hot
    replicas: int = 0  # tempering's ladder

    ARRAYS = ("rows", "cols", "values", "betas", "free", "group_starts", "group_members", "grid", "initial",
              "group_ones")

    @property
    def nbytes(self) -> int:
        return sum(int(getattr(self, name).nbytes) for name in self.ARRAYS if getattr(self, name) is not None)

    def graph(self) -> _native.SamplerGraph:
        return _native.sampler_graph(self.n, self.rows, self.cols, self.values, self.offset)

    def without_model(self) -> Job:
        """The job without its QUBO (for tasks that read a graph already made)."""
        empty = np.zeros(0, np.uint32)
        return replace(self, rows=empty, cols=empty, values=np.zeros(0, self.values.dtype))

    def start(self, graph: _native.SamplerGraph, first: int, count: int, limit: float | None,
              threads: int) -> _native.SampleRun:
        betas: Any = self.betas if self.geometric is None else self.geometric
        return _native.start_sampling(graph, self.method, self.seed, first, count, betas, self.polish,
                                      self.iterations, self.tenure, self.restart_after, self.free,
                                      self.group_starts, self.group_members, self.grid_size, self.grid,
                                      self.initial, limit, self.target, threads, self.group_ones, self.replicas)


def compact(indices: npt.NDArray[Any]) -> npt.NDArray[np.uint32]:
    """Slot numbers (all below 2**32) as uint32: two thirds of a QUBO's coordinate bytes are its indices."""
    return np.ascontiguousarray(indices, dtype=np.uint32)


def new_key() -> str:
    return f"korvalix-{uuid.uuid4().hex}"


# -- what runs on a worker ------------------------------------------------------------------------

@dataclass
class _Local:
    """A task of a thread pool: the call's own graph and control words (shared, not copied)."""

    graph: Any
    job: Job
    control: npt.NDArray[np.uint64]


@dataclass(frozen=True)
class _Shared:
    """A task of a process pool: the name of the call's block of shared memory, which holds the
    control words and the job's arrays (``layout``: name, dtype, shape, byte offset)."""

    name: str
    size: int
    tasks: int
    layout: tuple[tuple[str, str, tuple[int, ...], int], ...]
    skeleton: Job  # the job without its arrays


# The graph a worker built for a call, by the call's key, with what it needs to go on: at most one
# call's, dropped once the call has ended (or when a task of another call comes).
_CACHE: dict[str, tuple[Any, Job, Any]] = {}
_CACHE_LOCK = threading.Lock()
_WATCHER: list[threading.Thread] = []


def _drop_cache(key: str | None = None) -> None:
    """Frees the graph kept for ``key`` (any kept, when None)."""
    with _CACHE_LOCK:
        for k in list(_CACHE):
            if key is None or k == key:
                _, _, segment = _CACHE.pop(k)
                if isinstance(segment, shared_memory.SharedMemory):
                    segment.close()


async def release(key: str) -> None:
    """Run on every Dask worker when a call ends (in its event loop, so that the client need not
    wait for it): the worker's graph of the call is freed."""
    _drop_cache(key)


def _watch() -> None:
    """In a worker process: frees the graph kept for a call once that call's control word says it
    has ended (the client sets it before it returns)."""
    while True:
        time.sleep(_POLL * 4)
        with _CACHE_LOCK:
            ended = [k for k, (_, _, seg) in _CACHE.items()
                     if isinstance(seg, shared_memory.SharedMemory) and int(_words(seg, 1)[0]) & _ENDED]
        for k in ended:
            _drop_cache(k)


def _words(segment: shared_memory.SharedMemory, count: int) -> npt.NDArray[np.uint64]:
    return np.ndarray((count,), dtype=np.uint64, buffer=segment.buf)


_STOP, _ENDED = 1, 2  # bits of the first control word


def _from_shared(ref: _Shared) -> tuple[Any, Job, npt.NDArray[np.uint64]]:
    with _CACHE_LOCK:
        kept = _CACHE.get(ref.skeleton.key)
        if kept is not None:
            graph, job, segment = kept
            return graph, job, _words(segment, 1 + 2 * ref.tasks)
        for k in list(_CACHE):  # another call's graph: freed before this one is made
            _, _, old = _CACHE.pop(k)
            if isinstance(old, shared_memory.SharedMemory):
                old.close()
        segment = shared_memory.SharedMemory(ref.name, track=False)
        try:
            parts: dict[str, Any] = {}
            for name, dtype, shape, offset in ref.layout:
                parts[name] = np.ndarray(shape, dtype=np.dtype(dtype), buffer=segment.buf, offset=offset)
            full = replace(ref.skeleton, **parts)
            graph = full.graph()
            # the plan's arrays are copied out of the block; the QUBO's are not needed again
            copies: dict[str, Any] = {name: np.array(parts[name]) for name in parts
                                      if name not in ("rows", "cols", "values")}
            plan = replace(full.without_model(), **copies)
            del full, parts
        except BaseException:
            segment.close()
            raise
        _CACHE[ref.skeleton.key] = (graph, plan, segment)
        if not _WATCHER:
            watcher = threading.Thread(target=_watch, name="korvalix-graph-watch", daemon=True)
            _WATCHER.append(watcher)
            watcher.start()
        return graph, plan, _words(segment, 1 + 2 * ref.tasks)


def _from_dask(job: Job) -> tuple[Any, Job]:
    with _CACHE_LOCK:
        kept = _CACHE.get(job.key)
        if kept is None:
            _CACHE.clear()
            kept = _CACHE[job.key] = (job.graph(), job.without_model(), None)
        return kept[0], kept[1]


def run_task(ref: Any, task: int, first: int, count: int, deadline: float | None, threads: int,
             channel: tuple[str, str] | None = None) -> tuple[Any, ...]:
    """One task: reads ``[first, first + count)`` of the call, stopped at ``deadline`` (wall-clock
    seconds) or when the call's stop flag is raised. Returns ``(first, count, samples, status,
    read numbers, stopped, target reached, work)``; the reads that did not start are left out."""
    control: npt.NDArray[np.uint64] | None = None
    stop_flag: Callable[[], bool] = lambda: False
    send: Callable[[int, int], None] = lambda reads, work: None
    if isinstance(ref, _Local):
        control = ref.control
    if channel is not None:
        stop_flag, send = _dask_channel(channel, task)
    if control is not None:
        words = control
        stop_flag = lambda: bool(int(words[0]) & _STOP)

    def empty(stopped: bool) -> tuple[Any, ...]:
        return first, count, b"", b"", b"", stopped, False, 0

    if (deadline is not None and time.time() >= deadline) or stop_flag():
        return empty(True)
    if isinstance(ref, _Local):
        graph, job = ref.graph, ref.job
    elif isinstance(ref, _Shared):
        graph, job, control = _from_shared(ref)
        words = control
        stop_flag = lambda: bool(int(words[0]) & _STOP)
    elif channel is not None:
        graph, job = _from_dask(ref)
    else:
        job = ref
        graph = job.graph()
    if stop_flag():
        return empty(True)
    limit = None if deadline is None else max(0.0, deadline - time.time())
    run = job.start(graph, first, count, limit, threads)
    del graph
    try:
        while not run.wait(_POLL):
            if stop_flag():
                run.stop()
            reads, work = run.progress()[:2]
            if control is not None:
                control[1 + 2 * task], control[2 + 2 * task] = reads, work
            send(reads, work)
    except BaseException:
        run.stop()
        run.wait(None)
        raise
    reads, work, stopped, reached, _ = run.progress()
    if control is not None:
        control[1 + 2 * task], control[2 + 2 * task] = reads, work
    samples, status, numbers = run.result()
    return first, count, samples, status, numbers, bool(stopped), bool(reached), int(work)


def _dask_channel(channel: tuple[str, str], task: int) -> tuple[Callable[[], bool], Callable[[int, int], None]]:
    """The stop flag (a ``distributed.Event``, asked at most every quarter second) and the progress
    reports (events on the call's topic, at most every half second) of a task on a Dask worker."""
    distributed = sys.modules["distributed"]  # a Dask worker runs this: it is loaded
    event = distributed.Event(channel[0])
    worker = distributed.get_worker()
    asked = [0.0, False]
    sent = [0.0]

    def stop_flag() -> bool:
        now = time.monotonic()
        if not asked[1] and now - float(asked[0]) >= _DASK_POLL:
            asked[0] = now
            try:
                asked[1] = bool(event.is_set())
            except Exception:  # noqa: BLE001 - a scheduler out of reach: the deadline still holds
                pass
        return bool(asked[1])

    def send(reads: int, work: int) -> None:
        now = time.monotonic()
        if now - sent[0] >= _DASK_REPORT:
            sent[0] = now
            worker.log_event(channel[1], (task, int(reads), int(work)))

    return stop_flag, send


# -- the client's side ---------------------------------------------------------------------------

def _is_dask_client(executor: object) -> bool:
    distributed = sys.modules.get("distributed")
    return distributed is not None and isinstance(executor, distributed.Client)


def default_tasks() -> int:
    count = getattr(os, "process_cpu_count", os.cpu_count)()
    return max(1, int(count or 1))


class _Engine:
    """How the tasks of a call reach an executor, and how the client hears from them."""

    stoppable = True  # running tasks see the stop flag

    def __init__(self, executor: Any) -> None:
        self.executor = executor

    def workers(self) -> int | None:
        return None

    def share(self, job: Job, graph: Any, tasks: int, deadline: float | None) -> None:
        self.ref: Any = job

    def probe(self, key: str, cut_off: float | None, task_timeout: float | None) -> bool:
        """Checks that the workers can import korvalix before the tasks go; False when the call's
        deadline came first."""
        return True

    def submit(self, task: int, first: int, count: int, deadline: float | None, threads: int) -> Any:
        return self.executor.submit(run_task, self.ref, task, first, count, deadline, threads)

    def wait(self, handles: Iterable[Any], timeout: float) -> list[Any]:
        done, _ = cf.wait(list(handles), timeout=timeout, return_when=cf.FIRST_COMPLETED)
        return list(done)

    def outcome(self, handle: Any) -> Any:
        return handle.result(timeout=0)

    def live(self, task: int) -> tuple[int, int]:
        """(reads, work) a running task has reported."""
        return 0, 0

    def stop(self) -> None:
        pass

    def cancel(self, handles: Iterable[Any]) -> None:
        for handle in handles:
            handle.cancel()

    def close(self) -> None:
        pass


class _Generic(_Engine):
    stoppable = False  # nothing reaches a task of an unknown engine but its deadline

    def workers(self) -> int | None:
        """The executor's public ``max_workers`` (``RayExecutor`` has one), when it is an int >= 1."""
        try:
            count = getattr(self.executor, "max_workers", None)
        except Exception:  # noqa: BLE001 - an attribute that cannot be read says nothing
            return None
        if isinstance(count, bool) or not isinstance(count, int) or count < 1:
            return None
        return count

    def probe(self, key: str, cut_off: float | None, task_timeout: float | None) -> bool:
        """A first task that imports korvalix on a worker, waited for before the reads' tasks are
        sent (sent together, a worker without the package might end before running it). False when
        the call's deadline comes first; TaskFailure when the worker cannot import korvalix, has
        another version, or the probe has no answer within ``task_timeout``."""
        future = self.executor.submit(*_probe(key))
        sent = time.monotonic()
        try:
            while not self.wait([future], _POLL if cut_off is None else max(0.0, min(_POLL, cut_off - time.time()))):
                if cut_off is not None and time.time() >= cut_off:
                    return False
                if task_timeout is not None and time.monotonic() - sent >= task_timeout:
                    raise TaskFailure(f"the executor ran no task in {task_timeout:g} s (task_timeout): its first, "
                                      "a probe that imports korvalix on a worker, has not come back")
            try:
                answer = future.result(timeout=0)
            except Exception as error:  # noqa: BLE001 - the probe's own failure, named
                answer = error
            failed = _probe_failure({"a worker of the executor": answer})
            if failed is not None:
                raise TaskFailure(failed[0]) from failed[1]
            return True
        finally:
            future.cancel()


class _Words(_Engine):
    """Thread and process pools: the stop flag and the progress are words of memory the tasks share."""

    control: npt.NDArray[np.uint64] = np.zeros(1, np.uint64)

    def live(self, task: int) -> tuple[int, int]:
        return int(self.control[1 + 2 * task]), int(self.control[2 + 2 * task])

    def stop(self) -> None:
        self.control[0] |= np.uint64(_STOP)


class _Threads(_Words):
    def share(self, job: Job, graph: Any, tasks: int, deadline: float | None) -> None:
        self.control = np.zeros(1 + 2 * tasks, np.uint64)
        self.ref = _Local(graph, job.without_model(), self.control)


class _Processes(_Words):
    segment: shared_memory.SharedMemory | None = None

    def share(self, job: Job, graph: Any, tasks: int, deadline: float | None) -> None:
        header = 8 * (1 + 2 * tasks)
        layout = []
        offset = header
        for name in Job.ARRAYS:
            array = getattr(job, name)
            if array is None:
                continue
            offset = (offset + 63) // 64 * 64
            layout.append((name, array.dtype.str, tuple(int(s) for s in array.shape), offset))
            offset += int(array.nbytes)
        self.segment = segment = shared_memory.SharedMemory(create=True, size=max(offset, 1))
        self.control = _words(segment, 1 + 2 * tasks)
        self.control[:] = 0
        for name, dtype, shape, at in layout:
            target = np.ndarray(shape, dtype=np.dtype(dtype), buffer=segment.buf, offset=at)
            target[...] = getattr(job, name)
            del target
        empty: dict[str, Any] = {name: np.zeros((0,) * len(shape), np.dtype(dtype)) for name, dtype, shape, _ in layout}
        skeleton = replace(job, **empty)
        self.ref = _Shared(segment.name, offset, tasks, tuple(layout), skeleton)

    def close(self) -> None:
        if self.segment is not None:
            self.control[0] |= np.uint64(_ENDED)  # the workers free their graphs
            del self.control
            self.control = np.zeros(1, np.uint64)
            self.segment.close()
            self.segment.unlink()
            self.segment = None


class _Dask(_Engine):
    """A ``distributed.Client``: the job scattered to every worker once, a ``distributed.Event`` as
    the stop flag, progress as events on a topic the client subscribes to."""

    def __init__(self, executor: Any) -> None:
        super().__init__(executor)
        self.distributed = sys.modules["distributed"]
        self.reports: dict[int, tuple[int, int]] = {}
        self.key = ""
        self.event: Any = None

    def workers(self) -> int | None:
        threads = self.executor.nthreads()
        return int(sum(threads.values())) or None

    def share(self, job: Job, graph: Any, tasks: int, deadline: float | None) -> None:
        client = self.executor
        self.key = job.key
        self.event = self.distributed.Event(f"{job.key}-stop", client=client)
        self.topic = f"{job.key}-progress"

        def heard(event: Any) -> None:
            _, (task, reads, work) = event
            self.reports[int(task)] = (int(reads), int(work))

        client.subscribe_topic(self.topic, heard)
        # A worker that does not answer (stopped, or on a lost node) holds a scatter up, whatever
        # its timeout says: it runs on a thread of its own, and after a quarter of the time left
        # (at most _SCATTER_WAIT) the tasks carry the job themselves. A scatter that ends later
        # is dropped, and Dask frees what it sent.
        # Before it, every worker is asked to import korvalix (a probe of the standard library that
        # any worker can read): a worker without it would end on reading its first task, leaving
        # the task to wait for ever for a worker able to run it.
        wait = _SCATTER_WAIT if deadline is None else min(_SCATTER_WAIT, max(0.5, (deadline - time.time()) / 4))
        box: dict[str, Any] = {}
        late = threading.Event()

        def scatter() -> None:
            try:
                answers = client.run(*_probe(job.key), on_error="return")
                box["failed"] = _probe_failure({f"the worker {where}": answer for where, answer in answers.items()})
            except Exception:  # noqa: BLE001 - a probe that cannot be sent: the tasks tell
                pass
            if box.get("failed") is not None or late.is_set():
                return
            try:
                box["ref"] = client.scatter(job, broadcast=True, hash=False)
            except Exception as error:  # noqa: BLE001 - the tasks then carry the job
                box["error"] = error

        thread = threading.Thread(target=scatter, name="korvalix-scatter", daemon=True)
        thread.start()
        thread.join(wait)
        late.set()
        failed = box.get("failed")
        if failed is not None:
            self.ref = None
            raise TaskFailure(failed[0]) from failed[1]
        self.ref = box.pop("ref", job)

    def submit(self, task: int, first: int, count: int, deadline: float | None, threads: int) -> Any:
        return self.executor.submit(run_task, self.ref, task, first, count, deadline, threads,
                                    (f"{self.key}-stop", self.topic), pure=False,
                                    key=f"{self.key}-task-{task}")

    def wait(self, handles: Iterable[Any], timeout: float) -> list[Any]:
        pending = list(handles)
        done = [h for h in pending if h.done()]
        if done or not pending:
            return done
        try:
            self.distributed.wait(pending, timeout=max(timeout, 0.001), return_when="FIRST_COMPLETED")
        except TimeoutError:
            return []
        return [h for h in pending if h.done()]

    def outcome(self, handle: Any) -> Any:
        if handle.status == "cancelled":
            raise cf.CancelledError(f"the task {handle.key} was cancelled")
        return handle.result(timeout=1)

    def live(self, task: int) -> tuple[int, int]:
        return self.reports.get(task, (0, 0))

    def stop(self) -> None:
        if self.event is not None:
            try:
                self.event.set()
            except Exception:  # noqa: BLE001 - a lost scheduler: the deadline still holds
                pass

    def cancel(self, handles: Iterable[Any]) -> None:
        pending = [h for h in handles if not h.done()]
        if pending:
            try:
                self.executor.cancel(pending, force=True)
            except Exception:  # noqa: BLE001 - a lost scheduler has cancelled them already
                pass

    def close(self) -> None:
        client, ref, key, event = self.executor, self.ref, self.key, self.event
        self.ref = None
        try:
            client.unsubscribe_topic(self.topic)
        except Exception:  # noqa: BLE001 - a closed client has no topics left
            pass
        # Freeing what the workers keep is a round trip through the scheduler to every worker,
        # which a stopped worker holds up: it runs on a thread of its own, and the call returns.
        steps: list[Callable[[], Any]] = [lambda: event.clear(), lambda: client.cancel([ref], force=True),
                                          lambda: client.run(release, key, wait=False)]

        def free() -> None:
            for step in steps:
                try:
                    step()
                except Exception:  # noqa: BLE001 - freeing is best effort once the engine is gone
                    pass

        threading.Thread(target=free, name="korvalix-release", daemon=True).start()


def engine_of(executor: Any) -> _Engine:
    if _is_dask_client(executor):
        return _Dask(executor)
    if isinstance(executor, ThreadPoolExecutor):
        return _Threads(executor)
    if isinstance(executor, ProcessPoolExecutor):
        return _Processes(executor)
    return _Generic(executor)


# -- pieces --------------------------------------------------------------------------------------

@dataclass
class Pieces:
    """The pieces of reads that came back, checked, by task."""

    n: int
    energies: Callable[[npt.NDArray[np.uint8]], npt.NDArray[np.float64]]
    tasks: int = 0
    got: dict[int, tuple[npt.NDArray[np.int64], npt.NDArray[np.uint8], npt.NDArray[np.uint8],
                         npt.NDArray[np.float64]]] = field(default_factory=dict)
    work: dict[int, int] = field(default_factory=dict)
    stopped: bool = False
    reached: bool = False

    def take(self, task: int, first: int, count: int, piece: Any) -> None:
        """Checks the piece of ``task`` (reads ``[first, first + count)``) and keeps it."""
        numbers, rows, status, stopped, reached, work = _checked(piece, first, count, self.n)
        energies = self.energies(rows)
        self.got[task] = (numbers, rows, status, np.asarray(energies, dtype=np.float64))
        self.work[task] = work
        self.stopped |= stopped
        self.reached |= reached

    @property
    def reads(self) -> int:
        return sum(int(p[0].size) for p in self.got.values())

    def best(self) -> float | None:
        best = [float(p[3].min()) for p in self.got.values() if p[3].size]
        return min(best) if best else None

    def gather(self) -> tuple[npt.NDArray[np.uint8], npt.NDArray[np.uint8], npt.NDArray[np.float64]]:
        """Rows, statuses and energies of the reads that came back, in read order."""
        if not self.got:
            return np.zeros((0, self.n), np.uint8), np.zeros(0, np.uint8), np.zeros(0)
        parts = [self.got[t] for t in sorted(self.got, key=lambda t: int(self.got[t][0][0]) if self.got[t][0].size
                                             else -1)]
        numbers = np.concatenate([p[0] for p in parts])
        order = np.argsort(numbers, kind="stable")
        rows = np.concatenate([p[1] for p in parts])[order]
        status = np.concatenate([p[2] for p in parts])[order]
        energies = np.concatenate([p[3] for p in parts])[order]
        return np.ascontiguousarray(rows), status, energies


def _checked(piece: Any, first: int, count: int, n: int
             ) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.uint8], npt.NDArray[np.uint8], bool, bool, int]:
    """The piece as (read numbers, rows, statuses, stopped, reached, work), or TaskFailure when it
    is not what the task was asked for."""
    what = f"the task of reads {first} to {first + count - 1}"
    if not (isinstance(piece, tuple) and len(piece) == 8):
        raise TaskFailure(f"{what} gave back a {type(piece).__name__}, not a piece of reads")
    got_first, got_count, samples, status, numbers, stopped, reached, work = piece
    if got_first != first or got_count != count:
        raise TaskFailure(f"{what} gave back the reads of another task ({got_first}, {got_count})")
    if not all(isinstance(b, bytes) for b in (samples, status, numbers)) or not isinstance(work, int) \
            or not isinstance(stopped, bool) or not isinstance(reached, bool):
        raise TaskFailure(f"{what} gave back a piece of the wrong types")
    k = len(status)
    if len(samples) != k * n or len(numbers) != 8 * k:
        raise TaskFailure(f"{what} gave back {len(samples)} bytes of samples and {len(numbers)} of read numbers "
                          f"for {k} reads of {n} slots")
    codes = np.frombuffer(status, dtype=np.uint8)
    local = np.frombuffer(numbers, dtype=np.uint64)
    if k > count or (k and (int(local.max()) >= count or bool((np.diff(local.astype(np.int64)) <= 0).any()))):
        raise TaskFailure(f"{what} gave back read numbers outside its reads or out of order")
    if not bool(np.isin(codes, (_FINISHED, _CUT)).all()):
        raise TaskFailure(f"{what} gave back a read status other than finished or cut short")
    if not stopped and (k != count or not bool((codes == _FINISHED).all())):
        raise TaskFailure(f"{what} gave back {k} reads, {int((codes == _FINISHED).sum())} finished, of {count}, "
                          "without being stopped: the piece is not believed")
    rows = np.frombuffer(samples, dtype=np.uint8).reshape(k, n) if n else np.zeros((k, 0), np.uint8)
    if rows.size and int(rows.max()) > 1:
        raise TaskFailure(f"{what} gave back a sample value other than 0 or 1")
    return local.astype(np.int64) + first, rows, codes, stopped, reached, work


def _text(error: BaseException) -> str:
    try:
        return str(error)
    except Exception:  # noqa: BLE001 - an engine's exception that cannot say what it is
        return repr(error.args)


def _cause(failure: BaseException, first: int, count: int, job: Job) -> str:
    """A failed task's cause, as the call reports it."""
    what = f"the task of reads {first} to {first + count - 1}"
    name = type(failure).__name__
    error = _text(failure)
    if isinstance(failure, ImportError) and (failure.name or "").split(".")[0] in ("korvalix", "korvalixfunc"):
        return (f"a worker cannot import {failure.name} ({error}): install korvalix, of the same version, "
                "on every worker")
    if name == "KilledWorker":
        return (f"{what} killed every worker that ran it ({error}); a worker memory limit too small for the "
                f"task does so: its job is {job.nbytes / 2**20:.1f} MiB and its graph about "
                f"{(24 * 2 * job.rows.size + 16 * job.n) / 2**20:.1f} MiB")
    if isinstance(failure, cf.CancelledError) or name == "CancelledError":
        return f"the engine cancelled {what} (a lost scheduler or a closed client cancels every task): {error}"
    if isinstance(failure, cf.BrokenExecutor):
        return f"the executor broke while running {what}: a worker process died ({error})"
    if isinstance(failure, MemoryError):
        return f"a worker ran out of memory running {what}: {error}"
    return f"{what} failed: {name}: {error}"


def _our_version() -> str:
    return str(sys.modules["korvalix"].__version__)


def _probe_failure(answers: dict[str, Any]) -> tuple[str, BaseException | None] | None:
    """What the probes' ``answers`` (by worker) say is wrong, with the first error: workers that
    cannot import korvalix, or have another version of it; None when every one is right."""
    ours = _our_version()
    broken = {where: answer for where, answer in answers.items() if answer != ours}
    if not broken:
        return None
    where, answer = next(iter(broken.items()))
    others = f" and {len(broken) - 1} other worker(s)" if len(broken) > 1 else ""
    if isinstance(answer, BaseException):
        return (f"{where}{others} cannot import korvalix ({type(answer).__name__}: {_text(answer)}): install "
                f"korvalix, version {ours}, on every worker", answer)
    return (f"{where}{others} has korvalix {answer!r}, this process {ours!r}: install the same version on every "
            "worker", None)


def _tasks_named(spans: list[tuple[int, int]]) -> str:
    named = ", ".join(f"{first} to {first + count - 1}" for first, count in spans[:4])
    more = f" and {len(spans) - 4} more" if len(spans) > 4 else ""
    return f"the task{'s' if len(spans) > 1 else ''} of reads {named}{more}"


# -- the run -------------------------------------------------------------------------------------

class _News:
    """When the client last heard from each task (a changed progress report) and from any (a
    report or a piece), for the call's ``task_timeout``."""

    def __init__(self, now: float, tasks: int) -> None:
        self.any = now
        self.task = [now] * tasks
        self.seen: list[tuple[int, int]] = [(0, 0)] * tasks
        self.reported = [False] * tasks

    def silent(self, engine: _Engine, pending: list[tuple[int, int, int]], piece: bool,
               timeout: float) -> list[tuple[int, int]]:
        """The (first, count) of the tasks to fail the call for: those that reported progress and
        then fell silent for ``timeout`` seconds, or, once no task at all has been heard from for
        that long, every pending one (tasks queued behind running ones say nothing, and are
        waited for as long as the running ones speak)."""
        now = time.monotonic()
        if piece:
            self.any = now
        for task, _, _ in pending:
            value = engine.live(task)
            if value != self.seen[task]:
                self.seen[task], self.task[task], self.reported[task], self.any = value, now, True, now
        quiet = [(first, count) for task, first, count in pending
                 if self.reported[task] and now - self.task[task] >= timeout]
        if quiet:
            return quiet
        if now - self.any >= timeout:
            return [(first, count) for _, first, count in pending]
        return []


def run(executor: Any, job: Job, graph: Any, reads: int, tasks: int | None, threads: int,
        deadline: float | None, limit: float | None, pieces: Pieces,
        report: Callable[[int, int, float | None], None], task_timeout: float | None = None) -> str:
    """Runs the reads as tasks of ``executor``; the pieces that come back go into ``pieces``, and
    the stop reason is returned. TaskFailure for a failed task, a piece not believed, or tasks
    silent for ``task_timeout`` seconds (see :class:`_News`); KeyboardInterrupt after the running
    tasks have been stopped and their reads taken."""
    engine = engine_of(executor)
    count = tasks if tasks is not None else (engine.workers() or default_tasks())
    count = max(1, min(count, reads))
    bounds = np.linspace(0, reads, count + 1).astype(np.int64)
    pieces.tasks = count
    pending: dict[Any, tuple[int, int, int]] = {}
    cut_off = None if deadline is None else deadline + _GRACE[0] * (limit or 0.0) + _GRACE[1]
    timed_out = False

    def progress() -> None:
        live = [engine.live(t) for t in range(count) if t not in pieces.got]
        report(pieces.reads + sum(r for r, _ in live), sum(pieces.work.values()) + sum(w for _, w in live),
               pieces.best())

    def take(handles: list[Any]) -> None:
        for handle in handles:
            task, first, n = pending[handle]
            try:
                piece = engine.outcome(handle)
            except TaskFailure:
                raise
            except BaseException as error:
                if isinstance(error, KeyboardInterrupt):
                    raise
                raise TaskFailure(_cause(error, first, n, job)) from error
            pieces.take(task, first, n, piece)
            del pending[handle]
            if pieces.reached:
                engine.stop()  # a read reached the target: the others end too

    def drain(seconds: float) -> None:
        """After a stop: the running tasks' cut pieces, for up to ``seconds``."""
        end = time.monotonic() + (seconds if engine.stoppable else 0.0)
        while pending:
            done = engine.wait(pending, max(0.0, min(_POLL, end - time.monotonic())))
            for handle in done:
                try:
                    take([handle])
                except TaskFailure:
                    pending.pop(handle, None)
            if time.monotonic() >= end:
                break

    try:
        engine.share(job, graph, count, deadline)
        if not engine.probe(job.key, cut_off, task_timeout):
            pending.clear()
            timed_out = True
        else:
            for t in range(count):
                first, n = int(bounds[t]), int(bounds[t + 1] - bounds[t])
                pending[engine.submit(t, first, n, deadline, threads)] = (t, first, n)
        news = _News(time.monotonic(), count)
        while pending:
            wait = _POLL if cut_off is None else max(0.0, min(_POLL, cut_off - time.time()))
            before = len(pending)
            take(engine.wait(pending, wait))
            progress()
            if pending and cut_off is not None and time.time() >= cut_off:
                timed_out = True
                break
            if task_timeout is not None and pending:
                silent = news.silent(engine, [spec for spec in pending.values()], len(pending) < before,
                                     task_timeout)
                if silent:
                    raise TaskFailure(f"no news from {_tasks_named(silent)} for {task_timeout:g} s "
                                      "(task_timeout): a stopped worker or a lost task")
    except KeyboardInterrupt:
        engine.stop()
        try:
            drain(_STOP_WAIT)
        except KeyboardInterrupt:
            pass
        raise
    except TaskFailure:
        engine.stop()
        drain(_STOP_WAIT)
        raise
    finally:
        engine.stop()
        engine.cancel(list(pending))
        engine.close()
    progress()
    if pieces.reached:
        return "target"
    return "time_limit" if pieces.stopped or timed_out else "completed"
