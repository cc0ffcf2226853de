"""Parameters: coefficients whose values change after compiling, without rebuilding the model."""

from __future__ import annotations

import copy
import pickle

import numpy as np
import pytest

import korvalix as kx
from korvalix.validation import StateError
from test_model_atomic import run_interrupted

# Each form is evaluated twice: over the model's variables and parameters, and over the columns of
# samples with the parameters' values as floats, which is the direct float64 evaluation.
FORMS = {
    "p * x": lambda x, p, q: p * x[0],
    "x * p": lambda x, p, q: x[0] * p,
    "p * sum": lambda x, p, q: p * (x[0] + 2 * x[1]),
    "p * x * y": lambda x, p, q: p * x[0] * x[1],
    "(p * x) * y": lambda x, p, q: (p * x[0]) * x[1],
    "x * (y * p)": lambda x, p, q: x[0] * (x[1] * p),
    "p * square": lambda x, p, q: p * (x[0] + x[1] - 1) ** 2,
    "expr + p": lambda x, p, q: x[0] - 2 * x[2] + p,
    "2 * p * x": lambda x, p, q: 2 * p * x[2],
    "(p + 1) * x": lambda x, p, q: (p + 1) * x[1],
    "sum * (p - q)": lambda x, p, q: (x[0] + x[1]) * (p - q),
    "number - p * x": lambda x, p, q: 2 - p * x[0],
    "negated": lambda x, p, q: -(p * x[0] * x[2]) + q,
    "divided": lambda x, p, q: x[0] * x[1] - (p - 3 * q) * x[2] / 4,
    "two parameters": lambda x, p, q: p * x[0] * x[1] + q * (x[1] - x[2]) ** 2 + x[0] * x[2] + 3 * q,
    "quadratic minus": lambda x, p, q: x[0] * x[2] - p * (x[1] + x[2]),
    "numpy factor": lambda x, p, q: np.float64(1.5) * p * x[1] + q * np.float32(2.0),
}
VALUES = [(2.0, -1.0), (0.0, 0.5), (-3.25, 7.0), (1e3, -1e-3)]


def reference(form, samples: np.ndarray, p: float, q: float) -> np.ndarray:
    cols = [samples[:, k].astype(np.float64) for k in range(samples.shape[1])]
    return np.broadcast_to(np.asarray(form(cols, p, q), dtype=np.float64), (samples.shape[0],))


def model_of(form, p0: float = 1.0, q0: float = 1.0):
    m = kx.Model()
    x = [m.binary(f"x{k}") for k in range(3)]
    p, q = m.parameter("p", p0), m.parameter("q", q0)
    m.minimize(form(x, p, q))
    return m, x, p, q


SAMPLES = np.array([[a, b, c] for a in (0, 1) for b in (0, 1) for c in (0, 1)], dtype=np.int8)


def assert_same_qubo(a: kx.CompiledQubo, b: kx.CompiledQubo) -> None:
    for u, v in zip(a.to_coo(), b.to_coo()):
        assert np.array_equal(u, v)
    assert a.offset == b.offset


@pytest.mark.parametrize("name", list(FORMS))
def test_energies_follow_the_parameter_values(name: str) -> None:
    form = FORMS[name]
    m, _, p, _ = model_of(form, *VALUES[-1])
    first = m.compile()
    for pv, qv in VALUES:
        want = reference(form, SAMPLES, pv, qv)
        m.set_parameter("p", pv)
        m.set_parameter("q", qv)
        compiled = m.compile()
        assert compiled.parameters == {"p": pv, "q": qv}
        np.testing.assert_allclose(compiled.energies(SAMPLES), want, rtol=1e-6, atol=1e-4)
        np.testing.assert_allclose(m.objective.value(SAMPLES), want, rtol=1e-12, atol=1e-9)
        # changed after compiling: the same QUBO, bit for bit, as compiling with the values
        changed = first.with_parameters(p=pv, q=qv)
        assert_same_qubo(changed, compiled)
        assert changed.parameters == compiled.parameters
    assert first.parameters == {"p": VALUES[-1][0], "q": VALUES[-1][1]}


