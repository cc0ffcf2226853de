"""Polynomials of any degree: their algebra against direct evaluation, their reduction with
auxiliary binaries at compile time (exact on every sample of the model's variables), decoding of
broken reductions, copies and pickles, and the errors."""

from __future__ import annotations

import copy
import itertools
import pickle
import re

import numpy as np
import pytest

import korvalix as kx
from korvalix.polynomial import REDUCTIONS, Auxiliary, reduce_polynomial
from korvalix.validation import StateError

N = 5
ALL = np.array(list(itertools.product([0, 1], repeat=N)), dtype=np.int8)  # every sample of N binaries


@pytest.fixture
def parts() -> dict:
    """A model of N binaries with a linear, a quadratic and a cubic expression over them."""
    m = kx.Model()
    x = m.binary_array("x", N)
    lin = 2 * x[0] - x[1] + 0.5 * x[3] + 1.5
    quad = x[0] * x[2] - 3 * x[1] * x[4] + x[2] - 0.25
    cubic = x[1] * x[2] * x[3] - 2 * x[0]
    return {"m": m, "x": x, "lin": lin, "quad": quad, "cubic": cubic}


def vals(e: object) -> np.ndarray:
    return e.value(ALL) if hasattr(e, "value") else np.full(len(ALL), float(e))  # type: ignore[attr-defined]


# (name, the expression from the parts, its value from the parts' values)
ALGEBRA = [
    ("lin * quad", lambda p: p["lin"] * p["quad"], lambda v: v["lin"] * v["quad"]),
    ("quad * lin", lambda p: p["quad"] * p["lin"], lambda v: v["quad"] * v["lin"]),
    ("quad * quad", lambda p: p["quad"] * p["quad"], lambda v: v["quad"] ** 2),
    ("lin ** 3", lambda p: p["lin"] ** 3, lambda v: v["lin"] ** 3),
    ("lin ** 4", lambda p: p["lin"] ** 4, lambda v: v["lin"] ** 4),
    ("quad ** 2", lambda p: p["quad"] ** 2, lambda v: v["quad"] ** 2),
    ("cubic ** 2", lambda p: p["cubic"] ** 2, lambda v: v["cubic"] ** 2),
    ("cubic * cubic * lin", lambda p: p["cubic"] * p["cubic"] * p["lin"], lambda v: v["cubic"] ** 2 * v["lin"]),
    ("lin * cubic", lambda p: p["lin"] * p["cubic"], lambda v: v["lin"] * v["cubic"]),
    ("quad * cubic", lambda p: p["quad"] * p["cubic"], lambda v: v["quad"] * v["cubic"]),
    ("cubic + lin", lambda p: p["cubic"] + p["lin"], lambda v: v["cubic"] + v["lin"]),
    ("quad + cubic", lambda p: p["quad"] + p["cubic"], lambda v: v["quad"] + v["cubic"]),
    ("lin - cubic", lambda p: p["lin"] - p["cubic"], lambda v: v["lin"] - v["cubic"]),
    ("cubic - quad", lambda p: p["cubic"] - p["quad"], lambda v: v["cubic"] - v["quad"]),
    ("quad - cubic", lambda p: p["quad"] - p["cubic"], lambda v: v["quad"] - v["cubic"]),
    ("number - cubic", lambda p: 3 - p["cubic"], lambda v: 3 - v["cubic"]),
    ("cubic - number", lambda p: p["cubic"] - 3, lambda v: v["cubic"] - 3),
    ("scaled", lambda p: -2.5 * p["cubic"] / 4 + 1, lambda v: -2.5 * v["cubic"] / 4 + 1),
    ("negated", lambda p: -p["cubic"], lambda v: -v["cubic"]),
    ("times zero", lambda p: p["cubic"] * 0, lambda v: 0 * v["cubic"]),
    ("quicksum", lambda p: kx.quicksum([p["cubic"], p["lin"], p["quad"], 2, p["cubic"]]),
     lambda v: 2 * v["cubic"] + v["lin"] + v["quad"] + 2),
    ("sum of products", lambda p: kx.PolynomialExpr.sum(p["x"][i] * p["x"][i + 1] * p["x"][i + 2] for i in range(3)),
     lambda v: sum(ALL[:, i] * ALL[:, i + 1] * ALL[:, i + 2] for i in range(3))),
    ("repeated factor", lambda p: p["x"][0] * p["x"][0] * p["x"][1] * p["x"][0], lambda v: ALL[:, 0] * ALL[:, 1]),
]


