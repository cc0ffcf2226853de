"""Comparisons of expressions as constraints, penalties given as expressions, and the penalty
energy of each constraint in decoded samples."""

from __future__ import annotations

import copy
import itertools
import pickle

import numpy as np
import pytest

import korvalix as kx
from test_model_atomic import run_interrupted


def every_sample(n: int) -> np.ndarray:
    return np.array(list(itertools.product((0, 1), repeat=n)), dtype=np.int8)


def qubo_of(m: kx.Model) -> tuple:
    q = m.compile()
    r, c, v = q.to_coo()
    return tuple(q.labels), r.tolist(), c.tolist(), v.tolist(), q.offset


@pytest.fixture
def parts() -> tuple[kx.Model, kx.VarArray, kx.IntVar]:
    m = kx.Model()
    x = m.binary_array("x", 3)
    k = m.integer("k", 3, 6)  # offset 3, slots of weights 1 and 2
    return m, x, k


# -- the comparison objects ------------------------------------------------------------------------
# each case: the comparison, its sense, and the difference of its two sides
COMPARISONS = {
    "expr == number": (lambda x, k: x.sum() == 3, "==", lambda x, k: x.sum() - 3),
    "constant moves right": (lambda x, k: x[0] + 1 <= 2, "<=", lambda x, k: x[0] + 1 - 2),
    "number <= expr": (lambda x, k: 3 <= x.sum(), ">=", lambda x, k: x.sum() - 3),
    "number >= expr": (lambda x, k: 2 >= 2 * x[0] - 1, "<=", lambda x, k: 2 * x[0] - 1 - 2),
    "expr == expr": (lambda x, k: x[0] + 2 == x[1] - x[2], "==", lambda x, k: x[0] + 2 - x[1] + x[2]),
    "numpy scalar": (lambda x, k: x.sum() >= np.float64(1.5), ">=", lambda x, k: x.sum() - 1.5),
    "integer variable": (lambda x, k: k <= 5, "<=", lambda x, k: k - 5),
    "quadratic == number": (lambda x, k: x[0] * x[1] == 1, "==", lambda x, k: x[0] * x[1] - 1),
    "linear <= quadratic": (lambda x, k: x[2] + 1 <= x[0] * x[1], "<=", lambda x, k: x[2] + 1 - x[0] * x[1]),
    "quadratic >= linear": (lambda x, k: x[0] * x[1] + 2 >= x[2], ">=", lambda x, k: x[0] * x[1] + 2 - x[2]),
}


@pytest.mark.parametrize("case", list(COMPARISONS))
def test_a_comparison_is_the_difference_of_its_sides_against_a_number(parts, case: str) -> None:
    m, x, k = parts
    make, sense, diff = COMPARISONS[case]
    c = make(x, k)
    assert isinstance(c, kx.Comparison)
    assert c.sense == sense
    assert c.lhs.constant == 0.0
    quadratic = isinstance(diff(x, k), kx.QuadraticExpr)
    assert isinstance(c.lhs, kx.QuadraticExpr) == quadratic
    samples = every_sample(m.num_variables)
    np.testing.assert_array_equal(c.lhs.value(samples) - c.rhs, diff(x, k).value(samples))


def test_the_repr_reads_like_the_comparison(parts) -> None:
    _, x, _ = parts
    assert repr(x[0] + 1 <= 2) == "Comparison(LinearExpr(1 terms: 1*('x', 0)) <= 1)"
    assert repr(3 <= x[0] * x[1]) == "Comparison(QuadraticExpr(1 entries: 1*('x', 0)*('x', 1)) >= 3)"


def test_a_comparison_is_no_truth_value(parts) -> None:
    _, x, _ = parts
    c = x.sum() == 3
    for use in (lambda: bool(c), lambda: not c, lambda: 1 if c else 0, lambda: x[0] in [x[1]]):
        with pytest.raises(TypeError, match=r"a constraint, not a truth value: pass it to Model.add_constraint"):
            use()
    assert x[0] in [x[0]]  # the same object is found without a comparison