def test_value_takes_other_parameter_values_without_changing_the_model() -> None:
    form = FORMS["two parameters"]
    m, _, _, _ = model_of(form, 2.0, 3.0)
    e = m.objective
    assert isinstance(e, kx.ParametricExpr)
    np.testing.assert_allclose(e.value(SAMPLES, {"q": -1.0}), reference(form, SAMPLES, 2.0, -1.0))
    assert dict(m.parameters) == {"p": 2.0, "q": 3.0}
    with pytest.raises(ValueError, match="unknown parameter 'r'"):
        e.value(SAMPLES, {"r": 1.0})
    with pytest.raises(ValueError, match="finite"):
        e.value(SAMPLES, {"p": float("nan")})


def test_a_larger_random_model_with_constraints() -> None:
    rng = np.random.default_rng(3)
    n = 40
    m = kx.Model()
    x = m.binary_array("x", n)
    ps = [m.parameter(("p", k), 1.0) for k in range(4)]
    i, j = rng.integers(0, n, 200), rng.integers(0, n, 200)
    blocks = [m.quadratic(x[i], x[j], rng.normal(size=200)) + m.linear(x, rng.normal(size=n)) for _ in ps]
    base = m.quadratic(x[i], x[j], rng.normal(size=200))
    m.minimize(base + sum(p * b for p, b in zip(ps, blocks)) + ps[0])
    m.add_equality("eq", x[:5].sum(), 2, 3.0)
    m.add_at_most_one("amo", x[5:9], 2.0)
    first = m.compile()
    samples = rng.integers(0, 2, size=(64, n), dtype=np.int8)
    for _ in range(3):
        values = {("p", k): float(v) for k, v in enumerate(rng.normal(scale=5, size=len(ps)))}
        weights = {"eq": float(rng.uniform(0, 5)), "amo": float(rng.uniform(0, 5))}
        want = base.value(samples) + values[("p", 0)]
        for k, b in enumerate(blocks):
            want = want + values[("p", k)] * b.value(samples)
        con = m.constraints
        want = want + weights["eq"] * (samples[:, :5].sum(axis=1) - 2.0) ** 2
        s = samples[:, 5:9].sum(axis=1)
        want = want + weights["amo"] * s * (s - 1) / 2
        changed = first.with_parameters({**values, **weights})
        scale = np.abs(want).max()
        np.testing.assert_allclose(changed.energies(samples), want, atol=1e-5 * scale)
        for name, value in values.items():
            m.set_parameter(name, value)
        for name, w in weights.items():
            m.set_weight(name, w)
        assert_same_qubo(changed, m.compile())
        assert changed.weights == weights and set(con) == set(weights)


def test_constraint_weights_through_with_parameters_equal_reweighted() -> None:
    m, x, p, _ = model_of(FORMS["two parameters"], 2.0, -1.0)
    m.add_one_hot("one", x, 2.0)
    m.add_inequality("cap", x[0] + x[1], "<=", 1, 1.5)
    q = m.compile()
    assert_same_qubo(q.with_parameters(one=4.0, cap=0.0), q.reweighted({"one": 4.0, "cap": 0.0}))
    # a weight and a parameter in one call, and reweighted keeps the parameter values
    both = q.with_parameters(one=4.0, p=5.0)
    assert_same_qubo(both, q.with_parameters(p=5.0).reweighted({"one": 4.0}))
    assert both.weights == {"one": 4.0, "cap": 1.5} and both.parameters == {"p": 5.0, "q": -1.0}
    assert q.reweighted({"one": 4.0}).parameters == {"p": 2.0, "q": -1.0}
    m.set_parameter("one", 4.0)  # a constraint's name sets its weight
    assert m.constraints["one"].weight == 4.0
    assert_same_qubo(m.compile(), q.with_parameters(one=4.0))


