"""The coefficient type of a model: float64 by default, float32 on request.

Number partitioning solved exactly shows what float32 loses and float64 keeps; exports, pickles,
samplers and mixed arithmetic keep the model's type.
"""

from __future__ import annotations

import copy
import pickle
import re
import warnings

import numpy as np
import pytest

import korvalix as kx
import korvalixfunc as kf
from korvalix import _arrays

N = 14
ALL_SAMPLES = ((np.arange(2**N)[:, None] >> np.arange(N)) & 1).astype(np.int8)


def partition(numbers: np.ndarray, dtype: type) -> kx.CompiledQubo:
    """(sum a_i (2 x_i - 1))**2: the squared difference of the two halves."""
    m = kx.Model(dtype=dtype)
    x = m.binary_array("a", numbers.size)
    m.minimize((x.dot(2.0 * numbers) - float(numbers.sum())) ** 2)
    return m.compile()


@pytest.mark.parametrize("low", [10**3, 10**4, 10**5])
def test_number_partitioning_is_solved_exactly_in_float64_and_warned_about_in_float32(low: int) -> None:
    numbers = np.random.default_rng(low).integers(low, 2 * low, N)
    # every partition's difference, in integers
    diffs = np.abs(ALL_SAMPLES.astype(np.int64) @ (2 * numbers) - int(numbers.sum()))
    best = int(diffs.min())
    with warnings.catch_warnings():
        warnings.simplefilter("error", kx.PrecisionWarning)
        q = partition(numbers.astype(float), np.float64)
    energies = q.energies(ALL_SAMPLES)
    np.testing.assert_array_equal(energies, (diffs**2).astype(float))  # every energy exact
    assert diffs[int(np.argmin(energies))] == best
    with pytest.warns(kx.PrecisionWarning, match=r"float32 .* float64 coefficients \(the default"):
        partition(numbers.astype(float), np.float32)


def test_a_float64_model_warns_only_beyond_2_53() -> None:
    m = kx.Model()
    x = m.binary_array("x", 2)
    m.minimize(float(2**40) * x[0] * x[1] + x[0])
    with warnings.catch_warnings():
        warnings.simplefilter("error", kx.PrecisionWarning)
        m.compile()
    m.minimize(float(2**53) * x[0] * x[1] + x[0])
    with pytest.warns(kx.PrecisionWarning, match=r"float64 .* 9007199254740992 on \(\('x', 0\), \('x', 1\)\).*2\*\*53"):
        m.compile()


# -- the dtype argument ---------------------------------------------------------------------------

@pytest.mark.parametrize("given, expected", [
    (np.float64, np.float64), (np.float32, np.float32), (np.dtype("float64"), np.float64),
    (np.dtype(np.float32), np.float32), ("float64", np.float64), ("float32", np.float32), ("f4", np.float32),
])
def test_dtype_accepts_what_numpy_users_pass(given: object, expected: type) -> None:
    m = kx.Model(dtype=given)
    x = m.binary_array("x", 2)
    m.minimize(x[0] * x[1] + 0.1 * x[0])
    q = m.compile()
    assert m.dtype == q.dtype == m.objective.dtype == np.dtype(expected)
    assert isinstance(m.dtype, np.dtype)
    assert q.to_coo()[2].dtype == np.dtype(expected) and (x[0] + x[1]).terms()[1].dtype == np.dtype(expected)
    assert kx.Model().dtype == np.float64


@pytest.mark.parametrize("given, error", [
    (np.int32, ValueError), ("float16", ValueError), (np.complex128, ValueError), (">f8", ValueError),
    (None, ValueError), ("double precision", TypeError), (3.5, TypeError), (object(), TypeError),
])
def test_dtype_refuses_anything_else_naming_it(given: object, error: type) -> None:
    with pytest.raises(error, match=re.escape(f"argument 'dtype': expected numpy.float32 or numpy.float64, got {given!r}")):
        kx.Model(dtype=given)


# -- what float64 keeps ---------------------------------------------------------------------------

