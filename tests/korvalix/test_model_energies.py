"""Energies of random samples against a direct evaluation of the model, for every encoding and
constraint kind; integer values decoded independently of the package."""

from __future__ import annotations

import itertools

import numpy as np
import pytest

import korvalix as kx

ENCODINGS = ["log", "unary", "one-hot", "order"]


def integer_value(bits: np.ndarray, lower: int, upper: int, encoding: str) -> np.ndarray:
    """The integer each row of bits stands for, from the encoding's definition."""
    if encoding == "log":
        weights, total = [], 0
        while total < upper - lower:
            weights.append(min(2 ** len(weights), upper - lower - total))
            total += weights[-1]
        return lower + bits @ np.array(weights, dtype=float).reshape(-1)
    if encoding in ("unary", "order"):
        return lower + bits.sum(axis=1)
    return bits @ np.arange(lower, upper + 1, dtype=float)


def encoding_penalty(bits: np.ndarray, encoding: str) -> np.ndarray:
    if encoding == "one-hot":
        return (bits.sum(axis=1) - 1.0) ** 2
    if encoding == "order":
        return (bits[:, 1:] * (1 - bits[:, :-1])).sum(axis=1)
    return np.zeros(bits.shape[0])


def random_samples(rng: np.random.Generator, n: int, count: int = 64) -> np.ndarray:
    return rng.integers(0, 2, size=(count, n), dtype=np.int8)


@pytest.fixture(params=[np.float64, np.float32], ids=["float64", "float32"])
def dtype(request: pytest.FixtureRequest) -> type:
    """The model's coefficient type: every test runs on both."""
    return request.param  # type: ignore[no-any-return]


def assert_close(got: np.ndarray, want: np.ndarray, dtype: type, rtol: float, atol: float = 0.0, **kw: str) -> None:
    """Equal within the float32 tolerances given, or to the rounding of float64 sums for float64."""
    if dtype is np.float64:
        rtol, atol = 1e-12, 1e-12
    np.testing.assert_allclose(got, want, rtol=rtol, atol=atol, **kw)


