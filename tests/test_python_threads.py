"""Python threads: eight threads calling the functions at once on shared instances get what a
serial run gets; a thread that writes an instance another thread's call holds is refused."""

import sys
import threading
import time

import pytest

import korvalixfunc as kf
from reliability_cases import plain, registered, successful_calls
from support import SANITIZER

THREADS = 8
ROUNDS = 2 if SANITIZER else 3


@pytest.fixture(autouse=True)
def frequent_switches():
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    yield
    sys.setswitchinterval(interval)


def run_threads(target, count=THREADS):
    """Runs target(k) on `count` threads started together; re-raises the first failure."""
    barrier = threading.Barrier(count)
    errors = []

    def body(k):
        try:
            barrier.wait()
            target(k)
        except BaseException as error:  # noqa: BLE001 - reported below
            errors.append(error)

    threads = [threading.Thread(target=body, args=(k,)) for k in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=600)
        assert not thread.is_alive(), "a thread hangs"
    if errors:
        raise errors[0]


def test_shared_instances_give_the_serial_results():
    calls = registered(successful_calls(20000))
    shared = {name: make() for name, make in calls}  # one set of instances for every thread
    serial = {name: plain(getattr(kf, name)(*args)) for name, args in shared.items()}
    results = [[] for _ in range(THREADS)]

    def work(k):
        names = list(shared)
        for round_ in range(ROUNDS):
            # Each thread walks the functions from its own starting point, so different
            # functions run at the same time.
            for name in names[(k + round_) % len(names):] + names[:(k + round_) % len(names)]:
                results[k].append((name, getattr(kf, name)(*shared[name])))

    run_threads(work)
    for per_thread in results:
        assert len(per_thread) == ROUNDS * len(shared)
        for name, result in per_thread:
            assert plain(result) == serial[name], name


class Yielding:
    """A coefficient whose conversion lets other threads run while the call holds its instances."""

    def __init__(self, value):
        self.value = value

    def __float__(self):
        time.sleep(0.0005)
        return self.value


def test_writers_are_refused_while_readers_hold_the_instance():
    lin = kf.Lin([1, 2, 3], [1.0, 2.0, 3.0])
    other = kf.Lin([2, 4], [0.5, 0.25])
    versions = {tuple(values): plain(kf.add_lin(lin_with(values), other, 2.0, 4.0))
                for values in ([1.0, 2.0, 3.0], [-1.0, -2.0, -3.0])}
    refusals = []
    stop = threading.Event()
    seen = []

    def reader():
        for _ in range(40 if SANITIZER else 200):
            seen.append(plain(kf.add_lin(lin, other, Yielding(2.0), 4.0)))

    def writer():
        flip = False
        while not stop.is_set():
            flip = not flip
            try:
                lin.coef_list = [-1.0, -2.0, -3.0] if flip else [1.0, 2.0, 3.0]
            except RuntimeError as error:
                refusals.append(str(error))
            time.sleep(0)

    def work(k):
        if k == 0:
            writer()
        else:
            try:
                reader()
            finally:
                if k == 1:
                    stop.set()

    run_threads(work)
    assert seen and all(result in versions.values() for result in seen)
    assert refusals and set(refusals) == {"Already borrowed"}
    lin.coef_list = [0.0]  # nothing is left held
    assert lin.coef_list == [0.0]


def lin_with(values):
    return kf.Lin([1, 2, 3], list(values))
