"""The samplers: reproducible reads, exact energies, one-hot moves, stopping rules, executors."""

from __future__ import annotations

import concurrent.futures
import multiprocessing
import os
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import korvalix as kx
from korvalix import arrays as kxa


def maxcut(n: int, degree: int, seed: int = 0) -> kx.CompiledQubo:
    rng = np.random.default_rng(seed)
    u = rng.integers(0, n, n * degree // 2)
    v = rng.integers(0, n, n * degree // 2)
    keep = u != v
    m = kx.Model()
    x = m.binary_array("x", n)
    m.minimize(m.quadratic(x[u[keep]], x[v[keep]], 2.0 * np.ones(int(keep.sum())))
               - m.linear(x, np.bincount(u[keep], minlength=n) + np.bincount(v[keep], minlength=n)))
    return m.compile()


def tsp(n: int, seed: int, weight: float | None = None) -> tuple[kx.CompiledQubo, np.ndarray]:
    rng = np.random.default_rng(seed)
    p = rng.random((n, 2))
    d = np.sqrt(((p[:, None] - p[None]) ** 2).sum(-1))
    m = kx.Model()
    x = m.binary_array("x", (n, n))
    a, b, t = np.meshgrid(np.arange(n), np.arange(n), np.arange(n), indexing="ij")
    keep = a != b
    m.minimize(m.quadratic(x[a[keep], t[keep]], x[b[keep], (t[keep] + 1) % n], d[a[keep], b[keep]]))
    w = 2 * float(d.max()) if weight is None else weight
    for k in range(n):
        m.add_one_hot(("city", k), x[k, :], w)
        m.add_one_hot(("stop", k), x[:, k], w)
    return m.compile(), d


@pytest.fixture(scope="module")
def cut() -> kx.CompiledQubo:
    return maxcut(60, 3)


@pytest.fixture(scope="module")
def tour() -> kx.CompiledQubo:
    return tsp(6, 1)[0]


RUNS = [
    ("anneal", {"num_sweeps": 50}),
    ("anneal", {"num_sweeps": 50, "polish": False}),
    ("descent", {}),
    ("tabu", {"num_iterations": 300}),
    ("tempering", {"num_sweeps": 40, "num_replicas": 5}),
    ("tempering", {"num_sweeps": 40, "num_replicas": 19}),
]


@pytest.mark.parametrize("method,options", RUNS)
@pytest.mark.parametrize("model", ["cut", "tour"])
def test_reads_do_not_depend_on_threads_or_on_the_other_reads(request, model, method, options):
    compiled = request.getfixturevalue(model)
    base = compiled.sample(method=method, num_reads=17, seed=5, num_threads=1, **options)
    for threads in (3, None):
        again = compiled.sample(method=method, num_reads=17, seed=5, num_threads=threads, **options)
        assert np.array_equal(again.samples, base.samples)
        assert np.array_equal(again.energies, base.energies)
    # eight reads share a pass when there are enough of them: read r is the same either way
    for reads in (3, 8):
        few = compiled.sample(method=method, num_reads=reads, seed=5, num_threads=1, **options)
        assert np.array_equal(few.samples, base.samples[:reads])
    other = compiled.sample(method=method, num_reads=17, seed=6, num_threads=1, **options)
    assert not np.array_equal(other.samples, base.samples)


def test_single_reads_equal_interleaved_ones_for_many_distinct_rises():
    # normal coefficients: nearly every tested rise is new, so the single read's remembered bounds
    # keep being replaced; the Metropolis tests must still come out as the interleaved reads' do
    rng = np.random.default_rng(3)
    n, m = 300, 1200
    quad = kxa.quad_from_coo(rng.integers(0, n, m).astype(np.uint64), rng.integers(0, n, m).astype(np.uint64),
                             rng.normal(size=m).astype(np.float32))
    options = {"num_sweeps": 40, "polish": False, "seed": 4, "num_threads": 1}
    interleaved = kx.sample(quad, num_reads=8, **options)
    alone = kx.sample(quad, num_reads=3, **options)
    assert np.array_equal(alone.samples, interleaved.samples[:3])


@pytest.mark.parametrize("n,entries", [(40, 2000), (5000, 6000)], ids=["long rows", "short rows"])
def test_the_graph_of_entries_in_any_order_sums_each_pair_in_entry_order(n, entries):
    # entries out of row order, both orientations of a pair, repeats: the samplers' graph sorts
    # its rows and adds the repeats of a pair in the order they came, as a plain float64 fold does
    from korvalix import _arrays

    rng = np.random.default_rng(5)
    r, c = rng.integers(0, n, entries), rng.integers(0, n, entries)
    v = rng.normal(size=entries) * 10.0 ** rng.integers(-6, 7, entries)
    folded: dict[tuple[int, int], float] = {}
    for a, b, w in zip(r.tolist(), c.tolist(), v.tolist()):
        key = (min(a, b), max(a, b))
        folded[key] = folded.get(key, 0.0) + w
    keys = sorted(folded)
    rows, cols = (np.array([k[i] for k in keys], dtype=np.uint64) for i in (0, 1))
    given = _arrays.sampler_graph(n, r.astype(np.uint64), c.astype(np.uint64), v, 0.0)
    merged = _arrays.sampler_graph(n, rows, cols, np.array([folded[k] for k in keys]), 0.0)
    assert given.num_couplings == merged.num_couplings and given.scales == merged.scales
    assert _run_threads(given, 3, 30, 1)[2] == _run_threads(merged, 3, 30, 1)[2]


def _run_threads(graph: object, reads: int, sweeps: int, threads: int) -> tuple[int, bool, bytes]:
    """The threads a native run of `reads` annealing reads got, whether it had ended as it was
    started, and its samples."""
    from korvalix import _arrays

    n = graph.num_variables
    run = _arrays.start_sampling(graph, 0, 5, 0, reads, (0.1, 3.0, sweeps), False, 0, 0, 1,
                                 np.arange(n, dtype=np.uint64), np.zeros(1, np.uint64), np.zeros(0, np.uint64),
                                 0, np.zeros(0, np.uint64), None, None, None, threads, np.zeros(0, np.uint64), 0)
    ended = run.progress()[0] == reads
    run.wait(None)
    return run.threads, ended, run.result()[0]


def test_a_run_starts_the_threads_its_work_pays_for(cut):
    # starting a thread costs more than a small run's sweeps (and on a busy machine the thread and
    # then the waiting caller may each wait milliseconds for a core): a small run is done by the
    # caller as it starts; a large one gets as many threads as asked for (never more than its
    # reads), and the same samples on any number
    small = cut._sampler_graph()
    assert _run_threads(small, 10, 10, 8)[:2] == (1, True)
    assert _run_threads(small, 10, 10, 1)[:2] == (1, True)
    large = maxcut(400, 3, seed=2)._sampler_graph()
    got, _, samples = _run_threads(large, 6, 400, 4)
    assert got == 4
    assert _run_threads(large, 6, 400, 16)[0] == 6
    one, _, alone = _run_threads(large, 6, 400, 1)
    assert one == 1 and alone == samples


@pytest.mark.parametrize("method,options", RUNS)
def test_energies_are_the_batch_energies(cut, method, options):
    result = cut.sample(method=method, num_reads=9, seed=1, **options)
    assert result.samples.dtype == np.uint8 and result.samples.shape == (9, cut.num_variables)
    assert np.array_equal(result.energies, cut.energies(result.samples))
    assert result.finished.all() and result.stop_reason == "completed"
    assert not result.samples.flags.writeable and not result.energies.flags.writeable


def test_descent_ends_in_a_local_minimum(cut):
    result = cut.sample(method="descent", num_reads=5, seed=2)
    for row, energy in zip(result.samples, result.energies):
        flips = np.repeat(row[None], row.size, axis=0)
        flips[np.arange(row.size), np.arange(row.size)] ^= 1
        assert (cut.energies(flips) >= energy - 1e-9).all()


def test_annealing_and_tabu_find_a_small_optimum():
    compiled, d = tsp(7, 2)
    best = min(sum(d[p[i], p[(i + 1) % 7]] for i in range(7))
               for p in (np.array((0, *q)) for q in __import__("itertools").permutations(range(1, 7))))
    for method in ("anneal", "tabu"):
        result = compiled.sample(method=method, num_reads=8, seed=0)
        assert result.best_energy == pytest.approx(best, abs=1e-5)


def _feasible_grid(samples: np.ndarray, n: int) -> np.ndarray:
    grid = samples.reshape(-1, n, n)
    return (grid.sum(axis=1) == 1).all(axis=1) & (grid.sum(axis=2) == 1).all(axis=1)


def test_one_hot_moves_never_leave_their_groups():
    # penalties far too weak to keep the groups: only the moves keep them
    compiled, _ = tsp(6, 3, weight=1e-3)
    kept = compiled.sample(num_reads=16, seed=1, num_sweeps=100)
    assert _feasible_grid(kept.samples, 6).all()
    assert sorted(map(str, kept.parameters["one_hot"])) == sorted(map(str, compiled.constraints))
    broken = compiled.sample(num_reads=16, seed=1, num_sweeps=100, one_hot="off", polish=True)
    assert not _feasible_grid(broken.samples, 6).all()
    # groups that are not a permutation: rows one-hot, an at-most-one across, a one-hot integer
    m = kx.Model()
    x = m.binary_array("x", (4, 5))
    k = m.integer("k", 0, 6, "one-hot", penalty=1e-3)
    rng = np.random.default_rng(0)
    m.minimize(m.quadratic(x[0, :], x[1, :], rng.normal(size=5)) - 3 * x.sum() + (k - 4) ** 2)
    for i in range(4):
        m.add_one_hot(("row", i), x[i, :], 1e-3)
    m.add_at_most_one("col", x[:, 0], 1.0)
    c = m.compile()
    result = c.sample(num_reads=12, seed=3, num_sweeps=60)
    grid = result.samples[:, :20].reshape(-1, 4, 5)
    assert (grid.sum(axis=2) == 1).all()
    assert (result.samples[:, 20:].sum(axis=1) == 1).all()
    assert set(result.parameters["one_hot"]) == {("row", 0), ("row", 1), ("row", 2), ("row", 3), ("encoding", "k")}
    only = c.sample(num_reads=4, seed=3, num_sweeps=20, one_hot=[("row", 1)])
    assert only.parameters["one_hot"] == [("row", 1)]
    assert (only.samples[:, 5:10].sum(axis=1) == 1).all()


def test_warm_starts(tour):
    best = tour.sample(num_reads=8, seed=0)
    start = best.best_sample
    again = tour.sample(method="descent", num_reads=3, initial_states=start[None])
    assert (again.samples == start).all()
    # a start that breaks a group is mended for the moves
    broken = np.zeros((1, tour.num_variables), np.uint8)
    mended = tour.sample(method="descent", num_reads=2, seed=1, initial_states=broken)
    assert _feasible_grid(mended.samples, 6).all()
    labelled = tour.sample(method="descent", num_reads=1, initial_states=[dict(zip(tour.labels, start.tolist()))])
    assert (labelled.samples == start).all()


def test_stopping_rules(cut):
    start = time.perf_counter()
    with pytest.warns(kx.BudgetWarning, match="no read finished"):  # only cut reads, and it says so
        timed = cut.sample(num_reads=4, num_sweeps=10**9, time_limit=0.3, seed=1)
    assert time.perf_counter() - start < 2.0
    assert timed.stop_reason == "time_limit" and not timed.finished.any()
    assert np.array_equal(timed.energies, cut.energies(timed.samples))
    known = cut.sample(num_reads=4, seed=1).best_energy
    target = cut.sample(num_reads=4, num_sweeps=10**9, seed=2, target_energy=known + 10, time_limit=30)
    assert target.stop_reason == "target" and target.best_energy <= known + 10
    assert target.timing["total"] < 30


SEARCHES_WITHOUT_END = [{"method": "tabu", "num_iterations": 10**12}, {"method": "tempering", "num_sweeps": 10**12}]


@pytest.mark.parametrize("options", SEARCHES_WITHOUT_END, ids=lambda o: o["method"])
def test_searches_stop_at_the_time_limit_and_at_ctrl_c(cut, options):
    timed = cut.sample(num_reads=3, time_limit=0.2, seed=1, **options)
    assert timed.stop_reason == "time_limit" and len(timed) == 3 and not timed.finished.any()
    assert np.array_equal(timed.energies, cut.energies(timed.samples))

    def interrupt(progress: kx.Progress) -> None:
        if progress.work_done > 0:
            raise KeyboardInterrupt

    with pytest.raises(kx.SamplingInterrupted) as info:
        cut.sample(num_reads=2, num_threads=2, seed=1, progress=interrupt, **options)
    kept = info.value.result
    assert kept.stop_reason == "interrupted" and len(kept) == 2 and not kept.finished.any()
    assert np.array_equal(kept.energies, cut.energies(kept.samples))


def test_progress_is_reported(cut):
    seen: list[kx.Progress] = []
    cut.sample(num_reads=20, num_sweeps=20000, seed=0, num_threads=2, progress=seen.append, polish=False)
    assert seen and seen[-1].reads_done == 20 and seen[-1].work_done == seen[-1].work_total == 20 * 20000
    assert all(a.work_done <= b.work_done for a, b in zip(seen, seen[1:]))


def test_other_threads_run_while_sampling(cut):
    ticks = 0
    stop = threading.Event()

    def count() -> None:
        nonlocal ticks
        while not stop.is_set():
            ticks += 1

    thread = threading.Thread(target=count)
    thread.start()
    try:
        before = ticks
        cut.sample(num_reads=2, num_sweeps=20000, seed=0, num_threads=2)
        during = ticks - before
    finally:
        stop.set()
        thread.join()
    assert during > 10000


def test_a_quad_with_an_offset():
    quad = kxa.quad_from_coo([0, 0, 1, 2], [0, 1, 2, 2], [-1.0, 2.0, -3.0, 1.5])
    result = kx.sample(quad, offset=4.0, num_reads=5, seed=1, num_variables=4)
    assert result.samples.shape == (5, 4)
    assert np.array_equal(result.energies, np.asarray(kxa.energies(quad, result.samples, offset=4.0)))
    assert result.best_energy == 2.5  # x1 = x2 = 1: 4 - 3 + 1.5
    with pytest.raises(TypeError, match="needs the samples of a CompiledQubo"):
        result.decode()


def test_aggregate_and_decode(tour):
    result = tour.sample(num_reads=32, seed=0, aggregate=True)
    assert result.num_occurrences.sum() == 32 and len(result) < 32
    assert len({row.tobytes() for row in result.samples}) == len(result)
    batch = result.decode()
    assert batch.feasible.all()
    assert result.best().energy == result.best_energy


@pytest.mark.parametrize("options,error,message", [
    ({"method": "sa"}, ValueError, "argument 'method'"),
    ({"num_reads": -1}, ValueError, "argument 'num_reads'"),
    ({"num_reads": 2.0}, TypeError, "argument 'num_reads'"),
    ({"seed": 1 << 64}, ValueError, "argument 'seed'"),
    ({"num_sweeps": 0}, ValueError, "argument 'num_sweeps'"),
    ({"beta_range": (1.0, float("nan"))}, ValueError, "argument 'beta_range'"),
    ({"beta_range": "hot"}, TypeError, "argument 'beta_range'"),
    ({"beta_schedule": [1.0, -2.0]}, ValueError, "argument 'beta_schedule'"),
    ({"one_hot": ["nope"]}, ValueError, "argument 'one_hot'"),
    ({"one_hot": 3}, TypeError, "argument 'one_hot'"),
    ({"method": "tabu", "tenure": 36}, ValueError, "argument 'tenure'"),
    ({"num_replicas": 1}, ValueError, "argument 'num_replicas'"),
    ({"num_replicas": 4.0}, TypeError, "argument 'num_replicas'"),
    ({"method": "tempering", "beta_schedule": [0.5, 2.0]}, ValueError, "argument 'beta_schedule'"),
    ({"method": "tempering", "num_sweeps": 0}, ValueError, "argument 'num_sweeps'"),
    ({"initial_states": np.zeros((2, 5))}, ValueError, "initial_states"),
    ({"initial_states": np.full((1, 36), 2)}, ValueError, "initial_states"),
    ({"time_limit": -1}, ValueError, "argument 'time_limit'"),
    ({"num_threads": 0}, ValueError, "argument 'num_threads'"),
    ({"executor": object()}, TypeError, "argument 'executor'"),
    ({"offset": 1.0}, TypeError, "'offset'"),
    ({"num_reads": 1 << 62}, MemoryError, "memory"),
])
def test_bad_arguments_are_refused_by_name(tour, options, error, message):
    with pytest.raises(error, match=message):
        tour.sample(**options)
    assert tour.sample(num_reads=2, seed=0, num_sweeps=5).samples.shape == (2, 36)


def test_bad_sources_are_refused():
    with pytest.raises(TypeError, match="argument 'qubo'"):
        kx.sample({(0, 0): 1.0})
    quad = kxa.quad_from_coo([0, 3], [1, 3], [1.0, 1.0])
    with pytest.raises(ValueError, match="argument 'num_variables'"):
        kx.sample(quad, num_variables=2)
    with pytest.raises(TypeError, match="one-hot moves need a CompiledQubo"):
        kx.sample(quad, one_hot=["a"])


@pytest.mark.parametrize("make", [
    lambda: concurrent.futures.ThreadPoolExecutor(3),
    lambda: concurrent.futures.ProcessPoolExecutor(2, mp_context=multiprocessing.get_context("spawn")),
])
@pytest.mark.parametrize("options", [{"num_sweeps": 80}, {"method": "tempering", "num_sweeps": 30, "num_replicas": 4}],
                         ids=["anneal", "tempering"])
def test_executors_give_the_local_samples(tour, make, options):
    local = tour.sample(num_reads=10, seed=4, **options)
    with make() as executor:
        remote = tour.sample(num_reads=10, seed=4, executor=executor, **options)
        split = tour.sample(num_reads=10, seed=4, executor=executor, tasks=10, **options)
    assert np.array_equal(remote.samples, local.samples)
    assert np.array_equal(split.samples, local.samples)
    assert np.array_equal(remote.energies, local.energies)
    assert remote.stop_reason == split.stop_reason == "completed" and remote.finished.all()


def test_a_dask_cluster_gives_the_local_samples(tour):
    distributed = pytest.importorskip("distributed")
    local = tour.sample(num_reads=12, seed=9, num_sweeps=60, method="anneal")
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None) as cluster:
        with distributed.Client(cluster) as client:
            remote = tour.sample(num_reads=12, seed=9, num_sweeps=60, executor=client.get_executor())
    assert np.array_equal(remote.samples, local.samples)
    assert remote.stop_reason == "completed"


def test_to_dimod(tour):
    dimod = pytest.importorskip("dimod")
    result = tour.sample(num_reads=4, seed=0)
    sampleset = result.to_dimod()
    assert sampleset.vartype is dimod.BINARY and len(sampleset) == 4
    bqm = tour.to_bqm()
    assert np.allclose(bqm.energies(sampleset), result.energies, atol=1e-4)
    assert tour.decode(sampleset).energy == pytest.approx(result.best_energy)


CHILD = textwrap.dedent("""
    import signal, sys, time, numpy as np, korvalix as kx
    signal.signal(signal.SIGINT, signal.default_int_handler)  # even when started with SIGINT ignored
    m = kx.Model(); x = m.binary_array("x", 3000)
    rng = np.random.default_rng(0); u = rng.integers(0, 3000, 9000); v = rng.integers(0, 3000, 9000)
    keep = u != v
    m.minimize(m.quadratic(x[u[keep]], x[v[keep]], np.ones(int(keep.sum()))) - x.sum())
    c = m.compile()
    print("ready", flush=True)
    try:
        c.sample(num_reads=64, num_sweeps=10**8, seed=1)
    except kx.SamplingInterrupted as exc:
        took = time.perf_counter() - float(sys.stdin.readline())
        r = exc.result
        ok = np.array_equal(r.energies, c.energies(r.samples)) and r.stop_reason == "interrupted"
        print("interrupted", len(r), ok, f"{took:.3f}", flush=True)
        # nothing is left half-done: the next call runs as usual
        print("again", len(c.sample(num_reads=2, num_sweeps=5, seed=0)), flush=True)
""")


def test_ctrl_c_stops_and_keeps_the_reads_so_far():
    child = subprocess.Popen([sys.executable, "-c", CHILD], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                             env={**os.environ, "KORVALIXFUNC_NUM_THREADS": "4"})
    try:
        assert child.stdout.readline().strip() == "ready"
        time.sleep(1.0)
        child.send_signal(2)
        child.stdin.write(f"{time.perf_counter()}\n")
        child.stdin.flush()
        out, _ = child.communicate(timeout=60)
    finally:
        child.kill()
    lines = out.split("\n")
    words = lines[0].split()
    assert words[0] == "interrupted" and int(words[1]) >= 4 and words[2] == "True", out
    assert float(words[3]) < 0.5, out
    assert lines[1] == "again 2", out


@pytest.mark.parametrize("name", ["SimulatedAnnealingSampler", "SteepestDescentSampler", "TabuSampler"])
def test_dimod_samplers(name):
    dimod = pytest.importorskip("dimod")
    from korvalix import dimod_sampler

    sampler = getattr(dimod_sampler, name)()
    bqm = dimod.generators.ran_r(1, 30, seed=3)  # SPIN, +-1 couplings
    sampleset = sampler.sample(bqm, num_reads=6, seed=2)
    assert sampleset.vartype is dimod.SPIN and len(sampleset) == 6
    assert set(np.unique(sampleset.record.sample)) <= {-1, 1}
    assert np.array_equal(sampleset.record.energy, bqm.energies(sampleset))
    again = sampler.sample(bqm, num_reads=6, seed=2)
    assert np.array_equal(again.record.sample, sampleset.record.sample)
    warm = sampler.sample(bqm, num_reads=2, seed=0, initial_states=sampleset.lowest())
    assert warm.first.energy <= sampleset.first.energy + 1e-9 or name != "SteepestDescentSampler"
    with pytest.raises(TypeError, match="unknown parameters: one_hot"):
        sampler.sample(bqm, one_hot="auto")
    assert "num_reads" in sampler.parameters and sampler.properties["method"]


def test_the_graph_is_the_same_for_any_order_of_the_coordinates():
    from korvalix import _arrays
    from korvalix.sampling import sample_graph

    rng = np.random.default_rng(5)
    n = 40000  # more than one band of rows
    u, v = rng.integers(0, n, 60000), rng.integers(0, n, 60000)
    keep = u < v
    pairs = np.unique(np.stack([u[keep], v[keep]], 1), axis=0)
    w = rng.integers(-5, 6, pairs.shape[0]).astype(float)
    rows = np.concatenate([np.arange(n), pairs[:, 0]]).astype(np.uint64)
    cols = np.concatenate([np.arange(n), pairs[:, 1]]).astype(np.uint64)
    coef = np.concatenate([rng.integers(-5, 6, n).astype(float), w])
    order = np.lexsort((cols, rows))
    rows, cols, coef = rows[order], cols[order], coef[order]
    # the same QUBO: shuffled, pairs given as (col, row), each coefficient split in two entries
    mix = rng.permutation(rows.size)
    r2 = np.concatenate([cols[mix], rows[mix]])
    c2 = np.concatenate([rows[mix], cols[mix]])
    v2 = np.concatenate([coef[mix] - 1.0, np.ones(rows.size)])
    a = _arrays.sampler_graph(n, rows, cols, coef, 0.0)
    b = _arrays.sampler_graph(n, r2, c2, v2, 0.0)
    assert (a.num_couplings, a.nbytes, a.scales) == (b.num_couplings, b.nbytes, b.scales)
    single = _arrays.sampler_graph(n, rows, cols, coef.astype(np.float32), 0.0)  # read in place
    assert (single.num_couplings, single.scales) == (a.num_couplings, a.scales)
    options = {"method": "anneal", "num_reads": 3, "seed": 1, "num_sweeps": 20}
    first = sample_graph(a, rows, cols, coef, 0.0, **options)
    second = sample_graph(b, r2, c2, v2, 0.0, **options)
    assert np.array_equal(first.samples, second.samples)
    assert np.allclose(first.energies, second.energies)


@pytest.mark.parametrize("args,error,message", [
    ((3, [0, 5], [1, 1], [1.0, 1.0], 0.0), ValueError, "names variable 5"),
    ((3, [0], [1, 2], [1.0], 0.0), ValueError, "argument 'col'"),
    ((3, [0], [1], [float("inf")], 0.0), ValueError, "not finite"),
    ((1 << 32, [], [], [], 0.0), ValueError, "fewer than 2\\*\\*32"),
    ((3, np.zeros((1, 1), np.uint64), [1], [1.0], 0.0), ValueError, "one-dimensional"),
    ((3, [[0]], [1], [1.0], 0.0), TypeError, "argument 'row'"),
])
def test_bad_graphs_are_refused(args, error, message):
    from korvalix import _arrays

    with pytest.raises(error, match=message):
        _arrays.sampler_graph(*args)
