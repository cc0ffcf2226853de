"""The single passes of korvalix._arrays for the modelling layer, bit for bit against the paths
they replace: a Lin as a diagonal Quad, sizes, a Quad as flat arrays and back, a QUBO split for
dimod; and the pickles, to_bqm and lengths built on them."""

from __future__ import annotations

import base64
import pickle
import re
import sys
import zlib

import numpy as np
import pytest

import korvalix as kx
import korvalixfunc as kf
from korvalix import _arrays
from korvalix import arrays
from korvalix.validation import StateError
from test_model_exports import partition_model, small_model, sparse_model

NAN = float("nan")


def bits(quad: kf.Quad) -> tuple:
    """A Quad's lists with every coefficient as its float32 bits (NaN and -0.0 compared exactly)."""
    coefs = [np.asarray(row, dtype=np.float32).view(np.uint32).tolist() for row in quad.coef_list_list]
    return quad.index_list, quad.index_list_list, coefs


def flat(quad: kf.Quad) -> tuple:
    rows, offsets, columns, coefs = _arrays.quad_to_flat(quad)
    return (np.frombuffer(rows, dtype=np.uint64), np.frombuffer(offsets, dtype=np.uint64),
            np.frombuffer(columns, dtype=np.uint64), np.frombuffer(coefs, dtype=np.float32))


LINS = {
    "empty": ([], []),
    "ascending": ([0, 3, 7], [1.0, -2.5, 4.0]),
    "repeated": ([2, 2, 2, 5, 5], [1.0, 2.0, -1.0, 0.5, 0.25]),
    "unsorted repeats": ([5, 1, 5, 0, 1], [1.0, 2.0, 3.0, 4.0, 5.0]),
    "nan and signed zeros": ([1, 1, 4], [NAN, -0.0, 0.0]),
    "large grouped": (np.repeat(np.arange(0, 30000, 3, dtype=np.uint64), 3),
                      np.random.default_rng(0).standard_normal(30000).astype(np.float32)),
    "large unsorted": (np.random.default_rng(1).integers(0, 5000, 20000).astype(np.uint64),
                       np.random.default_rng(2).standard_normal(20000).astype(np.float32)),
}


@pytest.mark.parametrize("index, coef", LINS.values(), ids=LINS.keys())
def test_lin_as_diagonal_quad_is_the_coordinate_build(index, coef) -> None:
    lin = kf.Lin(index, coef)
    assert bits(_arrays.lin_to_diagonal_quad(lin)) == bits(arrays.quad_from_coo(index, index, coef))


def test_a_lin_with_unequal_lists_is_refused() -> None:
    with pytest.raises(ValueError, match="argument 'lin': 1 coefficients for 2 indices"):
        _arrays.lin_to_diagonal_quad(kf.Lin([0, 1], [1.0]))


def test_sizes_are_read_without_lists() -> None:
    assert _arrays.lin_size(kf.Lin([4, 1, 4], [1.0])) == 3
    assert _arrays.quad_sizes(kf.Quad([0, 1, 2], [[1, 2], [3]], [[1.0], [2.0, 3.0, 4.0], []])) == (3, 3, 4)
    assert _arrays.quad_sizes(kf.Quad([], [], [])) == (0, 0, 0)
    m = kx.Model()
    x = m.binary_array("x", 5)
    assert len(x[0] + x[3] + x[3]) == 2 and len(x.sum() * 0.0 + 1.0) == 5


QUADS = {
    "empty": ([], [], []),
    "rows": ([0, 4], [[0, 2], [9]], [[1.0, NAN], [-0.0]]),
    "empty rows": ([1, 2, 3], [[], [5], []], [[], [2.0], []]),
}


@pytest.mark.parametrize("lists", QUADS.values(), ids=QUADS.keys())
def test_flat_arrays_round_trip(lists) -> None:
    quad = kf.Quad(*lists)
    assert bits(_arrays.quad_from_flat(*flat(quad), None)) == bits(quad)
    # any integer and numeric format, and plain lists, read as well as the arrays' own
    rows, offsets, columns, coefs = flat(quad)
    again = _arrays.quad_from_flat(rows.astype(">u8"), offsets.tolist(), columns.astype(np.int32), coefs.astype(np.float64),
                                   10)
    assert bits(again) == bits(quad)


@pytest.mark.parametrize("lists", [([0, 1], [[1]], [[1.0]]), ([0], [[1, 2]], [[1.0]]), ([0], [[1]], [[1.0], [2.0]])],
                         ids=["rows without columns", "a row too long", "extra coefficients"])
def test_a_quad_whose_rows_do_not_pair_up_has_no_flat_form(lists) -> None:
    assert _arrays.quad_to_flat(kf.Quad(*lists)) is None


