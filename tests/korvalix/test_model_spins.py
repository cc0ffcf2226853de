"""Spin variables: s = 2x - 1 over a binary slot, mixed with binaries and integers, decoded as
-1/+1, read back from samples and sample sets of either vartype, exported in either form."""

from __future__ import annotations

import copy
import itertools
import pickle
import re

import numpy as np
import pytest

import korvalix as kx
from korvalix._records import Block
import test_model_atomic as atomic
import test_model_labels as labels
from test_model_atomic import base, snapshot


def all_samples(n: int) -> np.ndarray:
    return np.array(list(itertools.product((0, 1), repeat=n)), dtype=np.int8)


def values_of(q: kx.CompiledQubo, bits: np.ndarray, spins: set) -> list[dict]:
    """Each sample's value of every slot label: -1/+1 for the labels in ``spins``, 0/1 otherwise
    (worked out here, not by the decoder)."""
    return [{lab: (2 * int(b) - 1 if lab in spins else int(b)) for lab, b in zip(q.labels, row)} for row in bits]


def mixed(m: kx.Model) -> dict:
    return {"s": m.spin_array("s", 3), "t": m.spin("t"), "x": m.binary_array("x", 2), "k": m.integer("k", 0, 2)}


SPINS = {("s", 0), ("s", 1), ("s", 2), "t"}


def k_of(v: dict) -> int:
    return v[("k", 0)] + v[("k", 1)]


# Each case: the objective built from the variables, and the same function written over the
# variables' values. Coefficients are dyadic, so every energy is exact.
OBJECTIVES = {
    "two spins": (lambda m, p: p["s"][0] * p["s"][1],
                  lambda v: v["s", 0] * v["s", 1]),
    "spin times binary": (lambda m, p: 3 * p["s"][0] * p["x"][0] - p["t"],
                          lambda v: 3 * v["s", 0] * v["x", 0] - v["t"]),
    "square of a spin sum": (lambda m, p: (p["s"].sum() + p["t"]) ** 2 / 4,
                             lambda v: (v["s", 0] + v["s", 1] + v["s", 2] + v["t"]) ** 2 / 4),
    "a spin squared is one": (lambda m, p: p["s"][1] * p["s"][1] + (p["t"] - 0.5) ** 2,
                              lambda v: 1 + (v["t"] - 0.5) ** 2),
    "spins with an integer": (lambda m, p: (p["k"] - 1) * p["s"][0] + 2 * p["s"].sum(),
                              lambda v: (k_of(v) - 1) * v["s", 0] + 2 * (v["s", 0] + v["s", 1] + v["s", 2])),
    "the binary of a spin": (lambda m, p: ((p["s"][2] + 1) / 2) * p["x"][1],
                             lambda v: (v["s", 2] + 1) / 2 * v["x", 1]),
    "dot": (lambda m, p: p["s"].dot([1.0, -2.0, 0.5]) + p["x"].dot([1.0, 1.0]),
            lambda v: v["s", 0] - 2 * v["s", 1] + 0.5 * v["s", 2] + v["x", 0] + v["x", 1]),
    "quicksum term by term": (lambda m, p: kx.quicksum(w * p["s"][i] * p["s"][j] for i, j, w in ((0, 1, 1.5), (1, 2, -1.0)))
                              + kx.quicksum(p["s"]),
                              lambda v: 1.5 * v["s", 0] * v["s", 1] - v["s", 1] * v["s", 2] + v["s", 0] + v["s", 1] + v["s", 2]),
    "linear over labels, spins and binaries": (
        lambda m, p: m.linear([("s", 0), "t", ("x", 1), p["s"][2], p["x"][0], ("s", 0)], [1.5, -2, 0.25, 1, 3, 0.5], 0.5),
        lambda v: 2 * v["s", 0] - 2 * v["t"] + 0.25 * v["x", 1] + v["s", 2] + 3 * v["x", 0] + 0.5),
    "linear over a spin array and a sum": (
        lambda m, p: m.linear(p["s"][[0, 0, 2]], [1.0, 2.0, -1.0]) + m.linear(p["s"][1] + p["x"][0] + p["t"], [4, 8, 16]),
        lambda v: 3 * v["s", 0] - v["s", 2] + 4 * v["s", 1] + 8 * v["t"] + 16 * v["x", 0]),  # a sum's slot order
    "quadratic over spin arrays": (
        lambda m, p: m.quadratic(p["s"][[0, 1, 2, 0]], p["s"][[1, 2, 0, 0]], [1.0, -2.0, 0.5, 3.0], 0.25),
        lambda v: v["s", 0] * v["s", 1] - 2 * v["s", 1] * v["s", 2] + 0.5 * v["s", 2] * v["s", 0] + 3 + 0.25),
    "quadratic with spins on either side": (
        lambda m, p: m.quadratic([("s", 0), "t", ("x", 0), ("x", 1), p["t"]], [("x", 1), ("s", 2), "t", ("x", 1), p["x"][0]],
                                 [2.0, -1.0, 1.5, 4.0, 0.5]),
        lambda v: 2 * v["s", 0] * v["x", 1] - v["t"] * v["s", 2] + 1.5 * v["x", 0] * v["t"] + 4 * v["x", 1]
        + 0.5 * v["t"] * v["x", 0]),
    "quadratic of slot numbers": (
        lambda m, p: m.quadratic(p["s"].slots, np.array([p["x"].slots[0]] * 3), [1.0, 2.0, 3.0]),
        lambda v: (v["s", 0] + 2 * v["s", 1] + 3 * v["s", 2]) * v["x", 0]),
}


