"""Moves that keep "exactly k of these binaries" groups, and variables fixed on the model or per call."""

from __future__ import annotations

import itertools
import pickle

import numpy as np
import pytest

import korvalix as kx
import korvalixfunc as kf


def pairs(m, x, matrix):
    """The quadratic form of the upper triangle of ``matrix`` over the binaries ``x``."""
    i, j = np.triu_indices(matrix.shape[0])
    slots = x.slots.ravel()
    return m.quadratic(slots[i], slots[j], matrix[i, j])


def portfolio(n: int = 12, k: int = 5, weight: float = 0.3, seed: int = 1):
    """Pick exactly k of n assets. The objective rewards every pick, and the penalty's weight is
    too small to hold the count on its own: only moves that keep it give k."""
    rng = np.random.default_rng(seed)
    m = kx.Model()
    x = m.binary_array("x", n)
    a = rng.normal(size=(n, n)) * 0.1
    m.minimize(x.dot(rng.normal(size=n) - 2.0) + pairs(m, x, a + a.T))
    m.add_equality("pick", x.sum(), k, weight=weight)
    return m, x


def lower_neighbours(compiled, row, free, group):
    """Free flips and trades of a 1 with a 0 inside the group that lower the QUBO's energy."""
    here = compiled.energy(row)
    found = []
    candidates = []
    for i in free:
        y = row.copy()
        y[i] ^= 1
        candidates.append((f"flip {i}", y))
    ones = [s for s in group if row[s]]
    zeros = [s for s in group if not row[s]]
    for a, b in itertools.product(ones, zeros):
        y = row.copy()
        y[a], y[b] = 0, 1
        candidates.append((f"trade {a} -> {b}", y))
    for what, y in candidates:
        if compiled.energy(y) < here:
            found.append(what)
    return found


STARTS = {
    "random": None,
    "all ones": [[1] * 12],
    "no ones": [[0] * 12],
    "too many, too few": [[1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0], [0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1]],
}


@pytest.mark.parametrize("method", ["anneal", "descent"])
@pytest.mark.parametrize("start", list(STARTS))
def test_a_cardinality_group_holds_k_ones_in_every_read(method, start):
    m, x = portfolio()
    q = m.compile()
    result = q.sample(method=method, num_reads=16, seed=5, num_sweeps=40, initial_states=STARTS[start])
    assert result.parameters["one_hot"] == ["pick"] and result.parameters["cardinality"] == {"pick": 5}
    assert (result.samples.sum(axis=1) == 5).all()
    assert result.decode().feasible.all()
    if method == "descent" or start == "random":  # a descent's end (and a polished one) is a local minimum
        for row in result.samples:
            assert lower_neighbours(q, row, [], list(range(12))) == [], row.tolist()


def test_single_flips_break_the_same_group():
    # the fixture's point: without the moves, the best answers leave the count
    m, _ = portfolio()
    result = m.compile().sample(num_reads=8, seed=5, num_sweeps=200, one_hot="off")
    assert (result.samples.sum(axis=1) != 5).any()
    assert result.parameters["cardinality"] == {}


def test_cardinality_groups_beside_one_hot_groups_and_free_slots():
    rng = np.random.default_rng(3)
    m = kx.Model()
    x = m.binary_array("x", 8)
    y = m.binary_array("y", (2, 3))
    z = m.binary_array("z", 3)
    m.minimize(x.dot(rng.normal(size=8)) + y.dot(rng.normal(size=(2, 3))) + z.dot(rng.normal(size=3))
               + x[0] * z[1] - 2.0 * y[0, 0] * x[3])
    m.add_equality("three", x.sum(), 3, 0.1)
    m.add_one_hot("y0", y[0, :], 0.1)
    m.add_equality("y1", y[1, :].sum(), 1, 0.1)  # an equality "exactly one": a one-hot group too
    m.add_constraint(z.sum() == 3, "all", 0.1)  # k = size: held at all ones
    q = m.compile()
    for method in ("anneal", "descent"):
        result = q.sample(method=method, num_reads=12, seed=2, num_sweeps=30)
        assert sorted(map(str, result.parameters["one_hot"])) == ["all", "three", "y0", "y1"]
        assert result.parameters["cardinality"] == {"three": 3, "all": 3}
        batch = result.decode()
        assert batch.feasible.all(), method


@pytest.mark.parametrize("one_hot, taken", [
    (["pick"], ["pick"]),
    ("off", []),
])
def test_names_and_off_choose_cardinality_groups(one_hot, taken):
    m, _ = portfolio()
    result = m.compile().sample(method="descent", num_reads=2, seed=1, one_hot=one_hot)
    assert result.parameters["one_hot"] == taken