ROWS = np.array([2, 5], dtype=np.uint64)
OFFSETS = np.array([0, 1, 3], dtype=np.uint64)
COLUMNS = np.array([2, 5, 6], dtype=np.uint64)
COEFS = np.array([1.0, 2.0, 3.0], dtype=np.float32)
BAD_FLAT = [
    ("offsets too few", dict(offsets=[0, 3]), "argument 'offsets': expected 3 offsets (one more than the 2 rows), got 2"),
    ("offsets too many", dict(offsets=[0, 1, 2, 3]), "expected 3 offsets"),
    ("first offset", dict(offsets=[1, 1, 3]), "argument 'offsets': offsets[0] is 1, not 0"),
    ("decreasing", dict(offsets=[0, 3, 2], columns=[1, 2]), "argument 'offsets': offsets[2] is 2, below offsets[1] = 3"),
    ("last offset", dict(offsets=[0, 1, 2]), "argument 'offsets': the last offset is 2, but columns holds 3 entries"),
    ("coefs short", dict(coefs=[1.0, 2.0]), "argument 'coefs': length 2 differs from the length 3 of columns"),
    ("row past the limit", dict(rows=[2, 7]), "argument 'rows': rows[1] is 7, not below the limit 7"),
    ("column past the limit", dict(columns=[2, 5, 7]), "argument 'columns': columns[2] is 7, not below the limit 7"),
    ("negative column", dict(columns=[2, -5, 6]), "argument 'columns'"),
    ("float columns", dict(columns=np.array([2.0, 5.0, 6.0])), "argument 'columns'"),
    ("two dimensions", dict(rows=ROWS.reshape(1, 2)), "argument 'rows': expected a one-dimensional array"),
]


@pytest.mark.parametrize("change, message", [c[1:] for c in BAD_FLAT], ids=[c[0] for c in BAD_FLAT])
def test_malformed_flat_arrays_are_refused(change, message) -> None:
    parts = dict(rows=ROWS, offsets=OFFSETS, columns=COLUMNS, coefs=COEFS)
    parts.update(change)
    with pytest.raises((ValueError, TypeError), match=re.escape(message)):
        _arrays.quad_from_flat(parts["rows"], parts["offsets"], parts["columns"], parts["coefs"], 7)


def old_split(r, c, v, n: int):
    """What to_bqm handed dimod before: the fold through quad_from_coo and quad_to_coo, then masks."""
    r, c, v = (np.asarray(a) for a in arrays.quad_to_coo(arrays.quad_from_coo(r, c, v)))
    if r.size and bool(np.any(r > c)):
        lo, hi = np.minimum(r, c), np.maximum(r, c)
        r, c, v = (np.asarray(a) for a in arrays.quad_to_coo(arrays.quad_from_coo(lo, hi, v)))
    diag = r == c
    linear = np.zeros(n, dtype=np.float64)
    linear[r[diag].astype(np.intp)] = v[diag]
    off = ~diag
    return linear, r[off].astype(np.int64), c[off].astype(np.int64), v[off].astype(np.float64)


def random_coo(seed: int, n: int, m: int):
    rng = np.random.default_rng(seed)
    return (rng.integers(0, n, m).astype(np.uint64), rng.integers(0, n, m).astype(np.uint64),
            rng.standard_normal(m).astype(np.float32))


SPLITS = {
    "empty": ([], [], [], 3),
    "upper only": ([0, 0, 1, 2], [0, 2, 2, 2], [1.0, 2.0, 3.0, 4.0], 4),
    "pairs and lone lower entries": ([0, 1, 2, 2, 3], [2, 0, 0, 1, 1], [1e8, 3.0, 1.0, 4.0, 5.0], 4),
    "cancelling pair, signed zeros, nan": ([0, 1, 1, 2, 3], [1, 0, 1, 3, 2], [2.5, -2.5, -0.0, NAN, 1.0], 4),
    "random lower and upper": random_coo(3, 60, 2000) + (60,),
    "random upper": tuple(np.sort(np.stack(random_coo(4, 50, 3000)[:2]), axis=0)) + (random_coo(4, 50, 3000)[2], 50),
}


@pytest.mark.parametrize("r, c, v, n", SPLITS.values(), ids=SPLITS.keys())
def test_split_is_the_old_fold_and_masks(r, c, v, n) -> None:
    keys = arrays.quad_to_coo(arrays.quad_from_coo(r, c, v))  # sorted, distinct keys, as compiled
    got = [np.frombuffer(b, dtype=t) for b, t in zip(_arrays.split_qubo(*keys, n), ("f8", "i8", "i8", "f8"))]
    for g, e in zip(got, old_split(r, c, v, n)):
        assert g.dtype == e.dtype and g.tobytes() == e.tobytes()