@pytest.mark.parametrize("name, build, expected", ALGEBRA, ids=[c[0] for c in ALGEBRA])
def test_algebra_matches_direct_evaluation(parts: dict, name: str, build, expected) -> None:
    values = {k: vals(parts[k]) for k in ("lin", "quad", "cubic")}
    result = build(parts)
    assert isinstance(result, kx.PolynomialExpr)
    np.testing.assert_allclose(result.value(ALL), expected(values), rtol=1e-12, atol=1e-9)


def test_value_in_blocks_of_terms(parts: dict, monkeypatch: pytest.MonkeyPatch) -> None:
    big = parts["cubic"] * parts["quad"] * parts["lin"]
    whole = big.value(ALL)
    monkeypatch.setattr(kx.polynomial, "_VALUE_BLOCK", 3 * len(ALL))  # three terms a block
    np.testing.assert_allclose(big.value(ALL), whole, rtol=1e-12)


def test_terms_are_canonical(parts: dict) -> None:
    x = parts["x"]
    p = x[2] * x[0] * x[1] + x[1] * x[2] * x[0] * x[2] - 2 * x[0] * x[1] * x[2]
    assert (len(p), p.degree, p.to_dict()) == (0, 0, {})  # repeated slots collapse, equal terms merge, zeros go
    q = (x[3] + x[4]) ** 3
    assert q.to_dict() == {(("x", 3),): 1.0, (("x", 4),): 1.0, (("x", 3), ("x", 4)): 6.0}
    slots, coefs = (x[4] * x[1] * x[3] + x[0] * x[2] * x[1]).terms(3)
    assert slots.tolist() == [[0, 1, 2], [1, 3, 4]] and coefs.tolist() == [1.0, 1.0]


def test_vectorised_constructor_equals_operators(parts: dict) -> None:
    m, x = parts["m"], parts["x"]
    built = m.polynomial([x[:3], x[1:4], [("x", 4), ("x", 0), ("x", 0)]], [1.0, -2.0, 0.5], constant=1.0)
    direct = x[0] * x[1] * x[4] - 2 * x[1] * x[2] * x[0] + 0.5 * x[2] * x[3] * x[0] + 1
    assert built.to_dict() == direct.to_dict() and built.constant == direct.constant


def test_expressions_are_values(parts: dict) -> None:
    cubic = parts["cubic"]
    before = cubic.to_dict()
    _ = cubic * cubic + cubic - 1
    assert cubic.to_dict() == before
    slots, coefs = cubic.terms(3)
    slots[:] = 0
    coefs[:] = 9.0
    assert cubic.to_dict() == before


def test_repr_names_labels_and_counts(parts: dict) -> None:
    x = parts["x"]
    assert repr(x[0] * x[1] * x[2] - 1) == "PolynomialExpr(degree 3, 1 terms: 1*('x', 0)*('x', 1)*('x', 2) -1)"
    big = kx.quicksum([x[i] * x[j] * x[k] for i, j, k in itertools.combinations(range(N), 3)])
    assert repr(big).endswith("... (6 more))")


# -- reduction -------------------------------------------------------------------------------------
def random_polynomial(m: kx.Model, x: kx.VarArray, rng: np.random.Generator, terms: int, degree: int) -> kx.PolynomialExpr:
    exprs = []
    for _ in range(terms):
        term = 1
        for s in rng.choice(N, size=rng.integers(1, degree + 1), replace=False):
            term = term * x[int(s)]
        exprs.append(float(rng.integers(-4, 5)) * term)
    poly = kx.quicksum(exprs + [x[0] * x[1] * x[2] * x[3]]) + 0.5
    assert isinstance(poly, kx.PolynomialExpr)
    return poly