@pytest.mark.parametrize("op", ["!=", "<", ">"])
@pytest.mark.parametrize("left", ["linear", "quadratic", "integer"])
def test_other_comparisons_are_refused_naming_the_supported_ones(parts, op: str, left: str) -> None:
    _, x, k = parts
    expr = {"linear": x[0], "quadratic": x[0] * x[1], "integer": k}[left]
    with pytest.raises(TypeError, match=rf"'{op}' is not supported on expressions: .*'==', '<=' or '>='"):
        eval(f"expr {op} 1", {"expr": expr})


def test_expressions_are_unhashable(parts) -> None:
    _, x, k = parts
    for expr in (x[0], x[0] * x[1], k):
        with pytest.raises(TypeError, match="unhashable"):
            hash(expr)
    assert hash(x[0] == 1) is not None  # the comparison is a plain object


def test_comparing_with_other_objects_or_models(parts) -> None:
    _, x, _ = parts
    assert (x[0] == "x") is False and (x[0] == None) is False  # noqa: E711
    other = kx.Model().binary("y")
    with pytest.raises(ValueError, match="different models"):
        x[0] == other


def test_comparisons_pickle_and_copy(parts) -> None:
    m, x, _ = parts
    c = x[0] - x[1] <= 1
    for twin in (pickle.loads(pickle.dumps(c)), copy.deepcopy(c)):
        assert (twin.sense, twin.rhs) == ("<=", 1.0)
        assert twin.lhs.terms()[1].tolist() == [1.0, -1.0]
    assert copy.copy(c) is c


# -- add_constraint ---------------------------------------------------------------------------------
# each case: add_constraint's call, and the add_equality / add_inequality call it stands for
SAME_AS = {
    "==": (lambda m, x, k: m.add_constraint(x.sum() == 2, "c", 3.0),
           lambda m, x, k: m.add_equality("c", x.sum(), 2, 3.0)),
    "== of two sides": (lambda m, x, k: m.add_constraint(x[0] + 1 == 2 - x[1], "c", 3.0),
                        lambda m, x, k: m.add_equality("c", x[0] + x[1], 1, 3.0)),
    "<=": (lambda m, x, k: m.add_constraint(x.sum() <= 1, "c", 2.0),
           lambda m, x, k: m.add_inequality("c", x.sum(), "<=", 1, 2.0)),
    ">= reversed": (lambda m, x, k: m.add_constraint(1 <= x.dot([1, 2, 3]), "c", 2.0),
                    lambda m, x, k: m.add_inequality("c", x.dot([1, 2, 3]), ">=", 1, 2.0)),
    "integer": (lambda m, x, k: m.add_constraint(k + x[0] <= 5, "c", 1.5),
                lambda m, x, k: m.add_inequality("c", k + x[0], "<=", 5, 1.5)),
    "one-hot slack": (lambda m, x, k: m.add_constraint(x.sum() >= 1, "c", 1.0, encoding="one-hot"),
                      lambda m, x, k: m.add_inequality("c", x.sum(), ">=", 1, 1.0, encoding="one-hot")),
}


@pytest.mark.parametrize("case", list(SAME_AS))
def test_add_constraint_builds_what_add_equality_and_add_inequality_build(case: str) -> None:
    built = []
    for call in SAME_AS[case]:
        m = kx.Model()
        x = m.binary_array("x", 3)
        k = m.integer("k", 3, 6)
        m.minimize(x[0] * x[2] - k)
        con = call(m, x, k)
        built.append((qubo_of(m), con.kind, con.weight, tuple(m.constraints), m.num_variables))
    assert built[0] == built[1]


