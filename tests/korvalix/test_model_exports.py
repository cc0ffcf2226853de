"""The exports of a compiled QUBO describe one function: dict, coordinates, dense, Ising, dimod;
reweighting equals a rebuild; pickling and copying keep everything."""

from __future__ import annotations

import copy
import pickle
import re

import numpy as np
import pytest

import korvalix as kx


def small_model(weights: dict[object, float] | None = None) -> kx.Model:
    w = {"cap": 3.0, ("row", 0): 2.0, ("row", 1): 2.0, "few": 1.5}
    w.update(weights or {})
    m = kx.Model()
    x = m.binary_array("x", (2, 3))
    y = m.binary("y")
    k = m.integer("k", 1, 6)
    c = np.arange(6, dtype=float).reshape(2, 3) - 2.5
    m.minimize(x.dot(c) + (k - 3) ** 2 - 2 * y * x[1, 2] + 0.75)
    for i in range(2):
        m.add_one_hot(("row", i), x[i, :], w[("row", i)])
    m.add_inequality("cap", x.sum() + k, "<=", 6, w["cap"])
    m.add_at_most_one("few", [y, x[0, 0], ("x", 1, 1)], w["few"])
    return m


def qubo_energy(qubo: dict, offset: float, sample: dict) -> float:
    return offset + sum(v * sample[a] * sample[b] for (a, b), v in qubo.items())


@pytest.fixture(scope="module")
def compiled() -> kx.CompiledQubo:
    return small_model().compile()


@pytest.fixture(scope="module")
def samples(compiled: kx.CompiledQubo) -> np.ndarray:
    return np.random.default_rng(1).integers(0, 2, size=(50, compiled.num_variables), dtype=np.int8)


def sparse_model() -> kx.Model:
    """Far less than half of the pairs have an entry (dimod gets coordinates, not a matrix)."""
    m = kx.Model()
    x = m.binary_array("x", 40)
    m.minimize(m.quadratic(x[np.arange(39)], x[np.arange(1, 40)], np.linspace(-1, 1, 39)) + x.dot(np.arange(40.0)) - 2.0)
    m.add_at_most_one("pair", x[[3, 17]], 4.0)
    return m


@pytest.mark.parametrize("build", [small_model, sparse_model])
def test_exports_agree(build) -> None:
    dimod = pytest.importorskip("dimod")
    compiled = build().compile()
    samples = np.random.default_rng(1).integers(0, 2, size=(50, compiled.num_variables), dtype=np.int8)
    labels = compiled.labels
    expected = compiled.energies(samples)
    qubo = compiled.to_dict()
    r, c, v = compiled.to_coo()
    assert bool(np.all(r <= c)) and len(set(zip(r.tolist(), c.tolist()))) == r.size
    dense = compiled.to_dense()
    h, J, ising_offset = compiled.to_ising()
    bqm = compiled.to_bqm()
    for k, s in enumerate(samples):
        by_label = dict(zip(labels, s.tolist()))
        spins = {lab: 2 * b - 1 for lab, b in by_label.items()}
        x = s.astype(float)
        got = {
            "dict": qubo_energy(qubo, compiled.offset, by_label),
            "coo": compiled.offset + float(np.sum(v * x[r.astype(int)] * x[c.astype(int)])),
            "dense": compiled.offset + float(x @ dense @ x),
            "ising": ising_offset + sum(h[a] * spins[a] for a in h) + sum(j * spins[a] * spins[b] for (a, b), j in J.items()),
            "bqm": bqm.energy(by_label),
            "mapping": compiled.energy(by_label),
        }
        for name, value in got.items():
            assert value == pytest.approx(expected[k], rel=1e-6, abs=1e-5), name
    assert bqm.vartype is dimod.BINARY and set(bqm.variables) == set(labels)


