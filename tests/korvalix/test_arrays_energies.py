"""korvalix.arrays.energies against a direct evaluation in the same term order, over the sample
formats it reads, and its argument errors."""

import re

import numpy as np
import pytest
from hypothesis import given
from hypothesis import strategies as st

import korvalixfunc as kf
from korvalix import arrays as ka
from support import InternalFailure
from test_differential import BUDGET, coefficient


def direct(quad, samples, lin=None, offset=0.0):
    """Float64 sums of the coefficients of the terms whose variables are all 1, in term order."""
    out = []
    for x in samples:
        total = 0.0
        for r, columns, coefs in zip(quad.index_list, quad.index_list_list, quad.coef_list_list):
            for c, w in zip(columns, coefs):
                if x[r] and x[c]:
                    total += w
        if lin is not None:
            for v, w in zip(lin.index_list, lin.coef_list):
                if x[v]:
                    total += w
        out.append(total + offset)
    return out


def same(a, b):
    return np.array_equal(np.asarray(a, dtype=np.float64), np.asarray(b, dtype=np.float64), equal_nan=True)


@st.composite
def models(draw):
    variables = draw(st.integers(1, 6))
    var = st.integers(0, variables - 1)
    index_list = draw(st.lists(var, max_size=5))
    index_list_list = [draw(st.lists(var, max_size=4)) for _ in index_list]
    coef_list_list = [draw(st.lists(coefficient, min_size=len(r), max_size=len(r))) for r in index_list_list]
    lin = draw(st.none() | st.lists(var, max_size=4).map(lambda v: kf.Lin(v, [0.25 * (i + 1) for i in range(len(v))])))
    samples = draw(st.lists(st.lists(st.integers(0, 1), min_size=variables, max_size=variables), max_size=6))
    offset = draw(st.sampled_from([0.0, -1.5, 1e300]))
    return kf.Quad(index_list, index_list_list, coef_list_list), lin, samples, offset, variables


@BUDGET
@given(case=models(), form=st.sampled_from(["list", "bool", "int8", "float64", "transposed"]))
def test_energies_match_a_direct_evaluation(case, form):
    quad, lin, samples, offset, variables = case
    matrix = np.array(samples, dtype=np.int64).reshape(len(samples), variables)
    given_samples = {
        "list": samples if samples else [],
        "bool": matrix.astype(bool),
        "int8": matrix.astype(np.int8),
        "float64": matrix.astype(np.float64),
        "transposed": np.ascontiguousarray(matrix.T).T,  # strided, not contiguous
    }[form]
    if form == "list" and not samples:
        given_samples = np.zeros((0, variables))
    got = ka.energies(quad, given_samples, lin, offset)
    assert got.dtype == np.float64 and got.shape == (len(samples),)
    assert same(got, direct(quad, samples, lin, offset))


def test_energies_of_many_samples_on_the_worker_pool():
    rng = np.random.default_rng(5)
    n = 300
    rows, cols = rng.integers(0, n, 20_000), rng.integers(0, n, 20_000)
    quad = ka.quad_from_coo(rows, cols, rng.standard_normal(20_000))
    lin = kf.Lin(list(range(n)), rng.standard_normal(n).tolist())
    samples = rng.integers(0, 2, (400, n)).astype(np.uint8)
    got = ka.energies(quad, samples, lin, 2.5)
    assert same(got, direct(quad, samples.tolist(), lin, 2.5))


@pytest.mark.parametrize(
    "quad, samples, lin, error, message",
    [
        (kf.Quad([0], [[3]], [[1.0]]), [[0, 1, 1]], None, ValueError,
         "argument 'samples': the expression uses variable 3, but samples has 3 columns"),
        (kf.Quad([], [], []), [[0, 1]], kf.Lin([2], [1.0]), ValueError,
         "argument 'samples': the expression uses variable 2, but samples has 2 columns"),
        (kf.Quad([], [], []), [[0, 2]], None, ValueError, "argument 'samples': the value at [0, 1] is 2, not 0 or 1"),
        (kf.Quad([], [], []), np.array([[1.0, 0.5]]), None, ValueError,
         "argument 'samples': the value at [0, 1] is 0.5, not 0 or 1"),
        (kf.Quad([], [], []), [[0, 1], [1]], None, ValueError, "argument 'samples': sample 1 has 1 values, sample 0 has 2"),
        (kf.Quad([], [], []), np.zeros(3), None, ValueError,
         "argument 'samples': expected a two-dimensional array, got 1 dimensions"),
        (kf.Quad([], [], []), [0, 1], None, TypeError, "argument 'samples': expected a sequence of 0/1 values"),
        (kf.Quad([], [], []), [["a"]], None, TypeError, "argument 'samples': "),
        (kf.Quad([], [], []), "ab", None, TypeError, "argument 'samples': "),
        (kf.Lin([], []), [[0]], None, TypeError, "argument 'quad': 'Lin' object cannot be converted to 'Quad'"),
        (kf.Quad([], [], []), [[0]], kf.Quad([], [], []), TypeError,
         "argument 'lin': 'Quad' object cannot be converted to 'Lin'"),
    ],
)
def test_energies_refuses_bad_arguments(quad, samples, lin, error, message):
    with pytest.raises(error, match="^" + re.escape(message)):
        ka.energies(quad, samples, lin)


