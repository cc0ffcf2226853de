"""The samplers' decisions checked in exact arithmetic: a descent marked finished ends in a true local
minimum, tabu and tempering reach the optimum, and a target stops a run only when a read's energy reaches it,
also where coefficients span many orders of magnitude (penalties beside tiny objective terms)."""

from __future__ import annotations

import itertools
from fractions import Fraction

import numpy as np
import pytest

import korvalix as kx
from korvalix import arrays as kxa


class ExactQubo:
    """A QUBO's float64 coefficients (one entry per pair) as integers of a common scale: its
    energies and energy changes without rounding."""

    def __init__(self, n: int, row, col, coef, offset: float = 0.0) -> None:
        fractions = [Fraction(float(v)) for v in coef] + [Fraction(float(offset))]
        scale = max(f.denominator for f in fractions)
        self.n = n
        self.linear = [0] * n
        self.couplings: dict[tuple[int, int], int] = {}
        for r, c, f in zip(row, col, fractions):
            r, c, v = int(r), int(c), int(f * scale)
            if r == c:
                self.linear[r] += v
            else:
                key = (min(r, c), max(r, c))
                assert key not in self.couplings, "one entry per pair: the graph would sum them in float64"
                self.couplings[key] = v
        self.offset = int(fractions[-1] * scale)

    def energy(self, x) -> int:
        x = [int(v) for v in x]
        return (self.offset + sum(v for i, v in enumerate(self.linear) if x[i])
                + sum(v for (i, j), v in self.couplings.items() if x[i] and x[j]))

    def minimum(self) -> int:
        return min(self.energy(x) for x in itertools.product((0, 1), repeat=self.n))

    def lower_neighbours(self, x, free, groups=(), grid=None) -> list[str]:
        """The moves of the samplers from x that lower the exact energy: flips of the free slots,
        hand-overs of each group's 1, swaps of two grid rows' columns."""
        x = [int(v) for v in x]
        here = self.energy(x)
        found = []

        def check(y, what):
            if self.energy(y) < here:
                found.append(what)

        for i in free:
            y = list(x)
            y[i] ^= 1
            check(y, f"flip {i}")
        for members in groups:
            hot = [m for m in members if x[m]]
            assert len(hot) == 1, "the moves keep a group one-hot"
            for m in members:
                if m != hot[0]:
                    y = list(x)
                    y[hot[0]], y[m] = 0, 1
                    check(y, f"group {hot[0]} -> {m}")
        if grid is not None:
            column = [[c for c, s in enumerate(cells) if x[s]] for cells in grid]
            assert all(len(c) == 1 for c in column), "the moves keep the grid a permutation"
            for r1, r2 in itertools.combinations(range(len(grid)), 2):
                y = list(x)
                c1, c2 = column[r1][0], column[r2][0]
                y[grid[r1][c1]] = y[grid[r2][c2]] = 0
                y[grid[r1][c2]] = y[grid[r2][c1]] = 1
                check(y, f"swap rows {r1}, {r2}")
        return found


def _upper_pairs(n, rng, density):
    return [(i, j) for i in range(n) for j in range(i + 1, n) if rng.random() < density]


def huge_linear():
    # one enormous linear term beside unit ones
    return 4, [0, 1, 2, 3], [0, 1, 2, 3], [1e10, -1.0, -1.0, -1.0], 0.0


def penalty_beside_milli_terms():
    # 1e6 (sum of x0..x4 - 1)**2 expanded, and objective terms of about 1e-3 on every slot
    rng = np.random.default_rng(4)
    n = 7
    rows, cols, coefs = [], [], []
    for i in range(n):
        rows.append(i), cols.append(i), coefs.append((-1e6 if i < 5 else 0.0) + float(rng.uniform(-2e-3, 2e-3)))
    for i, j in itertools.combinations(range(5), 2):
        rows.append(i), cols.append(j), coefs.append(2e6)
    for i, j in _upper_pairs(n, rng, 0.5):
        if not (i < 5 and j < 5):
            rows.append(i), cols.append(j), coefs.append(float(rng.uniform(-1e-3, 1e-3)))
    return n, rows, cols, coefs, 1e6


def one_huge_coupling(seed, low=-1.0, high=1.0, huge=1e12, n=9):
    def build():
        rng = np.random.default_rng(seed)
        pairs = [(0, 1)] + [p for p in _upper_pairs(n, rng, 0.5) if p != (0, 1)]
        rows = list(range(n)) + [i for i, _ in pairs]
        cols = list(range(n)) + [j for _, j in pairs]
        coefs = [float(v) for v in rng.uniform(low, high, n)] + [huge] + [float(v) for v in rng.uniform(low, high, len(pairs) - 1)]
        return n, rows, cols, coefs, 0.0
    return build


