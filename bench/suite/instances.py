"""The instance families the defaults are judged on, each with what is known of its optimum.

Every instance is built as a korvalix Model (so that `compiled.sample(time_limit=T)` is exactly
what a user calls) with the arrays of its QUBO for the peers, and a `score` that reads a row of
samples as the family's own figure: the cut of a graph, the energy of the dense QUBO, the length
of a tour, the cost of an assignment, the objective of a portfolio, each None where the sample
breaks the family's rules.

Families:

- G-set max-cut graphs (rudy format, best known cuts in the README beside them), found in
  ``../shared/data/gset`` from the project's root (or any parent's ``shared/data/gset``, or
  $KORVALIX_GSET), falling back on the four graphs in bench/data/gset.
- dense n = 1000: ``np.triu(default_rng(7).integers(-100, 101, (n, n)))``, best known -525480.
- TSP: uniform points of ``default_rng(seed)`` in the unit square (bench_samplers' TSP), x[c, t] =
  city c at stop t, one-hot rules per city and per stop of weight 2 x the longest distance.
  Optimum by Held-Karp up to 16 cities, by an exact MILP with subtour elimination (HiGHS) above.
- QAP: flows F and distances D from ``default_rng(1)``, integers in [0, 10) drawn in that order,
  each made symmetric with a zero diagonal (the upper triangle mirrored); cost
  sum_{i,j} F[i, j] D[p(i), p(j)] over permutations p; x[i, k] = facility i at location k with
  one-hot rules per facility and per location of weight max_i sum_j F[i, j] x max D (a facility
  dropped saves at most that much). Optimum unknown.
- portfolio: choose exactly 5 of 50 assets and a hedge h in 0..10; returns mu, covariance C and
  market betas b from ``default_rng(1)`` (mu = uniform(1, 10, 50); C = A A^T / 10 with A =
  normal(0, 1, (50, 50)); b = uniform(0.5, 1.5, 50), drawn in that order). Minimise
      x' C x - mu' x + (b' x - 0.75 h)^2 + 0.2 h,
  risk weight 1 on x' C x; each unit of the hedge offsets 0.75 of the portfolio's market beta,
  the residual exposure is penalised squared and each unit costs 0.2 (so h couples to every
  asset through 2 x 0.75 b_i h x_i). The cardinality rule sum x = 5 is an equality of weight
  `PORTFOLIO_WEIGHT`; h an integer variable (log encoding, 4 slots). Exact optimum by
  enumerating all C(50, 5) = 2,118,760 subsets times 11 values of h, vectorised.
"""

from __future__ import annotations

import itertools
import os
from dataclasses import dataclass, field
from functools import lru_cache
from typing import Any, Callable

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))

GSET_BEST = {"G1": 11624, "G6": 2178, "G22": 13359, "G55": 10299, "G11": 564, "G14": 3064, "G35": 7687,
             "G43": 6660, "G48": 6000, "G60": 14188, "G70": 9591}
DENSE_BEST = -525480.0
PORTFOLIO_WEIGHT = 60.0


def gset_dir() -> str:
    """Where the G-set graphs are: $KORVALIX_GSET, else shared/data/gset beside the project's root
    or beside one of its parents (a worktree sits deeper than the main checkout), else the four
    graphs that ship in bench/data/gset."""
    env = os.environ.get("KORVALIX_GSET")
    if env:
        return env
    here = ROOT
    for _ in range(4):
        candidate = os.path.join(os.path.dirname(here), "shared", "data", "gset")
        if os.path.isdir(candidate):
            return candidate
        here = os.path.dirname(here)
    return os.path.join(ROOT, "bench", "data", "gset")


@dataclass
class Instance:
    """A compiled model, its QUBO as arrays and the family's reading of a sample."""
    name: str
    family: str
    compiled: Any
    linear: np.ndarray
    rows: np.ndarray
    cols: np.ndarray
    coefs: np.ndarray
    offset: float
    score: Callable[[np.ndarray], np.ndarray]     # samples -> figure per row (nan where infeasible)
    sense: int                                    # -1: smaller is better (energy, length), +1: larger (cut)
    best: float | None                            # optimum or best known, in the family's figure
    best_kind: str                                # "optimum", "best known", "unknown"
    meta: dict[str, Any] = field(default_factory=dict)

    @property
    def n(self) -> int:
        return int(self.linear.size)

    def energies(self, samples: np.ndarray) -> np.ndarray:
        x = samples.astype(np.float64)
        return self.offset + x @ self.linear + (x[:, self.rows] * x[:, self.cols]) @ self.coefs

    def bqm(self) -> Any:
        import dimod
        return dimod.BinaryQuadraticModel.from_numpy_vectors(self.linear, (self.rows, self.cols, self.coefs),
                                                             self.offset, "BINARY")

    def dense_matrix(self) -> np.ndarray:
        """The upper-triangular QUBO matrix, the linear part on its diagonal."""
        q = np.zeros((self.n, self.n))
        q[np.diag_indices(self.n)] = self.linear
        np.add.at(q, (np.minimum(self.rows, self.cols), np.maximum(self.rows, self.cols)), self.coefs)
        return q


