"""Model.to_cqm: dimod's constrained model holds the model's binaries and integers (bounds, not
slots), its objective over the integers' values and its constraints by name; its energies and
feasibility agree with the model's on random assignments."""

from __future__ import annotations

import itertools
import sys
from collections.abc import Hashable

import numpy as np
import pytest

import korvalix as kx
from korvalix._records import Integer

dimod = pytest.importorskip("dimod")


def mixed_model() -> kx.Model:
    """Every kind of variable and constraint; integer terms linear, squared, times a binary and
    times another integer; coefficients that float32 rounds."""
    m = kx.Model()
    x = m.binary_array("x", (2, 2))
    y = m.binary("y")
    k = m.integer("k", -3, 4)                       # log, a negative offset
    u = m.integer("u", 1, 3, "unary")
    h = m.integer("h", -1, 2, "one-hot", penalty=3.0)
    o = m.integer("o", 0, 3, "order", penalty=2.0)
    t = m.integer("t", 5, 6)                        # one slot: t**2 is linear in t
    m.minimize(x.dot([[1.5, -2.0], [0.3, 4.0]]) + 0.7 * k * k - 1.1 * k * u + 2.5 * h * y
               + 0.3 * h * h - o * x[0, 1] + 0.2 * t * t + 1.3 * t * k - 0.9 * y + 7.25)
    m.add_equality("balance", k + u - 2 * y, 1, 2.0)
    m.add_inequality("cap", x.sum() + o, "<=", 3, 1.0)
    m.add_inequality("floor", 2 * u - h, ">=", 2, 1.0, encoding="one-hot")
    m.add_one_hot("pick", x[0, :], 5.0)
    m.add_at_most_one("few", [y, ("x", 1, 0), ("x", 1, 1)], 4.0)
    return m


def patterns(info: Integer) -> dict[int, np.ndarray]:
    """A slot pattern for each value of an integer that keeps its encoding's rule (found by trying
    every pattern)."""
    out: dict[int, np.ndarray] = {}
    w = np.asarray(info.weights)
    for bits in itertools.product((0, 1), repeat=info.size):
        b = np.asarray(bits)
        if info.encoding == "one-hot" and b.sum() != 1:
            continue
        if info.encoding == "order" and np.any(np.diff(b) > 0):
            continue
        out.setdefault(int(round(info.offset + float(w @ b))), b)
    return out


def random_assignments(m: kx.Model, count: int, seed: int) -> list[tuple[np.ndarray, dict[Hashable, int]]]:
    """Slot samples with every encoding rule kept, and the value of each CQM variable in them.
    Slack slots hold a valid encoding of a random value (the CQM has no slack)."""
    rng = np.random.default_rng(seed)
    reg = m.registry
    labels = reg.labels()
    out = []
    for _ in range(count):
        row = rng.integers(0, 2, size=len(reg)).astype(np.int8)
        values: dict[Hashable, int] = {}
        for block in reg.blocks:
            info = block.integer
            if info is None:
                for s in range(block.first, block.first + block.size):
                    values[labels[s]] = int(row[s])
                continue
            value = int(rng.integers(info.lower, info.upper + 1))
            row[info.first: info.first + info.size] = patterns(info)[value]
            if info.label[0] != "slack":
                values[info.label] = value
        out.append((row, values))
    return out


@pytest.fixture(scope="module")
def model() -> kx.Model:
    return mixed_model()


@pytest.fixture(scope="module")
def cqm(model: kx.Model) -> dimod.ConstrainedQuadraticModel:
    return model.to_cqm()


def test_the_variables_are_the_binaries_and_the_integers_with_their_bounds(model, cqm) -> None:
    binaries = [lab for b in model.registry.blocks if b.integer is None for lab in
                model.registry.labels()[b.first: b.first + b.size]]
    integers = {info.label: info for info in model.registry.integers if info.label[0] != "slack"}
    assert list(cqm.variables) == binaries + list(integers)
    for lab in binaries:
        assert cqm.vartype(lab) is dimod.BINARY
    for lab, info in integers.items():
        assert cqm.vartype(lab) is dimod.INTEGER
        assert (cqm.lower_bound(lab), cqm.upper_bound(lab)) == (info.lower, info.upper)


def test_the_constraints_keep_their_names_senses_and_right_hand_sides(cqm) -> None:
    expected = {"balance": ("==", 1.0), "cap": ("<=", 3.0), "floor": (">=", 2.0), "pick": ("==", 1.0),
                "few": ("<=", 1.0)}   # the encoding rules of h, o and the slack of 'floor' are bounds
    got = {name: (c.sense.value, c.rhs) for name, c in cqm.constraints.items()}
    assert got == expected
    assert set(cqm.constraints["few"].lhs.variables) == {"y", ("x", 1, 0), ("x", 1, 1)}
    assert set(cqm.constraints["balance"].lhs.variables) == {"k", "u", "y"}


