"""Decoding samples: what is accepted as 0/1, spin and empty input, the values of every integer,
and the array path against a sample-by-sample recomputation."""

from __future__ import annotations

import re

import numpy as np
import pytest

import korvalix as kx
from korvalix import decoding as kd


def model() -> kx.Model:
    """Binaries, integers in every encoding, each kind of constraint, and an integer with one value
    (no slots) made last."""
    m = kx.Model()
    x = m.binary_array("x", (2, 3))
    y = m.binary("y")
    k = m.integer("k", -2, 9)
    u = m.integer("u", 0, 3, "unary")
    h = m.integer("h", 2, 4, "one-hot", penalty=2.0)
    o = m.integer("o", 0, 4, "order", penalty=1.5)
    m.minimize(x.dot(np.arange(6.0).reshape(2, 3)) + (k - 3) ** 2 + u * 2 - h + 0.5 * o * y)
    m.add_one_hot("row", x[0, :], 3.0)
    m.add_at_most_one("few", x[1, :], 2.0)
    m.add_equality("eq", x[0, 0] + 2 * u - 0.5 * y, 3.0, 1.0)
    m.add_inequality("cap", x.sum() + k, "<=", 7, 1.0)
    m.add_inequality("floor", k + h, ">=", 4, 1.0)
    m.integer("fixed", 5, 5)
    return m


@pytest.fixture(scope="module")
def compiled() -> kx.CompiledQubo:
    return model().compile()


def random_samples(q: kx.CompiledQubo, count: int, seed: int = 0) -> np.ndarray:
    return np.random.default_rng(seed).integers(0, 2, size=(count, q.num_variables), dtype=np.int8)


def reference(q: kx.CompiledQubo, sample: np.ndarray) -> tuple[dict, dict]:
    """Values and broken constraints of one sample, from the registry and each constraint's own
    violation, one variable at a time."""
    values: dict = {}
    for block in q.registry.blocks:
        if block.integer is not None:
            bits = sample[block.first: block.first + block.size].astype(float)
            values[block.name] = int(round(float(bits @ np.asarray(block.integer.weights)) + block.integer.offset))
        else:
            for j in range(block.size):
                values[block.label(j)] = int(sample[block.first + j])
    broken = {}
    for name, con in q.constraints.items():
        v = float(con.violations(sample[None, :])[0])
        if v > 1e-9:
            broken[name] = v
    return values, broken


def test_values_list_every_integer_with_its_value(compiled: kx.CompiledQubo) -> None:
    d = compiled.decode(np.zeros(compiled.num_variables, dtype=np.int8))
    assert d.values["fixed"] == 5 and d.values["k"] == -2 and d.values["u"] == 0
    assert list(d.values)[-1] == "fixed"
    m = kx.Model()
    m.integer("only", -3, -3)
    (one,) = m.compile().decode_many(np.zeros((1, 0)))
    assert one.values == {"only": -3}


