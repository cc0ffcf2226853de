"""Ray tasks behind a ``concurrent.futures.Executor``, for the ``executor=`` of :func:`korvalix.sample`.

    import ray
    from korvalix.ray_executor import RayExecutor
    ray.init(address="auto")                     # or ray.init() for a Ray of this machine alone
    with RayExecutor() as executor:
        result = compiled.sample(num_reads=512, seed=1, executor=executor)

Ray is an optional extra (``pip install "korvalixfunc[ray]"``, or ``pip install ".[ray]"`` in a
checkout): ``import korvalix`` never imports it, and importing this module without it raises an
ImportError that names the extra. Every machine of the Ray cluster needs the same version of the
package installed (the tasks import it there).

Ray itself is typed only in part, so this module reaches it as an untyped object, the way the rest
of the package treats dimod: mypy checks the executor's own code, not Ray's signatures.
"""

from __future__ import annotations

import importlib
import math
import threading
from collections.abc import Callable
from concurrent.futures import Executor, Future
from concurrent.futures import wait as _wait_for
from typing import Any, ParamSpec, TypeVar


def _load_ray() -> Any:
    try:
        return importlib.import_module("ray")
    except ImportError as exc:
        raise ImportError("korvalix.ray_executor needs Ray: install it with 'pip install \"korvalixfunc[ray]\"' "
                          "(or 'pip install \".[ray]\"' in a checkout of korvalix)") from exc


_ray: Any = _load_ray()

__all__ = ["RayExecutor"]

_P = ParamSpec("_P")
_T = TypeVar("_T")


def _call(fn: Callable[..., Any], args: tuple[Any, ...], kwargs: dict[str, Any]) -> Any:
    """The body of every task: the submitted call, run in a Ray worker."""
    return fn(*args, **kwargs)


_remote_call: Any = _ray.remote(_call)