WIDE = {
    "huge linear": huge_linear,
    "penalty beside 1e-3 terms": penalty_beside_milli_terms,
    "random, one 1e12 coupling (0)": one_huge_coupling(0),
    "random, one 1e12 coupling (1)": one_huge_coupling(1),
    "random, one 1e12 coupling (2)": one_huge_coupling(2),
    "positive, one 1e15 coupling": one_huge_coupling(3, 0.5, 1.5, 1e15, n=10),
}


def _quad(case):
    n, rows, cols, coefs, offset = WIDE[case]()
    quad = kxa.quad_from_coo(rows, cols, np.array(coefs), dtype="float64")
    return quad, ExactQubo(n, rows, cols, coefs, offset), {"num_variables": n, "offset": offset}


# descents from many starts, alone and as the polish after a short annealing (single reads, and
# eight interleaved reads on one thread)
DESCENTS = [
    {"method": "descent", "num_reads": 20},
    {"method": "anneal", "num_reads": 5, "num_sweeps": 2},
    {"method": "anneal", "num_reads": 16, "num_sweeps": 2, "num_threads": 1},
]


@pytest.mark.parametrize("options", DESCENTS, ids=lambda o: f"{o['method']}-{o['num_reads']}")
@pytest.mark.parametrize("case", list(WIDE))
def test_finished_descents_end_in_exact_local_minima(case, options):
    quad, exact, source = _quad(case)
    result = kx.sample(quad, seed=11, **source, **options)
    assert result.finished.all() and result.stop_reason == "completed"
    for row in result.samples:
        assert exact.lower_neighbours(row, range(exact.n)) == [], row.tolist()


SEARCHES = [
    {"method": "tabu"},
    {"method": "tabu", "tenure": 0},
    {"method": "tempering", "num_sweeps": 300, "num_replicas": 6},
    {"method": "tempering", "num_sweeps": 300, "num_replicas": 6, "polish": False},
    # replicas swept in blocks of eight: two blocks, the second part empty, exchanges across them
    {"method": "tempering", "num_sweeps": 300, "num_replicas": 13, "polish": False},
]


@pytest.mark.parametrize("options", SEARCHES, ids=lambda o: "-".join(map(str, o.values())))
@pytest.mark.parametrize("case", list(WIDE))
def test_searches_reach_the_optimum_of_small_qubos(case, options):
    quad, exact, source = _quad(case)
    result = kx.sample(quad, num_reads=4, seed=2, **source, **options)
    assert exact.energy(result.best_sample) == exact.minimum()


def _random_cut(n, edges, seed):
    """A max-cut QUBO of a random graph (unit weights: every energy change is an exact integer)."""
    rng = np.random.default_rng(seed)
    pairs: set[tuple[int, int]] = set()
    while len(pairs) < edges:
        u, v = (int(k) for k in rng.integers(0, n, 2))
        if u != v:
            pairs.add((min(u, v), max(u, v)))
    e = np.array(sorted(pairs))
    linear = np.zeros(n)
    np.add.at(linear, e[:, 0], -1.0)
    np.add.at(linear, e[:, 1], -1.0)
    rows = np.concatenate([np.arange(n), e[:, 0]])
    cols = np.concatenate([np.arange(n), e[:, 1]])
    return kxa.quad_from_coo(rows, cols, np.concatenate([linear, np.full(len(e), 2.0)]), dtype="float64")


def test_tabu_keeps_finding_better_cuts_on_a_sparse_graph():
    # 400 vertices, 4800 edges, whose best cut found (by tempering too) is 3116: a search whose
    # tenure is short beside the graph, restarting from its best with a tenth of it flipped, ends
    # 200000 iterations where it was after 20000 (3109, 3111), and no seed of 0 to 2 reaches 3116
    quad = _random_cut(400, 4800, 5)
    ends = [kx.sample(quad, method="tabu", num_reads=1, seed=seed, num_iterations=200_000, num_variables=400).best_energy
            for seed in range(3)]
    assert sorted(ends)[1] == -3116, ends


def _model_with_moves(grid: bool):
    """Float64 coefficients from 1e-3 to 1e7, with one-hot groups (or a permutation table) that
    the samplers keep by their moves."""
    rng = np.random.default_rng(7)
    m = kx.Model()
    y = m.binary_array("y", 3)
    if grid:
        x = m.binary_array("x", (3, 3))
        for k in range(3):
            m.add_one_hot(("row", k), x[k, :], 1e6)
            m.add_one_hot(("col", k), x[:, k], 1e6)
        cells = [x[i, j] for i in range(3) for j in range(3)]
    else:
        x = m.binary_array("x", (2, 3))
        for k in range(2):
            m.add_one_hot(("group", k), x[k, :], 1e6)
        cells = [x[i, j] for i in range(2) for j in range(3)]
    objective = 1e7 * y[0] * y[1] - 2e-3 * y.sum()
    for a, b in itertools.combinations(cells + [y[0], y[1], y[2]], 2):
        objective = objective + float(rng.uniform(-1e-3, 1e-3)) * a * b
    m.minimize(objective + 1e5 * cells[0] * y[2])
    compiled = m.compile()
    slot = {label: s for s, label in enumerate(compiled.labels)}
    row, col, coef = compiled.to_coo()
    exact = ExactQubo(compiled.num_variables, row, col, coef, compiled.offset)
    free = [slot[("y", k)] for k in range(3)]
    if grid:
        table = [[slot[("x", i, j)] for j in range(3)] for i in range(3)]
        return compiled, exact, free, [], table
    return compiled, exact, free, [[slot[("x", i, j)] for j in range(3)] for i in range(2)], None


