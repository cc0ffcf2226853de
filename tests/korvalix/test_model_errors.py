"""Bad input raises TypeError/ValueError naming it, before anything changes."""

from __future__ import annotations

import re

import numpy as np
import pytest

import korvalix as kx


def build() -> tuple[kx.Model, dict[str, object]]:
    m = kx.Model()
    parts: dict[str, object] = {"x": m.binary_array("x", 3), "y": m.binary("y"), "k": m.integer("k", 0, 5)}
    m.minimize(parts["x"].sum())  # type: ignore[attr-defined]
    m.add_one_hot("one", parts["x"], 1.0)
    return m, parts


MODEL_CASES = [
    ("unknown label", lambda m, p: m.linear(["nope"], [1.0]), ValueError, "unknown label 'nope'"),
    ("index out of range", lambda m, p: m.linear([("x", 3)], [1.0]), ValueError, "unknown label ('x', 3)"),
    ("label twice", lambda m, p: m.binary("y"), ValueError, "label 'y' is already in the model"),
    ("array element label", lambda m, p: m.binary(("x", 1)), ValueError, "label ('x', 1) is already"),
    ("integer slot label", lambda m, p: m.binary(("k", 0)), ValueError, "label ('k', 0) is already"),
    ("unhashable", lambda m, p: m.binary(["a"]), TypeError, "is not hashable"),
    ("bound below lower", lambda m, p: m.integer("j", 4, 2), ValueError, "upper bound 2 is below the lower bound 4"),
    ("float bound", lambda m, p: m.integer("j", 0, 2.5), TypeError, "argument 'upper'"),
    ("encoding", lambda m, p: m.integer("j", 0, 2, "gray"), ValueError, "unknown encoding 'gray'"),
    ("rule without penalty", lambda m, p: m.integer("j", 0, 2, "one-hot"), ValueError, "needs a penalty weight"),
    ("constraint name twice", lambda m, p: m.add_one_hot("one", p["x"], 1.0), ValueError, "constraint name 'one'"),
    ("negative weight", lambda m, p: m.add_equality("e", p["y"], 1, -1.0), ValueError, "argument 'weight'"),
    ("nan weight", lambda m, p: m.add_equality("e", p["y"], 1, float("nan")), ValueError, "argument 'weight'"),
    ("string weight", lambda m, p: m.add_equality("e", p["y"], 1, "2"), TypeError, "argument 'weight'"),
    ("quadratic lhs", lambda m, p: m.add_equality("e", p["y"] * p["y"], 1, 1.0), TypeError, "argument 'lhs'"),
    ("sense", lambda m, p: m.add_inequality("e", p["y"], "<", 1, 1.0), ValueError, "argument 'sense'"),
    ("unreachable", lambda m, p: m.add_inequality("e", p["y"] + 2, "<=", 1, 1.0), ValueError, "cannot hold"),
    ("coefficient count", lambda m, p: m.linear(p["x"], [1.0]), ValueError, "1 coefficients for 3 variables"),
    ("not binaries", lambda m, p: m.add_one_hot("o", [p["k"]], 1.0), ValueError, "argument 'variables'"),
    ("slot out of range", lambda m, p: m.quadratic(np.array([0]), np.array([99]), [1.0]), ValueError, "argument 'v'"),
    ("unknown weight name", lambda m, p: m.set_weight("zzz", 1.0), ValueError, "unknown constraint 'zzz'"),
    ("polynomial lhs", lambda m, p: m.add_equality("e", p["y"] * p["y"] * p["y"], 1, 1.0), TypeError, "argument 'lhs'"),
    ("power 1.5", lambda m, p: p["y"] ** 1.5, ValueError, "not 1.5"),
    ("other model", lambda m, p: kx.Model().binary("q") + p["y"], ValueError, "different models"),
    ("slack beyond float64", lambda m, p: m.add_constraint(p["x"].sum() * 1e300 <= 1e308, "big", 1.0), ValueError,
     "constraint 'big': <= 1e+308 needs a slack up to 1e+308"),
    ("lhs beyond float64", lambda m, p: m.add_inequality("big", p["x"].sum() * 1e308, ">=", 0, 1.0), ValueError,
     "constraint 'big': the left-hand side's values [0, inf] are beyond float64"),
]


@pytest.mark.parametrize("name, call, exc, message", MODEL_CASES, ids=[c[0] for c in MODEL_CASES])
def test_model_errors_change_nothing(name: str, call, exc: type[Exception], message: str) -> None:
    m, parts = build()
    before = (m.num_variables, list(m.constraints), m.compile().to_dict())
    with pytest.raises(exc, match=re.escape(message)):
        call(m, parts)
    assert (m.num_variables, list(m.constraints), m.compile().to_dict()) == before


