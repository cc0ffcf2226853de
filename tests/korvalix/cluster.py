"""A Dask cluster of real processes on this machine: ``dask scheduler`` and ``dask worker`` (each
in a process group of its own), as a user starts one, for the tests of sampling through it.

Everything listens on 127.0.0.1 on ports the system picks; the scheduler's address reaches the
workers and the client through a scheduler file in a temporary folder. Every wait is bounded, and
``close`` kills every process group it started (stopped ones too), whatever state the tests
left them in. Workers run without a nanny, so that the process a test stops or kills is the
worker itself (a nanny would start a new one at once).
"""

from __future__ import annotations

import ctypes
import json
import os
import signal
import subprocess
import sys
import time
from dataclasses import dataclass, field
from pathlib import Path

import distributed

# Bounds of the waits: generous, since a loaded 2-core machine starts a Python process slowly.
START_TIMEOUT = 90.0
STOP_TIMEOUT = 20.0

# What a worker without the package finds first on its path: a package that fails to import, as
# korvalix does where it is missing or where its compiled library is of another build.
BROKEN_PACKAGE = 'raise ImportError("korvalix is not installed on this worker", name="korvalix")\n'


def _die_with_the_parent() -> None:
    """Run in the child before it starts: it is killed when the test process dies, even by
    SIGKILL, so that a test run killed from outside leaves no cluster behind."""
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


@dataclass
class Worker:
    name: str
    process: subprocess.Popen[bytes]
    address: str = ""

    def signal(self, number: int) -> None:
        """Sends the signal to the worker's process group (the worker and anything it started)."""
        if self.process.returncode is not None:
            return  # reaped: its process group number may belong to another process by now
        try:
            os.killpg(self.process.pid, number)
        except ProcessLookupError:
            pass

    def stop(self) -> None:
        """SIGSTOP: the worker keeps its connections but answers nothing, like a frozen machine."""
        self.signal(signal.SIGSTOP)

    def resume(self) -> None:
        self.signal(signal.SIGCONT)

    def kill(self) -> None:
        """SIGKILL, waited for: its connections close, so the scheduler sees it gone at once."""
        self.signal(signal.SIGKILL)
        self.process.wait(STOP_TIMEOUT)


@dataclass
class ProcessCluster:
    """A scheduler and workers started by :meth:`start`; :attr:`client` is connected to them."""

    folder: Path
    scheduler: subprocess.Popen[bytes] | None = None
    workers: list[Worker] = field(default_factory=list)
    client: distributed.Client | None = None
    started_in: float = 0.0  # seconds from the first process started to all workers registered

    @property
    def scheduler_file(self) -> Path:
        return self.folder / "scheduler.json"

    def _spawn(self, args: list[str], log: str, env: dict[str, str] | None = None) -> subprocess.Popen[bytes]:
        with open(self.folder / log, "wb") as out:
            return subprocess.Popen([sys.executable, "-m", "dask", *args], stdin=subprocess.DEVNULL, stdout=out,
                                    stderr=subprocess.STDOUT, start_new_session=True, env=env,
                                    cwd=self.folder, preexec_fn=_die_with_the_parent)

    def log(self, name: str) -> str:
        path = self.folder / f"{name}.log"
        return path.read_text(errors="replace")[-4000:] if path.exists() else ""

    def start(self, workers: int) -> distributed.Client:
        began = time.perf_counter()
        self.scheduler = self._spawn(["scheduler", "--host", "127.0.0.1", "--port", "0", "--no-dashboard",
                                      "--scheduler-file", str(self.scheduler_file)], "scheduler.log")
        deadline = time.monotonic() + START_TIMEOUT
        while not self._scheduler_address():
            if self.scheduler.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError(f"the dask scheduler did not start:\n{self.log('scheduler')}")
            time.sleep(0.05)
        for _ in range(workers):
            self.add_worker(wait=False)
        self.client = distributed.Client(scheduler_file=str(self.scheduler_file), timeout=START_TIMEOUT)
        self.wait_for_workers()
        self.started_in = time.perf_counter() - began
        return self.client

    def _scheduler_address(self) -> str:
        try:
            return str(json.loads(self.scheduler_file.read_text())["address"])
        except (OSError, ValueError, KeyError):
            return ""  # not written yet, or written halfway

    def add_worker(self, *, without_package: bool = False, wait: bool = True) -> Worker:
        """Starts one more single-threaded worker; ``without_package`` gives it a path on which
        ``import korvalix`` fails (``distributed`` itself still imports there)."""
        name = f"w{len(self.workers)}"
        env = dict(os.environ)
        if without_package:
            shadow = self.folder / f"{name}-path"
            (shadow / "korvalix").mkdir(parents=True)
            (shadow / "korvalix" / "__init__.py").write_text(BROKEN_PACKAGE)
            env["PYTHONPATH"] = os.pathsep.join(p for p in (str(shadow), env.get("PYTHONPATH", "")) if p)
        process = self._spawn(["worker", "--scheduler-file", str(self.scheduler_file), "--host", "127.0.0.1",
                               "--nthreads", "1", "--no-nanny", "--no-dashboard", "--name", name,
                               "--local-directory", str(self.folder / name), "--death-timeout", str(START_TIMEOUT)],
                              f"{name}.log", env)
        worker = Worker(name, process)
        self.workers.append(worker)
        if wait:
            self.wait_for_workers()
        return worker

    def wait_for_workers(self) -> None:
        """Waits (bounded) until every worker still running has registered, and notes addresses."""
        assert self.client is not None
        deadline = time.monotonic() + START_TIMEOUT
        while True:
            listed = self.client.scheduler_info(n_workers=-1)["workers"]
            by_name = {info["name"]: address for address, info in listed.items()}
            alive = [w for w in self.workers if w.process.poll() is None]
            dead = [w for w in self.workers if w.process.poll() is not None and not w.address]
            if dead:
                raise RuntimeError(f"dask worker {dead[0].name} exited:\n{self.log(dead[0].name)}")
            if all(w.name in by_name for w in alive):
                for w in alive:
                    w.address = by_name[w.name]
                return
            if time.monotonic() > deadline:
                missing = [w.name for w in alive if w.name not in by_name]
                raise RuntimeError(f"dask workers {missing} did not register:\n{self.log(missing[0])}")
            time.sleep(0.05)

    def wait_until_gone(self, worker: Worker) -> None:
        """Waits (bounded) until the scheduler no longer lists the worker."""
        assert self.client is not None
        deadline = time.monotonic() + START_TIMEOUT
        while worker.address in self.client.scheduler_info(n_workers=-1)["workers"]:
            if time.monotonic() > deadline:
                raise RuntimeError(f"the scheduler still lists worker {worker.name}")
            time.sleep(0.05)

    def close(self) -> None:
        """Ends everything: the client (bounded), then every process group with SIGKILL."""
        if self.client is not None:
            try:
                self.client.close(timeout=STOP_TIMEOUT)
            except Exception:  # noqa: BLE001 - the processes are killed next whatever happened here
                pass
        processes = [w.process for w in self.workers] + ([self.scheduler] if self.scheduler else [])
        for process in processes:
            if process.returncode is not None:
                continue  # reaped already (see Worker.signal)
            try:
                os.killpg(process.pid, signal.SIGKILL)  # a stopped process dies of it too
            except ProcessLookupError:
                pass
        for process in processes:
            try:
                process.wait(STOP_TIMEOUT)
            except subprocess.TimeoutExpired:
                pass