BAD_SPLITS = [
    ("lengths", ([0, 1], [1], [1.0, 2.0], 3), "argument 'col': length 1 differs from the length 2 of row"),
    ("not ascending", ([0, 0], [2, 1], [1.0, 2.0], 3), "entry 1 is (0, 1): the keys are not strictly ascending"),
    ("repeated key", ([1, 1], [2, 2], [1.0, 2.0], 3), "entry 1 is (1, 2)"),
    ("index past n", ([0, 1], [1, 3], [1.0, 2.0], 3), "argument 'col': entry 1 is (1, 3), not within the 3 variables"),
]


@pytest.mark.parametrize("args, message", [c[1:] for c in BAD_SPLITS], ids=[c[0] for c in BAD_SPLITS])
def test_split_refuses_coordinates_out_of_form(args, message) -> None:
    with pytest.raises(ValueError, match=re.escape(message)):
        _arrays.split_qubo(*args)


# -- the modelling layer on top ------------------------------------------------------------------

def build_model() -> tuple[kx.Model, kx.CompiledQubo, kx.QuadraticExpr]:
    """The model whose compiled QUBO and objective OLD_PICKLE holds."""
    m = kx.Model(dtype=np.float32)  # the float32 state it was written with
    x = m.binary_array("x", 3)
    k = m.integer("k", 0, 3)
    q = (x[0] + 2 * x[1] - x[2]) ** 2 - 3 * x[0] * k
    m.minimize(q + 0.5)
    m.add_one_hot("one", x, 2.0)
    return m, m.compile(), q


# (CompiledQubo, QuadraticExpr) of build_model(), pickled (protocol 4) by the version that stored
# every Quad as its three lists.
OLD_PICKLE = (
    "eNrFVM1u00AQ9k/cFCiorQBVQqoq4FAOREJFgkOlIEIVFaNI7R1Va2eTNXG8YW2HFqlSOTSl0tw6PA88Co/QN4BZxz8hClyxZO/s"
    "zux8882Pz2rfTh0je2BtINWYhcFxw5fDURDyLsJKKxcPUk/iFT75gqe4DbWPKevie9x2Ddd0LU5SuXFtt0YHrsnoY7Fc1/5+PYVp"
    "v9oqBCMXfiwXwsZUoDullryUdxm/QFiSvV7ME7Ko5YEvK94P4kSdIKyXHMZMBcwLeYywfFjoSwL1MVdxICOKEJa8UPqDWNMR6+C8"
    "1rupZSfjGrEhRzCPEZxYsBFH1z4nuReoOEHXgFocfNaHUA+ihPe5wk46QU88yD2ITTAHKLZc6xzFQ9cWj1xLPCao+n5un4FpeJ1C"
    "G+xQ9slfu3k9l6kJtnPJcA3uaRQOt3wZETlG4JoD2DKicO/OFLNSw81WuSuTITbFDtQGQUT1rtPlp0Im5CYU8awbfjxSPNY5027e"
    "BRFnao/Oqpw6cSg1xv0oHY5OGke+VLwxTMMkYEoxKs7KkeLTaFJfw4OTWRJq1J2aXFE+z7FleniBh9RQpk612AOnm5xQ4umKlb7E"
    "y69TrQ3mLnY6nbe/6Mk+rpGgd9naKLJk5quVr0hqcHzJezGKN6Kt0cT+LFYHrN7zCkEcLvK/YhhnzeItfBKvqjxiTdxLPbAVJbGs"
    "Iyx94kFfJFVzg5P13l8mSW/ydeEgGXMCX6jm8wN0J8M8yiJm1AdVfFRBRtF0Um+CDJb6SqYj3VPExKRRceCG9D5wPwnG/N/DvyDs"
    "qplXi2n/1/xvz9itVkSaM0TazZ/FWIhnpyh2xItYbLhW6olduH1AfyjFksD/o0mF8//jFmyuTSbY+A0VYrDI"
)


def test_pickles_of_the_list_form_still_load() -> None:
    old_qubo, old_q = pickle.loads(zlib.decompress(base64.b64decode("".join(OLD_PICKLE))))
    assert old_qubo.dtype == np.float32 and old_qubo.registry.dtype == np.float32  # written before models had a type
    _, qubo, q = build_model()
    samples = np.array([[a >> i & 1 for i in range(qubo.num_variables)] for a in range(2 ** qubo.num_variables)],
                       dtype=np.int8)
    assert old_qubo.to_dict() == qubo.to_dict() and old_qubo.labels == qubo.labels
    np.testing.assert_array_equal(old_qubo.energies(samples), qubo.energies(samples))
    assert bits(old_qubo.constraints["one"].block) == bits(qubo.constraints["one"].block)
    assert repr(old_q) == repr(q)
    # and what is written now is the flat form, which loads to the same
    state = qubo.__getstate__()
    order, *parts = state["quad"]
    assert order == sys.byteorder and len(parts) == 4 and all(type(part) is bytes for part in parts)
    again = pickle.loads(pickle.dumps(qubo))
    assert again.to_dict() == qubo.to_dict()
    np.testing.assert_array_equal(again.energies(samples), qubo.energies(samples))