def test_batch_matches_each_sample_decoded_alone(monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setattr(kd, "_CHUNK_ELEMENTS", 64)  # many blocks of rows
    q = model().compile()
    samples = random_samples(q, 300)
    batch = q.decode_arrays(samples)
    decoded = q.decode_many(samples)
    np.testing.assert_array_equal(batch.energies, q.energies(samples))
    for k in (0, 1, 77, 299):
        values, broken = reference(q, samples[k])
        got = decoded[k]
        assert got.values == values and list(got.values) == list(values)
        assert got.broken == pytest.approx(broken) and got.feasible == (not broken)
        np.testing.assert_array_equal(got.sample, samples[k])
        assert got.energy == batch.energies[k]
        assert batch[k] == got
    for name, mask in batch.broken.items():
        want = np.array([name in reference(q, s)[1] for s in samples])
        np.testing.assert_array_equal(mask, want)
    np.testing.assert_array_equal(batch.feasible, [d.feasible for d in decoded])
    np.testing.assert_array_equal(batch.value("k"), [d.values["k"] for d in decoded])
    np.testing.assert_array_equal(batch.value(("x", 1, 2)), samples[:, 5])
    np.testing.assert_array_equal(batch.samples, samples)


def test_decoded_results_own_their_data(compiled: kx.CompiledQubo) -> None:
    samples = random_samples(compiled, 20)
    kept = samples.copy()
    batch = compiled.decode_arrays(samples)
    decoded = compiled.decode_many(samples)
    samples[:] = 1 - samples  # the caller reuses its array
    assert decoded[3].values == reference(compiled, kept[3])[0]
    np.testing.assert_array_equal(batch.samples, kept)
    for arr in (batch.energies, batch.integers["k"], batch.violations["cap"]):
        with pytest.raises(ValueError):
            arr[0] = 0
        with pytest.raises(ValueError):
            arr.flags.writeable = True
    fresh = batch.samples
    fresh[:] = 0
    np.testing.assert_array_equal(batch.samples, kept)
    d = decoded[0]
    d.values["k"] = 1000
    assert compiled.decode_many(kept)[0].values["k"] != 1000


def test_decoded_pickles_without_its_batch(compiled: kx.CompiledQubo) -> None:
    import pickle

    d = compiled.decode_many(random_samples(compiled, 1000))[7]
    data = pickle.dumps(d)
    assert len(data) < 4000
    again = pickle.loads(data)
    assert again == d and again.values == d.values and again.broken == d.broken


def labels_of(q: kx.CompiledQubo) -> list:
    return q.labels


ACCEPTED = [
    ("bools", False, True),
    ("floats", 0.0, 1.0),
    ("numpy ints", np.int64(0), np.uint8(1)),
    ("numpy floats", np.float32(0.0), np.float64(1.0)),
    ("numpy bools", np.False_, np.True_),
]


@pytest.mark.parametrize("name, zero, one", ACCEPTED, ids=[c[0] for c in ACCEPTED])
def test_mapping_reads_every_kind_of_0_and_1(compiled: kx.CompiledQubo, name: str, zero: object, one: object) -> None:
    bits = random_samples(compiled, 1, seed=5)[0]
    sample = {lab: (one if b else zero) for lab, b in zip(compiled.labels, bits.tolist())}
    assert compiled.decode(sample) == compiled.decode(bits)
    assert compiled.energy(sample) == compiled.energies(bits[None, :])[0]


def zeros_with(q: kx.CompiledQubo, label: object, value: object) -> dict:
    sample: dict = {lab: 0 for lab in q.labels}
    sample[label] = value
    return sample


BAD_MAPPINGS = [
    ("half", 0.5, ValueError, "value 0.5 for label 'y' is not 0 or 1"),
    ("0.9", 0.9, ValueError, "value 0.9 for label 'y' is not 0 or 1"),
    ("1.7", 1.7, ValueError, "value 1.7 for label 'y' is not 0 or 1"),
    ("two", 2, ValueError, "value 2 for label 'y' is not 0 or 1"),
    ("nan", float("nan"), ValueError, "value nan for label 'y'"),
    ("string", "1", TypeError, "value '1' for label 'y' is not a number"),
    ("none", None, TypeError, "value None for label 'y' is not a number"),
    ("list", [1], TypeError, "value [1] for label 'y' is not a number"),
    ("spin", -1, ValueError, "value -1 for label 'y' is not 0 or 1; the samples look like spins (-1/+1): "
                             "convert them with x = (s + 1) // 2"),
]


@pytest.mark.parametrize("name, value, exc, message", BAD_MAPPINGS, ids=[c[0] for c in BAD_MAPPINGS])
def test_mapping_values_other_than_0_and_1(compiled: kx.CompiledQubo, name: str, value: object,
                                           exc: type[Exception], message: str) -> None:
    sample = zeros_with(compiled, "y", value)
    for call in (compiled.decode, compiled.energy, compiled.energies, compiled.decode_many):
        with pytest.raises(exc, match=re.escape(message)):
            call(sample)
    with pytest.raises(exc, match=re.escape("argument 'samples[1]'")):
        compiled.decode_many([zeros_with(compiled, "y", 0), sample])


def test_a_missing_label_is_not_a_value(compiled: kx.CompiledQubo) -> None:
    sample = {lab: 1 for lab in compiled.labels}
    del sample[("x", 1, 0)]
    with pytest.raises(ValueError, match=re.escape("no value for label ('x', 1, 0)")):
        compiled.decode(sample)


def test_spin_arrays_are_refused_with_the_conversion(compiled: kx.CompiledQubo) -> None:
    bits = random_samples(compiled, 4)
    bits[0, :4] = [1, 1, 1, 0]
    spins = 2 * bits.astype(np.int64) - 1
    with pytest.raises(ValueError, match=re.escape("value -1 at sample 0, slot 3 is not 0 or 1 (label ('x', 1, 0)); "
                                                   "the samples look like spins")):
        compiled.decode_many(spins)
    assert compiled.decode_many((spins + 1) // 2) == compiled.decode_many(bits)


def test_sequences_hold_one_kind_of_sample(compiled: kx.CompiledQubo) -> None:
    row = [0] * compiled.num_variables
    mapping = dict.fromkeys(compiled.labels, 0)
    with pytest.raises(TypeError, match=re.escape("item 1 is a list, not a mapping")):
        compiled.decode_many([mapping, row])
    with pytest.raises(TypeError, match="mixes mappings and rows"):
        compiled.decode_many([row, mapping])
    with pytest.raises(TypeError, match=re.escape("item 2 is a int, not a mapping")):
        compiled.energies([mapping, mapping, 3])
    assert compiled.decode_many([mapping, mapping])[1] == compiled.decode_many([row, row])[1]


EMPTY = [
    ("list", []),
    ("(0, n) array", "zeros"),
    ("1-d empty array", np.zeros(0)),
]


@pytest.mark.parametrize("name, empty", EMPTY, ids=[c[0] for c in EMPTY])
def test_no_samples(compiled: kx.CompiledQubo, name: str, empty: object) -> None:
    if isinstance(empty, str):
        empty = np.zeros((0, compiled.num_variables), dtype=np.int8)
    assert compiled.energies(empty).shape == (0,)
    assert compiled.decode_many(empty) == []
    batch = compiled.decode_arrays(empty)
    assert len(batch) == 0 and batch.integers["k"].shape == (0,) and batch.feasible.shape == (0,)
    with pytest.raises(ValueError, match="there is no sample"):
        compiled.decode(empty)


def test_sample_sets_binary_spin_and_empty(compiled: kx.CompiledQubo) -> None:
    dimod = pytest.importorskip("dimod")
    samples = random_samples(compiled, 30, seed=3)
    labels = compiled.labels
    order = np.random.default_rng(4).permutation(len(labels))
    columns = [labels[i] for i in order]
    energies = compiled.energies(samples)
    binary = dimod.SampleSet.from_samples((samples[:, order], columns), dimod.BINARY, energy=energies)
    spin = dimod.SampleSet.from_samples((2 * samples[:, order] - 1, columns), dimod.SPIN, energy=energies)
    for sampleset in (binary, spin):
        np.testing.assert_array_equal(compiled.energies(sampleset), energies)
        assert compiled.decode_many(sampleset) == compiled.decode_many(samples)
        assert compiled.decode(sampleset) == compiled.decode(samples[int(np.argmin(energies))])
    bad = dimod.SampleSet.from_samples((samples[:, order], columns), dimod.SPIN, energy=energies)
    with pytest.raises(ValueError, match="is not -1 or \\+1 in a sample set of spins"):
        compiled.decode_many(bad)
    twos = samples[:, order].copy()
    twos[4, 0] = 2
    with pytest.raises(ValueError, match=re.escape(f"value 2 at sample 4 is not 0 or 1 (label {columns[0]!r})")):
        compiled.energies(dimod.SampleSet.from_samples((twos, columns), dimod.BINARY, energy=energies))
    for empty in (dimod.SampleSet.from_samples([], dimod.BINARY, energy=[]),
                  dimod.SampleSet.from_samples((samples[:0, order], columns), dimod.SPIN, energy=[])):
        assert compiled.energies(empty).shape == (0,)
        assert compiled.decode_many(empty) == []
        with pytest.raises(ValueError, match="holds no sample"):
            compiled.decode(empty)


def _ones(*slots: int) -> object:
    return lambda n: [1 if b in slots else 0 for b in range(n)]


def _prefix(count: int) -> object:
    return lambda n: [1] * count + [0] * (n - count)


# lower, upper, encoding, the sample's slots (from the slot count), its value. The weights of a log
# encoding are 1, 2, 4, ... and a last one that makes them add up to the span.
HUGE = [
    ("log [0, 2**60], all but the last", 0, 2**60, "log", _prefix(60), 2**60 - 1),
    ("log [0, 2**60], all", 0, 2**60, "log", _prefix(61), 2**60),
    ("log [0, 2**55], all but the last", 0, 2**55, "log", _prefix(55), 2**55 - 1),
    ("log [-2**60, 2**60], all but the last", -2**60, 2**60, "log", _prefix(61), 2**60 - 1),
    ("log [-2**60, 2**60], none", -2**60, 2**60, "log", _prefix(0), -2**60),
    ("log, a last weight float64 rounds", 0, 2**60 + 2**55 + 1, "log", _ones(60), 2**55 + 2),
    ("log, an odd lower bound", 2**60 + 1, 2**60 + 8, "log", _ones(0, 2), 2**60 + 6),
    ("log [0, 2**53], all", 0, 2**53, "log", _prefix(54), 2**53),
    ("log [0, 2**53 - 1], all", 0, 2**53 - 1, "log", _prefix(53), 2**53 - 1),
    ("log [0, 2**63 - 1], all", 0, 2**63 - 1, "log", _prefix(63), 2**63 - 1),
    ("log [0, 2**63], all but the last", 0, 2**63, "log", _prefix(63), 2**63 - 1),
    ("log [-2**63, 2**63 - 1], one below the top", -2**63, 2**63 - 1, "log", _ones(*range(1, 64)), 2**63 - 2),
    ("log [-2**100, 2**100], all", -2**100, 2**100, "log", _prefix(102), 2**100),
    ("log, float32's widest span, all", 1 - 2**126, 2**126 - 1, "log", _prefix(127), 2**126 - 1),
    ("log, float64's widest span, all", 1 - 2**1022, 2**1022 - 1, "log", _prefix(1023), 2**1022 - 1),
    ("log, float64's widest span, the top slot", 1 - 2**1022, 2**1022 - 1, "log", _ones(1022), 0),
    ("unary, an odd lower bound", 2**60 + 1, 2**60 + 3, "unary", _ones(1), 2**60 + 2),
    ("order [2**60, 2**60 + 3], a prefix", 2**60, 2**60 + 3, "order", _prefix(2), 2**60 + 2),
    ("order below -2**60", -2**60 - 3, -2**60, "order", _prefix(3), -2**60),
    ("one-hot [2**60, 2**60 + 3]", 2**60, 2**60 + 3, "one-hot", _ones(1), 2**60 + 1),
    ("one-hot below -2**60", -2**60 - 3, -2**60, "one-hot", _ones(0), -2**60 - 3),
    ("one-hot, two slots set", 2**62, 2**62 + 1, "one-hot", _ones(0, 1), 2**63 + 1),
    ("no slots", 2**60 + 1, 2**60 + 1, "log", _prefix(0), 2**60 + 1),
]


# float32 models hold bounds below 2**127 only: the wider cases are float64's alone
HUGE_BY_DTYPE = [pytest.param(*case, dtype, id=f"{case[0]}-{np.dtype(dtype).name}") for dtype in (np.float64, np.float32)
                 for case in HUGE if dtype is np.float64 or max(abs(case[1]), abs(case[2]), case[2] - case[1]) < 2**127]


@pytest.mark.parametrize("name, lower, upper, encoding, slots, value, dtype", HUGE_BY_DTYPE)
def test_integers_beyond_2_53_decode_exactly(name: str, lower: int, upper: int, encoding: str, slots: object,
                                             value: int, dtype: type) -> None:
    m = kx.Model(dtype=dtype)
    m.binary("b")
    m.integer("k", lower, upper, encoding, penalty=1.0 if encoding in ("one-hot", "order") else None)
    m.integer("small", -2, 5)  # an ordinary integer beside it
    q = m.compile()
    size = q.num_variables - 4
    sample = np.array([1, *slots(size), 1, 0, 1], dtype=np.int8)  # type: ignore[operator]
    want = {"b": 1, "k": value, "small": 3}
    samples = np.stack([sample, 1 - sample, sample])
    batch = q.decode_arrays(samples)
    beyond = max(abs(lower), abs(upper), abs(value)) >= 2**53  # Python ints in object arrays from here on
    assert batch.integers["k"].dtype == (object if beyond else np.int64)
    assert batch.integers["k"][[0, 2]].tolist() == [value, value]
    assert batch.value("k")[0] == value and batch[2].values == want
    for got in (q.decode(sample).values, q.decode(dict(zip(q.labels, sample.tolist()))).values,
                kx.decode_many(q, samples)[0].values, q.decode(2 * sample - 1, vartype="SPIN").values):
        assert got == want and all(type(v) is int for v in got.values())


def test_sample_results_decode_huge_integers_exactly() -> None:
    m = kx.Model()
    k = m.integer("k", -2**60, 2**60 + 2**55 + 1)
    m.minimize(-k * 2.0**-60)  # lowest at the upper bound, which float64 rounds
    result = m.compile().sample(num_reads=4, seed=3, num_sweeps=20)
    weights = [1 << b for b in range(61)] + [2**61 + 2**55 + 1 - (2**61 - 1)]  # add up to the span
    want = [-2**60 + sum(w for w, bit in zip(weights, row) if bit) for row in result.samples.tolist()]
    assert want[result.best_index] == 2**60 + 2**55 + 1
    assert result.decode().integers["k"].tolist() == want
    assert [d.values["k"] for d in result.decode_many()] == want
    assert result.best().values["k"] == want[result.best_index]


def test_integer_arrays_beyond_2_53_decode_each_element() -> None:
    m = kx.Model()
    m.integer_array("a", 3, 0, 2**60)
    q = m.compile()
    samples = np.zeros((2, q.num_variables), dtype=np.int8)
    samples[0, :60] = 1           # a[0] = 2**60 - 1
    samples[0, 61 + 60] = 1       # a[1] = 1 (the last weight)
    samples[1, 2 * 61:] = 1       # a[2] = 2**60
    batch = q.decode_arrays(samples)
    assert [batch.integers[("a", i)].tolist() for i in range(3)] == [[2**60 - 1, 0], [1, 0], [0, 2**60]]


class _FakeRecord:
    def __init__(self, sample: np.ndarray) -> None:
        self.sample = sample
        self.energy = np.zeros(sample.shape[:1])

    def __len__(self) -> int:
        return int(self.sample.shape[0]) if self.sample.ndim else 1


class _FakeSampleSet:
    """Just what decoding reads of a dimod SampleSet."""

    def __init__(self, sample: np.ndarray, variables: list, vartype: str = "BINARY") -> None:
        self.record = _FakeRecord(sample)
        self.variables = variables
        self.vartype = vartype

    def truncate(self, count: int) -> _FakeSampleSet:
        return _FakeSampleSet(self.record.sample[:count], self.variables, self.vartype)


MISSHAPEN = [
    ("3-d", (1, 3, 2), "have shape \\(1, 3, 2\\), not \\(samples x variables\\)"),
    ("3-d, no sample", (0, 3, 2), "have shape \\(0, 3, 2\\), not \\(samples x variables\\)"),
    ("1-d", (6,), "have shape \\(6,\\), not \\(samples x variables\\)"),
    ("0-d", (), "have shape \\(\\), not \\(samples x variables\\)"),
    ("a column short", (2, 5), "have shape \\(2, 5\\), but it has 6 variables"),
]


@pytest.mark.parametrize("name, shape, message", MISSHAPEN, ids=[c[0] for c in MISSHAPEN])
def test_sample_sets_of_other_shapes_are_refused(name: str, shape: tuple, message: str) -> None:
    m = kx.Model()
    m.binary_array("x", 6)
    q = m.compile()
    fake = _FakeSampleSet(np.zeros(shape, dtype=np.int8), q.labels)
    for call, what in ((q.decode_many, "samples"), (q.decode_arrays, "samples"), (q.energies, "samples")):
        with pytest.raises(ValueError, match=f"argument '{what}': the sample set's samples " + message):
            call(fake)
    if len(shape) and shape[0]:  # decode reads the lowest-energy sample: the shape of that one
        with pytest.raises(ValueError, match="argument 'sample': the sample set's samples have shape"):
            q.decode(fake)
    assert q.decode_many(_FakeSampleSet(np.ones((2, 6), dtype=np.int8), q.labels))[1].values[("x", 5)] == 1

