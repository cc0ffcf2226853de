"""The default annealing range: its cold end resolves the objective, whatever the penalties, and a
Quad's follows the grain of its own energy changes; degenerate coefficients still give one."""

from __future__ import annotations

import math

import numpy as np
import pytest

import korvalix as kx
from korvalix import arrays as kxa

MU = np.array([1.25, 2.5, 1.75, 3.0, 2.25, 1.5, 2.75, 2.0])


def default_range(qubo, **options):
    return kx.sample(qubo, num_reads=1, seed=1, num_sweeps=5, method="anneal", **options).parameters["beta_range"]


def choose(constrain, objective="linear", scale=1.0):
    """Pick items of value MU; ``constrain(m, x)`` adds the model's rule, if any."""
    m = kx.Model()
    x = m.binary_array("x", MU.size)
    expr = -x.dot(MU)
    if objective == "quadratic":
        expr = expr + 0.5 * x[0] * x[1] - 0.25 * x[2] * x[3]
    m.minimize(scale * expr)
    if constrain is not None:
        constrain(m, x, scale)
    return m.compile()


CONSTRAINTS = {
    # the penalties' couplings (2 x weight) are the smallest coefficients of these QUBOs, far above
    # the objective's steps: a cold end from them anneals the objective at a high temperature
    "exactly three": lambda m, x, s: m.add_equality("three", x.sum(), 3, 6.0 * s),
    "at most one": lambda m, x, s: m.add_at_most_one("one", x, 6.0 * s),
    "one-hot kept by its penalty": lambda m, x, s: m.add_one_hot("pick", x, 6.0 * s),
}


@pytest.mark.parametrize("objective", ["linear", "quadratic"])
@pytest.mark.parametrize("name", CONSTRAINTS)
def test_penalties_do_not_move_the_cold_end(name, objective):
    alone = choose(None, objective)
    penalised = choose(CONSTRAINTS[name], objective)
    hot_alone, cold_alone = default_range(alone)
    hot, cold = default_range(penalised, one_hot="off")
    assert cold == cold_alone
    # the smallest rise of the objective's flips (picking the cheapest item, at most 1.25) is taken
    # with probability at most 1/1000 there
    assert math.exp(-cold * float(MU.min())) <= 1e-3 * (1 + 1e-9)
    # the penalties are in the hot end: it is hotter, so that they can be crossed early
    assert hot < hot_alone


def test_the_cold_end_follows_the_objectives_parameter():
    m = kx.Model()
    x = m.binary_array("x", MU.size)
    p = m.parameter("p", 1.0)
    m.minimize(p * -x.dot(MU))
    m.add_equality("three", x.sum(), 3, 6.0)
    q = m.compile()
    cold = default_range(q)[1]
    assert default_range(q.with_parameters(p=2.0))[1] == pytest.approx(cold / 2, rel=1e-12)
    assert default_range(q.reweighted({"three": 60.0}))[1] == cold


def test_a_model_of_constraints_only_takes_its_cold_end_from_the_penalties():
    m = kx.Model()
    x = m.binary_array("x", 6)
    m.add_equality("three", x.sum(), 3, 2.0)
    q = m.compile()
    hot, cold = default_range(q)
    assert 0 < hot < cold < math.inf
    result = q.sample(num_reads=4, seed=3, num_sweeps=50)
    assert result.best_energy == 0.0 and not result.best().broken


def cube_max_cut(dtype):
    """Max-cut of the cube graph (3-regular) with unit weights: its flips change the cut by 1 or 3,
    half and 1.5 times the smallest coefficient (the couplings' 2)."""
    edges = [(0, 1), (1, 2), (2, 3), (3, 0), (4, 5), (5, 6), (6, 7), (7, 4), (0, 4), (1, 5), (2, 6), (3, 7)]
    u, v = np.array(edges).T
    r = np.concatenate([u, np.arange(8)])
    c = np.concatenate([v, np.arange(8)])
    w = np.concatenate([np.full(len(edges), 2.0), np.full(8, -3.0)])
    return kxa.quad_from_coo(r, c, w, dtype=dtype)


@pytest.mark.parametrize("dtype", ["float32", "float64"])
def test_a_max_cut_anneals_down_to_its_cut_step(dtype):
    hot, cold = default_range(cube_max_cut(dtype))
    assert cold == pytest.approx(math.log(1000.0), rel=1e-12)
    assert hot < cold


@pytest.mark.filterwarnings("ignore::korvalix.PrecisionWarning")  # large coefficients are integral floats
@pytest.mark.parametrize("scale", [1e-300, 2.0**-600, 1e300, 2.0**600])
def test_a_penalised_models_range_follows_the_scale(scale):
    plain = default_range(choose(CONSTRAINTS["exactly three"], "quadratic"))
    scaled = default_range(choose(CONSTRAINTS["exactly three"], "quadratic", scale=scale))
    assert scaled == pytest.approx(tuple(b / scale for b in plain), rel=1e-9)


@pytest.mark.parametrize("coefs, expected", [
    ([0.0, 0.0, 0.0], (0.1, 1.0)),     # nothing to anneal: a fixed range
    ([0.0, 1.0, 0.0], None),           # a coupling alone: some flips change nothing
    ([1e-300, 0.0, -1e-300], None),
    ([1e300, 0.0, -1e300], None),
])
def test_degenerate_coefficients_give_a_range_that_runs(coefs, expected):
    quad = kxa.quad_from_coo([0, 0, 1], [0, 1, 1], coefs, dtype="float64")
    hot, cold = default_range(quad)
    if expected is not None:
        assert (hot, cold) == expected
    assert 0 < hot <= cold < math.inf