@pytest.mark.parametrize("rhs, coefs", [
    (2.5, None),  # not a whole number of ones: not a cardinality
    (2, [1.0, 2.0, 1.0, 1.0]),  # a coefficient other than 1
])
def test_equalities_that_are_no_cardinality_keep_their_penalty(rhs, coefs):
    m = kx.Model(dtype=np.float64)
    x = m.binary_array("x", 4)
    lhs = x.sum() if coefs is None else x.dot(coefs)
    m.minimize(x.sum())
    if float(rhs).is_integer():
        m.add_equality("c", lhs, rhs, 1.0)
    else:
        m.add_equality("c", 2 * lhs, 2 * rhs, 1.0)
    result = m.compile().sample(method="descent", num_reads=1, seed=1)
    assert result.parameters["one_hot"] == []
    with pytest.raises(ValueError, match="not a one-hot or cardinality constraint"):
        m.compile().sample(one_hot=["c"])


def test_tabu_keeps_single_flips_with_a_cardinality_group():
    m, _ = portfolio()
    result = m.compile().sample(method="tabu", num_reads=2, seed=1, num_iterations=200)
    assert result.parameters["one_hot"] == [] and result.parameters["cardinality"] == {}


def test_a_warm_start_keeps_its_first_ones_and_fills_at_random():
    # no energy change is negative: the descent moves nothing, and the settled start is the answer
    m = kx.Model()
    x = m.binary_array("x", 6)
    m.add_equality("two", x.sum(), 2, 1.0)
    q = m.compile()
    starts = [[0, 1, 1, 1, 0, 1], [0, 0, 0, 1, 0, 0], [0, 0, 0, 0, 0, 0]]
    result = q.sample(method="descent", num_reads=3 * 20, seed=1, initial_states=starts)
    rows = result.samples
    assert (rows[0::3] == [0, 1, 1, 0, 0, 0]).all()  # too many: the first two stay
    assert (rows[1::3, 3] == 1).all() and (rows[1::3].sum(axis=1) == 2).all()  # too few: kept, one added
    assert len({tuple(r) for r in rows[2::3]}) > 1 and (rows[2::3].sum(axis=1) == 2).all()


# -- fixed variables ----------------------------------------------------------------------------------

def fixable():
    rng = np.random.default_rng(11)
    m = kx.Model()
    x = m.binary_array("x", (3, 4))
    s = m.spin("s")
    k = m.integer("k", 0, 10)
    h = m.integer("h", 1, 4, encoding="one-hot", penalty=2.0)
    m.minimize(x.dot(rng.normal(size=(3, 4))) + 0.3 * s * x[1, 1] - 0.2 * k + 0.5 * x[0, 0] * k - h
               + 0.1 * k * h)
    for i in range(3):
        m.add_one_hot(("row", i), x[i, :], 2.0)
    m.add_equality("two", x[:, 2].sum(), 2, 2.0)
    return m, x, s, k, h


@pytest.mark.parametrize("method", ["anneal", "descent", "tabu"])
def test_fixed_variables_never_move_and_are_in_every_answer(method):
    m, x, s, k, h = fixable()
    m.fix(x[0, 1], 1)
    m.fix(k, 7)
    q = m.compile()
    warm = np.ones((2, q.num_variables), dtype=np.uint8)  # starts that disagree with every fixing
    result = q.sample(method=method, num_reads=12, seed=3, num_sweeps=40, num_iterations=300,
                      initial_states=warm, fixed=[(s, -1), ("h", 3)])
    slot = {label: i for i, label in enumerate(q.labels)}
    assert (result.samples[:, slot[("x", 0, 1)]] == 1).all()
    assert np.array_equal(result.energies, q.energies(result.samples))
    for decoded in result.decode_many():
        assert decoded.values["k"] == 7 and decoded.values["s"] == -1 and decoded.values["h"] == 3
        assert decoded.values[("x", 0, 1)] == 1
    # the one-hot row of x[0, 1] leaves its other members no choice: they are fixed too
    assert result.parameters["fixed"] >= 1 + 3 + 4 + 1 + 4 + 3
    if method != "tabu":
        assert result.decode().violations[("row", 0)].max() == 0