def all_auxiliaries(q: kx.CompiledQubo) -> np.ndarray:
    """Every sample of the QUBO: each sample of the model's N variables with every setting of the
    auxiliaries (samples x auxiliaries x slots)."""
    a = q.num_variables - N
    aux = np.array(list(itertools.product([0, 1], repeat=a)), dtype=np.int8).reshape(2 ** a, a)
    full = np.concatenate([np.repeat(ALL[:, None, :], 2 ** a, axis=1),
                           np.broadcast_to(aux, (len(ALL), 2 ** a, a))], axis=2)
    return full


@pytest.mark.parametrize("seed, degree, strength", [(1, 3, None), (2, 4, None), (3, 5, None), (4, 4, 40.0)])
def test_reduction_is_exact_on_every_sample(seed: int, degree: int, strength: float | None) -> None:
    m = kx.Model()
    x = m.binary_array("x", N)
    poly = random_polynomial(m, x, np.random.default_rng(seed), 12, degree)
    m.minimize(poly)
    q = m.compile(reduction_strength=strength)
    assert q.num_variables > N
    full = all_auxiliaries(q)
    flat = full.reshape(-1, q.num_variables)
    energies = q.energies(flat).reshape(full.shape[:2])
    batch = q.decode_arrays(flat)
    feasible = batch.feasible.reshape(full.shape[:2])
    value = poly.value(ALL)
    np.testing.assert_allclose(energies.min(axis=1), value, atol=1e-4)
    assert (feasible.sum(axis=1) == 1).all()  # the auxiliaries are determined by the variables
    np.testing.assert_allclose(energies[feasible], value, atol=1e-4)
    broken = batch.violations[REDUCTIONS].reshape(full.shape[:2])
    assert ((broken > 0) == ~feasible).all()
    if strength is None:  # any broken auxiliary costs at least 1
        assert (energies[~feasible] >= np.repeat(value[:, None], full.shape[1], axis=1)[~feasible] + 1 - 1e-4).all()


def test_reduction_does_not_depend_on_the_number_of_slots() -> None:
    # many slots count the pairs by sorting, few by one dense count: the same reduction
    m = kx.Model()
    x = m.binary_array("x", N)
    poly = random_polynomial(m, x, np.random.default_rng(7), 20, 5)
    few, many = reduce_polynomial(poly, N), reduce_polynomial(poly, 10_000)
    shift = 10_000 - N
    assert few.pairs.shape[0] == many.pairs.shape[0] > 0
    np.testing.assert_array_equal(np.where(few.pairs >= N, few.pairs + shift, few.pairs), many.pairs)
    np.testing.assert_array_equal(np.where(few.rows >= N, few.rows + shift, few.rows), many.rows)
    np.testing.assert_array_equal(few.coefs, many.coefs)


# (terms as tuples of variable numbers, auxiliaries the reduction needs)
SHARING = [
    ([(1, 2, 3), (1, 2, 4)], 1),
    ([(0, 1, 2, 3), (0, 1, 2, 4)], 2),
    ([(0, 1, 2), (2, 3, 4)], 2),
    ([(0, 1, 2, 3, 4)], 3),
    ([(0, 1), (2, 3), (0,)], 0),
    ([(0, 1, 2), (0, 1, 3), (0, 1, 4), (1, 2, 3)], 2),
]


@pytest.mark.parametrize("terms, auxiliaries", SHARING, ids=[str(t) for t, _ in SHARING])
def test_shared_pairs_share_an_auxiliary(terms: list[tuple[int, ...]], auxiliaries: int) -> None:
    m = kx.Model()
    x = m.binary_array("x", N)
    m.minimize(kx.quicksum(m.polynomial([[x[s]] for s in t], [1.0]) for t in terms))
    q = m.compile()
    assert q.num_variables == N + auxiliaries
    assert q.labels[N:] == [Auxiliary(k) for k in range(auxiliaries)]