SAMPLE_CASES = [
    ("short array", np.zeros(4), ValueError, "does not fit 7 variables (samples x 7)"),
    ("3-d", np.zeros((1, 1, 7)), ValueError, "does not fit 7 variables"),
    ("value 2", np.array([0, 1, 2, 0, 0, 0, 0]), ValueError, "value 2 at sample 0, slot 2 is not 0 or 1"),
    ("value 0.5", np.array([[0, 0, 0, 0, 0, 0, 0.5]]), ValueError, "slot 6 is not 0 or 1"),
    ("strings", np.array(["0"] * 7), TypeError, "expected 0/1 numbers"),
    ("unknown label", {"zz": 1}, ValueError, "unknown label 'zz'"),
    ("missing label", {("x", 0): 1}, ValueError, "no value for label ('x', 1)"),
    ("mapping value", {lab: 3 for lab in [("x", 0), ("x", 1), ("x", 2), "y", ("k", 0), ("k", 1), ("k", 2)]},
     ValueError, "not 0 or 1"),
]


@pytest.mark.parametrize("name, sample, exc, message", SAMPLE_CASES, ids=[c[0] for c in SAMPLE_CASES])
def test_bad_samples(name: str, sample: object, exc: type[Exception], message: str) -> None:
    q = build()[0].compile()
    for call in (q.decode, q.energies):
        with pytest.raises(exc, match=re.escape(message)):
            call(sample)


def test_reweighting_errors_leave_the_qubo() -> None:
    q = build()[0].compile()
    with pytest.raises(ValueError, match="unknown constraint 'two'"):
        q.reweighted({"one": 2.0, "two": 1.0})
    with pytest.raises(ValueError, match="argument 'weight'"):
        q.reweighted({"one": float("inf")})
    assert q.weights == {"one": 1.0}


@pytest.mark.parametrize("dtype, call, message", [
    (np.float64, lambda m, x: m.add_constraint(x.sum() * 1e300 <= 1e308, "cap", 1.0),
     "constraint 'cap': <= 1e+308 needs a slack up to 1e+308 (the distance from the bound to the left-hand side's "
     "lowest value, 0), beyond what float64 slot weights hold (< 2**1023, about 8.99e+307)"),
    (np.float64, lambda m, x: m.add_constraint(x.sum() * 1e300 >= -1e308, "floor", 1.0),
     "constraint 'floor': >= -1e+308 needs a slack up to 1e+308 (the distance from the bound to the left-hand "
     "side's highest value, 3e+300)"),
    (np.float32, lambda m, x: m.add_constraint(x.sum() * 1e30 <= 1e39, "cap", 1.0),
     "constraint 'cap': <= 1e+39 needs a slack up to 1e+39 (the distance from the bound to the left-hand side's "
     "lowest value, 0), beyond what float32 slot weights hold (< 2**127, about 1.7e+38)"),
    (np.float64, lambda m, x: m.integer("k", 0, 2**1100), "argument 'upper': about 10**331 is beyond the bounds"),
    (np.float32, lambda m, x: m.integer("k", -10**39, 0), "argument 'lower': -1e+39 is beyond the bounds float32"),
], ids=["slack <=", "slack >=", "float32 slack", "huge bound", "float32 bound"])
def test_out_of_range_messages_name_what_was_given_and_print_numbers_readably(dtype, call, message: str) -> None:
    m = kx.Model(dtype=dtype)
    x = m.binary_array("x", 3)
    with pytest.raises(ValueError) as info:
        call(m, x)
    assert message in str(info.value)
    assert not re.search(r"\d{17}", str(info.value))  # no integer spelt out digit by digit
    assert m.num_variables == 3 and not m.constraints


@pytest.mark.parametrize("call, message", [
    (lambda q: q.with_parameters([("p", 2.0)]), "argument 'values': expected a mapping from parameter or constraint "
     "name to value such as {'p': 2.0}, got list; dict(pairs) makes one from (name, value) pairs"),
    (lambda q: q.with_parameters(2.0), "argument 'values': expected a mapping from parameter or constraint name to "
     "value such as {'p': 2.0}, got float"),
    (lambda q: q.reweighted([("one", 2.0)]), "argument 'weights': expected a mapping from constraint name to weight"),
], ids=["pairs", "number", "reweighted pairs"])
def test_values_that_are_not_a_mapping_are_a_type_error_naming_the_argument(call, message: str) -> None:
    m, parts = build()
    m.minimize(m.parameter("p", 1.0) * parts["y"])
    q = m.compile()
    with pytest.raises(TypeError) as info:
        call(q)
    assert message in str(info.value)
    assert q.with_parameters({"p": 2.0}, one=3.0).parameters == {"p": 2.0}  # a mapping and keywords still work


def test_modelling_without_numpy_says_what_to_install() -> None:
    import subprocess
    import sys

    code = ("import sys; sys.modules['numpy'] = None\n"
            "import korvalix\n"
            "try:\n    korvalix.Model\nexcept ImportError as exc:\n    print(exc)\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert "korvalix.Model needs NumPy: install it with 'pip install numpy'" in out.stdout