@pytest.mark.parametrize("name", list(OBJECTIVES))
def test_energies_equal_the_objective_over_spins(name: str) -> None:
    build, direct = OBJECTIVES[name]
    m = kx.Model()
    m.minimize(build(m, mixed(m)))
    q = m.compile()
    bits = all_samples(q.num_variables)
    expected = np.array([direct(v) for v in values_of(q, bits, SPINS)], dtype=np.float64)
    np.testing.assert_array_equal(q.energies(bits), expected)


EDGES = [(0, 1, 3.0), (1, 2, 1.0), (2, 3, 4.0), (3, 4, 1.0), (4, 0, 2.0), (0, 2, 5.0), (1, 4, 1.0), (3, 5, 2.0)]


def brute_max_cut(n: int) -> float:
    return max(sum(w for u, v, w in EDGES if (side >> u & 1) != (side >> v & 1)) for side in range(1 << n))


def cut_of(values: dict) -> float:
    return sum(w for u, v, w in EDGES if values["s", u] != values["s", v])


def test_max_cut_in_spins_solved_exhaustively() -> None:
    u, v, w = (np.array(c) for c in zip(*EDGES))
    best = brute_max_cut(6)
    m = kx.Model()
    s = m.spin_array("s", 6)
    m.minimize(m.quadratic(s[u], s[v], w))  # the Ising form: sum w s_u s_v
    q = m.compile()
    bits = all_samples(6)
    energies = q.energies(bits)
    assert (w.sum() - energies.min()) / 2 == best
    decoded = q.decode(bits[int(np.argmin(energies))])
    assert set(decoded.values.values()) <= {-1, 1}
    assert cut_of(decoded.values) == best
    # the cut written term by term and maximised: the same optimum
    m2 = kx.Model()
    s2 = m2.spin_array("s", 6)
    m2.maximize(kx.quicksum(c * (1 - s2[a] * s2[b]) / 2 for a, b, c in EDGES))
    assert -m2.compile().energies(bits).min() == best
    # and the pure spin model exports its own Ising coefficients
    h, J, offset = q.to_ising()
    assert set(h.values()) == {0.0} and offset == 0.0
    assert J == {(("s", min(a, b)), ("s", max(a, b))): c for a, b, c in EDGES}


def test_sampling_a_spin_model_reports_spins() -> None:
    u, v, w = (np.array(c) for c in zip(*EDGES))
    m = kx.Model()
    s = m.spin_array("s", 6)
    m.minimize(m.quadratic(s[u], s[v], w))
    result = m.compile().sample(num_reads=16, seed=3)
    assert cut_of(result.best().values) == brute_max_cut(6)
    batch = result.decode()
    assert set(batch.value(("s", 0)).tolist()) <= {-1, 1}
    assert np.array_equal(batch.value(("s", 3)), 2 * result.samples[:, 3].astype(np.int8) - 1)