def test_energies_and_feasibility_agree_with_the_model(model, cqm) -> None:
    compiled = model.compile()
    feasible = []
    for row, values in random_assignments(model, 300, seed=7):
        expected = float(model.objective.value(row[None, :])[0])
        assert float(cqm.objective.energy(values)) == pytest.approx(expected, rel=1e-6, abs=1e-5)
        decoded = compiled.decode(row)
        assert {k: v for k, v in decoded.values.items() if k in values} == values
        assert bool(cqm.check_feasible(values)) == decoded.feasible, decoded.broken
        feasible.append(decoded.feasible)
    assert any(feasible) and not all(feasible)


def test_an_integer_term_is_written_over_the_value() -> None:
    m = kx.Model()
    k, j = m.integer("k", 2, 9), m.integer("j", -4, 0, "unary")
    m.minimize(3 * k * j + k * k - 5 * j + 1)
    qm = m.to_cqm().objective
    assert (qm.get_quadratic("k", "j"), qm.get_quadratic("k", "k"), qm.get_linear("k"), qm.get_linear("j"),
            qm.offset) == (3.0, 1.0, 0.0, -5.0, 1.0)
    assert qm.num_interactions == 2


def test_a_maximised_objective_and_a_model_without_constraints() -> None:
    m = kx.Model()
    a = m.integer("a", 0, 6)
    m.maximize(2 * a - 0.5 * a * a)
    cqm = m.to_cqm()
    assert not cqm.constraints
    assert [float(cqm.objective.energy({"a": v})) for v in range(7)] == [-(2 * v - 0.5 * v * v) for v in range(7)]


def test_a_fixed_integer_is_exported_with_equal_bounds() -> None:
    m = kx.Model()
    z = m.integer("z", 3, 3)
    m.minimize(2 * z + m.binary("b"))
    cqm = m.to_cqm()
    assert (cqm.lower_bound("z"), cqm.upper_bound("z")) == (3, 3)
    assert float(cqm.objective.energy({"z": 3, "b": 1})) == 7.0


def slot_use(where: str):
    def build(m: kx.Model, k, b) -> None:
        alone = m.linear([("k", 0)], [1.0])
        if where == "linear":
            m.minimize(k + alone)
        elif where == "pair":
            m.minimize(m.quadratic([("k", 0)], [("k", 2)], [1.0]) + k)
        elif where == "square":
            m.minimize(k * k + m.quadratic([("k", 0)], [("k", 1)], [1.0]))
        elif where == "binary":
            m.minimize(m.quadratic([("k", 1)], ["b"], [2.0]))
        elif where == "constraint":
            m.add_equality("c1", alone + b, 1, 1.0)
        elif where == "slack":
            m.add_inequality("le", k + b, "<=", 5, 1.0)
            m.minimize(m.linear([(("slack", "le"), 0)], [1.0]))
    return build


@pytest.mark.parametrize("where, message", [
    ("linear", r"the objective uses the slots of integer 'k' on their own"),
    ("pair", r"the objective uses the slots of integer 'k'"),
    ("square", r"the objective uses the slots of integer 'k'"),
    ("binary", r"the objective uses the slots of integer 'k'"),
    ("constraint", r"constraint 'c1' uses the slots of integer 'k'"),
    ("slack", r"the objective uses slot \d+ of an inequality's slack"),
])
def test_slots_used_on_their_own_are_refused_naming_the_integer(where: str, message: str) -> None:
    m = kx.Model()
    k, b = m.integer("k", 0, 6), m.binary("b")
    slot_use(where)(m, k, b)
    with pytest.raises(ValueError, match=message):
        m.to_cqm()


def test_without_dimod_the_error_says_what_to_install(monkeypatch) -> None:
    m = kx.Model()
    m.binary("b")
    monkeypatch.setitem(sys.modules, "dimod", None)
    with pytest.raises(ImportError, match="pip install dimod"):
        m.to_cqm()