def exact_model(dtype: type = np.float64) -> kx.Model:
    """Coefficients float32 cannot hold (0.1, 2**24 + 1), every kind of variable and constraint."""
    m = kx.Model(dtype=dtype)
    x = m.binary_array("x", 4)
    b = m.binary("b")
    k = m.integer("k", -3, 9)
    h = m.integer("h", 0, 3, "one-hot", penalty=2.5)
    m.minimize(x.dot([0.1, float(2**24 + 1), -0.3, 1e-9]) * b + k * 0.7 - h + 1 / 3
               + m.integer_objective(quadratic=([k], [h], [0.2]), linear=([k], [0.1])))
    m.add_equality("eq", x[0] + x[1] + b, 1, 0.1)
    m.add_inequality("le", x.dot([0.5, 1.5, 2.5, 1.0]), "<=", 3.0, 1.1)
    m.add_one_hot("one", x[1:3], 7.0)
    m.add_at_most_one("few", [x[0], x[3], b], 1.3)
    return m


def direct_energies(m: kx.Model, s: np.ndarray) -> np.ndarray:
    """exact_model's QUBO evaluated from its definition in float64."""
    q = m.compile()
    s = s.astype(np.float64)
    col = {lab: i for i, lab in enumerate(q.labels)}
    x = s[:, [col[("x", i)] for i in range(4)]]
    b = s[:, col["b"]]
    kinfo, hinfo = m.registry.integer("k"), m.registry.integer("h")
    kv = kinfo.offset + s[:, kinfo.first: kinfo.first + kinfo.size] @ np.asarray(kinfo.weights)
    hbits = s[:, hinfo.first: hinfo.first + hinfo.size]
    hv = hbits @ np.asarray(hinfo.weights)
    slack = m.registry.integer(("slack", "le"))
    sv = s[:, slack.first: slack.first + slack.size] @ np.asarray(slack.weights)
    objective = (x @ np.array([0.1, 2**24 + 1, -0.3, 1e-9])) * b + 0.7 * kv - hv + 1 / 3 + 0.2 * kv * hv + 0.1 * kv
    return (objective + 0.1 * (x[:, 0] + x[:, 1] + b - 1) ** 2 + 1.1 * (x @ [0.5, 1.5, 2.5, 1.0] + sv - 3) ** 2
            + 7.0 * (x[:, 1] + x[:, 2] - 1) ** 2 + 1.3 * (x[:, 0] * x[:, 3] + x[:, 0] * b + x[:, 3] * b)
            + 2.5 * (hbits.sum(axis=1) - 1) ** 2)


def test_energies_of_a_float64_model_equal_a_direct_float64_evaluation() -> None:
    s = np.random.default_rng(1).integers(0, 2, (300, exact_model().num_variables), dtype=np.int8)
    for dtype, rtol in ((np.float64, 1e-13), (np.float32, 1e-6)):
        m = exact_model(dtype)
        q = m.compile()
        got = q.energies(s)
        np.testing.assert_allclose(got, direct_energies(m, s), rtol=rtol, atol=rtol)
        assert [d.energy for d in q.decode_many(s[:5])] == got[:5].tolist()
        assert q.decode_arrays(s).energies.tolist() == got.tolist()
    # float32 does lose what float64 keeps (the check above has teeth)
    m = exact_model(np.float32)
    assert not np.allclose(m.compile().energies(s), direct_energies(m, s), rtol=1e-13, atol=1e-13)