# -- decoding -------------------------------------------------------------------------------------
@pytest.fixture(scope="module")
def spin_model() -> kx.CompiledQubo:
    m = kx.Model()
    s = m.spin_array("s", 3)
    x = m.binary("x")
    k = m.integer("k", 0, 3)
    m.minimize(s[0] * s[1] - 2 * s[2] * x + k)
    m.add_equality("balanced", s.sum() + m.spin("t"), 0, 2.0)
    return m.compile()


def test_both_sample_forms_decode_alike(spin_model: kx.CompiledQubo) -> None:
    q = spin_model
    bits = np.random.default_rng(1).integers(0, 2, (20, q.num_variables)).astype(np.int8)
    spins = 2 * bits - 1
    from_bits, from_spins = q.decode_many(bits), q.decode_many(spins, vartype="SPIN")
    assert from_bits == from_spins
    np.testing.assert_array_equal(q.energies(bits), q.energies(spins, vartype="SPIN"))
    assert q.energy(spins[0], vartype="SPIN") == q.energy(bits[0])
    d = q.decode(dict(zip(q.labels, spins[0].tolist())), vartype="SPIN")
    assert d == from_bits[0]
    np.testing.assert_array_equal(d.sample, bits[0])  # the QUBO's own 0/1 sample
    expected = values_of(q, bits[:1], {("s", 0), ("s", 1), ("s", 2), "t"})[0]
    assert d.values == {("s", 0): expected["s", 0], ("s", 1): expected["s", 1], ("s", 2): expected["s", 2],
                        "x": expected["x"], "k": expected["k", 0] + 2 * expected["k", 1], "t": expected["t"]}
    balance = abs(expected["s", 0] + expected["s", 1] + expected["s", 2] + expected["t"])
    assert d.broken == ({"balanced": float(balance)} if balance else {})

    batch = q.decode_arrays(spins, vartype="SPIN")
    np.testing.assert_array_equal(batch.samples, bits)
    for label, column in ((("s", 1), 1), ("t", q.labels.index("t"))):
        assert batch.value(label).dtype == np.int8
        np.testing.assert_array_equal(batch.value(label), spins[:, column])
    np.testing.assert_array_equal(batch.value("x"), bits[:, 3])


def test_sample_sets_are_read_in_their_vartype(spin_model: kx.CompiledQubo) -> None:
    dimod = pytest.importorskip("dimod")
    q = spin_model
    bits = np.random.default_rng(2).integers(0, 2, (6, q.num_variables)).astype(np.int8)
    order = q.labels[::-1]  # a sample set's own variable order
    spin_set = dimod.SampleSet.from_samples((2 * bits[:, ::-1] - 1, order), "SPIN", energy=q.energies(bits))
    binary_set = dimod.SampleSet.from_samples((bits[:, ::-1], order), "BINARY", energy=q.energies(bits))
    for samples in (spin_set, binary_set):
        np.testing.assert_array_equal(q.decode_arrays(samples).samples, bits)
        np.testing.assert_array_equal(q.energies(samples), q.energies(bits))
        assert q.decode_many(samples) == q.decode_many(bits)
        assert q.decode(samples) == q.decode(bits[int(np.argmin(q.energies(bits)))])
    assert q.decode_many(spin_set, vartype=dimod.SPIN) == q.decode_many(bits)
    assert q.decode_many(binary_set, vartype="BINARY") == q.decode_many(bits)
    with pytest.raises(ValueError, match=re.escape("argument 'vartype': SPIN was asked for, but the sample set is BINARY")):
        q.energies(binary_set, vartype="SPIN")
    with pytest.raises(ValueError, match=re.escape("argument 'vartype': BINARY was asked for")):
        q.decode(spin_set, vartype="BINARY")


