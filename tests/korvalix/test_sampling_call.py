"""One call of the samplers from end to end: its arguments, the one read of a Quad, Ctrl-C at any
point of the call, memory, the result's arrays and the default schedule at extreme scales."""

from __future__ import annotations

import concurrent.futures
import io
import itertools
import math
import sys
import textwrap
import tracemalloc
import types

import numpy as np
import pytest

import korvalix as kx
from korvalix import arrays as kxa
from korvalix import executors, sampling
from support import SANITIZER, run_child


def permutations(k: int, weight: float, scale: float = 1.0, dtype: str = "float32") -> kx.CompiledQubo:
    """Assignments of k items to k places: one-hot rows and columns, random costs."""
    rng = np.random.default_rng(k)
    m = kx.Model(dtype=dtype)
    x = m.binary_array("x", (k, k))
    m.minimize(scale * x.dot(rng.integers(1, 9, (k, k)).astype(float)))
    for i in range(k):
        m.add_one_hot(("row", i), x[i, :], weight * scale)
        m.add_one_hot(("col", i), x[:, i], weight * scale)
    return m.compile()


@pytest.fixture(scope="module")
def assignment() -> kx.CompiledQubo:
    return permutations(4, 20.0)


def random_coo(n: int, entries: int, seed: int) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Upper-triangular integer-valued coordinates (exact in float32, any order of summing)."""
    rng = np.random.default_rng(seed)
    r, c = rng.integers(0, n, entries), rng.integers(0, n, entries)
    keys = np.unique(np.stack([np.minimum(r, c), np.maximum(r, c)], 1), axis=0)
    return keys[:, 0], keys[:, 1], rng.integers(-4, 5, keys.shape[0]).astype(float)


def exact_minimum(quad, n: int, offset: float = 0.0) -> float:
    every = np.array(list(itertools.product((0, 1), repeat=n)), dtype=np.uint8)
    return float(np.min(kxa.energies(quad, every, offset=offset)))


# -- the arguments --------------------------------------------------------------------------------

OPTIONS_OF_OTHER_METHODS = [
    ({"num_sweeps": -5}, ValueError, "argument 'num_sweeps'"),
    ({"num_sweeps": 2.5}, TypeError, "argument 'num_sweeps'"),
    ({"beta_range": (float("nan"), 1.0)}, ValueError, "argument 'beta_range'"),
    ({"beta_schedule": [1.0, -1.0]}, ValueError, "argument 'beta_schedule'"),
    ({"beta_range": (0.1, 1.0), "beta_schedule": [1.0]}, TypeError, "cannot both be given"),
    ({"polish": "no"}, TypeError, "argument 'polish'"),
    ({"polish": 1}, TypeError, "argument 'polish'"),
    ({"tenure": -1}, ValueError, "argument 'tenure'"),
    ({"tenure": 16}, ValueError, "argument 'tenure': 16 is not below the 16 slots"),
    ({"num_iterations": -1}, ValueError, "argument 'num_iterations'"),
    ({"num_iterations": 0}, ValueError, "argument 'num_iterations'"),
    ({"restart_after": "x"}, TypeError, "argument 'restart_after'"),
    ({"aggregate": "yes"}, TypeError, "argument 'aggregate'"),
    ({"progress_bar": "no"}, TypeError, "argument 'progress_bar'"),
    ({"one_hot": [["oh"]]}, TypeError, "argument 'one_hot': \\['oh'\\] is not hashable"),
]


@pytest.mark.parametrize("options,error,message", OPTIONS_OF_OTHER_METHODS)
def test_every_option_is_checked_whichever_method_runs(assignment, options, error, message):
    # the same error for every method, the one the method that uses the option gives
    seen = set()
    for method in sampling.METHODS:
        with pytest.raises(error, match=message) as info:
            assignment.sample(method=method, num_reads=2, seed=0, **options)
        seen.add(str(info.value))
    assert len(seen) == 1, seen


def test_numpy_bools_are_switches(assignment):
    off = assignment.sample(num_reads=3, seed=4, num_sweeps=20, polish=np.False_, aggregate=np.True_)
    plain = assignment.sample(num_reads=3, seed=4, num_sweeps=20, polish=False, aggregate=True)
    assert off.parameters["polish"] is False
    assert np.array_equal(off.samples, plain.samples) and np.array_equal(off.num_occurrences, plain.num_occurrences)


# -- the Quad is read once, into arrays --------------------------------------------------------

class HostileInt(int):
    """An int whose conversion changes the coefficients of a Quad (to ``spoiled``)."""

    quad = spoiled = None

    def _spoil(self):
        type(self).quad.coef_list_list = type(self).spoiled

    def __int__(self):
        self._spoil()
        return int.__int__(self)

    def __index__(self):
        self._spoil()
        return int.__index__(self)


class HostileFloat(float):
    quad = spoiled = None

    def __float__(self):
        type(self).quad.coef_list_list = type(self).spoiled
        return float.__float__(self)


@pytest.mark.parametrize("dtype", ["float32", "float64"])
@pytest.mark.parametrize("argument", ["num_variables", "offset"])
def test_the_samples_are_scored_on_the_quad_they_were_drawn_from(dtype, argument):
    r, c, v = random_coo(8, 30, seed=3)
    quad = kxa.quad_from_coo(r, c, v, dtype=dtype)
    changed = kxa.quad_from_coo(r, c, -v, dtype=dtype)  # what converting the argument makes of it
    hostile = {"num_variables": HostileInt, "offset": HostileFloat}[argument]
    hostile.quad, hostile.spoiled = quad, changed.coef_list_list
    value = hostile(8) if argument == "num_variables" else hostile(1.5)
    offset = 1.5 if argument == "offset" else 0.0
    result = kx.sample(quad, num_reads=20, seed=2, method="descent", **{argument: value})
    assert quad.coef_list_list == changed.coef_list_list
    assert np.array_equal(result.energies, np.asarray(kxa.energies(changed, result.samples, offset=offset)))
    assert result.best_energy == exact_minimum(changed, 8, offset)
    plain = kx.sample(changed, num_reads=20, seed=2, method="descent", num_variables=8, offset=offset)
    assert np.array_equal(result.samples, plain.samples)


@pytest.mark.parametrize("method,options", [("anneal", {"num_sweeps": 40}), ("descent", {}),
                                            ("tabu", {"num_iterations": 200})])
def test_a_quad_gives_the_samples_and_energies_of_its_compiled_model(method, options):
    r, c, v = random_coo(30, 120, seed=1)
    m = kx.Model()
    x = m.binary_array("x", 30)
    m.minimize(m.quadratic(x[r], x[c], v))
    compiled = m.compile()
    quad = kxa.quad_from_coo(r, c, v)
    assert all(np.array_equal(a, b) for a, b in zip(compiled.to_coo(), kxa.quad_to_coo(quad)))
    ours = kx.sample(quad, method=method, num_reads=9, seed=8, **options)
    theirs = compiled.sample(method=method, num_reads=9, seed=8, **options)
    assert np.array_equal(ours.samples, theirs.samples)
    assert ours.energies.tobytes() == theirs.energies.tobytes()


def test_sampling_a_quad_makes_no_list_of_its_entries():
    r, c, v = random_coo(3000, 200_000, seed=2)
    quad = kxa.quad_from_coo(r, c, v)
    kx.sample(quad, num_reads=1, seed=0, num_sweeps=1)  # anything made once per process is made
    tracemalloc.start()
    try:
        kx.sample(quad, num_reads=2, seed=0, num_sweeps=1)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    # the lists of 2 * 10**5 entries alone would be about 15 MB of Python objects
    assert peak < 1_000_000, peak


@pytest.mark.parametrize("orders", ["row <= col", "both orders"])
@pytest.mark.parametrize("dtype", ["float32", "float64"])
def test_a_quads_samples_are_scored_as_the_batch_energies_of_its_entries(monkeypatch, orders, dtype):
    # coefficients from 1e-6 to 1e6: the order of a sum shows in its last bits
    rng = np.random.default_rng(4)
    n, m = 50, 600
    r, c = rng.integers(0, n, m), rng.integers(0, n, m)
    if orders == "row <= col":
        r, c = np.minimum(r, c), np.maximum(r, c)
    v = rng.normal(size=m) * 10.0 ** rng.integers(-6, 7, m)
    quad = kxa.quad_from_coo(r, c, v, dtype=dtype)
    entries = kxa.quad_from_coo(*kxa.quad_to_coo(quad), dtype=dtype)
    if orders == "row <= col":
        # its entries are the graph's couplings in their order: the graph scores them, no second copy
        from korvalix import sampling

        def refused(*args):
            raise AssertionError("a second copy of the entries")

        monkeypatch.setattr(sampling._arrays_native, "quad_from_coo", refused)
        monkeypatch.setattr(sampling._arrays_native, "quad64_from_coo", refused)
    result = kx.sample(quad, num_reads=12, seed=3, num_sweeps=20, offset=0.5, num_variables=n + 2)
    assert result.energies.tobytes() == kxa.energies(entries, result.samples, offset=0.5).tobytes()


MEMORY_CHILD = textwrap.dedent("""
    import gc, resource
    import numpy as np
    import korvalix as kx
    from korvalix import arrays as kxa
    from support import mapped_bytes

    rng = np.random.default_rng(0)
    r, c = rng.integers(0, 2000, 10**6), rng.integers(0, 2000, 10**6)
    quad = kxa.quad_from_coo(np.minimum(r, c), np.maximum(r, c), rng.integers(-3, 4, 10**6).astype(float))
    small = kxa.quad_from_coo([0, 0, 1], [0, 1, 1], [-1.0, 3.0, -1.0])
    expected = kx.sample(small, num_reads=4, seed=1, num_threads=1, method="anneal").samples.tolist()
    # a run long enough for a thread of its own (small ones run on the caller): the first such
    # thread's malloc arena is reserved here, not under the limit
    kx.sample(small, num_reads=4, seed=1, num_threads=1, num_sweeps=300_000, method="anneal")
    gc.collect()
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (mapped_bytes() + {headroom} * 2**20, hard))
    try:
        result = kx.sample(quad, num_reads=2, seed=0, num_sweeps=2, num_threads=1, method="anneal")
        outcome = "returned"
    except MemoryError:
        outcome = "MemoryError"
    except BaseException as error:
        outcome = type(error).__name__ + ": " + str(error)
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
    print("outcome:", outcome)
    if outcome == "returned":
        assert np.array_equal(result.energies, kxa.energies(quad, result.samples)), "wrong energies"
    assert kx.sample(small, num_reads=4, seed=1, num_threads=1, method="anneal").samples.tolist() == expected, "no longer samples"
    print("OK")