def test_auxiliaries_are_variables_of_the_qubo_but_not_values() -> None:
    m = kx.Model()
    x, y, z = m.binary("_aux(0)"), m.binary(("_aux", 0)), m.binary("z")
    m.minimize(-x * y * z)
    m.add_at_most_one("few", [x, z], 5.0)
    q = m.compile()
    assert q.labels == ["_aux(0)", ("_aux", 0), "z", Auxiliary(0)]
    assert len(set(q.labels)) == 4 and repr(q.labels[3]) == "_aux(0)"
    assert {v for pair in q.to_dict() for v in pair} == set(q.labels)
    d = q.decode({"_aux(0)": 1, ("_aux", 0): 1, "z": 0, Auxiliary(0): 1})
    assert d.values == {"_aux(0)": 1, ("_aux", 0): 1, "z": 0}
    assert d.broken == {} and d.energy == 0.0
    bad = q.decode([1, 1, 1, 0])
    assert bad.broken == {"few": 1.0, REDUCTIONS: 1.0} and not bad.feasible
    assert q.decode_arrays([[1, 1, 1, 0]]).value("z").tolist() == [1]
    with pytest.raises(ValueError, match="unknown variable _aux"):
        q.decode_arrays([[1, 1, 1, 0]]).value(Auxiliary(0))
    # reweighting keeps the auxiliaries and their penalties
    r = q.reweighted({"few": 0.0})
    assert r.labels == q.labels and r.decode([1, 1, 1, 0]).energy == bad.energy - 5.0 == 2.0


def test_broken_reductions_counted_in_blocks_of_samples(monkeypatch: pytest.MonkeyPatch) -> None:
    m = kx.Model()
    x = m.binary_array("x", N)
    m.minimize(random_polynomial(m, x, np.random.default_rng(9), 30, 5))
    q = m.compile()
    samples = np.random.default_rng(1).integers(0, 2, (50, q.num_variables), dtype=np.int8)
    whole = q.decode_arrays(samples).violations[REDUCTIONS]
    monkeypatch.setattr(kx.decoding, "_CHUNK_ELEMENTS", 2 * (q.num_variables - N))  # two samples a block
    np.testing.assert_array_equal(q.decode_arrays(samples).violations[REDUCTIONS], whole)
    assert whole.max() > 1


def test_compiled_auxiliaries_reach_dimod_and_the_samplers() -> None:
    m = kx.Model()
    x = m.binary_array("x", 4)
    m.minimize(x[0] * x[1] * x[2] * x[3] * -5 + x.sum())  # lowest at all ones: -1
    q = m.compile()
    result = q.sample(num_reads=8, seed=2)
    best = q.decode(result.best_sample)
    assert best.feasible and best.energy == result.best_energy == -1.0
    assert set(best.values.values()) == {1} and len(best.values) == 4
    dimod = pytest.importorskip("dimod")
    bqm = q.to_bqm()
    assert set(bqm.variables) == set(q.labels)
    sampleset = dimod.ExactSolver().sample(bqm)
    assert q.decode(sampleset).energy == pytest.approx(sampleset.first.energy) == -1.0


def test_maximize_a_polynomial(parts: dict) -> None:
    m, cubic = parts["m"], parts["cubic"]
    m.maximize(cubic)
    assert isinstance(m.objective, kx.PolynomialExpr)
    q = m.compile()
    full = all_auxiliaries(q)
    energies = q.energies(full.reshape(-1, q.num_variables)).reshape(full.shape[:2])
    np.testing.assert_allclose(energies.min(axis=1), -cubic.value(ALL), atol=1e-5)


# -- compile leaves the model alone; copies and pickles ---------------------------------------------
def test_compile_changes_nothing_and_repeats(parts: dict) -> None:
    m = parts["m"]
    m.minimize(parts["cubic"] * parts["lin"])
    before = (m.num_variables, repr(m), m.objective.to_dict())
    first = m.compile()
    with pytest.raises(ValueError, match="reduction_strength"):
        m.compile(reduction_strength=-1.0)
    second = m.compile()
    assert (m.num_variables, repr(m), m.objective.to_dict()) == before
    assert first.labels == second.labels and first.to_dict() == second.to_dict()
    # the model grows after compiling: the QUBO keeps its own slots and auxiliaries
    m.binary("late")
    assert first.labels == second.labels and "late" not in first.labels


