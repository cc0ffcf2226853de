"""Time budgets: the work per read fitted to the limit, rounds of complete reads, the method chosen
by "auto", and progress counted in work."""

from __future__ import annotations

import warnings

import numpy as np
import pytest

import korvalix as kx
from korvalix import sampling
from test_sampling import maxcut


def dense(n: int, seed: int = 7) -> kx.CompiledQubo:
    q = np.triu(np.random.default_rng(seed).integers(-100, 101, (n, n))).astype(float)
    m = kx.Model()
    x = m.binary_array("x", n)
    r, c = np.nonzero(np.triu(q, 1))
    m.minimize(m.quadratic(x[r], x[c], q[r, c]) + x.dot(np.diag(q)))
    return m.compile()


def tour(n: int = 5) -> kx.CompiledQubo:
    d = np.abs(np.subtract.outer(np.arange(n), np.arange(n))).astype(float)
    m = kx.Model()
    x = m.binary_array("x", (n, n))
    a, b, t = np.meshgrid(np.arange(n), np.arange(n), np.arange(n), indexing="ij")
    keep = a != b
    m.minimize(m.quadratic(x[a[keep], t[keep]], x[b[keep], (t[keep] + 1) % n], d[a[keep], b[keep]]))
    for k in range(n):
        m.add_one_hot(("city", k), x[k, :], 2 * n)
        m.add_one_hot(("stop", k), x[:, k], 2 * n)
    return m.compile()