def test_add_constraint_errors(parts) -> None:
    m, x, _ = parts
    before = qubo_of(m)
    with pytest.raises(TypeError, match=r"argument 'comparison': expected a comparison .* got bool; .*its sum\(\)"):
        m.add_constraint(x == 1, "c", 1.0)  # a VarArray: plain identity
    with pytest.raises(TypeError, match=r"got LinearExpr"):
        m.add_constraint(x.sum(), "c", 1.0)  # type: ignore[arg-type]
    with pytest.raises(TypeError, match=r"quadratic expression, whose squared penalty would be quartic.*add_penalty"):
        m.add_constraint(x[0] * x[1] <= 0, "c", 1.0)
    with pytest.raises(ValueError, match=r"== 4 cannot hold \(the left-hand side lies in \[0, 3\]\)"):
        m.add_constraint(x.sum() == 4, "c", 1.0)
    with pytest.raises(ValueError, match="argument 'weight'"):
        m.add_constraint(x.sum() <= 1, "c", -1.0)
    assert qubo_of(m) == before and not m.constraints
    m.add_constraint(x.sum() <= 1, "c", 1.0)
    with pytest.raises(ValueError, match="constraint name 'c' is already in the model"):
        m.add_constraint(x.sum() >= 1, "c", 1.0)


# -- add_penalty ------------------------------------------------------------------------------------
ACCEPTED = {
    "product": lambda m, x: x[0] * x[1],
    "square": lambda m, x: (x[0] + x[1] - 1) ** 2,
    "implication": lambda m, x: x[0] * (1 - x[1]),
    "linear, non-negative": lambda m, x: 2 * x[0] + x[2],
    "linear with a constant": lambda m, x: 1 - x[0],
    "quadratic without products": lambda m, x: (x[0] + 2 * x[1]).to_quadratic(),
    "many linear terms": lambda m, x: m.binary_array("y", 40).sum(),
    "many non-negative products": lambda m, x: kx.quicksum(y * z for y, z in itertools.pairwise(m.binary_array("y", 30))),
}


@pytest.mark.parametrize("case", list(ACCEPTED))
def test_a_penalty_checked_to_be_zero_exactly_where_it_holds_is_accepted(parts, case: str) -> None:
    m, x, _ = parts
    expr = ACCEPTED[case](m, x)
    con = m.add_penalty("p", expr, 2.0)
    assert (con.kind, con.weight, con.rhs, con.checked) == ("penalty", 2.0, 0.0, True)
    assert "checked" in repr(con) and "not checked" not in repr(con)
    samples = every_sample(m.num_variables) if m.num_variables <= 12 else np.random.default_rng(1).integers(
        0, 2, (64, m.num_variables))
    np.testing.assert_array_equal(con.expression.value(samples), expr.value(samples))


REFUSED = {  # over x, three binaries, and y, too many binaries to try every assignment
    "linear goes negative": (lambda x, y: x[0] - x[1], r"must be >= 0 everywhere, but its minimum is -1, at \{\('x', 1\): 1\}"),
    "quadratic goes negative": (lambda x, y: x[0] + x[1] - 3 * x[0] * x[1],
                                r"minimum is -1, at \{\('x', 0\): 1, \('x', 1\): 1\} \(every other variable 0\)"),
    "linear never zero": (lambda x, y: x[0] + 1, r"must be 0 where the constraint holds, but its minimum is 1, "
                                                 r"at the assignment where every variable is 0, so the constraint can never hold"),
    "quadratic never zero": (lambda x, y: (x[0] + x[1] - 1) ** 2 + 0.5, r"minimum is 0.5, .* can never hold"),
    "constant": (lambda x, y: x[0] * 0 - 2, r"minimum is -2"),
    "large, linear": (lambda x, y: y.sum() - 2 * y[3], r"minimum is -1, at \{\('y', 3\): 1\}"),
    "large, negative at zero": (lambda x, y: y.sum() ** 2 - 1, r"but it is -1 at the assignment where every variable is 0"),
    "large, negative at one variable": (lambda x, y: (y.sum() - 2) ** 2 - 3.5, r"but it is -2.5 at \{\('y', 0\): 1\}"),
    "large, never zero": (lambda x, y: kx.quicksum(a * b for a, b in itertools.pairwise(y)) + 1,
                          r"must be 0 where the constraint holds, but it is at least 1 everywhere"),
}