def test_polynomials_pickle_and_copy(parts: dict) -> None:
    m, cubic = parts["m"], parts["cubic"] * parts["quad"]
    for twin in (pickle.loads(pickle.dumps(cubic)), copy.deepcopy(cubic), copy.copy(cubic)):
        assert twin.to_dict() == cubic.to_dict() and twin.constant == cubic.constant
    m.minimize(cubic)
    m2 = pickle.loads(pickle.dumps(m))
    assert isinstance(m2.objective, kx.PolynomialExpr) and m2.objective._reg is m2.registry
    q, q2 = m.compile(), m2.compile()
    assert q.to_dict() == q2.to_dict()
    q3 = pickle.loads(pickle.dumps(q))
    sample = np.random.default_rng(5).integers(0, 2, (20, q.num_variables))
    assert q3.labels == q.labels and q3.energies(sample).tolist() == q.energies(sample).tolist()
    assert [d.broken for d in q3.decode_many(sample)] == [d.broken for d in q.decode_many(sample)]
    assert pickle.loads(pickle.dumps(q.decode(sample[0]))) == q.decode(sample[0])


def test_crafted_states_are_refused(parts: dict) -> None:
    m = parts["m"]
    m.minimize(parts["cubic"])
    q = m.compile()
    state = q.__getstate__()
    state["reductions"] = state["reductions"][:, [0, 0, 2]]  # a pair of one slot
    with pytest.raises(StateError, match="reductions"):
        kx.CompiledQubo.__new__(kx.CompiledQubo).__setstate__(state)
    p_state = parts["cubic"].__getstate__()
    p_state["terms"] = {3: (np.array([[0, 1]], dtype=np.uint64), np.array([1.0]))}
    with pytest.raises(StateError, match="degree 3"):
        kx.PolynomialExpr.__new__(kx.PolynomialExpr).__setstate__(p_state)


# -- errors ----------------------------------------------------------------------------------------
def overflowing_compile() -> None:
    m = kx.Model(dtype=np.float32)  # float32 overflows where float64 does not
    x = m.binary_array("x", 3)
    m.minimize(x[0] * x[1] * x[2] * 1e30 * 1e30)
    m.compile()


ERRORS = [
    ("power 0 of a polynomial", lambda p: p["cubic"] ** 0, ValueError, "integer >= 1, not 0"),
    ("fractional power", lambda p: p["cubic"] ** 2.5, ValueError, "not 2.5"),
    ("power 1 of a linear expression", lambda p: p["lin"] ** 1, ValueError, "integer >= 2, not 1"),
    ("power 0 of a quadratic expression", lambda p: p["quad"] ** 0, ValueError, "integer >= 1, not 0"),
    ("string factor", lambda p: p["cubic"] * object(), TypeError, "unsupported operand"),
    ("other model", lambda p: p["cubic"] + kx.Model().binary("q") * kx.Model().binary("r"), ValueError,
     "different models"),
    ("objective of another model", lambda p: kx.Model().minimize(p["cubic"]), ValueError, "another model"),
    ("zero strength", lambda p: p["m"].compile(reduction_strength=0), ValueError, "argument 'reduction_strength'"),
    ("nan strength", lambda p: p["m"].compile(reduction_strength=float("nan")), ValueError,
     "argument 'reduction_strength'"),
    ("overflowing product", lambda p: p["cubic"] * 1e30 * 1e30 * 1e30 * 1e30 * 1e30 * 1e30 * 1e30 * 1e30 * 1e30 * 1e30
     * 1e30, ValueError, "not finite"),
    ("coefficient beyond float32", lambda p: overflowing_compile(), ValueError, "argument 'objective'"),
    ("factor count", lambda p: p["m"].polynomial([p["x"][:2], p["x"][:3]], [1.0, 1.0]), ValueError, "lengths differ"),
    ("no factor", lambda p: p["m"].polynomial([], []), TypeError, "argument 'factors'"),
    ("slots not 2-D", lambda p: kx.PolynomialExpr.from_arrays([0, 1], [1.0]), ValueError, "argument 'slots'"),
    ("polynomial constraint", lambda p: p["m"].add_equality("e", p["cubic"], 1, 1.0), TypeError, "argument 'lhs'"),
]


@pytest.mark.parametrize("name, call, exc, message", ERRORS, ids=[c[0] for c in ERRORS])
def test_errors(parts: dict, name: str, call, exc: type[Exception], message: str) -> None:
    m = parts["m"]
    m.minimize(parts["cubic"])
    before = (repr(m), m.compile().to_dict())
    with pytest.raises(exc, match=re.escape(message)):
        call(parts)
    assert (repr(m), m.compile().to_dict()) == before