class RayExecutor(Executor):
    """A ``concurrent.futures.Executor`` whose calls run as Ray tasks.

    ``submit`` starts one Ray task per call and returns a ``concurrent.futures.Future`` that
    completes when the task's result (or error) comes back. Ray is started the way its first task
    would start it (a local ``ray.init()``) when the program has not connected to a cluster.

    Parameters
    ----------
    num_cpus : float, default 1
        The CPUs that Ray reserves for each task (Ray's ``num_cpus`` of a task; a fraction is
        allowed). A sampling task runs one thread per task unless ``num_threads`` says otherwise,
        so one CPU per task is its natural size.
    max_workers : int, optional
        The number of tasks that run at once, as :attr:`max_workers` reports it. By default it is
        read from the cluster each time it is asked: its CPUs (``ray.cluster_resources()``)
        divided by ``num_cpus``.
    **options
        Further options of each Ray task (``ray.remote(...).options(**options)``), e.g.
        ``max_retries``, ``memory``, ``resources`` or ``scheduling_strategy``.

    Notes
    -----
    Ray does not tell the client when a task starts, so a future stays pending until its result
    comes back (``running()`` is False until then) and ``cancel()`` succeeds until then: it
    cancels the Ray task wherever it is (``ray.cancel``). A task that has not started never runs;
    a running one gets ``KeyboardInterrupt`` the next time it runs Python code. ``shutdown`` with
    ``cancel_futures=True`` ends the tasks at once (Ray's forced cancel, which ends the worker
    process of a running task), and with ``wait=True`` returns only once every task it started
    has ended, cancelled ones included.

    A task's error comes back as Ray gives it: ``ray.exceptions.RayTaskError`` made an instance of
    the error's own class (a ``ValueError`` raised by the call is caught by ``except ValueError``),
    or one of Ray's own errors (a worker lost, a task cancelled, an object lost).

    Examples
    --------
    >>> from korvalix.ray_executor import RayExecutor
    >>> executor = RayExecutor(num_cpus=2, max_retries=1)
    >>> executor.num_cpus
    2.0
    >>> import ray
    >>> ray.init(address="auto")  # doctest: +SKIP
    >>> m = kx.Model(); x = m.binary_array("x", 3); m.minimize(x.sum() - 2 * x[0] * x[1])
    >>> result = m.compile().sample(num_reads=8, seed=1, executor=executor)  # doctest: +SKIP
    >>> executor.shutdown()
    """

    def __init__(self, *, num_cpus: float = 1, max_workers: int | None = None, **options: Any) -> None:
        if isinstance(num_cpus, bool) or not isinstance(num_cpus, (int, float)):
            raise TypeError(f"argument 'num_cpus': expected a number, got {type(num_cpus).__name__}")
        if not (math.isfinite(num_cpus) and num_cpus > 0):
            raise ValueError(f"argument 'num_cpus': expected a positive number, got {num_cpus!r}")
        if max_workers is not None:
            if isinstance(max_workers, bool) or not isinstance(max_workers, int):
                raise TypeError(f"argument 'max_workers': expected an int, got {type(max_workers).__name__}")
            if max_workers < 1:
                raise ValueError(f"argument 'max_workers': expected at least 1, got {max_workers}")
        self._num_cpus = float(num_cpus)
        self._fixed_workers = max_workers
        self._remote: Any = _remote_call.options(num_cpus=num_cpus, **options)
        self._lock = threading.Lock()
        self._shut = False
        # Each task not yet ended: its future, Ray's reference and Ray's own future of it.
        self._tasks: dict[Future[Any], tuple[Any, Future[Any]]] = {}

    @property
    def num_cpus(self) -> float:
        """The CPUs that Ray reserves for each task."""
        return self._num_cpus

    @property
    def max_workers(self) -> int:
        """The number of tasks that run at once: ``max_workers`` as given, else the cluster's CPUs
        divided by :attr:`num_cpus` (at least 1), read from Ray at each access, so that it follows
        nodes joining or leaving. Reading it starts Ray (``ray.init()``) when it is not started.
        :func:`korvalix.sample` splits its reads into this many tasks when ``tasks`` is not given.
        """
        if self._fixed_workers is not None:
            return self._fixed_workers
        if not _ray.is_initialized():
            _ray.init()
        cpus = float(_ray.cluster_resources().get("CPU", 0.0))
        return max(1, int(cpus // self._num_cpus))

    def submit(self, fn: Callable[_P, _T], /, *args: _P.args, **kwargs: _P.kwargs) -> Future[_T]:
        """Starts ``fn(*args, **kwargs)`` as a Ray task.

        The function and its arguments are sent the way Ray sends a task's (by reference for a
        module's function, which the worker imports; large arguments through Ray's object store).

        Parameters
        ----------
        fn : callable
            What the task calls.
        *args, **kwargs
            Its arguments.

        Returns
        -------
        concurrent.futures.Future
            Completed with the call's result or error when the task ends.

        Raises
        ------
        RuntimeError
            After :meth:`shutdown`.

        Examples
        --------
        >>> import operator
        >>> with RayExecutor() as executor:  # doctest: +SKIP
        ...     executor.submit(operator.add, 2, 3).result()
        5
        """
        with self._lock:
            if self._shut:
                raise RuntimeError("cannot schedule new futures after shutdown")
            ref = self._remote.remote(fn, args, kwargs)
            future: Future[_T] = Future()
            waiter: Future[Any] = ref.future()
            self._tasks[future] = (ref, waiter)
        future.add_done_callback(self._cancel_task)
        waiter.add_done_callback(lambda done: self._settle(future, done))
        return future

    def _settle(self, future: Future[Any], done: Future[Any]) -> None:
        """The task has ended: its outcome becomes the future's, unless the future was cancelled."""
        with self._lock:
            self._tasks.pop(future, None)
        if not future.set_running_or_notify_cancel():
            return
        error = done.exception()
        if error is not None:
            future.set_exception(error)
        else:
            future.set_result(done.result())

    def _cancel_task(self, future: Future[Any]) -> None:
        if not future.cancelled():
            return
        with self._lock:
            task = self._tasks.get(future)
        if task is not None:
            _ray.cancel(task[0])

    def shutdown(self, wait: bool = True, *, cancel_futures: bool = False) -> None:
        """Refuses new tasks; optionally cancels the pending ones and waits for the rest.

        Parameters
        ----------
        wait : bool, default True
            Return only once every task this executor started has settled: ended, or cancelled
            (Ray settles a cancelled task at once; its worker stops running it at its next Python
            instruction, or ends with ``cancel_futures``, a moment later).
        cancel_futures : bool, default False
            Cancel the futures not yet done and end their Ray tasks at once (``ray.cancel`` with
            ``force=True``: a running task's worker process is ended).

        Examples
        --------
        >>> executor = RayExecutor()
        >>> executor.shutdown(cancel_futures=True)
        >>> executor.submit(print, "late")
        Traceback (most recent call last):
        ...
        RuntimeError: cannot schedule new futures after shutdown
        """
        with self._lock:
            self._shut = True
            tasks = list(self._tasks.items())
        if cancel_futures:
            for future, (ref, _) in tasks:
                future.cancel()  # the future first, so that nothing waits on a result
                _ray.cancel(ref, force=True)
        if wait:
            _wait_for([waiter for _, (_, waiter) in tasks])