def _arrays_of(compiled: Any) -> tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray, float]:
    linear, (r, c, v), offset = compiled.to_numpy_vectors()
    return (np.asarray(linear, np.float64), np.asarray(r, np.int64), np.asarray(c, np.int64),
            np.asarray(v, np.float64), float(offset))


def _slots(compiled: Any, labels: list[Any]) -> np.ndarray:
    """The QUBO slots of these variable labels."""
    index = {label: k for k, label in enumerate(compiled.labels)}
    return np.array([index[label] for label in labels], dtype=np.int64)


def _make(name: str, family: str, model: Any, score_of: Callable[[Any], Callable[[np.ndarray], np.ndarray]],
          sense: int, best: float | None, best_kind: str, **meta: Any) -> Instance:
    compiled = model.compile()
    linear, r, c, v, offset = _arrays_of(compiled)
    return Instance(name, family, compiled, linear, r, c, v, offset, score_of(compiled), sense, best, best_kind,
                    meta)


# ---------------------------------------------------------------- max-cut and dense

def _qubo_model(n: int, linear: np.ndarray, rows: np.ndarray, cols: np.ndarray, coefs: np.ndarray) -> Any:
    import korvalix as kx
    m = kx.Model()
    x = m.binary_array("x", n)
    m.minimize(m.quadratic(x[rows], x[cols], coefs) + m.linear(x[np.arange(n)], linear))
    return m


def maxcut_arrays(n: int, u: np.ndarray, v: np.ndarray, w: np.ndarray) -> tuple[np.ndarray, ...]:
    """Each edge adds w (2 x_u x_v - x_u - x_v): the cut is minus the energy (repeats merged, loops dropped)."""
    lo, hi = np.minimum(u, v).astype(np.int64), np.maximum(u, v).astype(np.int64)
    keep = lo != hi
    key, inverse = np.unique(lo[keep] * n + hi[keep], return_inverse=True)
    weight = np.bincount(inverse, weights=w[keep].astype(np.float64), minlength=key.size)
    rows, cols = key // n, key % n
    linear = -(np.bincount(rows, weight, n) + np.bincount(cols, weight, n))
    return linear, rows, cols, 2.0 * weight


def gset(name: str) -> Instance:
    path = os.path.join(gset_dir(), f"{name}.txt")
    with open(path) as fh:
        n, m = (int(t) for t in fh.readline().split())
        data = np.loadtxt(fh, dtype=np.int64, ndmin=2)
    assert data.shape == (m, 3), (path, data.shape)
    linear, rows, cols, coefs = maxcut_arrays(n, data[:, 0] - 1, data[:, 1] - 1, data[:, 2].astype(np.float64))
    model = _qubo_model(n, linear, rows, cols, coefs)

    def score_of(compiled: Any) -> Callable[[np.ndarray], np.ndarray]:
        inst_energy = _energy_of(linear, rows, cols, coefs, 0.0, _slots(compiled, [("x", k) for k in range(n)]))
        return lambda s: -inst_energy(s)

    best = GSET_BEST.get(name)
    return _make(name, "maxcut", model, score_of, +1, None if best is None else float(best),
                 "best known" if best else "unknown", edges=m)


def _energy_of(linear: np.ndarray, rows: np.ndarray, cols: np.ndarray, coefs: np.ndarray, offset: float,
               slots: np.ndarray) -> Callable[[np.ndarray], np.ndarray]:
    def energy(samples: np.ndarray) -> np.ndarray:
        x = samples[:, slots].astype(np.float64)
        return offset + x @ linear + (x[:, rows] * x[:, cols]) @ coefs
    return energy