def test_sampleset_decodes_like_arrays(compiled: kx.CompiledQubo, samples: np.ndarray) -> None:
    dimod = pytest.importorskip("dimod")
    labels = compiled.labels
    order = np.random.default_rng(2).permutation(len(labels))  # the sample set's own column order
    sampleset = dimod.SampleSet.from_samples((samples[:, order], [labels[i] for i in order]), dimod.BINARY,
                                             energy=compiled.energies(samples))
    np.testing.assert_allclose(compiled.energies(sampleset), sampleset.record.energy)
    best = compiled.decode(sampleset)
    assert best.energy == pytest.approx(float(sampleset.first.energy))
    assert best.values == compiled.decode(dict(sampleset.first.sample)).values


def test_pair_labels_export_through_the_kernel() -> None:
    """Labels that are pairs of ints go straight into quad_todict's keys."""
    m = kx.Model()
    xs = [m.binary((i, j)) for i in range(3) for j in range(2)]
    m.minimize(kx.quicksum([(xs[0] + xs[3] - xs[5]) ** 2, 2 * xs[1] * xs[4]]))
    q = m.compile()
    d = q.to_dict()
    assert list(d) == sorted(d)
    rebuilt = {(q.labels[int(a)], q.labels[int(b)]): float(c) for a, b, c in zip(*q.to_coo())}
    assert d == rebuilt


def test_reweighting_equals_a_rebuild(samples: np.ndarray) -> None:
    base = small_model().compile()
    changed = {"cap": 7.0, ("row", 1): 0.5}
    again = base.reweighted(changed)
    rebuilt = small_model(changed).compile()
    for got, want in zip(again.to_coo(), rebuilt.to_coo()):
        np.testing.assert_array_equal(got, want)
    assert again.offset == rebuilt.offset
    assert again.weights == rebuilt.weights and base.weights["cap"] == 3.0
    m = small_model()
    m.set_weight("cap", 7.0)
    m.set_weight(("row", 1), 0.5)
    np.testing.assert_array_equal(m.compile().energies(samples), rebuilt.energies(samples))


@pytest.mark.parametrize("clone", ["pickle", "copy", "deepcopy"])
def test_pickle_and_copy(clone: str, samples: np.ndarray) -> None:
    def dup(obj: object) -> object:
        if clone == "copy":
            return copy.copy(obj)
        if clone == "deepcopy":
            return copy.deepcopy(obj)
        return pickle.loads(pickle.dumps(obj))

    m = small_model()
    q = m.compile()
    q2 = dup(q)
    assert isinstance(q2, kx.CompiledQubo)
    np.testing.assert_array_equal(q2.energies(samples), q.energies(samples))
    assert q2.to_dict() == q.to_dict() and q2.labels == q.labels
    m2 = dup(m)
    assert isinstance(m2, kx.Model)
    np.testing.assert_array_equal(m2.compile().energies(samples), q.energies(samples))
    assert q2.reweighted({"few": 9.0}).to_dict() == q.reweighted({"few": 9.0}).to_dict()


def test_reprs_show_sizes_and_terms(compiled: kx.CompiledQubo) -> None:
    m = small_model()
    assert "slots" in repr(m) and "one-hot" in repr(m)
    text = repr(compiled)
    assert f"{compiled.num_variables} variables" in text and "('x', 0, 0)" in text
    assert "('x', 0, 1)" in repr(m.objective)


def test_works_without_dimod(monkeypatch: pytest.MonkeyPatch, compiled: kx.CompiledQubo) -> None:
    import sys

    monkeypatch.setitem(sys.modules, "dimod", None)
    with pytest.raises(ImportError, match="pip install dimod"):
        compiled.to_bqm()
    assert compiled.to_dict()