def penalised(n: int = 40, cardinality: bool = False) -> kx.CompiledQubo:
    """Sparse, with a penalty that no move keeps (a weighted sum), or "exactly n/2 of x", which
    swap moves keep."""
    m = kx.Model()
    x = m.binary_array("x", n)
    m.minimize(m.quadratic(x[:-1], x[1:], np.ones(n - 1)) - x.sum())
    lhs = x.sum() if cardinality else x.dot(np.arange(1, n + 1))
    m.add_constraint(lhs == n // 2, "half", weight=5.0)
    return m.compile()


@pytest.fixture(scope="module")
def graph() -> kx.CompiledQubo:
    return maxcut(300, 3)


FITTED = [
    ("anneal", "num_sweeps", maxcut(300, 3), {}),
    ("anneal", "num_sweeps", maxcut(300, 3), {"num_threads": 1}),
    ("anneal", "num_sweeps", tour(), {}),  # one-hot moves: reads one at a time
    ("tabu", "num_iterations", maxcut(120, 3), {}),
]


@pytest.mark.parametrize("method,work,compiled,options", FITTED, ids=["anneal", "one thread", "one-hot", "tabu"])
def test_a_fitted_run_is_the_fixed_run_it_records(method, work, compiled, options):
    # A machine busy beyond its cores can slow a round far below the rate measured before it, and
    # then no read finishes in time (which warns): the budget grows until reads finish, since what
    # is checked here is what the finished reads record, not the timing.
    for limit in (0.3, 1.0, 3.0, 10.0):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", kx.BudgetWarning)
            result = compiled.sample(method=method, time_limit=limit, seed=11, **options)
        if result.finished.all():
            break
    p = result.parameters
    assert len(result) >= 1 and result.finished.all(), "every read returned did all its work"
    assert p["num_reads"] == len(result) and p[work] >= 1 and p["rounds"] >= 1 and p["reads_per_round"] >= 1
    # the same samples from the fixed parameters recorded, on another number of threads
    numbers = np.asarray(p.get("read_numbers", range(len(result))))
    fixed = compiled.sample(method=method, seed=p["seed"], num_reads=int(numbers.max()) + 1, num_threads=3,
                            **{work: p[work]})
    assert fixed.stop_reason == "completed"
    assert np.array_equal(fixed.samples[numbers], result.samples)
    assert np.array_equal(fixed.energies[numbers], result.energies)


def test_reads_given_with_a_time_limit_are_exactly_those(graph):
    for limit in (0.3, 1.0, 3.0, 10.0):  # as above: until a busy machine lets the reads finish
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", kx.BudgetWarning)
            result = graph.sample(method="anneal", num_reads=5, time_limit=limit, seed=2)
        if len(result) == 5:  # reads cut short are left out
            break
    assert len(result) == 5 and result.finished.all() and result.parameters["num_reads"] == 5
    assert result.parameters["rounds"] == 1 and result.parameters["num_sweeps"] >= 1
    again = graph.sample(method="anneal", num_reads=5, num_sweeps=result.parameters["num_sweeps"], seed=2)
    assert np.array_equal(again.samples, result.samples)


def test_reads_until_the_budget_when_the_work_is_given(graph):
    # descent, and annealing of a given length, fill the budget with rounds of complete reads
    for options in ({"method": "descent"}, {"method": "anneal", "num_sweeps": 5}):
        result = graph.sample(time_limit=0.2, seed=4, num_threads=2, **options)
        assert result.finished.all() and len(result) >= 2 and result.parameters["rounds"] >= 1
        assert result.parameters.get("num_sweeps", 5) == 5


def test_no_read_finished_in_time_warns_and_returns_the_cut_reads():
    big = maxcut(20000, 4)
    with pytest.warns(kx.BudgetWarning, match="no read finished within the time limit of 0.05 s"):
        result = big.sample(method="anneal", num_reads=4, num_sweeps=10**9, time_limit=0.05, seed=1)
    assert result.stop_reason == "time_limit" and not result.finished.any()
    assert np.array_equal(result.energies, big.energies(result.samples))


def test_a_target_ends_a_budgeted_run(graph):
    known = graph.sample(method="anneal", num_reads=8, num_sweeps=500, seed=1).best_energy
    result = graph.sample(method="anneal", time_limit=30, seed=3, target_energy=known + 50)
    assert result.stop_reason == "target" and result.best_energy <= known + 50
    assert result.timing["total"] < 30


@pytest.mark.parametrize("compiled,chosen", [
    (dense(60), "tabu"),
    (maxcut(300, 3), "anneal"),
    (tour(), "anneal"),
    (penalised(), "tabu"),
    (penalised(cardinality=True), "anneal"),
], ids=["dense", "sparse", "one-hot", "penalised", "cardinality"])
def test_auto_chooses_from_the_structure_and_records_it(compiled, chosen):
    result = compiled.sample(num_reads=2, seed=1)
    assert result.parameters["method"] == chosen and result.parameters["method_asked"] == "auto"
    again = compiled.sample(num_reads=2, seed=1, method=chosen)
    assert np.array_equal(again.samples, result.samples)
    assert "method_asked" not in again.parameters


def test_longer_budgets_give_longer_schedules():
    for rounds in (False, True):
        works = [sampling.fitted_work(most, rounds) for most in np.geomspace(0.5, 1e8, 400)]
        assert works == sorted(works) and works[0] == 1
    assert sampling.fitted_work(1e6, False) == 10**6 and sampling.fitted_work(1e6, True) < 10**6


@pytest.mark.parametrize("method,options,per_read", [
    ("anneal", {"num_sweeps": 30}, 30),
    ("tabu", {"num_iterations": 200}, 200),
    ("descent", {}, 1),
])
def test_progress_counts_work_and_the_best_energy_so_far(graph, method, options, per_read):
    seen: list[kx.Progress] = []
    result = graph.sample(method=method, num_reads=6, seed=5, progress=seen.append, **options)
    last = seen[-1]
    assert (last.reads_done, last.num_reads, last.work_done, last.work_total) == (6, 6, 6 * per_read, 6 * per_read)
    assert last.best_energy == pytest.approx(result.best_energy, abs=1e-9)
    bests = [p.best_energy for p in seen if p.best_energy is not None]
    assert bests == sorted(bests, reverse=True)  # never rises


def test_progress_of_a_fitted_run_totals_the_fitted_work(graph):
    seen: list[kx.Progress] = []
    result = graph.sample(method="anneal", time_limit=0.2, seed=6, progress=seen.append)
    last = seen[-1]
    sweeps = result.parameters["num_sweeps"]
    # the reads run, all of whose work is counted; those a limit cut short are not returned
    assert last.reads_done <= last.num_reads and last.num_reads >= len(result) == result.parameters["num_reads"]
    assert last.work_done == last.work_total >= len(result) * sweeps
    if last.num_reads == len(result):
        assert last.work_done == len(result) * sweeps
    assert last.best_energy == pytest.approx(result.best_energy, abs=1e-9)
    assert all(p.work_done <= p.work_total for p in seen)


def test_an_executor_keeps_the_fixed_defaults(graph):
    import concurrent.futures
    with concurrent.futures.ThreadPoolExecutor(2) as pool, warnings.catch_warnings():
        warnings.simplefilter("error", kx.BudgetWarning)
        result = graph.sample(method="anneal", time_limit=30, seed=1, executor=pool, tasks=2)
    assert len(result) == 10 and result.parameters["num_sweeps"] == 1000 and "rounds" not in result.parameters


def test_a_ctrl_c_in_a_later_round_keeps_the_complete_reads(graph):
    def stop_in_the_second_round(p: kx.Progress) -> None:
        if p.reads_done > 16:  # the first round is 16 reads: a block of 8 on each of 2 threads
            raise KeyboardInterrupt

    with pytest.raises(kx.SamplingInterrupted) as info:
        graph.sample(method="anneal", num_sweeps=20000, time_limit=60, seed=8, num_threads=2,
                     progress=stop_in_the_second_round)
    kept = info.value.result
    assert kept.stop_reason == "interrupted" and len(kept) >= 16 and kept.finished.all()
    numbers = np.asarray(kept.parameters.get("read_numbers", range(len(kept))))
    fixed = graph.sample(method="anneal", num_sweeps=20000, seed=8, num_reads=int(numbers.max()) + 1)
    assert np.array_equal(fixed.samples[numbers], kept.samples)


class _Clock:
    """A clock that moves only when a fake run is waited on."""

    def __init__(self) -> None:
        self.now = 100.0

    def perf_counter(self) -> float:
        return self.now


class _DelayedRun:
    """A pilot's run whose reads count no work for ``delay`` seconds (a thread that got no core at
    once, or a read's start on a dense QUBO), then ``rate`` units of work per read per second."""

    def __init__(self, clock: _Clock, span: float, reads: int, delay: float, rate: float) -> None:
        self.clock, self.began, self.end = clock, clock.now, clock.now + span
        self.reads, self.delay, self.rate = reads, delay, rate

    def wait(self, seconds: float | None) -> bool:
        self.clock.now = self.end if seconds is None else min(self.clock.now + seconds, self.end)
        return self.clock.now >= self.end

    def progress(self) -> tuple[int, int, bool, bool, None]:
        running = max(0.0, min(self.clock.now, self.end) - self.began - self.delay)
        return 0, int(running * self.rate * self.reads), False, False, None

    def stop(self) -> None:
        pass


@pytest.mark.parametrize("delay_share", [0.0, 0.3, 0.7])
def test_the_pilots_rate_leaves_out_the_time_before_its_first_work(monkeypatch, graph, delay_share):
    # a late start is a fixed cost of the round, not a slower rate: taken as one, it made every
    # read's fitted work a fraction of what the budget allows
    clock = _Clock()
    monkeypatch.setattr(sampling, "time", clock)
    rate, reads = 1e6, 4
    span = sampling._PILOT[1] * 1.0  # the pilot's share of a one-second budget
    delay = delay_share * span

    def start(self, graph, first, num_reads, limit, threads):
        return _DelayedRun(clock, limit, num_reads, delay, rate)

    monkeypatch.setattr(sampling._Plan, "start", start)
    plan = sampling._Plan("tabu", 1, reads, np.zeros(0), False, 100, 1, 100, sampling._single_flips(3), None, None)
    source = sampling._source(graph, None, None)
    fill = sampling._Fill(clock.now + 1.0, 1.0, True, True)
    fixed, per, cut = sampling._pilot(source, plan, 1, fill)
    assert not cut
    assert per == pytest.approx(1 / rate, rel=0.02)
    assert fixed == pytest.approx(delay, abs=2 * sampling._PILOT_LOOK)


def test_a_pilot_that_counted_no_work_says_so():
    assert sampling.pilot_rate(0.0, 0.01, [(0.005, 0.0), (0.01, 0.0)]) == (0.0, 0.01, True)
    # work seen only at the very end: too little measured to leave the start out
    assert sampling.pilot_rate(0.0, 0.01, [(0.005, 0.0), (0.0099, 5.0), (0.01, 10.0)]) == (0.0, 0.001, False)


class _Pieces:
    """What an executor's tasks sent back: three scored reads of the given statuses (1 finished,
    2 cut short by the deadline)."""

    tasks, got = 2, {0: None, 1: None}
    rows = np.array([[1, 0], [0, 1], [1, 1]], dtype=np.uint8)
    energies = [-1.0, 0.5, -2.0]

    def __init__(self, status):
        self.status = np.array(status, dtype=np.uint8)

    def gather(self):
        return self.rows, self.status, np.array(self.energies)


@pytest.mark.parametrize("status,kept", [((1, 2, 1), [0, 2]), ((2, 2, 2), [0, 1, 2])], ids=["mixed", "none finished"])
def test_an_executors_reads_cut_by_the_time_limit_are_left_out_beside_finished_ones(status, kept):
    call = sampling._Call(0.0, parameters={"time_limit": 1.0}, slots=2)
    call.pieces = _Pieces(status)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = call.result("time_limit")
    assert result.samples.tolist() == _Pieces.rows[kept].tolist()
    assert result.energies.tolist() == [_Pieces.energies[k] for k in kept]
    assert [w.category for w in caught] == ([] if len(kept) == 2 else [kx.BudgetWarning])