def test_exports_and_decoding_use_the_current_values() -> None:
    m = kx.Model()
    k = m.integer("k", 0, 3)
    b = m.binary("b")
    p = m.parameter("p", 1.0)
    m.minimize(p * k + (1 - p) * b)
    q = m.compile().with_parameters(p=-2.0)
    sample = {("k", 0): 1, ("k", 1): 1, "b": 1}
    assert q.decode(sample).energy == -6.0 + 3.0
    assert q.energy(sample) == -3.0
    assert q.to_dict() == {(("k", 0), ("k", 0)): -2.0, (("k", 1), ("k", 1)): -4.0, ("b", "b"): 3.0}
    h, J, off = q.to_ising()
    assert off + sum(h.values()) + sum(J.values()) == -3.0  # every spin +1
    dimod = pytest.importorskip("dimod")
    assert float(q.to_bqm().energy(sample)) == -3.0
    assert isinstance(q.to_bqm(), dimod.BinaryQuadraticModel)


def test_maximize_negates_a_parametric_objective() -> None:
    form = FORMS["two parameters"]
    m, x, p, q = model_of(form, 2.0, 3.0)
    m.maximize(form(x, p, q))
    np.testing.assert_allclose(m.compile().energies(SAMPLES), -reference(form, SAMPLES, 2.0, 3.0), atol=1e-5)
    m.maximize(p)  # a parameter alone: a constant objective
    assert m.compile().offset == -2.0 and m.compile().with_parameters(p=1.0).offset == -1.0


NOT_LINEAR = {
    "p * q": lambda x, p, q: p * q,
    "p * q * x": lambda x, p, q: p * q * x[0],
    "(p * x) * (q * y)": lambda x, p, q: (p * x[0]) * (q * x[1]),
    "(p + 1) * (p - 1)": lambda x, p, q: (p + 1) * (p - 1),
    "(p * x) ** 2": lambda x, p, q: (p * x[0]) ** 2,
    "p ** 2": lambda x, p, q: p**2,
}


@pytest.mark.parametrize("name", list(NOT_LINEAR))
def test_products_of_parameters_are_refused(name: str) -> None:
    m, x, p, q = model_of(FORMS["p * x"])
    with pytest.raises(TypeError, match="not linear in the parameters"):
        NOT_LINEAR[name](x, p, q)


UNSUPPORTED = [
    ("beyond quadratic", lambda x, p: p * (x[0] * x[1]) * x[2], TypeError, "not quadratic"),
    ("divided by a parameter", lambda x, p: x[0] / p, TypeError, "unsupported operand"),
    ("times a string", lambda x, p: p * "a", TypeError, "multiply"),
    ("plus infinity", lambda x, p: p + float("inf"), ValueError, "finite"),
    ("times an infinite factor", lambda x, p: p * float("inf"), ValueError, "finite"),
]


@pytest.mark.parametrize("name, call, error, message", UNSUPPORTED, ids=[u[0] for u in UNSUPPORTED])
def test_other_arithmetic_is_refused(name, call, error, message) -> None:
    m, x, p, _ = model_of(FORMS["p * x"])
    with pytest.raises(error, match=message):
        call(x, p)


def test_parameters_and_expressions_of_two_models_do_not_mix() -> None:
    m, x, p, _ = model_of(FORMS["p * x"])
    other, y, r, _ = model_of(FORMS["p * x"])
    for call in (lambda: p * y[0], lambda: p + r, lambda: p * x[0] + r * x[0], lambda: y[0] - p):
        with pytest.raises(ValueError, match="different models"):
            call()
    with pytest.raises(ValueError, match="another model"):
        other.minimize(p * 2)
    with pytest.raises(ValueError, match="'stray' is not a parameter of the model"):
        m.minimize(kx.Parameter("stray", p.table) * x[0])