def test_handed_out_arrays_and_parts_leave_the_qubo_alone(samples: np.ndarray) -> None:
    q = small_model().compile()
    before = (q.to_dict(), q.to_dense(), q.to_ising(), q.energies(samples), q.weights)
    r, c, v = q.to_coo()
    for a in (r, c, v):
        with pytest.raises(ValueError):
            a[0] = 7
        with pytest.raises(ValueError):
            a.flags.writeable = True
    linear, (vr, vc, vv), _ = q.to_numpy_vectors()
    linear[:] = 99.0
    vv[:] = 99.0
    q.labels.append("extra")
    q.labels[0] = "renamed"
    cons = q.constraints
    with pytest.raises(AttributeError):
        cons["cap"].weight = 1000.0
    cons["cap"].block.coef_list_list = [[0.0] * len(row) for row in cons["cap"].block.coef_list_list]
    del cons["few"]
    quad = q.quad
    quad.coef_list_list = [[0.0] * len(row) for row in quad.coef_list_list]
    after = (q.to_dict(), q.to_dense(), q.to_ising(), q.energies(samples), q.weights)
    assert after[0] == before[0] and after[2] == before[2] and after[4] == before[4]
    np.testing.assert_array_equal(after[1], before[1])
    np.testing.assert_array_equal(after[3], before[3])
    assert q.labels == small_model().compile().labels
    assert q.reweighted({}).to_dict() == before[0]


def test_model_constraints_changed_after_compile_leave_the_qubo() -> None:
    m = small_model()
    q = m.compile()
    with pytest.raises(AttributeError):
        m.constraints["cap"].weight = 50.0
    m.set_weight("cap", 50.0)
    assert q.weights["cap"] == 3.0
    assert q.reweighted({}).to_dict() == q.to_dict()


def test_int_pair_labels_beyond_64_bits_export() -> None:
    m = kx.Model()
    a, b = m.binary((2**64, 1)), m.binary((3, 2**70))
    m.minimize(3 * a * b - a + 2 * b)
    d = m.compile().to_dict()
    assert d == {((2**64, 1), (2**64, 1)): -1.0, ((2**64, 1), (3, 2**70)): 3.0, ((3, 2**70), (3, 2**70)): 2.0}


def crafted(change) -> dict:
    state = small_model().compile().__getstate__()
    state = pickle.loads(pickle.dumps(state))
    change(state)
    return state


def replace_constraint(state: dict, name: object, **parts: object) -> None:
    """Puts in a constraint built without the checks a restored one goes through."""
    from korvalix.constraints import Constraint

    c = state["constraints"][name]
    fields = {"name": c.name, "kind": c.kind, "lhs": c.lhs, "rhs": c.rhs, "weight": c.weight, "block": c.block,
              "block_constant": c.block_constant, "slack": c.slack}
    fields.update(parts)
    state["constraints"][name] = Constraint(**fields)  # type: ignore[arg-type]


def set_block(state: dict, name: object, lists: tuple) -> None:
    import korvalixfunc as kf

    replace_constraint(state, name, block=kf.Quad(*lists))


BAD_STATES = [
    ("not a dict", lambda s: s.clear(), "the state lacks quad"),
    ("n beyond the registry", lambda s: s.update(n=s["n"] + 1), "the registry holds"),
    ("n inside a block", lambda s: s.update(n=s["n"] - 1, blocks=None), "do not end a block"),
    ("n negative", lambda s: s.update(n=-1), "the number of variables is -1"),
    ("slot out of range", lambda s: s.update(quad=([0], [[s["n"]]], [[1.0]])), "outside [0, "),
    ("rows and columns apart", lambda s: s.update(quad=([0, 1], [[1]], [[1.0]])), "do not pair up"),
    ("a row too long", lambda s: s.update(quad=([0], [[1, 2]], [[1.0]])), "do not pair up"),
    ("offset nan", lambda s: s.update(offset=float("nan")), "the offset is nan"),
    ("objective", lambda s: s.update(objective=None), "the objective"),
    ("registry", lambda s: s.update(registry={}), "the registry is a dict"),
    ("constraint block", lambda s: set_block(s, "cap", ([0], [[1, 2]], [[1.0]])), "constraint 'cap'"),
    ("constraint kind", lambda s: replace_constraint(s, "cap", kind="<"), "has kind '<'"),
    ("constraint weight", lambda s: replace_constraint(s, "cap", weight=-1.0), "argument 'weight'"),
    ("constraint name", lambda s: s["constraints"].update(other=s["constraints"]["cap"]), "is named 'cap'"),
]