def test_the_exports_of_a_float64_qubo_agree_and_keep_its_doubles() -> None:
    dimod = pytest.importorskip("dimod")
    q = exact_model().compile()
    s = np.random.default_rng(2).integers(0, 2, (100, q.num_variables), dtype=np.int8)
    want = q.energies(s)
    labels = q.labels
    # to_dict holds exact Python floats
    d = q.to_dict()
    assert d[(("x", 1), "b")] == float(2**24 + 1) + 0.1 * 2.0  # the objective's and the equality's
    assert all(type(v) is float for v in d.values())
    col = {lab: i for i, lab in enumerate(labels)}
    via_dict = sum(v * s[:, col[u]] * s[:, col[w]] for (u, w), v in d.items()) + q.offset
    r, c, v = q.to_coo()
    assert v.dtype == np.float64
    via_coo = (s[:, r.astype(int)] * s[:, c.astype(int)]) @ v + q.offset
    dense = q.to_dense()
    via_dense = np.einsum("si,ij,sj->s", s.astype(float), dense, s.astype(float)) + q.offset
    linear, (r2, c2, v2), off = q.to_numpy_vectors()
    via_vectors = s @ linear + (s[:, r2.astype(int)] * s[:, c2.astype(int)]) @ v2 + off
    h, J, ising_offset = q.to_ising()
    spins = 2.0 * s - 1.0
    via_ising = (spins @ np.array([h[lab] for lab in labels]) + ising_offset
                 + sum(j * spins[:, col[u]] * spins[:, col[w]] for (u, w), j in J.items()))
    for name, got in [("dict", via_dict), ("coo", via_coo), ("dense", via_dense), ("vectors", via_vectors),
                      ("ising", via_ising)]:
        # the spin form cancels terms of the size of the largest coefficient: its rounding is theirs
        np.testing.assert_allclose(got, want, rtol=1e-13, atol=1e-13 * float(np.abs(v).sum()), err_msg=name)
    bqm = q.to_bqm()
    assert bqm.dtype == np.float64
    assert bqm.get_quadratic(("x", 1), "b") == d[(("x", 1), "b")] and bqm.offset == q.offset
    sampleset = dimod.SampleSet.from_samples((s, labels), dimod.BINARY, energy=np.zeros(len(s)))
    np.testing.assert_allclose(bqm.energies(sampleset), want, rtol=1e-13, atol=1e-9)
    np.testing.assert_array_equal(q.energies(sampleset), want)
    assert exact_model(np.float32).compile().to_bqm().dtype == np.float32


def test_pickles_and_copies_keep_the_type_and_the_doubles() -> None:
    m = exact_model()
    q = m.compile()
    for what in (m, q, m.objective, m.constraints["le"], m.registry.integer("k")):
        for copied in (pickle.loads(pickle.dumps(what)), copy.deepcopy(what), copy.copy(what)):
            if isinstance(what, kx.Model):
                assert copied.dtype == np.float64 and copied.compile().to_dict() == q.to_dict()
            elif isinstance(what, kx.CompiledQubo):
                assert copied.dtype == np.float64 and copied.to_dict() == q.to_dict()
                assert copied.reweighted({"eq": 3.0}).to_dict() == q.reweighted({"eq": 3.0}).to_dict()
            elif isinstance(what, kx.QuadraticExpr):
                assert copied.dtype == np.float64
                assert [a.tolist() for a in copied.to_coo()] == [a.tolist() for a in what.to_coo()]
            elif isinstance(what, kx.Constraint):
                assert copied.block.__class__ is _arrays.Quad64 and copied.lhs.dtype == np.float64
    # a QUBO whose rows do not pair up has no flat form: its lists are pickled, as float64
    odd = _arrays.Quad64([0, 0], [[0, 1], [1]], [[0.1, 2.0**24 + 1], [0.3]])
    restored = pickle.loads(pickle.dumps(kx.QuadraticExpr(odd, 0.5)))
    assert restored.dtype == np.float64 and restored.to_coo()[2].tolist() == [0.1, 2.0**24 + 1.3]


def test_a_state_without_a_type_is_a_float32_one() -> None:
    m = exact_model(np.float32)
    state = m.registry.__getstate__()
    del state["dtype"]  # as written before models had a type
    reg = kx.variables.Registry.__new__(kx.variables.Registry)
    reg.__setstate__(state)
    assert reg.dtype == np.float32
    state["dtype"] = "float16"
    with pytest.raises(ValueError, match="the coefficient type is 'float16'"):
        reg.__setstate__(state)
    # a float64 expression cannot belong to a restored float32 model
    m64 = kx.Model()
    e = m64.binary("b") * 0.1
    e_state = e.__getstate__()
    e_state["registry"] = reg
    with pytest.raises(ValueError, match="float64 coefficients are not its model's float32"):
        kx.LinearExpr.__new__(kx.LinearExpr).__setstate__(e_state)