NAME_CLASHES = [
    ("a parameter twice", lambda m: m.parameter("p", 0.0), ValueError, "parameter name 'p' is already in the model"),
    ("a parameter named as a constraint", lambda m: m.parameter("one", 0.0), ValueError, "already a constraint"),
    ("an encoding rule's name", lambda m: m.parameter(("encoding", "h"), 0.0), ValueError, "already a constraint"),
    ("a constraint named as a parameter", lambda m: m.add_equality("p", m.constraints["one"].lhs, 1, 1.0),
     ValueError, "already a parameter"),
    ("a one-hot named as a parameter", lambda m: m.add_one_hot("q", [("x", 0)], 1.0), ValueError, "already a parameter"),
    ("a rule named as a parameter", lambda m: m.integer("k", 0, 2, "one-hot", penalty=1.0), ValueError,
     "already a parameter"),
    ("an unhashable name", lambda m: m.parameter(["p"], 1.0), TypeError, "argument 'name'"),
    ("an infinite value", lambda m: m.parameter("r", float("inf")), ValueError, "argument 'value'"),
    ("a bool value", lambda m: m.parameter("r", True), TypeError, "argument 'value'"),
    ("a string value", lambda m: m.parameter("r", "1"), TypeError, "argument 'value'"),
    ("set an unknown name", lambda m: m.set_parameter("r", 1.0), ValueError, "unknown parameter or constraint 'r'"),
    ("set an unhashable name", lambda m: m.set_parameter(["p"], 1.0), ValueError, "unknown parameter"),
    ("set a nan", lambda m: m.set_parameter("p", float("nan")), ValueError, "argument 'value'"),
    ("set a negative weight", lambda m: m.set_parameter("one", -1.0), ValueError, "weight >= 0"),
    ("with an unknown name", lambda m: m.compile().with_parameters(r=1.0), ValueError, "unknown parameter or constraint"),
    ("with a name twice", lambda m: m.compile().with_parameters({"p": 1.0}, p=2.0), ValueError, "given twice"),
    ("with a negative weight", lambda m: m.compile().with_parameters(one=-1.0), ValueError, "weight of constraint 'one'"),
    ("with an infinite value", lambda m: m.compile().with_parameters(p=float("inf")), ValueError,
     "value of parameter 'p'"),
    ("with a string value", lambda m: m.compile().with_parameters(p="2"), TypeError, "value of parameter 'p'"),
    ("an overflowing offset", lambda m: m.compile().with_parameters(q=1e308), ValueError, "offset"),
]


def clash_model() -> kx.Model:
    m = kx.Model()
    x = m.binary_array("x", 2)
    m.integer("h", 0, 2, "one-hot", penalty=1.0)
    p, q = m.parameter("p", 1.0), m.parameter("q", 1.0)
    m.parameter(("encoding", "k"), 0.0)
    m.minimize(p * x[0] + q * 1e38)
    m.add_one_hot("one", x, 1.0)
    return m


@pytest.mark.parametrize("name, call, error, message", NAME_CLASHES, ids=[c[0] for c in NAME_CLASHES])
def test_bad_names_and_values_are_refused_and_change_nothing(name, call, error, message) -> None:
    m = clash_model()
    before = snapshot(m)
    with pytest.raises(error, match=message):
        call(m)
    assert snapshot(m) == before


def test_values_handed_out_are_copies() -> None:
    m, _, p, _ = model_of(FORMS["p * x"], 2.0)
    view = m.parameters
    with pytest.raises(TypeError):
        view["p"] = 5.0  # type: ignore[index]
    compiled = m.compile()
    compiled.parameters["p"] = 5.0
    m.set_parameter("p", 3.0)
    assert view["p"] == 2.0 and compiled.parameters["p"] == 2.0 and p.current_value == 3.0
    assert compiled.energy([1, 0, 0]) == 2.0
    assert m.objective.blocks.pop("p") is not None and "p" in m.objective.blocks


def test_a_parameter_outside_the_objective_is_kept() -> None:
    m = kx.Model()
    x = m.binary("x")
    m.parameter("unused", 1.0)
    m.minimize(x)
    q = m.compile()
    assert q.parameters == {"unused": 1.0}
    assert_same_qubo(q.with_parameters(unused=9.0), q)


# -- pickles and copies ---------------------------------------------------------------------------

def rich_model() -> tuple[kx.Model, kx.Parameter]:
    m, x, p, _ = model_of(FORMS["two parameters"], 2.0, -1.0)
    m.add_one_hot("one", x, 2.0)
    return m, p