def flat_state_change(part: str, k: int, value: object):
    def change(state: dict) -> None:
        arrays_ = list(state[part])
        arrays_[k] = value
        state[part] = tuple(arrays_)
    return change


BAD_FLAT_STATES = [
    ("offsets", "quad", 2, np.array([0], dtype=np.uint64), "expected"),
    ("slot past n", "quad", 3, None, "not below the limit"),
    ("not arrays", "quad", 4, "coefficients", "argument 'coefs'"),
    ("bytes cut short", "quad", 3, b"\0" * 12, "not a multiple of itemsize"),
]


@pytest.mark.parametrize("part, k, value, message", [c[1:] for c in BAD_FLAT_STATES], ids=[c[0] for c in BAD_FLAT_STATES])
def test_malformed_flat_states_are_refused(part, k, value, message) -> None:
    _, qubo, q = build_model()
    state = pickle.loads(pickle.dumps(qubo.__getstate__()))
    if value is None:
        columns = np.frombuffer(state[part][k], dtype=np.uint64).copy()
        columns[-1] = qubo.num_variables
        value = columns.tobytes()
    flat_state_change(part, k, value)(state)
    restored = kx.CompiledQubo.__new__(kx.CompiledQubo)
    with pytest.raises(StateError, match=r"cannot restore CompiledQubo: the flat arrays of a Quad do not describe one "
                                         r"\(.*" + re.escape(message)):
        restored.__setstate__(state)
    expr_state = q.__getstate__()
    expr_state["quad"] = state["quad"][:4] + ("no coefficients",)
    with pytest.raises(StateError, match="cannot restore a quadratic expression"):
        type(q).__new__(type(q)).__setstate__(expr_state)


def test_flat_states_written_in_the_other_byte_order_load() -> None:
    _, qubo, q = build_model()
    other = "big" if sys.byteorder == "little" else "little"
    state = qubo.__getstate__()
    _, *parts = state["quad"]
    swapped = [np.frombuffer(p, dtype=d).byteswap().tobytes() for p, d in zip(parts, ("u8", "u8", "u8", "f4"))]
    state["quad"] = (other, *swapped)
    restored = kx.CompiledQubo.__new__(kx.CompiledQubo)
    restored.__setstate__(state)
    assert restored.to_dict() == qubo.to_dict()
    state["quad"] = ("middle", *parts)
    with pytest.raises(StateError, match="the byte order of a Quad's flat arrays is 'middle'"):
        kx.CompiledQubo.__new__(kx.CompiledQubo).__setstate__(state)


def old_to_bqm(qubo: kx.CompiledQubo):
    """to_bqm as it was: a dense matrix for a well filled QUBO, else to_numpy_vectors and conversions."""
    import dimod

    n = qubo.num_variables
    if 0 < n <= 4096 and 2 * len(qubo) >= n * (n + 1) // 2:
        bqm = dimod.BinaryQuadraticModel(qubo.to_dense(), dimod.BINARY)
        bqm.offset = qubo.offset
        bqm.relabel_variables(dict(enumerate(qubo.labels)), inplace=True)
        return bqm
    linear, (r, c, v), offset = qubo.to_numpy_vectors()
    return dimod.BinaryQuadraticModel.from_numpy_vectors(
        linear, (r.astype(np.int64), c.astype(np.int64), v.astype(np.float64)), offset, dimod.BINARY,
        variable_order=qubo.labels)


def test_to_bqm_is_the_bqm_it_was() -> None:
    pytest.importorskip("dimod")
    chain = kx.Model()
    y = chain.binary_array("y", 300)
    chain.minimize(chain.quadratic(y[np.arange(299)], y[np.arange(1, 300)], np.linspace(-1, 1, 299)) + y.dot(np.arange(300.0)))
    models = [small_model(), sparse_model(), partition_model(np.arange(1.0, 9.0)), build_model()[0], chain, kx.Model()]
    for model in models:
        qubo = model.compile()
        got, expected = qubo.to_bqm(), old_to_bqm(qubo)
        assert list(got.variables) == list(expected.variables)
        assert got.offset == expected.offset
        assert list(got.linear.items()) == list(expected.linear.items())
        assert list(got.quadratic.items()) == list(expected.quadratic.items())