@pytest.mark.parametrize("case", list(REFUSED))
def test_a_penalty_proved_wrong_is_refused_with_its_minimum(case: str) -> None:
    make, message = REFUSED[case]
    m = kx.Model()
    x, y = m.binary_array("x", 3), m.binary_array("y", 24)
    with pytest.raises(ValueError, match=rf"^constraint 'p': a penalty .*{message}"):
        m.add_penalty("p", make(x, y), 1.0)
    assert not m.constraints


@pytest.mark.parametrize("n", [5, 9, 11, 20])
def test_the_exhaustive_check_finds_the_minimum_of_a_random_quadratic(n: int) -> None:
    m = kx.Model()
    y = m.binary_array("y", n)
    rng = np.random.default_rng(n)
    u, v = np.triu_indices(n)
    expr = m.quadratic(y.slots[u], y.slots[v], rng.integers(-4, 5, u.size).astype(float))
    samples = every_sample(n)
    values = expr.value(samples)
    least = float(values.min())
    assert least < 0
    with pytest.raises(ValueError, match=rf"but its minimum is {least:g}, at ") as refused:
        m.add_penalty("p", expr, 1.0)
    shown = str(refused.value).split(", at ")[1].split(" (every")[0]  # {label: 1, ...}, at most 8 shown
    if "..." not in shown:
        where = eval(shown)
        at = np.array([[int(("y", i) in where) for i in range(n)]], dtype=np.int8)
        assert float(expr.value(at)[0]) == least
    assert m.add_penalty("p", expr - least, 1.0).checked  # 0 at its minimum: accepted


def test_a_penalty_that_cannot_be_checked_cheaply_is_accepted_and_marked() -> None:
    m = kx.Model()
    y = m.binary_array("y", 24)
    one_hot = (y.sum() - 1) ** 2  # a valid penalty, but too many variables to try them all
    con = m.add_penalty("one", one_hot, 1.0)
    assert con.checked is False and "not checked" in repr(con)
    twin = pickle.loads(pickle.dumps(m))
    assert twin.constraints["one"].checked is False
    assert pickle.loads(pickle.dumps(m.compile())).constraints["one"].checked is False
    assert copy.deepcopy(m).constraints["one"].with_weight(3.0).checked is False


def test_add_penalty_errors(parts) -> None:
    m, x, _ = parts
    with pytest.raises(TypeError, match="argument 'expr': expected a linear or quadratic expression, got Comparison"):
        m.add_penalty("p", x[0] == 1, 1.0)  # type: ignore[arg-type]
    with pytest.raises(ValueError, match="belongs to another model"):
        m.add_penalty("p", kx.Model().binary("z"), 1.0)
    with pytest.raises(ValueError, match="argument 'weight'"):
        m.add_penalty("p", x[0], float("nan"))
    m.add_penalty("p", x[0], 1.0)
    with pytest.raises(ValueError, match="constraint name 'p' is already in the model"):
        m.add_penalty("p", x[1], 1.0)


# -- penalty energies in decoding -------------------------------------------------------------------
@pytest.fixture
def mixed() -> kx.Model:
    m = kx.Model()
    x = m.binary_array("x", 4)
    k = m.integer("k", 0, 2)
    m.minimize(x.dot([1.0, -2.0, 0.5, 1.0]) - k + 0.25)
    m.add_one_hot("one", x[:2], 2.0)
    m.add_constraint(x[2] + k <= 2, "cap", 1.5)
    m.add_at_most_one("few", x[1:], 0.5)
    m.add_penalty("imply", x[0] * (1 - x[3]), 3.0)
    m.add_penalty("lin", x[2] + 0.5 * x[3], 0.75)
    return m