def test_pickled_and_copied_models_keep_parameters_bound_to_their_own_model() -> None:
    m, p = rich_model()
    for clone, cp in [pickle.loads(pickle.dumps((m, p))), copy.deepcopy((m, p))]:
        assert dict(clone.parameters) == dict(m.parameters)
        assert_same_qubo(clone.compile(), m.compile())
        clone.set_parameter("p", 7.0)
        assert cp.current_value == 7.0 and p.current_value == 2.0
        assert_same_qubo(clone.compile(), m.compile().with_parameters(p=7.0))
        clone.minimize(cp * clone.objective.base)  # the restored parameter is the clone's
    copied = copy.copy(m)
    copied.set_parameter("q", 4.0)
    assert m.parameters["q"] == -1.0


def test_pickled_compiled_qubos_keep_their_blocks() -> None:
    m, _ = rich_model()
    q = m.compile()
    for restored in (pickle.loads(pickle.dumps(q)), copy.deepcopy(q)):
        assert restored.parameters == q.parameters
        assert_same_qubo(restored, q)
        assert_same_qubo(restored.with_parameters(p=-4.0, one=1.0), q.with_parameters(p=-4.0, one=1.0))


BAD_STATES = [
    ("a block without a value", lambda st: st.update(parameter_values=[("q", 1.0)]), "has no value"),
    ("a value that is not finite", lambda st: st.update(parameter_values=[("p", float("nan")), ("q", 1.0)]),
     "not a finite number"),
    ("a parameter named as a constraint", lambda st: st.update(parameter_values=[*st["parameter_values"], ("one", 1.0)]),
     "both a parameter and a constraint"),
    ("blocks that are not triples", lambda st: st.update(parameter_blocks=[("p",)]), "triples"),
]


@pytest.mark.parametrize("name, change, message", BAD_STATES, ids=[b[0] for b in BAD_STATES])
def test_a_damaged_compiled_state_is_refused(name, change, message) -> None:
    m, _ = rich_model()
    q = m.compile()
    state = q.__getstate__()
    change(state)
    with pytest.raises(StateError, match=message):
        kx.CompiledQubo.__new__(kx.CompiledQubo).__setstate__(state)


def test_a_damaged_model_state_is_refused() -> None:
    m, _ = rich_model()
    other, _ = rich_model()
    state = m.__getstate__()
    for key, value, message in [("parameters", other.__getstate__()["parameters"], "not the model's"),
                                ("objective", other.objective, "parameters are not the model's")]:
        with pytest.raises(StateError, match=message):
            kx.Model.__new__(kx.Model).__setstate__({**state, key: value})
    old = {k: v for k, v in state.items() if k != "parameters"}  # written before parameters
    old["objective"] = m.objective.base
    restored = kx.Model.__new__(kx.Model)
    restored.__setstate__(old)
    assert dict(restored.parameters) == {}


# -- all or nothing -------------------------------------------------------------------------------

def snapshot(m: kx.Model) -> tuple:
    q = m.compile()
    return (dict(m.parameters), {n: c.weight for n, c in m.constraints.items()}, tuple(q.to_coo()[2].tolist()),
            q.offset, repr(m.objective))


CALLS = {
    "parameter": lambda m, x, p: m.parameter("r", 4.0),
    "set_parameter": lambda m, x, p: m.set_parameter("p", 5.0),
    "set_parameter of a weight": lambda m, x, p: m.set_parameter("one", 5.0),
    "minimize": lambda m, x, p: m.minimize(p * x[0] * x[1] + 2 - (p + 1) * x[2]),
    "maximize": lambda m, x, p: m.maximize(p),
}


@pytest.mark.parametrize("error", [KeyboardInterrupt, MemoryError])
@pytest.mark.parametrize("name", list(CALLS))
def test_an_exception_at_any_line_leaves_before_or_after(name: str, error: type[BaseException]) -> None:
    def fresh():
        m, x, p, _ = model_of(FORMS["two parameters"], 2.0, -1.0)
        m.add_one_hot("one", x, 2.0)
        return m, x, p

    m, x, p = fresh()
    before = snapshot(m)
    CALLS[name](m, x, p)
    after = snapshot(m)
    assert after != before
    k = 1
    while True:
        m, x, p = fresh()
        done = run_interrupted(lambda: CALLS[name](m, x, p), k, error)
        assert snapshot(m) in (before, after), f"left half-done by an exception at line event {k}"
        if done:
            break
        k += 1
    assert k > 2
