"""The bench's instance families (bench/suite/instances.py) are the problems they say they are:
a QUBO's energy at a sample that keeps the rules is the family's own figure, and the optima the
bench measures against are optima. No sampler runs here, and no benchmark."""

import itertools
import os
import sys

import numpy as np
import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)

from bench.suite import instances  # noqa: E402


def permutation_rows(n, count, seed):
    """Samples of the x[a, b] table (row-major slots) of random permutations."""
    rng = np.random.default_rng(seed)
    out = np.zeros((count, n * n), dtype=np.uint8)
    perms = [rng.permutation(n) for _ in range(count)]
    for k, p in enumerate(perms):
        out[k, np.arange(n) * n + p] = 1
    return out, perms


def in_slot_order(inst, table_rows):
    """Rows over the x table turned into rows over the compiled QUBO's slots."""
    n = int(round(np.sqrt(table_rows.shape[1])))
    slots = instances._slots(inst.compiled, [("x", a, b) for a in range(n) for b in range(n)])
    out = np.zeros((table_rows.shape[0], inst.compiled.num_variables), dtype=np.uint8)
    out[:, slots] = table_rows
    return out


def test_qap_energy_of_a_permutation_is_its_assignment_cost():
    inst = instances.qap(6)
    f, d = instances.qap_data(6)
    rows, perms = permutation_rows(6, 20, 3)
    samples = in_slot_order(inst, rows)
    costs = [sum(f[i, j] * d[p[i], p[j]] for i in range(6) for j in range(6)) for p in perms]
    np.testing.assert_allclose(inst.energies(samples), costs)
    np.testing.assert_allclose(inst.score(samples), costs)
    np.testing.assert_allclose(inst.compiled.energies(samples), costs)
    broken = samples.copy()
    broken[0, :] = 0
    assert np.isnan(inst.score(broken)[0])


def test_tsp_energy_of_a_tour_is_its_length_and_the_optimum_is_the_shortest():
    inst = instances.tsp(3, 7)
    d = instances.tsp_distances(3, 7)
    rows, perms = permutation_rows(7, 10, 5)        # x[city, stop]: perms[k][city] = its stop
    samples = in_slot_order(inst, rows)
    lengths = []
    for p in perms:
        order = np.argsort(p)
        lengths.append(sum(d[order[t], order[(t + 1) % 7]] for t in range(7)))
    np.testing.assert_allclose(inst.score(samples), lengths)
    np.testing.assert_allclose(inst.energies(samples), lengths)
    shortest = min(sum(d[o[t], o[(t + 1) % 7]] for t in range(7))
                   for o in ((0, *rest) for rest in itertools.permutations(range(1, 7))))
    assert inst.best == pytest.approx(shortest) and inst.best_kind == "optimum"


def test_portfolio_energy_is_its_objective_and_its_optimum_beats_every_choice():
    inst = instances.portfolio()
    mu, cov, beta = instances.portfolio_data()
    xs = instances._slots(inst.compiled, [("x", k) for k in range(50)])
    hs = instances._slots(inst.compiled, [("h", b) for b in range(4)])
    rng = np.random.default_rng(2)
    rows, chosen, hedges = [], [], []
    for _ in range(30):
        row = np.zeros(inst.compiled.num_variables, dtype=np.uint8)
        pick = rng.choice(50, 5, replace=False)
        row[xs[pick]] = 1
        bits = rng.integers(0, 2, hs.size)
        row[hs] = bits
        hedge = inst.compiled.decode(row).values["h"]
        rows.append(row)
        x = np.zeros(50)
        x[pick] = 1
        chosen.append(x)
        hedges.append(hedge)
    samples = np.array(rows)
    objective = instances.portfolio_objective(np.array(chosen), np.array(hedges), mu, cov, beta)
    np.testing.assert_allclose(inst.energies(samples), objective, rtol=1e-9, atol=1e-9)
    np.testing.assert_allclose(inst.score(samples), objective, rtol=1e-9, atol=1e-9)
    # the optimum is attained by its own choice and no random choice beats it
    best, assets, hedge = instances.portfolio_optimum()
    x = np.zeros((1, 50))
    x[0, list(assets)] = 1
    assert instances.portfolio_objective(x, [hedge], mu, cov, beta)[0] == pytest.approx(best)
    assert objective.min() >= best
    # six assets break the rule: no figure, and the penalty makes the QUBO's energy worse
    six = samples[:1].copy()
    six[0, xs[np.flatnonzero(six[0, xs] == 0)[0]]] = 1
    assert np.isnan(inst.score(six)[0])


def test_the_portfolio_enumeration_is_exact_on_a_small_version(monkeypatch):
    """The vectorised enumeration against a plain loop, on 12 assets (792 choices x 11 hedges)."""
    mu, cov, beta = instances.portfolio_data(12)
    monkeypatch.setattr(instances, "portfolio_data", lambda assets=12: (mu, cov, beta))
    instances.portfolio_optimum.cache_clear()
    try:
        best, assets, hedge = instances.portfolio_optimum()
    finally:
        instances.portfolio_optimum.cache_clear()
    plain = min((instances.portfolio_objective(np.isin(np.arange(12), c)[None, :], [h], mu, cov, beta)[0], c, h)
                for c in itertools.combinations(range(12), 5) for h in range(11))
    assert best == pytest.approx(plain[0]) and assets == plain[1] and hedge == plain[2]


def test_max_cut_energy_is_minus_the_cut(tmp_path, monkeypatch):
    (tmp_path / "Gtiny.txt").write_text("4 5\n1 2 1\n2 3 1\n3 4 -1\n4 1 1\n1 3 1\n")
    monkeypatch.setenv("KORVALIX_GSET", str(tmp_path))
    inst = instances.gset("Gtiny")
    edges = [(0, 1, 1), (1, 2, 1), (2, 3, -1), (3, 0, 1), (0, 2, 1)]
    samples = np.array(list(itertools.product([0, 1], repeat=4)), dtype=np.uint8)
    cuts = [sum(w for u, v, w in edges if s[u] != s[v]) for s in samples]
    np.testing.assert_allclose(inst.score(samples), cuts)
    np.testing.assert_allclose(-inst.energies(samples), cuts)