@pytest.mark.parametrize(
    "quad, lin, message",
    [
        (kf.Quad([0, 1], [[0]], [[1.0]]), None, "index out of bounds: the len is 1 but the index is 1"),
        (kf.Quad([0], [[0, 1]], [[1.0]]), None, "index out of bounds: the len is 1 but the index is 1"),
        (kf.Quad([], [], []), kf.Lin([0, 1], [1.0]), "index out of bounds: the len is 1 but the index is 1"),
    ],
)
def test_energies_of_malformed_expressions_fail_like_the_export(quad, lin, message):
    with pytest.raises(InternalFailure, match="^" + re.escape(message) + "$"):
        ka.energies(quad, [[1, 1]], lin)


def test_energies_offset_is_added_in_double_precision():
    got = ka.energies(kf.Quad([0], [[0]], [[1.0]]), [[1], [0]], None, 0.1)
    assert got.tolist() == [1.0 + 0.1, 0.1]
    with pytest.raises(TypeError, match="^" + re.escape("argument 'offset': ")):
        ka.energies(kf.Quad([], [], []), [[0]], None, "x")


def unaligned(matrix, dtype):
    """A view of `matrix` in `dtype` whose data starts one byte into a bytes object."""
    data = bytes(1) + np.ascontiguousarray(matrix, dtype=dtype).tobytes()
    return np.frombuffer(data, dtype=dtype, offset=1).reshape(matrix.shape)


LAYOUTS = {
    "big-endian int32": lambda m: m.astype(">i4"),
    "big-endian uint16": lambda m: m.astype(">u2"),
    "big-endian int64": lambda m: m.astype(">i8"),
    "little-endian int16": lambda m: m.astype("<i2"),
    "big-endian float64": lambda m: m.astype(">f8"),
    "big-endian float32, strided": lambda m: np.asfortranarray(m.astype(">f4")),
    "float16": lambda m: m.astype(np.float16),
    "big-endian float16": lambda m: m.astype(">f2"),
    "long double": lambda m: m.astype(np.longdouble),
    "big-endian long double": lambda m: m.astype(np.longdouble).astype(np.dtype(np.longdouble).newbyteorder(">")),
    "unaligned int32": lambda m: unaligned(m, "i4"),
    "unaligned float64": lambda m: unaligned(m, "f8"),
    "unaligned big-endian uint64": lambda m: unaligned(m, ">u8"),
}


@pytest.mark.parametrize("layout", LAYOUTS, ids=list(LAYOUTS))
def test_energies_read_every_byte_order_width_and_alignment(layout):
    quad = kf.Quad([0, 1, 2], [[0, 1], [2], [2, 0]], [[1.0, 2.0], [4.0], [8.0, 16.0]])
    matrix = np.array([[1, 1, 0], [0, 1, 1], [1, 0, 1], [0, 0, 0]])
    samples = LAYOUTS[layout](matrix)
    assert same(ka.energies(quad, samples), direct(quad, matrix.tolist()))
    # A value other than 0 or 1 is found at its place, whatever the layout; -0.0 is a 0.
    bad = matrix.astype(np.float64)
    bad[2, 1] = -0.0 if samples.dtype.kind == "f" else 0
    assert same(ka.energies(quad, LAYOUTS[layout](bad)), direct(quad, matrix.tolist()))
    bad[2, 1] = 3
    # (NumPy exports no buffer of a big-endian long double: its items are read one by one.)
    shown = r"(np\.longdouble\(')?3"
    with pytest.raises(ValueError, match="^" + re.escape("argument 'samples': the value at [2, 1] is ") + shown):
        ka.energies(quad, LAYOUTS[layout](bad))


def test_energies_name_the_largest_variable_used():
    for variable in (3, 2**64 - 1):
        message = f"argument 'samples': the expression uses variable {variable}, but samples has 2 columns"
        for quad, lin in ((kf.Quad([0], [[variable]], [[1.0]]), None), (kf.Quad([], [], []), kf.Lin([variable], [1.0]))):
            with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
                ka.energies(quad, [[0, 1]], lin)