def test_sampling_with_fixings_samples_the_unfixed_part():
    # the same reads, the same schedule: the fixed slots are folded into the others' linear terms
    rng = np.random.default_rng(4)
    n = 10
    upper = np.triu(rng.integers(-5, 6, (n, n))).astype(float)
    upper[0, 1] = upper[0, 2] = 1000.0  # couplings of the fixed slot 0: outside the sampled part
    m = kx.Model()
    x = m.binary_array("x", n)
    m.minimize(pairs(m, x, upper))
    q = m.compile()
    got = q.sample(num_reads=6, seed=9, num_sweeps=50, method="anneal", fixed=[(x[0], 1), (("x", 5), 0)])
    free = [i for i in range(n) if i not in (0, 5)]
    reduced = upper[np.ix_(free, free)].copy()
    reduced[np.diag_indices(len(free))] += upper[0, free]  # x0 = 1 adds row 0 to the diagonal
    r, c = np.nonzero(reduced)
    quad = kx.arrays.quad_from_coo(r, c, reduced[r, c], dtype="float64")
    alone = kx.sample(quad, num_reads=6, seed=9, num_sweeps=50, method="anneal", offset=upper[0, 0], num_variables=len(free))
    assert got.parameters["beta_range"] == alone.parameters["beta_range"]
    assert np.array_equal(got.samples[:, free], alone.samples)
    assert np.array_equal(got.energies, alone.energies)
    assert (got.samples[:, 0] == 1).all() and (got.samples[:, 5] == 0).all()


def test_a_quad_takes_fixed_slots():
    quad = kf.Quad([0, 1, 2], [[0, 1], [1, 2], [2]], [[1.0, -3.0], [1.0, -3.0], [1.0]])
    result = kx.sample(quad, num_reads=4, seed=1, method="descent", fixed={1: 0})
    assert (result.samples[:, 1] == 0).all() and result.samples.shape == (4, 3)
    with pytest.raises(ValueError, match="fixed"):
        kx.sample(quad, fixed={3: 1})


def test_everything_fixed_leaves_nothing_to_sample():
    m = kx.Model()
    x = m.binary_array("x", 3)
    m.minimize(x.sum())
    m.fix(x, [1, 0, 1])
    result = m.compile().sample(num_reads=3, seed=1)
    assert result.samples.tolist() == [[1, 0, 1]] * 3 and result.best_energy == 2.0


CONTRADICTIONS = {
    "two 1s in a one-hot row": ({("x", 0, 0): 1, ("x", 0, 3): 1}, r"\('row', 0\).*\('x', 0, 3\)"),
    "three 1s where two are kept": ({("x", 0, 2): 1, ("x", 1, 2): 1, ("x", 2, 2): 1}, "'two'"),
    "too few left for k": ({("x", 0, 2): 0, ("x", 1, 2): 0}, "'two'.*fewer"),
    "a row left without its 1": ({("x", 1, j): 0 for j in range(4)}, "the fixed variables leave constraint"),
    "against the model": ({("x", 2, 0): 0}, r"\('x', 2, 0\) is fixed to 1 on the model"),
    "a binary to 2": ({("x", 1, 1): 2}, "expected 0 or 1"),
    "a spin to 0": ({"s": 0}, "expected -1 or 1"),
    "an integer out of range": ({"k": 11}, r"\[0, 10\]"),
    "an unknown label": ({"nope": 1}, "unknown label 'nope'"),
}


@pytest.mark.parametrize("case", list(CONTRADICTIONS))
def test_contradictory_fixings_are_refused_naming_the_variable(case):
    m, x, *_ = fixable()
    m.fix(x[2, 0], 1)
    fixed, message = CONTRADICTIONS[case]
    with pytest.raises(ValueError, match=message):
        m.compile().sample(num_reads=1, seed=1, fixed=fixed)


def test_fixing_on_the_model_is_all_or_nothing():
    m, x, s, k, _ = fixable()
    m.fix(x[0, 0], 1)
    before = m.fixed_slots
    for variables, value, error in [
        (x[1, :], [1, 0, 2, 0], ValueError),  # the third value is refused: none is fixed
        ([x[1, 0], x[1, 0]], [0, 1], ValueError),  # one variable, two values
        (k, 3.5, ValueError),
        (s, "up", TypeError),
    ]:
        with pytest.raises(error):
            m.fix(variables, value)
        assert m.fixed_slots == before
    m.fix(x[0, 0], 0)  # a new value replaces the old one
    m.unfix(k)  # not fixed: nothing to release
    assert list(m.fixed_slots.values()) == [0]
    m.unfix(x[0, 0])
    assert m.fixed_slots == {}


def test_a_compiled_qubo_keeps_the_fixings_of_its_compile_time():
    m, x, _, k, _ = fixable()
    m.fix(k, 4)
    q = m.compile()
    m.fix(x[0, 0], 1)
    assert set(q.fixed) == {("k", j) for j in range(4)}
    assert q.reweighted({"two": 5.0}).fixed == q.fixed and q.with_parameters().fixed == q.fixed
    assert m.compile().fixed[("x", 0, 0)] == 1