@pytest.mark.parametrize("call", ["decode", "decode_many", "decode_arrays", "energies", "energy"])
def test_bad_spin_samples_and_vartypes(spin_model: kx.CompiledQubo, call: str) -> None:
    q = spin_model
    f = getattr(q, call)
    row = [1] * q.num_variables
    row[2] = 0
    with pytest.raises(ValueError, match=re.escape("value 0 at sample 0, slot 2 (label ('s', 2)) is not -1 or +1")):
        f([row], vartype="SPIN")
    mapping = dict(zip(q.labels, [-1] * q.num_variables))
    mapping["x"] = 0
    with pytest.raises(ValueError, match=re.escape("value 0 for label 'x' is not -1 or +1")):
        f(mapping, vartype="SPIN")
    with pytest.raises(ValueError, match=re.escape("argument 'vartype': expected 'BINARY' or 'SPIN'")):
        f([row], vartype="ising")
    with pytest.raises(ValueError, match=re.escape("or pass vartype='SPIN'")):  # spins without the keyword
        f([[-1] * q.num_variables])


# -- exports --------------------------------------------------------------------------------------
def test_exports_in_either_vartype_agree(spin_model: kx.CompiledQubo) -> None:
    dimod = pytest.importorskip("dimod")
    q = spin_model
    labels = q.labels
    bits = np.random.default_rng(3).integers(0, 2, (50, q.num_variables)).astype(np.int8)
    spins = 2 * bits - 1
    binary_bqm, spin_bqm = q.to_bqm(), q.to_bqm(vartype="SPIN")
    assert binary_bqm.vartype is dimod.BINARY and spin_bqm.vartype is dimod.SPIN
    assert q.to_bqm(dimod.SPIN) == spin_bqm and q.to_bqm(dimod.BINARY) == binary_bqm == q.to_bqm("BINARY")
    assert spin_bqm == binary_bqm.change_vartype(dimod.SPIN, inplace=False)
    h, J, offset = q.to_ising()
    assert spin_bqm == dimod.BinaryQuadraticModel(h, J, offset, dimod.SPIN)
    # the objective and penalty written over the variables' values, in float64
    direct = []
    for v in values_of(q, bits, {("s", 0), ("s", 1), ("s", 2), "t"}):
        k = v["k", 0] + 2 * v["k", 1]
        direct.append(v["s", 0] * v["s", 1] - 2 * v["s", 2] * v["x"] + k
                      + 2.0 * (v["s", 0] + v["s", 1] + v["s", 2] + v["t"]) ** 2)
    expected = q.energies(bits)
    np.testing.assert_array_equal(expected, direct)
    np.testing.assert_allclose(binary_bqm.energies((bits, labels)), expected, rtol=0, atol=1e-9)
    np.testing.assert_allclose(spin_bqm.energies((spins, labels)), expected, rtol=0, atol=1e-9)
    np.testing.assert_array_equal(q.energies(spins, vartype="SPIN"), expected)
    with pytest.raises(ValueError, match=re.escape("argument 'vartype'")):
        q.to_bqm(vartype="INTEGER")


def test_dimod_samplers_answer_in_the_bqm_vartype(spin_model: kx.CompiledQubo) -> None:
    dimod = pytest.importorskip("dimod")
    from korvalix.dimod_sampler import SimulatedAnnealingSampler
    q = spin_model
    sampleset = SimulatedAnnealingSampler().sample(q.to_bqm(vartype="SPIN"), num_reads=8, seed=1)
    assert sampleset.vartype is dimod.SPIN
    assert set(np.unique(sampleset.record.sample).tolist()) <= {-1, 1}
    d = q.decode(sampleset)
    assert d.energy == pytest.approx(float(sampleset.first.energy))
    assert {d.values[("s", i)] for i in range(3)} <= {-1, 1}
    assert d.values == q.decode(sampleset.first.sample, vartype="SPIN").values