def dense(n: int = 1000) -> Instance:
    q = np.triu(np.random.default_rng(7).integers(-100, 101, (n, n))).astype(np.float64)
    r, c = np.nonzero(np.triu(q, 1))
    linear = np.diag(q).copy()
    model = _qubo_model(n, linear, r.astype(np.int64), c.astype(np.int64), q[r, c])

    def score_of(compiled: Any) -> Callable[[np.ndarray], np.ndarray]:
        return _energy_of(linear, r, c, q[r, c], 0.0, _slots(compiled, [("x", k) for k in range(n)]))

    return _make(f"dense n={n}", "dense", model, score_of, -1, DENSE_BEST if n == 1000 else None,
                 "best known" if n == 1000 else "unknown")


# ---------------------------------------------------------------- permutations: TSP and QAP

def tsp_distances(seed: int, cities: int) -> np.ndarray:
    pts = np.random.default_rng(seed).uniform(0.0, 1.0, (cities, 2))
    return np.sqrt(((pts[:, None, :] - pts[None, :, :]) ** 2).sum(axis=2))


def held_karp(d: np.ndarray) -> float:
    """The shortest tour, exactly, by dynamic programming over subsets (vectorised per layer)."""
    m = d.shape[0] - 1
    full = 1 << m
    best = np.full((full, m), np.inf)
    for j in range(m):
        best[1 << j, j] = d[0, j + 1]
    sets = np.arange(full)
    size = np.zeros(full, dtype=np.int64)
    for j in range(m):
        size += (sets >> j) & 1
    inner = d[1:, 1:]
    for k in range(2, m + 1):
        layer = sets[size == k]
        for j in range(m):
            ending = layer[(layer >> j) & 1 == 1]
            before = ending ^ (1 << j)
            best[ending, j] = (best[before] + inner[:, j]).min(axis=1)
    return float((best[full - 1] + d[1:, 0]).min())


def tsp_milp(d: np.ndarray, time_limit: float = 600.0) -> tuple[float, str]:
    """The shortest tour by HiGHS: one binary per edge, degree 2 at every city, and subtour cuts
    (sum of the edges inside a subtour's cities <= its size - 1) added while the solution has
    subtours. Returns (length, "optimum") or raises ImportError without highspy."""
    import highspy
    n = d.shape[0]
    edges = [(i, j) for i in range(n) for j in range(i + 1, n)]
    col = {e: k for k, e in enumerate(edges)}
    h = highspy.Highs()
    h.setOptionValue("output_flag", False)
    h.setOptionValue("time_limit", time_limit)
    h.setOptionValue("mip_rel_gap", 0.0)
    inf = highspy.kHighsInf
    h.addVars(len(edges), np.zeros(len(edges)), np.ones(len(edges)))
    h.changeColsCost(len(edges), np.arange(len(edges), dtype=np.int32), np.array([d[i, j] for i, j in edges]))
    h.changeColsIntegrality(len(edges), np.arange(len(edges), dtype=np.int32),
                            np.array([highspy.HighsVarType.kInteger] * len(edges)))
    for v in range(n):
        idx = np.array([col[(min(v, u), max(v, u))] for u in range(n) if u != v], dtype=np.int32)
        h.addRow(2.0, 2.0, idx.size, idx, np.ones(idx.size))
    for _ in range(500):
        h.run()
        if h.getModelStatus() != highspy.HighsModelStatus.kOptimal:
            raise RuntimeError(f"HiGHS: {h.modelStatusToString(h.getModelStatus())}")
        value = np.asarray(h.getSolution().col_value)
        chosen = [edges[k] for k in np.flatnonzero(value > 0.5)]
        tours = _components(n, chosen)
        if len(tours) == 1:
            return float(sum(d[i, j] for i, j in chosen)), "optimum"
        for tour in tours:
            inside = np.array([col[(i, j)] for i, j in edges if i in tour and j in tour], dtype=np.int32)
            h.addRow(-inf, float(len(tour) - 1), inside.size, inside, np.ones(inside.size))
    raise RuntimeError("HiGHS: too many subtour rounds")


def _components(n: int, chosen: list[tuple[int, int]]) -> list[set[int]]:
    parent = list(range(n))

    def find(a: int) -> int:
        while parent[a] != a:
            parent[a] = parent[parent[a]]
            a = parent[a]
        return a
    for i, j in chosen:
        parent[find(i)] = find(j)
    groups: dict[int, set[int]] = {}
    for v in range(n):
        groups.setdefault(find(v), set()).add(v)
    return list(groups.values())


@lru_cache(maxsize=None)
def tsp_optimum(seed: int, cities: int) -> tuple[float | None, str]:
    """(length, how it is known): Held-Karp up to 16 cities, HiGHS above, (None, "unknown")
    without highspy."""
    d = tsp_distances(seed, cities)
    if cities <= 16:
        return held_karp(d), "optimum"
    try:
        small = tsp_distances(seed, 11)      # the MILP checked against Held-Karp where both run
        if abs(tsp_milp(small)[0] - held_karp(small)) > 1e-9 * held_karp(small):
            raise RuntimeError("HiGHS' tour differs from Held-Karp's on 11 cities")
        return tsp_milp(d)
    except ImportError:
        return None, "unknown"


