"""Penalties penalise exactly the infeasible assignments; what cannot hold, numbers float32 cannot
hold and sums passed where single variables belong are refused, naming the argument."""

from __future__ import annotations

import itertools
import math
import re

import numpy as np
import pytest

import korvalix as kx


def min_energy_per_assignment(q: kx.CompiledQubo, free: int) -> dict[tuple[int, ...], float]:
    """For each assignment of the first `free` slots, the least energy over the others."""
    n = q.num_variables
    rows = np.array(list(itertools.product([0, 1], repeat=n)), dtype=np.int8)
    energies = q.energies(rows)
    best: dict[tuple[int, ...], float] = {}
    for row, e in zip(rows, energies):
        key = tuple(int(b) for b in row[:free])
        best[key] = min(best.get(key, math.inf), float(e))
    return best


INEQUALITIES = [
    ("<= 1.5", "<=", 1.5, lambda s: s <= 1),
    (">= 0.5", ">=", 0.5, lambda s: s >= 1),
    ("<= 2.999", "<=", 2.999, lambda s: s <= 2),
    (">= -0.5", ">=", -0.5, lambda s: True),
    ("<= 0", "<=", 0.0, lambda s: s == 0),
]


@pytest.mark.parametrize("encoding", ["log", "unary", "one-hot", "order"])
@pytest.mark.parametrize("name, sense, rhs, feasible", INEQUALITIES, ids=[c[0] for c in INEQUALITIES])
def test_fractional_bounds_of_integer_sums_leave_feasible_assignments_free(name, sense, rhs, feasible, encoding) -> None:
    m = kx.Model()
    x = m.binary_array("x", 3)
    m.add_inequality("c", x.sum(), sense, rhs, 2.0, encoding=encoding)
    q = m.compile()
    for assignment, energy in min_energy_per_assignment(q, 3).items():
        if feasible(sum(assignment)):
            assert energy == 0.0, assignment
        else:
            assert energy >= 1.0, assignment


def test_a_fractional_bound_of_fractional_coefficients_is_kept() -> None:
    m = kx.Model()
    x = m.binary_array("x", 2)
    con = m.add_inequality("c", x.dot([0.5, 0.5]), "<=", 0.75, 1.0)
    assert con.rhs == 0.75 and con.slack is not None and con.slack.upper == 0


CANNOT_HOLD = [
    ("equality above the range", lambda m, x: m.add_equality("e", x.sum(), 10, 1.0),
     "== 10 cannot hold (the left-hand side lies in [0, 3])"),
    ("equality below the range", lambda m, x: m.add_equality("e", x.sum() + 2, 1, 1.0),
     "== 1 cannot hold (the left-hand side lies in [2, 5])"),
    ("fractional equality of an integer sum", lambda m, x: m.add_equality("e", x.sum(), 1.5, 1.0),
     "takes integer values only"),
    ("inequality", lambda m, x: m.add_inequality("e", x.sum(), ">=", 3.5, 1.0), "cannot hold"),
    ("inequality rounded below the range", lambda m, x: m.add_inequality("e", x.sum(), "<=", -0.5, 1.0),
     "cannot hold"),
    ("one-hot over nothing", lambda m, x: m.add_one_hot("e", [], 1.0), "over no variables cannot hold"),
]


@pytest.mark.parametrize("name, call, message", CANNOT_HOLD, ids=[c[0] for c in CANNOT_HOLD])
def test_constraints_that_cannot_hold_are_refused(name, call, message) -> None:
    m = kx.Model()
    x = m.binary_array("x", 3)
    with pytest.raises(ValueError, match=re.escape(message)):
        call(m, x)
    assert not m.constraints and m.num_variables == 3


def test_an_at_most_one_over_nothing_holds() -> None:
    m = kx.Model()
    m.add_at_most_one("none", [], 1.0)
    assert m.compile().offset == 0.0


NAN, INF = float("nan"), float("inf")
BAD_NUMBERS = [
    ("nan coefficient", lambda m, x: m.linear(x, [1.0, NAN, 1.0]), "argument 'coefs'"),
    ("inf coefficient", lambda m, x: x.dot([1.0, INF, 1.0]), "argument 'coefs'"),
    ("coefficient beyond float32", lambda m, x: m.linear(x, [1.0, 1e39, 1.0]), "argument 'coefs'"),
    ("quadratic coefficient", lambda m, x: m.quadratic(x, x, [1.0, 1.0, -INF]), "argument 'coefs'"),
    ("nan constant", lambda m, x: m.linear(x, [1, 1, 1], constant=NAN), "argument 'constant'"),
    ("nan rhs", lambda m, x: m.add_equality("e", x.sum(), NAN, 1.0), "argument 'rhs'"),
    ("inf rhs", lambda m, x: m.add_inequality("e", x.sum(), "<=", INF, 1.0), "argument 'rhs'"),
    ("times nan", lambda m, x: x[0] * NAN, "cannot multiply an expression by nan"),
    ("times beyond float32", lambda m, x: (x[0] * x[1]) * 1e39, "cannot multiply an expression by 1e+39"),
    ("plus inf", lambda m, x: x[0] + INF, "cannot add inf"),
    ("huge int", lambda m, x: x[0] * 2**1100, "cannot multiply an expression by"),
    ("quicksum nan", lambda m, x: kx.quicksum([x[0], NAN]), "cannot add nan"),
    ("weight beyond float32", lambda m, x: m.add_one_hot("e", x, 1e39), "argument 'weight'"),
    ("penalty beyond float32", lambda m, x: m.integer("k", 0, 3, "one-hot", penalty=1e39), "argument 'penalty'"),
    ("bound beyond float32", lambda m, x: m.integer("k", 0, 2**200), "argument 'upper': 1.60694e+60 is beyond"),
    ("bound beyond floats", lambda m, x: m.integer("k", 0, 2**1100), "argument 'upper'"),
    ("lower bound", lambda m, x: m.integer_array("k", 2, -2**130, 0), "argument 'lower'"),
    ("span", lambda m, x: m.integer("k", -2**126 - 2**125, 2**126 + 2**125), "the span upper - lower"),
    ("inf bound", lambda m, x: m.integer("k", 0, INF), "argument 'upper'"),
]