# -- the spin array -------------------------------------------------------------------------------
def test_spin_array_indexing_and_sums() -> None:
    m = kx.Model()
    m.binary("b")
    s = m.spin_array("s", (2, 3))
    bits = np.random.default_rng(4).integers(0, 2, (8, 7)).astype(np.int8)
    spin = 2 * bits[:, 1:].astype(np.float64) - 1  # the spins' values, row-major
    assert isinstance(s, kx.SpinArray) and s.shape == (2, 3) and len(s) == 2
    assert s.slots.tolist() == [[1, 2, 3], [4, 5, 6]] and not s.slots.flags.writeable
    np.testing.assert_array_equal(s[1, 2].value(bits), spin[:, 5])
    picked = [s[0], s[:, 1], s[np.array([1, 0]), 2], list(s)[1]]
    assert all(isinstance(p, kx.SpinArray) for p in picked)
    np.testing.assert_array_equal(picked[1].sum().value(bits), spin[:, 1] + spin[:, 4])
    np.testing.assert_array_equal(picked[2].dot([1.0, -3.0]).value(bits), spin[:, 5] - 3 * spin[:, 2])
    np.testing.assert_array_equal(s.sum().value(bits), spin.sum(axis=1))
    np.testing.assert_array_equal(picked[3][0].value(bits), spin[:, 3])
    assert repr(s) == "SpinArray('s', shape=(2, 3))"
    with pytest.raises(ValueError, match="shape"):
        s.dot([1.0, 2.0])
    with pytest.raises(IndexError, match="'s'"):
        s[2, 0]


# -- labels and arguments -------------------------------------------------------------------------
CLASHES = [
    ("a spin on a binary", lambda m: m.binary("a"), lambda m: m.spin("a"), "label 'a' is already in the model"),
    ("a binary on a spin", lambda m: m.spin("a"), lambda m: m.binary("a"), "label 'a' is already in the model"),
    ("a label of a spin array", lambda m: m.spin_array("s", 3), lambda m: m.binary(("s", 1.0)),
     "(a label of the spin array 's')"),
    ("a spin array over a label", lambda m: m.spin(("s", 2)), lambda m: m.spin_array("s", 3),
     "spin array 's' would label an element ('s', 2)"),
    ("a spin array on a binary array", lambda m: m.binary_array("s", 2), lambda m: m.spin_array("s", 2),
     "label 's' is already in the model"),
    ("a bad shape", lambda m: None, lambda m: m.spin_array("s", -1), "shape"),
]


@pytest.mark.parametrize("name, first, second, named", CLASHES, ids=[c[0] for c in CLASHES])
def test_spin_labels_share_the_namespace(name, first, second, named) -> None:
    labels.test_clashes_are_refused_and_change_nothing(name, first, second, named)


def test_spins_as_arguments() -> None:
    m, other = kx.Model(), kx.Model()
    with pytest.raises(TypeError, match="label"):
        m.spin(["a"])
    s = m.spin_array("s", 3)
    x = m.binary_array("x", 2)
    with pytest.raises(ValueError, match=re.escape("argument 'variables': ('s', 0) is a spin, not a binary variable")):
        m.add_one_hot("one", s, 1.0)
    with pytest.raises(ValueError, match=re.escape("('s', 1) is a spin")):
        m.add_at_most_one("few", [("x", 0), ("s", 1)], 1.0)
    # the binaries of spins: exactly one spin is +1
    m.add_one_hot("one", [(s[i] + 1) / 2 for i in range(3)], 4.0)
    q = m.compile()
    assert q.decode({("s", 0): 1, ("s", 1): -1, ("s", 2): -1, ("x", 0): 1, ("x", 1): 1}, vartype="SPIN").feasible
    assert not q.decode({("s", 0): 1, ("s", 1): 1, ("s", 2): -1, ("x", 0): 1, ("x", 1): 1}, vartype="SPIN").feasible
    for bad in ([3 * s[0]], [2 * x[0] - 1], s.sum() + 1, 2 * s.sum()):
        with pytest.raises(ValueError, match="argument 'variables'"):
            m.linear(bad, [1.0] * (1 if isinstance(bad, list) else 3))
    with pytest.raises(ValueError, match="another model"):
        m.quadratic(other.spin_array("o", 2), x, [1.0, 1.0])
    with pytest.raises(ValueError, match="lengths differ"):
        m.quadratic(s, x, [1.0, 1.0, 1.0])
    with pytest.raises(ValueError, match="argument 'coefs'"):
        m.linear(s, [1.0, 2.0])
    # an equality over spins: the left-hand side's range is that of the spins
    with pytest.raises(ValueError, match=re.escape("lies in [-3, 3]")):
        m.add_equality("far", s, 4, 1.0)
    m.add_equality("zero", s[:2], 0, 1.0)
    assert m.compile().decode({lab: -1 for lab in q.labels}, vartype="SPIN").broken == {"one": 1.0, "zero": 2.0}