@pytest.mark.parametrize("method", ["descent", "anneal"])
@pytest.mark.parametrize("grid", [False, True], ids=["groups", "grid"])
def test_descents_with_one_hot_moves_end_in_exact_local_minima(grid, method):
    compiled, exact, free, groups, table = _model_with_moves(grid)
    options = {"num_sweeps": 2} if method == "anneal" else {}
    for seed in range(3):
        result = compiled.sample(method=method, num_reads=12, seed=seed, **options)
        assert len(result.parameters["one_hot"]) == (6 if grid else 2)
        assert result.finished.all()
        for row in result.samples:
            assert exact.lower_neighbours(row, free, groups, table) == [], row.tolist()


TARGET_RUNS = [
    {"method": "anneal", "num_reads": 16, "num_threads": 1, "num_sweeps": 300},  # interleaved reads
    {"method": "anneal", "num_reads": 3, "num_sweeps": 300},
    {"method": "anneal", "num_reads": 3, "num_sweeps": 300, "polish": False},
    {"method": "tabu", "num_reads": 3, "num_iterations": 3000},
    {"method": "tempering", "num_reads": 3, "num_sweeps": 300, "num_replicas": 4},
    {"method": "descent", "num_reads": 8},
]


@pytest.mark.parametrize("options", TARGET_RUNS, ids=lambda o: f"{o['method']}-{o['num_reads']}-{o.get('polish', True)}")
def test_a_target_no_read_reaches_never_stops_the_run(options):
    # coefficients in [0.5, 1.5] and one of 1e15: no energy is below 0, but a running float64
    # energy that climbs past 1e15 and back comes down wrong
    target = -0.01
    for seed in range(8):
        quad, exact, source = _quad("positive, one 1e15 coupling")
        result = kx.sample(quad, seed=seed, target_energy=target, **source, **options)
        if result.stop_reason == "target":
            assert (result.energies <= target).any()
        assert result.stop_reason == "completed" and result.finished.all(), seed
        assert exact.minimum() >= 0


@pytest.mark.parametrize("options", [
    {"method": "anneal", "num_reads": 16, "num_threads": 1, "num_sweeps": 10**9},
    {"method": "anneal", "num_reads": 3, "num_sweeps": 10**9},
    {"method": "anneal", "num_reads": 3, "num_sweeps": 10**9, "polish": False},
    {"method": "tabu", "num_reads": 3, "num_iterations": 10**12},
    {"method": "tempering", "num_reads": 3, "num_sweeps": 10**12},
], ids=["anneal-interleaved", "anneal", "anneal-unpolished", "tabu", "tempering"])
def test_reads_stopped_by_the_target_are_not_finished(options):
    # integer coefficients: every running sum is exact, and the optimum is found within moments
    rng = np.random.default_rng(5)
    n = 10
    pairs = _upper_pairs(n, rng, 0.5)
    rows = list(range(n)) + [i for i, _ in pairs]
    cols = list(range(n)) + [j for _, j in pairs]
    coefs = [float(v) for v in rng.integers(-3, 4, len(rows))]
    quad = kxa.quad_from_coo(rows, cols, np.array(coefs), dtype="float64")
    target = ExactQubo(n, rows, cols, coefs).minimum()
    result = kx.sample(quad, num_variables=n, seed=3, target_energy=target, time_limit=60, **options)
    assert result.stop_reason == "target"
    assert result.best_energy <= target
    # no read could do its whole schedule: each was cut short by the stop (or never started)
    assert len(result) >= 1 and not result.finished.any()


@pytest.mark.parametrize("options", [
    {"method": "tabu", "num_iterations": 1001},
    {"method": "tabu", "num_iterations": 70000},
    {"method": "anneal", "num_sweeps": 37},
    {"method": "tempering", "num_sweeps": 37, "num_replicas": 3},
    {"method": "descent"},
], ids=lambda o: "-".join(map(str, o.values())))
def test_the_last_progress_counts_all_the_work(options):
    m = kx.Model()
    x = m.binary_array("x", 7)
    m.minimize(x[0] * x[1] - x[2:].sum() + 2 * x[3] * x[5])
    seen: list[kx.Progress] = []
    result = m.compile().sample(num_reads=5, seed=1, progress=seen.append, **options)
    assert result.stop_reason == "completed" and result.finished.all()
    last = seen[-1]
    assert last.reads_done == last.num_reads == 5
    assert last.work_done == last.work_total