def _permutation_model(name: str, n: int, u: np.ndarray, v: np.ndarray, w: np.ndarray, weight: float) -> Any:
    """x[a, b] binaries with the objective sum w x[u] x[v] (u, v pairs of (a, b) index rows) and
    one-hot rules on every row and every column."""
    import korvalix as kx
    m = kx.Model()
    x = m.binary_array("x", (n, n))
    m.minimize(m.quadratic(x[u[0], u[1]], x[v[0], v[1]], w))
    for k in range(n):
        m.add_one_hot((name, "row", k), x[k, :], weight)
        m.add_one_hot((name, "col", k), x[:, k], weight)
    return m


def _permutation_score(compiled: Any, n: int,
                       cost: Callable[[np.ndarray], float]) -> Callable[[np.ndarray], np.ndarray]:
    slots = _slots(compiled, [("x", a, b) for a in range(n) for b in range(n)])

    def score(samples: np.ndarray) -> np.ndarray:
        x = samples[:, slots].reshape(-1, n, n)
        feasible = (x.sum(axis=2) == 1).all(axis=1) & (x.sum(axis=1) == 1).all(axis=1)
        order = x.argmax(axis=2)            # the column of each row's 1
        return np.array([cost(order[k]) if feasible[k] else np.nan for k in range(x.shape[0])])
    return score


def tsp(seed: int, cities: int) -> Instance:
    d = tsp_distances(seed, cities)
    weight = 2.0 * float(d.max())
    i, j, t = np.meshgrid(np.arange(cities), np.arange(cities), np.arange(cities), indexing="ij")
    off = i != j
    i, j, t = i[off], j[off], t[off]
    model = _permutation_model("tsp", cities, np.array([i, t]), np.array([j, (t + 1) % cities]), d[i, j], weight)

    def length(stop_of_city: np.ndarray) -> float:
        order = np.argsort(stop_of_city)     # the city at each stop
        return float(d[order, np.roll(order, -1)].sum())

    best, kind = tsp_optimum(seed, cities)
    return _make(f"TSP-{cities} rng {seed}", "tsp", model, lambda c: _permutation_score(c, cities, length), -1,
                 best, kind, weight=weight)


def qap_data(n: int) -> tuple[np.ndarray, np.ndarray]:
    rng = np.random.default_rng(1)
    f = rng.integers(0, 10, (n, n))
    d = rng.integers(0, 10, (n, n))
    f, d = np.triu(f, 1), np.triu(d, 1)
    return (f + f.T).astype(np.float64), (d + d.T).astype(np.float64)


def qap(n: int) -> Instance:
    f, d = qap_data(n)
    weight = float(f.sum(axis=1).max() * d.max())
    i, j, k, l = (a.ravel() for a in np.meshgrid(*[np.arange(n)] * 4, indexing="ij"))
    keep = (i < j) & (k != l) & (f[i, j] != 0) & (d[k, l] != 0)
    i, j, k, l = i[keep], j[keep], k[keep], l[keep]
    # F and D symmetric: the pair (i at k, j at l) costs F[i,j] D[k,l] twice (i->j and j->i)
    model = _permutation_model("qap", n, np.array([i, k]), np.array([j, l]), 2.0 * f[i, j] * d[k, l], weight)

    def cost(location_of: np.ndarray) -> float:
        return float((f * d[np.ix_(location_of, location_of)]).sum())

    return _make(f"QAP-{n}", "qap", model, lambda c: _permutation_score(c, n, cost), -1, None, "unknown",
                 weight=weight)


# ---------------------------------------------------------------- portfolio

def portfolio_data(assets: int = 50) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    rng = np.random.default_rng(1)
    mu = rng.uniform(1.0, 10.0, assets)
    a = rng.normal(0.0, 1.0, (assets, assets))
    cov = a @ a.T / 10.0
    beta = rng.uniform(0.5, 1.5, assets)
    return mu, cov, beta


HEDGE_UNIT, HEDGE_COST, HEDGE_MAX, CHOOSE = 0.75, 0.2, 10, 5


