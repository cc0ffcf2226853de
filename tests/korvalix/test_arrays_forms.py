"""korvalix.arrays.linear_forms against a plain NumPy evaluation in term order, over the sample
layouts it reads; its argument errors; and the sample reading it shares with energies (rows read in
place or converted on the worker pool, the first refused value found whichever thread met it)."""

import re

import numpy as np
import pytest

import korvalixfunc as kf
from korvalix import arrays as ka
from support import SANITIZER


def reference(samples, index, coef, starts):
    """Float64 sums, term by term in order, of the coefficients whose slot is 1."""
    x = np.asarray(samples, dtype=np.float64)
    ends = list(starts[1:]) + [len(index)]
    out = np.zeros((x.shape[0], len(starts)))
    for f, (start, end) in enumerate(zip(starts, ends)):
        for t in range(start, end):
            active = x[:, index[t]] == 1
            out[active, f] = out[active, f] + coef[t]
    return out


def random_forms(rng, slots, forms):
    sizes = rng.integers(0, 6, forms)
    sizes[rng.random(forms) < 0.2] = 0  # some empty forms
    index = rng.integers(0, slots, int(sizes.sum()))
    coef = rng.standard_normal(index.size) * 10.0 ** rng.integers(-3, 20, index.size)
    starts = np.concatenate(([0], np.cumsum(sizes)[:-1])).astype(np.int64)
    return index, coef, starts


LAYOUTS = {
    "int8": lambda m: m.astype(np.int8),
    "uint8": lambda m: m.astype(np.uint8),
    "bool": lambda m: m.astype(bool),
    "int64": lambda m: m.astype(np.int64),
    "big-endian float64": lambda m: m.astype(">f8"),
    "float16": lambda m: m.astype(np.float16),
    "transposed int8": lambda m: np.ascontiguousarray(m.T, dtype=np.int8).T,
    "rows reversed": lambda m: m.astype(np.int8)[::-1].copy()[::-1],
    "every other row, columns sliced": lambda m: np.repeat(np.hstack([m, 1 - m]).astype(np.uint8), 2, 0)[::2, : m.shape[1]],
    "list": lambda m: m.tolist(),
}


@pytest.mark.parametrize("layout", LAYOUTS, ids=list(LAYOUTS))
def test_forms_match_a_term_by_term_sum(layout):
    rng = np.random.default_rng(sorted(LAYOUTS).index(layout))
    slots = 37
    matrix = rng.integers(0, 2, (300, slots))
    index, coef, starts = random_forms(rng, slots, 25)
    got = ka.linear_forms(LAYOUTS[layout](matrix), index, coef, starts)
    assert got.dtype == np.float64 and got.shape == (300, 25)
    np.testing.assert_array_equal(got, reference(matrix, index, coef, starts))
    # other argument forms: sequences, float32 coefficients (widened, not narrowed further)
    small = coef.astype(np.float32)
    np.testing.assert_array_equal(ka.linear_forms(matrix.astype(np.int8), index.tolist(), small, starts.tolist()),
                                  reference(matrix, index, small.astype(np.float64), starts))


def test_forms_coefficients_stay_float64():
    got = ka.linear_forms([[1, 1]], [0, 1], [0.1, 1e300], [0])
    assert got.tolist() == [[0.1 + 1e300]]
    assert ka.linear_forms([[1, 0]], np.array([0, 1], np.uint8), [1 / 3, 5.0], [0, 1]).tolist() == [[1 / 3, 0.0]]


@pytest.mark.parametrize(
    "samples, index, coef, starts, shape",
    [
        (np.zeros((0, 4), np.int8), [1, 2], [1.0, 2.0], [0, 1], (0, 2)),
        (np.ones((3, 4), np.int8), [], [], [], (3, 0)),
        ([[1, 1]], [], [], [0, 0, 0], (1, 3)),
        ([[1, 1]], [0, 1, 1], [1.0, 2.0, 4.0], [1], (1, 1)),  # a term before starts[0] is in no form
    ],
    ids=["no samples", "no forms", "only empty forms", "terms before the first form"],
)
def test_forms_of_empty_shapes(samples, index, coef, starts, shape):
    got = ka.linear_forms(samples, index, coef, starts)
    assert got.shape == shape
    np.testing.assert_array_equal(got, reference(samples, index, coef, starts))


BAD_SAMPLES = [
    [[0, 2]],
    np.array([[1.0, 0.5]]),
    np.array([[0, 1], [1, -1]], np.int8),
    [[0, 1], [1]],
    np.zeros(3),
    "ab",
]


