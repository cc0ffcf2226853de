"""Every call that changes a model is all or nothing: an exception raised at any line of it
(KeyboardInterrupt and MemoryError included) leaves the model as it was before the call or as it
is after it, and the model keeps working."""

from __future__ import annotations

import os
import re
import sys
import textwrap

import numpy as np
import pytest

import korvalix as kx
from support import SANITIZER, needs_hooks, run_child

PACKAGE = os.path.dirname(kx.__file__)


def snapshot(m: kx.Model) -> tuple:
    q = m.compile()
    r, c, v = q.to_coo()
    return (m.num_variables, tuple(q.labels), tuple((n, c_.kind, c_.weight) for n, c_ in m.constraints.items()),
            r.tolist(), c.tolist(), v.tolist(), q.offset, len(m.registry.integers))


def base() -> tuple[kx.Model, dict]:
    m = kx.Model()
    x = m.binary_array("x", 4)
    k = m.integer("k", 0, 3)
    m.minimize(x.sum() + k)
    m.add_one_hot("pick", x[:2], 2.0)
    return m, {"x": x, "k": k}


CALLS = {
    "binary": lambda m, p: m.binary("b"),
    "binary_array": lambda m, p: m.binary_array("b", (2, 3)),
    "integer one-hot": lambda m, p: m.integer("j", 0, 4, "one-hot", penalty=3.0),
    "integer order": lambda m, p: m.integer("j", -1, 3, "order", penalty=3.0),
    "integer_array one-hot": lambda m, p: m.integer_array("a", (2, 2), 0, 2, "one-hot", penalty=1.0),
    "integer_array log": lambda m, p: m.integer_array("a", 3, 0, 5),
    "add_equality": lambda m, p: m.add_equality("eq", p["x"].sum(), 2, 1.5),
    "add_inequality log": lambda m, p: m.add_inequality("le", p["x"].sum() + p["k"], "<=", 4, 1.0),
    "add_inequality one-hot": lambda m, p: m.add_inequality("ge", p["x"].sum(), ">=", 1, 1.0, encoding="one-hot"),
    "add_one_hot": lambda m, p: m.add_one_hot("oh", p["x"][2:], 1.0),
    "add_at_most_one": lambda m, p: m.add_at_most_one("amo", p["x"], 1.0),
    "set_weight": lambda m, p: m.set_weight("pick", 5.0),
    "minimize": lambda m, p: m.minimize(p["x"][0] * p["x"][1] - p["k"]),
}


def run_interrupted(call, k: int, error: type[BaseException]) -> bool:
    """Runs call() raising `error` at the k-th line executed in korvalix's own code; True when the
    call ran to its end first."""
    count = 0

    def tracer(frame, event, arg):
        nonlocal count
        if not frame.f_code.co_filename.startswith(PACKAGE):
            return None
        if event == "line":
            count += 1
            if count == k:
                raise error("injected")
        return tracer

    sys.settrace(tracer)
    try:
        call()
        return True
    except error as exc:
        cause: BaseException | None = exc
        while cause is not None and str(cause) != "injected":
            cause = cause.__cause__
        if cause is None:
            raise
        return False
    finally:
        sys.settrace(None)


@pytest.mark.parametrize("error", [KeyboardInterrupt, MemoryError])
@pytest.mark.parametrize("name", list(CALLS))
def test_an_exception_at_any_line_leaves_before_or_after(name: str, error: type[BaseException]) -> None:
    m, parts = base()
    before = snapshot(m)
    CALLS[name](m, parts)
    after = snapshot(m)
    assert after != before or name == "minimize"
    k = 1
    while True:
        m, parts = base()
        done = run_interrupted(lambda: CALLS[name](m, parts), k, error)
        seen = snapshot(m)
        assert seen in (before, after), f"left half-done by an exception at line event {k}"
        if done:
            break
        # the model still works: the same call now completes (or is refused as already done)
        if seen == before:
            CALLS[name](m, parts)
            assert snapshot(m) == after
        k += 1
    assert k > 3


def test_a_refused_allocation_registers_nothing() -> None:
    m, _ = base()
    before = snapshot(m)
    with pytest.raises(MemoryError, match=r"8796093022208 bytes"):
        m.binary_array("b", 2**40)
    assert snapshot(m) == before
    m.binary_array("b", 2)  # the name is still free
    assert m.num_variables == before[0] + 2


OVERSIZED = [
    ("binary array", lambda m: m.binary_array("b", (2**40, 2**40)), "1208925819614629174706176 slots need"),
    ("unary integer", lambda m: m.integer("j", 0, 2**100, "unary"), "needs 1267650600228229401496703205376 slots"),
    ("one-hot integer", lambda m: m.integer("j", 0, 2**62, "one-hot", penalty=1.0), "needs 4611686018427387905 slots"),
    ("integer array", lambda m: m.integer_array("a", 2**40, 0, 3), "1099511627776 integers do not fit"),
]


@pytest.mark.parametrize("name, call, message", OVERSIZED, ids=[c[0] for c in OVERSIZED])
def test_oversized_requests_say_what_they_asked_for(name, call, message) -> None:
    m, _ = base()
    before = snapshot(m)
    with pytest.raises(MemoryError, match=re.escape(message)):
        call(m)
    assert snapshot(m) == before


def test_a_failed_inequality_leaves_its_slack_name_free() -> None:
    m, parts = base()
    with pytest.raises(ValueError, match="cannot hold"):
        m.add_inequality("cap", parts["x"].sum(), "<=", -1, 1.0)
    m.add_inequality("cap", parts["x"].sum(), "<=", 1, 1.0)
    assert ("slack", "cap") in {i.label for i in m.registry.integers}


@needs_hooks
@pytest.mark.skipif(bool(SANITIZER), reason="sanitizers reserve terabytes of address space for their shadow")
@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc")
def test_a_rule_too_large_for_memory_leaves_the_model() -> None:
    code = textwrap.dedent("""
        import resource
        import korvalix as kx
        from support import hooks

        def mapped():
            with open("/proc/self/status") as status:
                return next(int(l.split()[1]) * 1024 for l in status if l.startswith("VmSize:"))

        hooks.korvalixfunc_testing_worker_pool_size()
        m = kx.Model()
        x = m.binary_array("x", 3)
        m.add_one_hot("pick", x, 1.0)
        before = (m.num_variables, m.registry.labels(), list(m.constraints), m.compile().to_dict())
        soft, hard = resource.getrlimit(resource.RLIMIT_AS)
        resource.setrlimit(resource.RLIMIT_AS, (mapped() + 256 * 2**20, hard))
        try:
            m.integer("k", 0, 40000, "one-hot", penalty=1.0)
            outcome = "returned"
        except MemoryError:
            outcome = "MemoryError"
        finally:
            resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
        print("outcome:", outcome)
        assert (m.num_variables, m.registry.labels(), list(m.constraints), m.compile().to_dict()) == before
        m.integer("k", 0, 3, "one-hot", penalty=1.0)
        print("OK")
        """)
    run = run_child(code, timeout=300)
    assert run.returncode == 0 and "OK" in run.stdout, run.stdout + run.stderr[-3000:]
    assert "outcome: MemoryError" in run.stdout