def test_penalty_energies_are_each_weighted_block_and_add_up_to_the_energy(mixed: kx.Model) -> None:
    q = mixed.compile()
    samples = every_sample(q.num_variables)
    batch = q.decode_arrays(samples)
    total = mixed.objective.value(samples)
    for name, con in mixed.constraints.items():
        direct = con.weight * con.expression.value(samples)
        np.testing.assert_allclose(batch.penalties[name], direct, rtol=1e-12, atol=1e-12)
        np.testing.assert_array_equal(batch.violations[name], con.violations(samples))
        total = total + direct
    np.testing.assert_allclose(batch.energies, total, rtol=1e-6, atol=1e-6)
    # a penalty's violation is its value, and it makes a sample infeasible
    imply = mixed.constraints["imply"].expression.value(samples)
    np.testing.assert_array_equal(batch.violations["imply"], imply)
    assert not batch.feasible[imply > 0].any()
    for k in (0, 5, len(samples) - 1):
        d = batch[k]
        assert d.penalties == {name: float(v[k]) for name, v in batch.penalties.items()}
        assert d.feasible == bool(batch.feasible[k])
        assert ("imply" in d.broken) == bool(imply[k] > 0)
    single = q.decode(samples[-1])
    assert single.penalties == batch[len(samples) - 1].penalties
    assert pickle.loads(pickle.dumps(single)).penalties == single.penalties


def test_penalty_energies_arrays_are_read_only(mixed: kx.Model) -> None:
    batch = mixed.compile().decode_arrays(every_sample(mixed.num_variables)[:3])
    with pytest.raises(ValueError, match="read-only"):
        batch.penalties["one"][0] = 1.0


def test_a_penalty_is_reweighted_like_any_constraint(mixed: kx.Model) -> None:
    q = mixed.compile()
    sample = np.zeros(q.num_variables, dtype=np.int8)
    sample[0] = 1  # x[0] without x[3]
    assert q.weights["imply"] == 3.0 and q.decode(sample).penalties["imply"] == 3.0
    lighter = q.reweighted({"imply": 1.0})
    assert lighter.decode(sample).penalties["imply"] == 1.0
    assert lighter.energy(sample) == q.energy(sample) - 2.0
    mixed.set_weight("imply", 0.0)
    zero = mixed.compile().decode(sample)
    assert zero.penalties["imply"] == 0.0 and "imply" in zero.broken  # still broken, at no cost


def test_models_with_penalties_pickle_and_copy(mixed: kx.Model) -> None:
    samples = every_sample(mixed.num_variables)
    want = mixed.compile().decode_arrays(samples)
    for twin in (pickle.loads(pickle.dumps(mixed)), copy.deepcopy(mixed)):
        con = twin.constraints["imply"]
        assert (con.kind, con.checked, con.weight) == ("penalty", True, 3.0)
        got = twin.compile().decode_arrays(samples)
        for name in mixed.constraints:
            np.testing.assert_array_equal(got.penalties[name], want.penalties[name])
    compiled = pickle.loads(pickle.dumps(mixed.compile()))
    np.testing.assert_array_equal(compiled.decode_arrays(samples).violations["imply"], want.violations["imply"])


# -- all or nothing ---------------------------------------------------------------------------------
CALLS = {
    "add_constraint <=": lambda m, x: m.add_constraint(x.sum() + x[0] <= 2, "c", 1.0),
    "add_constraint ==": lambda m, x: m.add_constraint(x[0] == x[1], "c", 1.0),
    "add_penalty": lambda m, x: m.add_penalty("c", x[0] * x[1] + x[2] * (1 - x[0]), 2.0),
}


@pytest.mark.parametrize("error", [KeyboardInterrupt, MemoryError])
@pytest.mark.parametrize("name", list(CALLS))
def test_an_exception_at_any_line_leaves_the_model_before_or_after(name: str, error: type[BaseException]) -> None:
    def fresh() -> tuple[kx.Model, kx.VarArray]:
        m = kx.Model()
        x = m.binary_array("x", 3)
        m.minimize(x[0] - x[1])
        return m, x

    def state(m: kx.Model) -> tuple:
        return qubo_of(m), tuple(m.constraints), len(m.registry.integers)

    m, x = fresh()
    before = state(m)
    CALLS[name](m, x)
    after = state(m)
    k = 1
    while True:
        m, x = fresh()
        done = run_interrupted(lambda: CALLS[name](m, x), k, error)
        assert state(m) in (before, after), f"left half-done by an exception at line event {k}"
        if done:
            break
        k += 1
    assert k > 3
