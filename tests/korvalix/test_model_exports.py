"""The exports of a compiled QUBO describe one function: dict, coordinates, dense, Ising, dimod;
reweighting equals a rebuild; pickling and copying keep everything."""

from __future__ import annotations

import copy
import pickle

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