def test_penalties_parameters_and_polynomials() -> None:
    """A penalty given as an expression is the constraint 'expression == 0'; a parametric
    objective is exported at the parameters' current values; a polynomial one has no CQM form."""
    m = kx.Model()
    x = m.binary_array("x", 3)
    p = m.parameter("p", 2.0)
    m.minimize(p * x[0] * x[1] + x[2])
    m.add_penalty("imply", x[0] * (1 - x[2]), weight=4.0)
    cqm = m.to_cqm()
    assert cqm.constraints["imply"].lhs.energy({("x", 0): 1, ("x", 1): 0, ("x", 2): 0}) == 1.0
    assert cqm.constraints["imply"].sense.name == "Eq" and cqm.constraints["imply"].rhs == 0.0
    for bits in itertools.product((0, 1), repeat=3):
        sample = {("x", k): b for k, b in enumerate(bits)}
        assert float(cqm.objective.energy(sample)) == 2.0 * bits[0] * bits[1] + bits[2]
        assert bool(cqm.check_feasible(sample)) == (not (bits[0] and not bits[2]))
    m.set_parameter("p", -1.5)
    assert float(m.to_cqm().objective.energy({("x", 0): 1, ("x", 1): 1, ("x", 2): 0})) == -1.5
    m.minimize(x[0] * x[1] * x[2])
    with pytest.raises(ValueError, match="degree 3"):
        m.to_cqm()


def spin_model() -> kx.Model:
    """Spins beside binaries and an integer: spin products, a spin times a binary and times the
    integer, a spin squared, and constraints over spins of each kind."""
    m = kx.Model()
    s = m.spin_array("s", 3)
    t = m.spin("t")
    b = m.binary("b")
    k = m.integer("k", -2, 3)
    m.minimize(1.5 * s[0] * s[1] - 0.75 * s[1] * s[2] + 2.0 * s[0] * b + 0.5 * t * k - 1.25 * t + 0.3 * s[2] * s[2]
               + k * k - 0.5 * k * b + 0.625 * b + m.quadratic(s[[0, 2]], s[[2, 0]], [0.5, -1.5]) + 3.0)
    m.add_equality("balance", s.sum() + t, 0, 2.0)
    m.add_inequality("cap", s[0] - 2 * t + k, "<=", 1, 1.0)
    m.add_penalty("tie", (s[1] - t) * (s[1] - t), 1.0)
    m.add_constraint(s[2] * 1.5 + b >= -1, "floor", 1.0)
    return m


def test_spins_are_exported_as_spins_with_the_models_energies_and_constraints() -> None:
    """Every slot assignment: the CQM's objective and constraint left-hand sides at the decoded
    values (spins -1/+1) are the model's, and the CQM is feasible exactly where decoding says so;
    the model's optimum is the CQM's."""
    m = spin_model()
    cqm = m.to_cqm()
    compiled = m.compile()
    labels = [lab for lab in cqm.variables]
    spins = [("s", 0), ("s", 1), ("s", 2), "t"]
    assert {lab: cqm.vartype(lab) for lab in spins + ["b", "k"]} == {
        **{lab: dimod.SPIN for lab in spins}, "b": dimod.BINARY, "k": dimod.INTEGER}
    assert labels == spins + ["b", "k"]
    rows = np.array(list(itertools.product((0, 1), repeat=compiled.num_variables)), dtype=np.int8)
    batch = compiled.decode_arrays(rows)
    values = np.stack([np.asarray(batch.value(lab), dtype=np.int64) for lab in labels], axis=1)
    assert set(np.unique(values[:, :4]).tolist()) == {-1, 1}
    np.testing.assert_allclose(cqm.objective.energies((values, labels)), m.objective.value(rows), rtol=1e-12, atol=1e-12)
    for name, con in m.constraints.items():
        if name[0] == "encoding":
            continue
        side = con.expression if con.kind == "penalty" else con.lhs
        np.testing.assert_allclose(cqm.constraints[name].lhs.energies((values, labels)), side.value(rows),
                                   rtol=1e-12, atol=1e-12, err_msg=str(name))
    feasible = np.array([cqm.check_feasible(dict(zip(labels, row))) for row in values.tolist()])
    np.testing.assert_array_equal(feasible, batch.feasible)
    assert feasible.any() and not feasible.all()
    energies = cqm.objective.energies((values, labels))
    best = int(np.argmin(np.where(feasible, energies, np.inf)))
    assert energies[best] == pytest.approx(float(m.objective.value(rows[best:best + 1])[0]))


def test_a_spin_product_is_written_over_the_spins() -> None:
    m = kx.Model()
    s0, s1 = m.spin("s0"), m.spin("s1")
    m.minimize(s0 * s1 + 0.5 * s0)             # held as 4 x0 x1 - x0 - 2 x1 + 0.5 over the slots
    objective = m.to_cqm().objective
    assert float(objective.energy({"s0": -1, "s1": 1})) == float(m.objective.value([[0, 1]])[0]) == -1.5
    assert (objective.get_quadratic("s0", "s1"), objective.linear, objective.offset) == (1.0, {"s0": 0.5, "s1": 0.0}, 0.0)