@pytest.mark.parametrize("name, change, message", BAD_STATES, ids=[c[0] for c in BAD_STATES])
def test_crafted_pickled_states_are_refused(name: str, change, message: str) -> None:
    state = {} if name == "not a dict" else crafted(change)
    q = kx.CompiledQubo.__new__(kx.CompiledQubo)
    with pytest.raises(ValueError, match=re.escape(message)):
        q.__setstate__(state)


def test_states_without_the_block_count_still_load(samples: np.ndarray) -> None:
    m = small_model()
    q = m.compile()
    m.integer("later", 4, 4)  # made after compiling: not part of the QUBO
    state = pickle.loads(pickle.dumps(q.__getstate__()))
    del state["blocks"]
    old = kx.CompiledQubo.__new__(kx.CompiledQubo)
    old.__setstate__(state)
    np.testing.assert_array_equal(old.energies(samples), q.energies(samples))
    assert old.to_dict() == q.to_dict()
    assert "later" not in q.decode(samples[0]).values


@pytest.mark.parametrize("source, message", [
    ("import _korvalix_missing_dependency", "dimod is installed but failed to import: No module named "
                                            "'_korvalix_missing_dependency'"),
    ("from math import no_such_name", "dimod is installed but failed to import: ImportError: cannot import name"),
    ("raise RuntimeError('broken build')", "dimod is installed but failed to import: RuntimeError: broken build"),
], ids=["missing dependency", "import error", "other exception"])
def test_dimod_failing_to_import_says_why(monkeypatch: pytest.MonkeyPatch, tmp_path, compiled: kx.CompiledQubo,
                                          source: str, message: str) -> None:
    import sys

    (tmp_path / "dimod").mkdir()
    (tmp_path / "dimod" / "__init__.py").write_text(source + "\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    monkeypatch.delitem(sys.modules, "dimod", raising=False)
    with pytest.raises(ImportError, match=re.escape(message)) as info:
        compiled.to_bqm()
    assert info.value.__cause__ is not None and "pip install" not in str(info.value)


def partition_model(numbers: np.ndarray, dtype: type = np.float64) -> kx.Model:
    """Number partitioning, (sum a_i (2 x_i - 1))**2, and a one-hot rule on the first three."""
    m = kx.Model(dtype=dtype)
    x = m.binary_array("a", numbers.size)
    m.minimize((x.dot(2 * numbers) - float(numbers.sum())) ** 2)
    m.add_one_hot("pick", x[:3], 1.0)
    return m


def test_precision_warning_when_float32_cannot_part_integer_energies() -> None:
    rng = np.random.default_rng(7)
    big = rng.integers(10**5, 2 * 10**5, 14).astype(float)
    with pytest.warns(kx.PrecisionWarning, match=r"largest coefficient, -?\d+ on \(\('a', \d+\), \('a', \d+\)\)"
                                                 r".*float64 coefficients \(the default, Model\(dtype=numpy.float64\)\) keep them"):
        partition_model(big, np.float32).compile()
    small = rng.integers(1, 101, 14).astype(float)
    fractional = kx.Model(dtype=np.float32)
    y = fractional.binary_array("y", 2)
    fractional.minimize(3e7 * y[0] + 0.5 * y[1])
    rows = kx.Model(dtype=np.float32)
    z = rows.binary_array("z", 40)
    rows.minimize(m_quadratic_chain(rows, z, 5e5))
    import warnings

    with warnings.catch_warnings():
        warnings.simplefilter("error", kx.PrecisionWarning)
        q = partition_model(small, np.float32).compile()
        fractional.compile()
    with pytest.warns(kx.PrecisionWarning, match=r"magnitudes of the row of \('z', \d+\) sum to"):
        rows.compile()
    with pytest.warns(kx.PrecisionWarning, match="at or above 2\\*\\*24") as record:
        q.reweighted({"pick": 2e7})
    assert record[0].filename == __file__


def m_quadratic_chain(m: kx.Model, z, coef: float):
    """Every pair of z with a coefficient far below 2**24, whose row sums reach it."""
    i, j = np.triu_indices(z.shape[0], 1)
    return m.quadratic(z[i], z[j], np.full(i.size, coef))