# -- mixing ---------------------------------------------------------------------------------------

def test_expressions_of_models_of_two_types_are_not_combined() -> None:
    x32 = kx.Model(dtype=np.float32).binary("x")
    x64 = kx.Model().binary("x")
    for combine in (lambda a, b: a + b, lambda a, b: a - b, lambda a, b: a * b,
                    lambda a, b: a * a + b, lambda a, b: kx.quicksum([a, b])):
        with pytest.raises(ValueError, match="different models"):
            combine(x32, x64)


def test_an_expression_without_a_model_takes_the_type_of_the_one_it_meets() -> None:
    m = kx.Model()
    x = m.binary_array("x", 2)
    loose32 = kx.LinearExpr(kf.Lin([1], [0.5]), 1.0)
    loose_quad = kx.QuadraticExpr(kf.Quad([0], [[1]], [[2.0]]))
    for expr in (x[0] + loose32, loose32 - x[0], x[0] * loose32, x[0] * x[1] + loose_quad,
                 kx.quicksum([x[0] * x[1], loose32, loose_quad])):
        assert expr.dtype == np.float64
    assert kx.quicksum([loose32, kx.LinearExpr(_arrays.Lin64([0], [0.1]))]).dtype == np.float64
    m.minimize(loose_quad + 0.1)
    assert m.objective.dtype == np.float64 and m.compile().to_dict() == {(("x", 0), ("x", 1)): 2.0}
    m.add_equality("e", loose32, 1.5, 1.0)
    assert m.constraints["e"].block.__class__ is _arrays.Quad64


# -- the float32 option is korvalixfunc's arithmetic ----------------------------------------------

def test_a_float32_model_computes_with_korvalixfunc_bit_for_bit() -> None:
    m = kx.Model(dtype=np.float32)
    x = m.binary_array("x", 3)
    coefs = [0.1, 1 / 3, 2.0**24 + 1]
    lhs = x.dot(coefs) + 0.7
    lin = kf.Lin([0, 1, 2], coefs)
    assert lhs.lin_ref.__class__ is kf.Lin
    square = (lhs**2).quad_ref
    expected = kf.pow_cond_bin(lin, 0.7)
    assert square.coef_list_list == expected.coef_list_list and square.index_list_list == expected.index_list_list
    scaled = ((lhs * 0.3) - lhs).lin_ref
    assert scaled.coef_list == kf.add_lin(kf.times_lin(0.3, lin), lin, 1.0, -1.0).coef_list


# -- samplers -------------------------------------------------------------------------------------

def test_the_samplers_read_float64_qubos_and_quad64() -> None:
    numbers = np.random.default_rng(4).integers(10**5, 2 * 10**5, 10).astype(float)
    q = partition(numbers, np.float64)
    result = q.sample(method="tabu", num_reads=4, seed=3)
    assert result.best_energy == q.energy(result.best_sample)
    quad = _arrays.Quad64([0, 1], [[0, 1], [1]], [[0.1, -2.0**24 - 1], [0.3]])
    got = kx.sample(quad, num_reads=2, seed=5, method="descent", offset=0.25)
    assert got.best_energy == pytest.approx(0.1 + 0.3 - 2.0**24 - 1 + 0.25, rel=1e-15)


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_to_dict_of_int_pair_labels_equals_the_coordinates(dtype: type) -> None:
    # labels (7, i) are the form the dict kernels take directly
    m = kx.Model(dtype=dtype)
    x = m.binary_array(7, 3)
    m.minimize(0.1 * x[0] * x[2] + float(2**24 + 1) * x[1] * x[2] - x[0] + 1 / 3 * x[0] * x[2])
    q = m.compile()
    r, c, v = q.to_coo()
    expected = {((7, int(a)), (7, int(b))): float(w) for a, b, w in zip(r, c, v)}
    got = q.to_dict()
    assert got == expected and list(got) == list(expected)
    assert got[((7, 1), (7, 2))] == (2**24 + 1 if dtype is np.float64 else 2**24)