def portfolio_objective(x: np.ndarray, h: np.ndarray, mu: np.ndarray, cov: np.ndarray, beta: np.ndarray) -> np.ndarray:
    """Rows of x (0/1 per asset) and their hedges h."""
    x = np.asarray(x, np.float64)
    risk = np.einsum("ri,ij,rj->r", x, cov, x)
    exposure = x @ beta - HEDGE_UNIT * np.asarray(h, np.float64)
    return risk - x @ mu + exposure**2 + HEDGE_COST * np.asarray(h, np.float64)


@lru_cache(maxsize=None)
def portfolio_optimum() -> tuple[float, tuple[int, ...], int]:
    """(objective, assets, hedge) of the best choice: every 5-subset's risk, return and beta from
    the 15 pair and diagonal entries of its rows, all 11 hedges at once, in chunks."""
    mu, cov, beta = portfolio_data()
    combos = np.array(list(itertools.combinations(range(mu.size), CHOOSE)), dtype=np.int64)
    hedges = np.arange(HEDGE_MAX + 1, dtype=np.float64)
    best = (np.inf, (), 0)
    for start in range(0, combos.shape[0], 1 << 18):
        c = combos[start:start + (1 << 18)]
        risk = cov[c[:, :, None], c[:, None, :]].sum(axis=(1, 2))
        base = risk - mu[c].sum(axis=1)
        exposure = beta[c].sum(axis=1)
        total = base[:, None] + (exposure[:, None] - HEDGE_UNIT * hedges) ** 2 + HEDGE_COST * hedges
        k = int(np.argmin(total))
        row, h = divmod(k, hedges.size)
        if total[row, h] < best[0]:
            best = (float(total[row, h]), tuple(int(a) for a in c[row]), int(h))
    return best


def portfolio() -> Instance:
    import korvalix as kx
    mu, cov, beta = portfolio_data()
    n = mu.size
    m = kx.Model()
    x = m.binary_array("x", n)
    h = m.integer("h", 0, HEDGE_MAX)
    iu, ju = np.triu_indices(n, 1)
    sym = cov + np.outer(beta, beta)           # x' C x + (b' x)^2, pairs counted twice
    quad = m.quadratic(x[iu], x[ju], 2.0 * sym[iu, ju]) + m.linear(x[np.arange(n)], np.diag(sym) - mu)
    # - 2 * 0.75 * h * b'x + 0.75^2 h^2 + 0.2 h
    coupling = x.dot(-2.0 * HEDGE_UNIT * beta) * h
    m.minimize(quad + coupling + (HEDGE_UNIT**2) * (h * h) + HEDGE_COST * h)
    m.add_equality("choose", x.dot(np.ones(n)), float(CHOOSE), PORTFOLIO_WEIGHT)

    def score_of(compiled: Any) -> Callable[[np.ndarray], np.ndarray]:
        xs = _slots(compiled, [("x", k) for k in range(n)])
        hs = _slots(compiled, [("h", b) for b in range(4)])
        weights = _hedge_weights(compiled, hs)

        def score(samples: np.ndarray) -> np.ndarray:
            chosen = samples[:, xs]
            hedge = samples[:, hs].astype(np.float64) @ weights
            value = portfolio_objective(chosen, hedge, mu, cov, beta)
            ok = (chosen.sum(axis=1) == CHOOSE) & (hedge <= HEDGE_MAX)
            return np.where(ok, value, np.nan)
        return score

    best, assets, hedge = portfolio_optimum()
    return _make("portfolio 5 of 50", "portfolio", m, score_of, -1, best, "optimum",
                 weight=PORTFOLIO_WEIGHT, assets=list(assets), hedge=hedge)


def _hedge_weights(compiled: Any, slots: np.ndarray) -> np.ndarray:
    """The value of each of h's slots, read off by decoding one-slot samples."""
    weights = np.zeros(slots.size)
    for b, s in enumerate(slots):
        row = np.zeros(compiled.num_variables, dtype=np.uint8)
        row[s] = 1
        weights[b] = float(compiled.decode(row).values["h"])
    return weights


# ---------------------------------------------------------------- by name

def make(name: str) -> Instance:
    """An instance by its name in the bench: G-set names, "dense", "tsp15-3", "tsp30-3", "qap12",
    "portfolio"."""
    if name in GSET_BEST or name.startswith("G") and name[1:].isdigit():
        return gset(name)
    if name.startswith("dense"):
        return dense(int(name[5:] or 1000))
    if name.startswith("tsp"):
        cities, seed = name[3:].split("-")
        return tsp(int(seed), int(cities))
    if name.startswith("qap"):
        return qap(int(name[3:]))
    if name == "portfolio":
        return portfolio()
    raise ValueError(f"unknown instance {name!r}")
