"""Objects handed out never alias a model's state: copies of models are independent, expressions
and constraints are values; crafted pickled states are refused on load; names that belong to the
compiled QUBO say so."""

from __future__ import annotations

import copy
import pickle
import re

import numpy as np
import pytest

import korvalix as kx
from korvalix.constraints import Constraint
from korvalix.variables import Registry


def model() -> tuple[kx.Model, dict]:
    m = kx.Model()
    x = m.binary_array("x", 3)
    k = m.integer("k", 0, 4, "one-hot", penalty=2.0)
    m.minimize(x.sum() * k + 1.5)
    m.add_one_hot("pick", x, 3.0)
    m.add_inequality("cap", x.sum() + k, "<=", 4, 1.0)
    return m, {"x": x, "k": k}


def energies(m: kx.Model) -> list[float]:
    q = m.compile()
    rng = np.random.default_rng(3)
    return q.energies(rng.integers(0, 2, (16, q.num_variables))).tolist()


@pytest.mark.parametrize("copier", [copy.copy, copy.deepcopy, lambda m: pickle.loads(pickle.dumps(m))],
                         ids=["copy", "deepcopy", "pickle"])
def test_copies_of_a_model_are_independent(copier) -> None:
    m, parts = model()
    before = (m.num_variables, list(m.constraints), energies(m))
    twin = copier(m)
    assert (twin.num_variables, list(twin.constraints), energies(twin)) == before
    twin.binary("extra")
    twin.add_one_hot("more", twin.binary_array("y", 2), 1.0)
    twin.set_weight("pick", 9.0)
    twin.minimize(0.0)
    assert (m.num_variables, list(m.constraints), energies(m)) == before
    m.set_weight("cap", 4.0)
    assert twin.constraints["cap"].weight == 1.0
    with pytest.raises(ValueError, match="belongs to another model"):
        twin.minimize(parts["x"][0])


def test_expressions_are_values() -> None:
    m, parts = model()
    a = parts["x"][0] + 2 * parts["x"][1]
    terms = [t.tolist() for t in a.terms()]
    lin = (a + 1).lin
    lin.append(2, 5.0)
    lin.coef_list = [9.0]
    assert [t.tolist() for t in a.terms()] == terms
    q = (a * parts["x"][2]).quad
    q.index_list = []
    assert copy.copy(a) is a
    with pytest.raises(ValueError, match="read-only"):
        parts["x"].slots[0] = 2
    with pytest.raises(AttributeError):
        parts["k"].info.upper = 100  # type: ignore[misc]


def test_constraints_handed_out_change_nothing() -> None:
    m, _ = model()
    before = energies(m)
    con = m.constraints["pick"]
    with pytest.raises(AttributeError):
        con.weight = 10.0  # type: ignore[misc]
    block = con.block
    block.index_list = []
    block.coef_list_list = []
    m.constraints.clear()
    assert energies(m) == before and list(m.constraints) == [("encoding", "k"), "pick", "cap"]


class Crafted:
    """Pickles as an instance of `cls` whose state is `state`."""

    def __init__(self, cls: type, state: object) -> None:
        self.cls, self.state = cls, state

    def __reduce__(self):
        return object.__new__, (self.cls,), self.state


def state_of(obj: object) -> dict:
    return copy.copy(obj.__getstate__())  # type: ignore[attr-defined]


def crafted_states():
    m, parts = model()
    reg = m.registry
    lin = state_of(parts["x"].sum())
    quad = state_of(parts["x"][0] * parts["x"][1])
    con = state_of(m.constraints["pick"])
    regs = state_of(reg)
    blocks = list(regs["blocks"])
    return [
        ("lin lengths", kx.LinearExpr, {**lin, "coefs": lin["coefs"][:1]}, "3 slots for 1 coefficients"),
        ("lin slots past the model", kx.LinearExpr, {**lin, "slots": np.array([0, 1, 99], np.uint64)}, "slot 99"),
        ("lin slots unsorted", kx.LinearExpr, {**lin, "slots": np.array([2, 1, 0], np.uint64)}, "ascending"),
        ("lin nan constant", kx.LinearExpr, {**lin, "const": float("nan")}, "constant"),
        ("lin not a dict", kx.LinearExpr, [1, 2], "expected a dict"),
        ("quad rows", kx.QuadraticExpr, {**quad, "quad": ([0, 1], [[1]], [[1.0]])}, "do not pair up"),
        ("quad columns", kx.QuadraticExpr, {**quad, "quad": ([0], [[1, 2]], [[1.0]])}, "do not pair up"),
        ("quad strings", kx.QuadraticExpr, {**quad, "quad": ([0], [["a"]], [[1.0]])}, "not slot numbers"),
        ("quad negative", kx.QuadraticExpr, {**quad, "quad": ([-1], [[1]], [[1.0]])}, "outside"),
        ("constraint kind", Constraint, {**con, "kind": "bogus"}, "unknown kind"),
        ("constraint block", Constraint, {**con, "block": ([0], [[0, 1]], [[1.0]])}, "do not pair up"),
        ("constraint weight", Constraint, {**con, "weight": -1.0}, "argument 'weight'"),
        ("registry gap", Registry, {**regs, "blocks": blocks[1:]}, "do not number the slots"),
        ("registry twice", Registry, {**regs, "blocks": blocks + blocks[-1:]}, "do not number the slots"),
        ("registry constraint past the model", Registry, {**regs, "blocks": blocks[:1]}, "names slot"),
        ("model objective", kx.Model, {"registry": Registry(), "objective": parts["x"].sum()}, "another model"),
    ]


@pytest.mark.parametrize("name, cls, state, message", crafted_states(), ids=[c[0] for c in crafted_states()])
def test_crafted_states_are_refused_on_load(name, cls, state, message) -> None:
    data = pickle.dumps(Crafted(cls, state))
    with pytest.raises(ValueError, match=re.escape(message)):
        pickle.loads(data)


def test_pickles_round_trip_every_part() -> None:
    m, parts = model()
    twin, x, k = pickle.loads(pickle.dumps((m, parts["x"], parts["k"])))
    twin.minimize(x.sum() - k)
    assert twin.compile().num_variables == m.num_variables
    assert k.info == parts["k"].info


@pytest.mark.parametrize("name", ["to_bqm", "to_dict", "energies", "decode"])
def test_names_of_the_compiled_qubo_say_to_compile(name: str) -> None:
    m, _ = model()
    with pytest.raises(AttributeError, match=re.escape(f"call compile() first (model.compile().{name})")):
        getattr(m, name)
    with pytest.raises(AttributeError, match="has no attribute 'nope'$"):
        m.nope  # noqa: B018