# -- objects --------------------------------------------------------------------------------------
def spin_parts() -> tuple[kx.Model, kx.SpinArray]:
    m = kx.Model()
    s = m.spin_array("s", 2)
    m.minimize(s[0] * s[1] + m.spin("t") - m.binary("b"))
    return m, s


def test_spin_models_pickle_and_copy() -> None:
    m, s = spin_parts()
    bits = all_samples(4)
    expected = m.compile().decode_many(bits)
    for m2, s2 in (pickle.loads(pickle.dumps((m, s))), copy.deepcopy((m, s))):
        assert isinstance(s2, kx.SpinArray)
        q = m2.compile()
        assert q.decode_many(bits) == expected
        m2.minimize(s2[0] * s2[1])  # the array's spins are those of the copy
        assert m2.compile().energies(bits).tolist() == [1.0] * 4 + [-1.0] * 8 + [1.0] * 4
    q = pickle.loads(pickle.dumps(m.compile()))
    assert q.decode([1, 0, 1, 1]).values == {("s", 0): 1, ("s", 1): -1, "t": 1, "b": 1}
    assert copy.copy(s)[1].value(bits).tolist() == (2 * bits[:, 1] - 1).tolist()


def test_pickles_without_kinds_load_with_binaries(monkeypatch: pytest.MonkeyPatch) -> None:
    m, _ = spin_parts()
    plain = Block.__getstate__
    monkeypatch.setattr(Block, "__getstate__", lambda self: (None, {k: v for k, v in plain(self)[1].items() if k != "kind"}))
    old = pickle.dumps(m)
    monkeypatch.undo()
    restored = pickle.loads(old)
    assert all(b.kind == "binary" for b in restored.registry.blocks)
    assert restored.compile().decode([1, 0, 1, 1]).values == {("s", 0): 1, ("s", 1): 0, "t": 1, "b": 1}
    # a kind this version does not know is refused
    monkeypatch.setattr(Block, "__getstate__", lambda self: (None, {**plain(self)[1], "kind": "qutrit"}))
    bad = pickle.dumps(m)
    monkeypatch.undo()
    with pytest.raises(ValueError, match=re.escape("is of kind 'qutrit'")):
        pickle.loads(bad)


# -- all or nothing -------------------------------------------------------------------------------
def kinds_snapshot(m: kx.Model) -> tuple:
    return snapshot(m), tuple(b.kind for b in m.registry.blocks)


SPIN_CALLS = {
    "spin": lambda m, p: m.spin("t"),
    "spin_array": lambda m, p: m.spin_array("s", (2, 3)),
    "add_equality over spins": lambda m, p: m.add_equality("eq", p["s"].sum(), 0, 1.5),
    "minimize over spins": lambda m, p: m.minimize(m.quadratic(p["s"][[0, 1]], p["x"][:2], [1.0, 2.0])),
}


def spin_base() -> tuple[kx.Model, dict]:
    m, parts = base()
    parts["s"] = m.spin_array("r", 2)
    return m, parts


@pytest.mark.parametrize("error", [KeyboardInterrupt, MemoryError])
@pytest.mark.parametrize("name", list(SPIN_CALLS))
def test_an_exception_at_any_line_of_a_spin_call(name: str, error: type[BaseException],
                                                 monkeypatch: pytest.MonkeyPatch) -> None:
    # the injection loop of test_model_atomic, over models with spins and snapshots with kinds
    monkeypatch.setattr(atomic, "base", spin_base)
    monkeypatch.setattr(atomic, "snapshot", kinds_snapshot)
    monkeypatch.setitem(atomic.CALLS, name, SPIN_CALLS[name])
    atomic.test_an_exception_at_any_line_leaves_before_or_after(name, error)


def test_a_refused_spin_array_registers_nothing() -> None:
    m, _ = base()
    before = snapshot(m)
    with pytest.raises(MemoryError, match=re.escape("spin_array 's': 1099511627776 slots need")):
        m.spin_array("s", 2**40)
    assert snapshot(m) == before
    assert m.spin_array("s", 2).shape == (2,)