def test_pickles_keep_the_fixings():
    m, x, _, k, _ = fixable()
    m.fix(x[1, 3], 1)
    m.fix(k, 9)
    q = m.compile()
    for restored in (pickle.loads(pickle.dumps(m)).compile(), pickle.loads(pickle.dumps(q))):
        assert restored.fixed == q.fixed
        a = restored.sample(num_reads=4, seed=2, num_sweeps=30)
        b = q.sample(num_reads=4, seed=2, num_sweeps=30)
        assert np.array_equal(a.samples, b.samples)
    state = q.__getstate__()
    state["fixed"] = [(0, 2)]
    with pytest.raises(ValueError, match="fixed slot"):
        kx.CompiledQubo.__new__(kx.CompiledQubo).__setstate__(state)


def test_sudoku_givens_are_solved_by_the_moves():
    """A 4 x 4 Sudoku: one digit per cell, each digit once per row, column and box."""
    m = kx.Model()
    x = m.binary_array("x", (4, 4, 4))  # row, column, digit
    for i in range(4):
        for j in range(4):
            m.add_one_hot(("cell", i, j), x[i, j, :], 1.0)
    for d in range(4):
        for i in range(4):
            m.add_one_hot(("row", i, d), x[i, :, d], 1.0)
            m.add_one_hot(("col", i, d), x[:, i, d], 1.0)
        for b in range(4):
            r, c = 2 * (b // 2), 2 * (b % 2)
            m.add_one_hot(("box", b, d), x[r:r + 2, c:c + 2, d], 1.0)
    givens = {(0, 0): 1, (1, 2): 3, (2, 1): 0, (3, 3): 2}
    for (i, j), d in givens.items():
        m.fix(x[i, j, d], 1)
    result = m.compile().sample(num_reads=8, seed=1, num_sweeps=200)
    assert result.best_energy == 0.0 and result.best().feasible


@pytest.mark.parametrize("ones, message", [
    ([1], "2 numbers for 1 groups|1 numbers for 2 groups"),
    ([1, 4], "group 1 of 3 members cannot hold 4 1s"),
])
def test_the_native_run_checks_the_groups_numbers_of_ones(ones, message):
    from korvalix import _arrays

    graph = _arrays.sampler_graph(6, np.zeros(0, np.uint64), np.zeros(0, np.uint64), np.zeros(0), 0.0)
    with pytest.raises(ValueError, match=f"argument 'group_ones': ({message})"):
        _arrays.start_sampling(graph, 1, 1, 0, 1, np.zeros(0), False, 1, 0, 1, np.zeros(0, np.uint64),
                               np.array([0, 3, 6], np.uint64), np.arange(6, dtype=np.uint64), 0,
                               np.zeros(0, np.uint64), None, None, None, 1, np.array(ones, np.uint64), 0)


def test_the_schedule_of_a_group_with_fixings_leaves_out_its_penalty():
    def model(weight):
        m = kx.Model()
        x = m.binary_array("x", 6)
        m.minimize(x.dot([1.0, 2, 3, 4, 5, 6]) + x[0] * x[1])
        m.add_equality("three", x.sum(), 3, weight=weight)
        return m.compile()

    def schedule(q, **options):
        return q.sample(method="anneal", num_reads=2, seed=1, num_sweeps=10, **options).parameters["beta_range"]

    heavy, weightless = model(1000.0), model(0.0)
    assert schedule(heavy, fixed={("x", 5): 1}) == schedule(weightless, fixed={("x", 5): 1})
    assert schedule(heavy, fixed={("x", 5): 1}) != schedule(heavy)  # computed on the unfixed part


def test_an_equality_of_one_samples_as_the_one_hot_constraint_does():
    def model(one_hot):
        rng = np.random.default_rng(6)
        m = kx.Model()
        x = m.binary_array("x", (3, 5))
        m.minimize(x.dot(rng.normal(size=(3, 5))) + x[0, 1] * x[2, 3])
        for i in range(3):
            if one_hot:
                m.add_one_hot(("row", i), x[i, :], 2.0)
            else:
                m.add_equality(("row", i), x[i, :].sum(), 1, 2.0)
        return m.compile()

    a, b = model(True), model(False)
    assert np.array_equal(a.to_coo()[2], b.to_coo()[2])
    for method in ("anneal", "descent"):
        left = a.sample(method=method, num_reads=6, seed=4, num_sweeps=30)
        right = b.sample(method=method, num_reads=6, seed=4, num_sweeps=30)
        assert right.parameters["one_hot"] == left.parameters["one_hot"] and right.parameters["cardinality"] == {}
        assert np.array_equal(left.samples, right.samples)