""")


@pytest.mark.skipif(bool(SANITIZER), reason="sanitizers reserve terabytes of address space for their shadow")
@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc")
@pytest.mark.parametrize("headroom,outcome", [(0, "MemoryError"), (40, "returned")])
def test_sampling_a_quad_under_an_address_space_limit(headroom, outcome):
    # 8 * 10**5 entries: their arrays and the samplers' copy (which scores the samples too) need
    # about 20 MiB, much of it in memory the process holds already (freed as the Quad was built);
    # Python lists of the entries would need about three times as much. Without any room, the
    # call fails with MemoryError and the process samples afterwards.
    run = run_child(MEMORY_CHILD.format(headroom=headroom), timeout=240)
    assert run.returncode == 0 and "OK" in run.stdout, run.stdout + run.stderr[-3000:]
    assert run.stdout.split("outcome: ", 1)[1].splitlines()[0] == outcome, run.stdout


# -- Ctrl-C anywhere in the call ---------------------------------------------------------------

def _once(function):
    """``function``, except that its first call raises KeyboardInterrupt (a Ctrl-C there)."""
    calls = []

    def wrapper(*args, **kwargs):
        calls.append(1)
        if len(calls) == 1:
            raise KeyboardInterrupt
        return function(*args, **kwargs)

    return wrapper


@pytest.mark.parametrize("step,options,reads", [
    ("collect", {}, 6),
    ("energies", {}, 6),
    ("aggregate", {"aggregate": True}, 6),
    ("executor", {"tasks": 1}, 6),
    ("setup", {}, 0),
])
def test_a_ctrl_c_while_the_result_is_made_keeps_the_reads(monkeypatch, step, options, reads):
    compiled = permutations(4, 20.0)
    plain = compiled.sample(num_reads=6, seed=3, num_sweeps=30, **options)
    executor = concurrent.futures.ThreadPoolExecutor(1) if step == "executor" else None
    if step == "collect":
        monkeypatch.setattr(sampling, "_collect", _once(sampling._collect))
    elif step == "energies":
        monkeypatch.setattr(compiled, "_energies_of", _once(compiled._energies_of))
    elif step == "aggregate":
        monkeypatch.setattr(sampling.SampleResult, "aggregate", _once(sampling.SampleResult.aggregate))
    elif step == "executor":
        monkeypatch.setattr(executors.Pieces, "take", _once(executors.Pieces.take))
    else:
        monkeypatch.setattr(sampling, "_initial", _once(sampling._initial))
    try:
        with pytest.raises(KeyboardInterrupt) as info:
            compiled.sample(num_reads=6, seed=3, num_sweeps=30, executor=executor, **options)
    finally:
        if executor is not None:
            executor.shutdown()
    assert isinstance(info.value, kx.SamplingInterrupted), repr(info.value)
    kept = info.value.result
    assert kept.stop_reason == "interrupted" and len(kept) == (len(plain) if reads else 0)
    if reads:
        assert np.array_equal(kept.samples, plain.samples) and np.array_equal(kept.energies, plain.energies)
        assert np.array_equal(kept.num_occurrences, plain.num_occurrences) and kept.finished.all()
    assert kept.samples.shape[1] == compiled.num_variables
    # the call left nothing behind: the next one is as usual
    assert np.array_equal(compiled.sample(num_reads=6, seed=3, num_sweeps=30, **options).samples, plain.samples)


def test_no_import_when_no_bar_is_shown(monkeypatch):
    # tqdm stands for any optional module: one whose import a Ctrl-C cuts short
    class Cut(types.ModuleType):
        def __getattr__(self, name):
            if name == "tqdm":
                raise KeyboardInterrupt
            raise AttributeError(name)

    monkeypatch.setitem(sys.modules, "tqdm", Cut("tqdm"))
    monkeypatch.setattr(sys, "stderr", io.StringIO())  # not a terminal: no bar by default
    quad = kxa.quad_from_coo([0, 0, 1], [0, 1, 1], [-1.0, 2.0, -1.0])
    try:
        for progress_bar in (None, False):
            assert len(kx.sample(quad, num_reads=2, seed=1, progress_bar=progress_bar)) == 2
    except KeyboardInterrupt:
        pytest.fail("sample() imported tqdm without showing a bar")


TQDM_CHILD = textwrap.dedent('''
    import importlib.abc, importlib.util, signal, sys
    signal.signal(signal.SIGINT, signal.default_int_handler)  # even when started with SIGINT ignored
    import korvalix as kx
    from korvalix import arrays as kxa

    runs = []
    SOURCE = """
    import signal
    runs.append("start")
    signal.raise_signal(signal.SIGINT)  # a Ctrl-C while tqdm is imported
    total = 0
    for k in range(10000):
        total += k

    class tqdm:
        shown = []

        def __init__(self, total, unit, leave):
            pass

        def update(self, k):
            tqdm.shown.append(k)

        def close(self):
            pass

    runs.append("end")
    """

    class Finder(importlib.abc.MetaPathFinder, importlib.abc.Loader):
        def find_spec(self, name, path, target=None):
            return importlib.util.spec_from_loader(name, self) if name == "tqdm" else None

        def create_module(self, spec):
            return None

        def exec_module(self, module):
            module.runs = runs
            exec(SOURCE, module.__dict__)

    sys.modules.pop("tqdm", None)
    sys.meta_path.insert(0, Finder())
    quad = kxa.quad_from_coo([0, 0, 1], [0, 1, 1], [-1.0, 2.0, -1.0])
    try:
        kx.sample(quad, num_reads=3, seed=1, progress_bar=True)
        print("returned")
    except kx.SamplingInterrupted as exc:
        print("interrupted", len(exc.result), exc.result.samples.shape)
    except KeyboardInterrupt:
        print("plain KeyboardInterrupt")
    for _ in range(2):
        result = kx.sample(quad, num_reads=3, seed=1, progress_bar=True)
    print(len(result), runs, sum(sys.modules["tqdm"].tqdm.shown))
''')


def test_a_ctrl_c_while_tqdm_is_imported_waits_for_the_import():
    run = run_child(TQDM_CHILD, timeout=120)
    assert run.returncode == 0, run.stdout + run.stderr[-3000:]
    lines = run.stdout.splitlines()
    assert lines[0] == "interrupted 0 (0, 2)", run.stdout
    # imported once, whole; two bars of 3 reads of 10000 tabu iterations (the method "auto" runs on this QUBO)
    assert lines[1] == "3 ['start', 'end'] 60000", run.stdout


# -- the result's arrays --------------------------------------------------------------------------

@pytest.mark.parametrize("make", [
    lambda c: c.sample(num_reads=5, seed=1, num_sweeps=20),
    lambda c: c.sample(num_reads=5, seed=1, num_sweeps=20, aggregate=True),
    lambda c: c.sample(num_reads=5, seed=1, num_sweeps=20).aggregate(),
    lambda c: c.sample(num_reads=5, seed=1, method="tabu", num_iterations=50, time_limit=0.0),
    lambda c: kx.sample(kxa.quad_from_coo([0, 1], [1, 2], [1.0, -1.0]), num_reads=3, seed=1),
    lambda c: kx.sample(kxa.quad_from_coo([], [], []), num_reads=3, seed=1),
], ids=["reads", "aggregated", "aggregate()", "cut short", "quad", "no slots"])
def test_the_arrays_of_a_result_cannot_be_made_writable(assignment, make):
    result = make(assignment)
    for name in ("samples", "energies", "num_occurrences", "finished"):
        array = getattr(result, name)
        assert not array.flags.writeable, name
        with pytest.raises(ValueError, match="WRITEABLE"):
            array.flags.writeable = True
    assert result.samples.dtype == np.uint8 and result.finished.dtype == bool


# -- the default schedule at extreme scales -----------------------------------------------------

@pytest.mark.parametrize("scale", [1e-300, 2.0**-600, 1e-150, 1e150, 2.0**600, 1e300])
def test_the_default_schedule_follows_the_scale_of_the_coefficients(scale):
    r, c, v = random_coo(10, 40, seed=4)
    unit = kxa.quad_from_coo(r, c, v, dtype="float64")
    scaled = kxa.quad_from_coo(r, c, scale * v, dtype="float64")
    base = kx.sample(unit, num_reads=8, seed=1, num_sweeps=200, method="anneal")
    result = kx.sample(scaled, num_reads=8, seed=1, num_sweeps=200, method="anneal")
    hot, cold = result.parameters["beta_range"]
    assert hot == pytest.approx(base.parameters["beta_range"][0] / scale, rel=1e-9)
    assert cold == pytest.approx(base.parameters["beta_range"][1] / scale, rel=1e-9)
    assert result.best_energy == pytest.approx(exact_minimum(scaled, 10), rel=1e-12)


@pytest.mark.filterwarnings("ignore::korvalix.PrecisionWarning")  # large coefficients are integral floats
@pytest.mark.parametrize("scale", [1e-300, 1e150, 1e300, 1e306])
def test_the_default_schedule_of_one_hot_moves_follows_the_scale(scale):
    base = permutations(4, 20.0, dtype="float64")
    scaled = permutations(4, 20.0, scale=scale, dtype="float64")
    plain = base.sample(num_reads=8, seed=2, num_sweeps=100)
    result = scaled.sample(num_reads=8, seed=2, num_sweeps=100)
    assert result.parameters["one_hot"] and result.parameters["beta_range"] == pytest.approx(
        tuple(b / scale for b in plain.parameters["beta_range"]), rel=1e-9)
    assert result.best_energy == pytest.approx(plain.best_energy * scale, rel=1e-9)


@pytest.mark.parametrize("coefs", [
    [1.0, -2.0, 1e-320],    # a cold end beyond float64: the coldest it holds
    [1e200, -2e200, 1e-200],  # a ratio of the ends beyond float64
    [1e-320, 0.0, 1e-320],  # all of them near float64's smallest: no default schedule
])
def test_extreme_coefficients_give_a_schedule_that_runs(coefs):
    quad = kxa.quad_from_coo([0, 0, 1], [0, 1, 1], coefs, dtype="float64")
    if max(abs(c) for c in coefs) < 1e-300:
        with pytest.raises(ValueError, match="the QUBO's coefficients are too small .* 'beta_range'"):
            kx.sample(quad, num_reads=4, seed=1, method="anneal")
        given = kx.sample(quad, num_reads=4, seed=1, method="anneal", beta_range=(1.0, 2.0))
        assert given.best_energy == exact_minimum(quad, 2)
        return
    result = kx.sample(quad, num_reads=4, seed=1, method="anneal")
    hot, cold = result.parameters["beta_range"]
    assert 0 < hot <= cold < math.inf and cold / hot < math.inf
    assert result.best_energy == exact_minimum(quad, 2)