@pytest.mark.parametrize("samples", BAD_SAMPLES, ids=range(len(BAD_SAMPLES)))
def test_forms_refuse_bad_samples_as_energies_does(samples):
    with pytest.raises((ValueError, TypeError)) as expected:
        ka.energies(kf.Quad([], [], []), samples)
    with pytest.raises(type(expected.value), match="^" + re.escape(str(expected.value)) + "$"):
        ka.linear_forms(samples, [], [], [])


@pytest.mark.parametrize(
    "args, message",
    [
        (([[0, 1, 1]], [0, 3], [1.0, 1.0], [0]), "argument 'index': slot 3 is not below the 3 columns of samples"),
        ((np.zeros((0, 2)), [2**64 - 1], [1.0], [0]),
         "argument 'index': slot 18446744073709551615 is not below the 2 columns of samples"),
        (([[0, 1]], [0, 1], [1.0], [0]), "argument 'coef': length 1 differs from the length 2 of index"),
        (([[0, 1]], [0, 1], [1.0, 2.0], [0, 3]), "argument 'starts': starts[1] is 3; the starts must be "
         "non-decreasing and at most the length 2 of index"),
        (([[0, 1]], [0, 1], [1.0, 2.0], [1, 0]), "argument 'starts': starts[1] is 0; the starts must be "
         "non-decreasing and at most the length 2 of index"),
        (([[0, 1]], [-1], [1.0], [0]), "argument 'index': "),
        (([[0, 1]], np.zeros((1, 1), np.uint64), [1.0], [0]),
         "argument 'index': expected a one-dimensional array, got 2 dimensions"),
    ],
)
def test_forms_refuse_bad_forms(args, message):
    with pytest.raises(ValueError, match="^" + re.escape(message)):
        ka.linear_forms(*args)


@pytest.mark.parametrize(
    "args, message",
    [
        (([[0, 1]], [0], ["a"], [0]), "argument 'coef': "),
        (([[0, 1]], [0], [1.0], [0.5]), "argument 'starts': "),
    ],
)
def test_forms_refuse_values_of_the_wrong_kind(args, message):
    with pytest.raises(TypeError, match="^" + re.escape(message)):
        ka.linear_forms(*args)


@pytest.mark.parametrize("dtype", [np.int8, np.int32, ">f8"], ids=["read in place", "converted", "byte-swapped"])
def test_the_lowest_refused_sample_is_named_whichever_thread_reads_it(dtype):
    # Enough rows that they are read in many chunks on the worker pool.
    samples = np.zeros((20_000, 300), dtype=dtype)
    samples[17_000, 5] = 7
    samples[1_234, 299] = 3
    samples[1_234, 200] = 2
    message = "argument 'samples': the value at [1234, 200] is 2"
    for call in (lambda: ka.energies(kf.Quad([], [], []), samples), lambda: ka.linear_forms(samples, [], [], [])):
        with pytest.raises(ValueError, match="^" + re.escape(message)):
            call()
    samples[1_234] = 1
    samples[17_000, 5] = 1
    np.testing.assert_array_equal(ka.energies(kf.Quad([], [], []), samples, kf.Lin([5], [1.0])), samples[:, 5])


def test_samples_read_in_place_give_the_energies_of_a_copy():
    rng = np.random.default_rng(3)
    matrix = rng.integers(0, 2, (500, 40), dtype=np.int8)
    quad = ka.quad_from_coo(rng.integers(0, 40, 300), rng.integers(0, 40, 300), rng.standard_normal(300))
    want = ka.energies(quad, matrix.astype(np.float64))
    for view in (matrix, matrix[::-1][::-1], np.hstack([matrix, matrix])[:, :40], matrix.view(np.uint8)):
        np.testing.assert_array_equal(ka.energies(quad, view), want)
    np.testing.assert_array_equal(ka.energies(quad, matrix[::-1]), want[::-1])


@pytest.mark.skipif(bool(SANITIZER), reason="sanitizers abort on oversized allocations")
def test_broadcast_samples_are_copied_so_a_huge_count_is_a_memory_error():
    samples = np.broadcast_to(np.zeros((1, 1000), np.int8), (2**50, 1000))
    for call in (lambda: ka.energies(kf.Quad([], [], []), samples), lambda: ka.linear_forms(samples, [], [], [])):
        with pytest.raises(MemoryError):
            call()