@pytest.mark.parametrize("encoding", ENCODINGS)
def test_integer_objective_and_equality(encoding: str, dtype: type) -> None:
    """sum_ij Q_ij v_i v_j + sum_i l_i v_i + w (sum_i a_i v_i - b)^2, through obj_bin and through
    expression algebra, against the values decoded from the bits."""
    rng = np.random.default_rng(7)
    m = kx.Model(dtype=dtype)
    bounds = [(int(lo), int(lo + span)) for lo, span in zip(rng.integers(-3, 4, 4), rng.integers(0, 6, 4))]
    xs = [m.integer(f"v{k}", lo, hi, encoding, penalty=3.0) for k, (lo, hi) in enumerate(bounds)]
    pairs = [(0, 0), (0, 1), (1, 3), (2, 2), (3, 1), (2, 0), (0, 1)]
    qc = rng.uniform(-2, 2, len(pairs)).round(2)
    lc = rng.uniform(-2, 2, 4).round(2)
    via_obj_bin = m.integer_objective(
        quadratic=([xs[i] for i, _ in pairs], [xs[j] for _, j in pairs], qc), linear=(xs, lc))
    via_algebra = kx.quicksum([float(c) * (xs[i] * xs[j]) for (i, j), c in zip(pairs, qc)]
                              + [float(c) * x for x, c in zip(xs, lc)])
    a = rng.integers(1, 4, 4)
    m.minimize(via_obj_bin)
    lows, highs = np.array([lo for lo, _ in bounds]), np.array([hi for _, hi in bounds])
    rhs = float((a @ lows + a @ highs) // 2)  # within the range of the left-hand side
    m.add_equality("eq", m.linear([], []) + kx.quicksum([int(c) * x for c, x in zip(a, xs)]), rhs, 5.0)
    q = m.compile()
    samples = random_samples(rng, q.num_variables)
    values = np.stack([integer_value(samples[:, x.info.first: x.info.first + x.info.size].astype(float), lo, hi, encoding)
                       for x, (lo, hi) in zip(xs, bounds)], axis=1)
    objective = sum(c * values[:, i] * values[:, j] for (i, j), c in zip(pairs, qc)) + values @ lc
    rules = sum(3.0 * encoding_penalty(samples[:, x.info.first: x.info.first + x.info.size].astype(float), encoding)
                for x in xs)
    expected = objective + 5.0 * (values @ a - rhs) ** 2 + rules
    assert_close(q.energies(samples), expected, dtype, 1e-5, atol=1e-4)
    assert_close(via_algebra.value(samples), objective, dtype, 1e-5, atol=1e-4)
    decoded = q.decode_many(samples)
    for k, d in enumerate(decoded[:8]):
        assert [d.values[f"v{i}"] for i in range(4)] == values[k].round().astype(int).tolist()


@pytest.mark.parametrize("sense, encoding", list(itertools.product(["<=", ">="], ENCODINGS)))
def test_inequality_with_slack(sense: str, encoding: str, dtype: type) -> None:
    rng = np.random.default_rng(11)
    m = kx.Model(dtype=dtype)
    x = m.binary_array("x", 6)
    a = rng.integers(-3, 5, 6)
    lhs = x.dot(a) + 1.0
    con = m.add_inequality("cap", lhs, sense, 4.0, weight=2.0, encoding=encoding)
    m.minimize(x.dot(-np.ones(6)))
    q = m.compile()
    s = random_samples(rng, q.num_variables)
    slack = con.slack
    assert slack is not None and slack.label == ("slack", "cap")
    bits = s[:, slack.first: slack.first + slack.size].astype(float)
    sval = integer_value(bits, slack.lower, slack.upper, encoding)
    lhs_v = s[:, :6] @ a + 1.0
    residual = lhs_v + sval - 4.0 if sense == "<=" else lhs_v - sval - 4.0
    expected = -s[:, :6].sum(axis=1) + 2.0 * residual**2 + 2.0 * encoding_penalty(bits, encoding)
    assert_close(q.energies(s), expected, dtype, 1e-6, atol=1e-5)
    # the slack reaches exactly the distance to the extreme left-hand side
    low, high = 1.0 + a[a < 0].sum(), 1.0 + a[a > 0].sum()
    assert slack.upper == (4 - low if sense == "<=" else high - 4)
    excess = np.maximum(lhs_v - 4.0, 0) if sense == "<=" else np.maximum(4.0 - lhs_v, 0)
    for k, d in enumerate(q.decode_many(s)):
        assert d.broken.get("cap", 0.0) == excess[k]


def test_one_hot_and_at_most_one(dtype: type) -> None:
    rng = np.random.default_rng(3)
    m = kx.Model(dtype=dtype)
    x = m.binary_array("x", (3, 4))
    c = rng.normal(size=(3, 4)).round(3)
    m.minimize(x.dot(c))
    for i in range(3):
        m.add_one_hot(("row", i), x[i, :], weight=1.5 + i)
    for j in range(4):
        m.add_at_most_one(("col", j), x[:, j], weight=2.5)
    q = m.compile()
    s = random_samples(rng, 12, 200)
    b = s.reshape(-1, 3, 4).astype(float)
    rows = b.sum(axis=2)
    cols = b.sum(axis=1)
    expected = (b * c).sum(axis=(1, 2)) + ((rows - 1) ** 2 * np.array([1.5, 2.5, 3.5])).sum(axis=1) \
        + 2.5 * (cols * (cols - 1) / 2).sum(axis=1)
    assert_close(q.energies(s), expected, dtype, 1e-6, atol=1e-5)
    for k, d in enumerate(q.decode_many(s[:20])):
        want = {("row", i): abs(rows[k, i] - 1) for i in range(3) if rows[k, i] != 1}
        want.update({("col", j): cols[k, j] - 1 for j in range(4) if cols[k, j] > 1})
        assert d.broken == want


def test_quadratic_algebra_against_brute_force(dtype: type) -> None:
    """Products, squares with constants, sums, differences and scaling of mixed expressions."""
    rng = np.random.default_rng(5)
    m = kx.Model(dtype=dtype)
    x = m.binary_array("x", 5)
    y = m.binary("y")
    L = x.dot([1.0, -2.0, 0.5, 3.0, 0.0]) + 2.0
    M = x[1] + 3 * x[4] - y - 1.0
    exprs = {
        "L*M": (L * M, lambda v, Lv, Mv: Lv * Mv),
        "L**2": (L**2, lambda v, Lv, Mv: Lv**2),
        "(M - 0.5)**2 - L": ((M - 0.5) ** 2 - L, lambda v, Lv, Mv: (Mv - 0.5) ** 2 - Lv),
        "2*L*M - 3*M**2 + 4": (2 * (L * M) - 3 * M**2 + 4, lambda v, Lv, Mv: 2 * Lv * Mv - 3 * Mv**2 + 4),
        "quicksum": (kx.quicksum([L, M, L * M, 1.5, M * 2.0]), lambda v, Lv, Mv: Lv + Mv + Lv * Mv + 1.5 + 2 * Mv),
        "x*x": (x[2] * x[2], lambda v, Lv, Mv: v[:, 2]),
        "1 - L": (1 - L, lambda v, Lv, Mv: 1 - Lv),
        "quadratic": (m.quadratic(x[[0, 1, 4]], x[[4, 1, 0]], [1.0, 2.0, -1.0], 0.25),
                      lambda v, Lv, Mv: v[:, 0] * v[:, 4] * 0.0 + 2 * v[:, 1] + 0.25),
    }
    s = random_samples(rng, m.num_variables, 64).astype(float)
    Lv = s[:, :5] @ np.array([1.0, -2.0, 0.5, 3.0, 0.0]) + 2.0
    Mv = s[:, 1] + 3 * s[:, 4] - s[:, 5] - 1.0
    for name, (expr, direct) in exprs.items():
        got = expr.value(s) if isinstance(expr, kx.QuadraticExpr) else expr.value(s)
        assert_close(got, direct(s, Lv, Mv), dtype, 1e-6, atol=1e-5, err_msg=name)


@pytest.mark.parametrize("terms", [7, 20_000])  # a sort for few terms, a counting pass for many
def test_vectorised_constructors_fold_repeats(terms: int, dtype: type) -> None:
    rng = np.random.default_rng(terms)
    m = kx.Model(dtype=dtype)
    x = m.binary_array("x", 300)
    u, v = rng.integers(0, 300, terms), rng.integers(0, 300, terms)
    c = rng.integers(-4, 5, terms).astype(float)
    lin = m.linear(x[u], c, constant=1.5)
    quad = m.quadratic(x[u], x[v], c)
    idx, coef = lin.terms()
    assert bool(np.all(idx[1:] > idx[:-1]))
    s = random_samples(rng, 300, 16).astype(float)
    assert_close(lin.value(s), s[:, u] @ c + 1.5, dtype, 1e-6)
    assert_close(quad.value(s), (s[:, u] * s[:, v]) @ c, dtype, 1e-6)


@pytest.mark.parametrize("encoding", ENCODINGS)
def test_integer_array(encoding: str, dtype: type) -> None:
    rng = np.random.default_rng(9)
    m = kx.Model(dtype=dtype)
    a = m.integer_array("a", (2, 3), -1, 4, encoding, penalty=2.0)
    c = rng.integers(-3, 4, (2, 3)).astype(float)
    u, v = np.array([0, 1, 5, 5]), np.array([3, 1, 2, 5])
    q = rng.uniform(-1, 1, 4).round(2)
    numbers = a.numbers.ravel()
    m.minimize(m.integer_objective(quadratic=(numbers[u], numbers[v], q)) + a.dot(c) + a.sum() * 0.5)
    compiled = m.compile()
    s = random_samples(rng, compiled.num_variables, 64)
    infos = [a[i, j].info for i in range(2) for j in range(3)]
    vals = np.stack([integer_value(s[:, i.first: i.first + i.size].astype(float), -1, 4, encoding) for i in infos], axis=1)
    rules = sum(2.0 * encoding_penalty(s[:, i.first: i.first + i.size].astype(float), encoding) for i in infos)
    expected = (vals[:, u] * vals[:, v]) @ q + vals @ (c.ravel() + 0.5) + rules
    assert_close(compiled.energies(s), expected, dtype, 1e-5, atol=1e-4)
    first = compiled.decode(s[0])
    assert [first.values[("a", i, j)] for i in range(2) for j in range(3)] == vals[0].round().astype(int).tolist()
    assert compiled.labels[infos[4].first] == (("a", 1, 1), 0)


def exported_energies(entries: dict, offset: float, labels: list, samples: np.ndarray) -> np.ndarray:
    """The energy of each sample from a QUBO's exported entries (float32 coefficients, summed in
    float64), independently of the package's energy kernel."""
    slot = {lab: k for k, lab in enumerate(labels)}
    u = np.array([slot[a] for a, _ in entries], dtype=np.intp)
    v = np.array([slot[b] for _, b in entries], dtype=np.intp)
    coefs = np.array(list(entries.values()), dtype=np.float64)
    x = samples.astype(np.float64)
    return offset + (x[:, u] * x[:, v]) @ coefs


def repeated_pairs(kind: str) -> kx.Model:
    """float32 models holding one pair of slots in several terms, which float32 adds otherwise
    than float64 does (0.1 + 0.2 + 0.3)."""
    m = kx.Model(dtype=np.float32)
    x = m.binary_array("x", 4)
    if kind == "one call":
        m.minimize(m.quadratic(x[[0, 1, 0, 2, 3]], x[[1, 0, 1, 2, 2]], [0.1, 0.2, 0.3, 0.7, 1.1]) + 0.25)
    elif kind == "with a constraint":
        m.minimize(m.quadratic(x[[0, 0, 0]], x[[1, 1, 1]], [0.1, 0.2, 0.3]) - 0.3 * x[3])
        m.add_at_most_one("few", x[1:], 0.7)
    else:  # many random repeats over every pair, both orders
        rng = np.random.default_rng(3)
        u, v = rng.integers(0, 4, 200), rng.integers(0, 4, 200)
        m.minimize(m.quadratic(x[u], x[v], rng.uniform(-1, 1, 200)))
    return m


@pytest.mark.parametrize("kind", ["one call", "with a constraint", "random repeats"])
def test_float32_energies_are_those_of_the_exported_entries(kind: str) -> None:
    """Every energy a float32 QUBO reports (energies, energy, decoding, the samplers) is the value
    of the function its exports describe, a pair given several times counted with the float32 sum
    that to_dict and to_coo hold."""
    q = repeated_pairs(kind).compile()
    s = np.array(list(itertools.product((0, 1), repeat=4)), dtype=np.int8)
    want = exported_energies(q.to_dict(), q.offset, q.labels, s)
    r, c, v = q.to_coo()
    assert dict(zip(zip(r.tolist(), c.tolist()), v.tolist())) == {
        (q.labels.index(a), q.labels.index(b)): w for (a, b), w in q.to_dict().items()}
    np.testing.assert_allclose(q.energies(s), want, rtol=1e-13, atol=1e-13)
    np.testing.assert_allclose([q.energy(row) for row in s], want, rtol=1e-13, atol=1e-13)
    np.testing.assert_allclose([d.energy for d in q.decode_many(s)], want, rtol=1e-13, atol=1e-13)
    np.testing.assert_allclose(q.decode_arrays(s).energies, want, rtol=1e-13, atol=1e-13)
    assert q.decode(s[-1]).energy == pytest.approx(float(want[-1]), rel=1e-13, abs=1e-13)
    result = q.sample(method="descent", num_reads=16, seed=4, initial_states=s)
    np.testing.assert_allclose(result.energies, exported_energies(q.to_dict(), q.offset, q.labels, result.samples),
                               rtol=1e-13, atol=1e-13)
    # a Quad sampled on its own: the reported energies are those of its entries too
    quad = q.quad
    qr, qc, qv = kx.arrays.quad_to_coo(quad)
    direct = kx.sample(quad, offset=q.offset, method="descent", num_reads=16, seed=4, initial_states=s)
    entries = {(int(a), int(b)): float(w) for a, b, w in zip(qr, qc, qv)}
    np.testing.assert_allclose(direct.energies, exported_energies(entries, q.offset, list(range(4)), direct.samples),
                               rtol=1e-13, atol=1e-13)