@pytest.mark.parametrize("name, call, message", BAD_NUMBERS, ids=[c[0] for c in BAD_NUMBERS])
def test_numbers_beyond_float32_are_refused_before_anything_changes(name, call, message) -> None:
    m = kx.Model(dtype=np.float32)
    x = m.binary_array("x", 3)
    with pytest.raises((ValueError, TypeError), match=re.escape(message)):
        call(m, x)
    assert m.num_variables == 3 and not m.constraints


FLOAT32_ONLY = {"coefficient beyond float32", "times beyond float32", "weight beyond float32",
                "penalty beyond float32", "bound beyond float32", "lower bound", "span"}


@pytest.mark.parametrize("name, call, message", BAD_NUMBERS, ids=[c[0] for c in BAD_NUMBERS])
def test_a_float64_model_refuses_only_what_float64_cannot_hold(name, call, message) -> None:
    m = kx.Model()
    x = m.binary_array("x", 3)
    if name in FLOAT32_ONLY:
        call(m, x)
        return
    with pytest.raises((ValueError, TypeError), match=re.escape(message)):
        call(m, x)
    assert m.num_variables == 3 and not m.constraints


@pytest.mark.parametrize("dtype, weight", [(np.float32, 1e39), (np.float64, INF)])
def test_weights_beyond_the_type_are_refused_on_change(dtype, weight) -> None:
    m = kx.Model(dtype=dtype)
    m.add_one_hot("e", m.binary_array("x", 2), 1.0)
    with pytest.raises(ValueError, match="argument 'weight'"):
        m.set_weight("e", weight)
    with pytest.raises(ValueError, match="argument 'weight'"):
        m.compile().reweighted({"e": weight})
    assert m.constraints["e"].weight == 1.0


@pytest.mark.parametrize("dtype, big", [(np.float32, 3e38), (np.float64, 1.7e308)])
def test_a_coefficient_that_overflows_in_a_sum_is_refused_at_compile(dtype, big) -> None:
    m = kx.Model(dtype=dtype)
    x = m.binary_array("x", 2)
    m.minimize(x[0] * big + x[0] * big + x[1])
    with pytest.raises(ValueError, match=re.escape("coefficient of (('x', 0), ('x', 0)) is inf")):
        m.compile()


@pytest.mark.parametrize("dtype, weight", [(np.float32, 3e38), (np.float64, 1.7e308)])
def test_a_large_weight_on_a_penalty_is_refused_at_compile(dtype, weight) -> None:
    m = kx.Model(dtype=dtype)
    x = m.binary_array("x", 2)
    m.add_equality("e", x.dot([4.0, 1.0]), 1, weight)
    with pytest.raises(ValueError, match=f"overflowed {np.dtype(dtype).name}"):
        m.compile()


SINGLE_VARIABLES = [
    ("linear", lambda m, x: m.linear([x[0] + x[1], x[2]], [1, 2])),
    ("quadratic", lambda m, x: m.quadratic([x[0] + x[1]], [x[2]], [1.0])),
    ("one-hot", lambda m, x: m.add_one_hot("o", [x[0] + x[1], x[2]], 1.0)),
    ("at-most-one", lambda m, x: m.add_at_most_one("o", [x[0] + x[1], x[2]], 1.0)),
    ("scaled", lambda m, x: m.linear([2 * x[0]], [1.0])),
]


@pytest.mark.parametrize("name, call", SINGLE_VARIABLES, ids=[c[0] for c in SINGLE_VARIABLES])
def test_sums_in_a_sequence_of_variables_are_refused(name, call) -> None:
    m = kx.Model()
    x = m.binary_array("x", 3)
    with pytest.raises(ValueError, match=re.escape("item 0 is not a single binary variable")):
        call(m, x)


def test_a_plain_sum_as_the_whole_argument_is_its_variables() -> None:
    m = kx.Model()
    x = m.binary_array("x", 3)
    e = m.linear(x[0] + x[2], [1.0, 5.0])
    assert e.terms()[0].tolist() == [0, 2] and e.terms()[1].tolist() == [1.0, 5.0]


def test_integer_objective_refuses_the_integers_of_another_model() -> None:
    m, other = kx.Model(), kx.Model()
    a = m.integer_array("a", 2, 0, 3)
    b = other.integer_array("b", 2, 0, 3)
    with pytest.raises(ValueError, match="belong to another model"):
        m.integer_objective(linear=(b, [1.0, 1.0]))
    with pytest.raises(ValueError, match="another model"):
        m.integer_objective(quadratic=([a[0]], [other.integer("c", 0, 1)], [1.0]))
    assert m.integer_objective(linear=(a, [1.0, 2.0])).value(np.array([[1, 0, 0, 1]])).tolist() == [5.0]
