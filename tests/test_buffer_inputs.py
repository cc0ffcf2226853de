"""Arrays, memoryviews and bytes as list arguments: read from their buffer, yet exactly as iterating them."""

import array
import math
import struct
import sys

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import korvalixfunc as kf


class Plain:
    """The same elements behind the plain sequence protocol: what the general path converts."""

    def __init__(self, wrapped):
        self.wrapped = wrapped

    def __len__(self):
        return len(self.wrapped)

    def __getitem__(self, i):
        return self.wrapped[i]

    def __iter__(self):
        return iter(self.wrapped)


def outcome(make):
    """The converted values (floats as their exact bits) or the error's type and message."""
    try:
        values = make()
    except Exception as error:  # noqa: BLE001 - the error itself is what is compared
        return type(error), str(error)
    return [struct.pack("<d", v) if isinstance(v, float) else v for v in values]


def as_indices(obj):
    return outcome(lambda: kf.Lin(obj, []).index_list)


def as_coefs(obj):
    return outcome(lambda: kf.Lin([], obj).coef_list)


def assert_same_as_general(obj):
    assert as_indices(obj) == as_indices(Plain(obj))
    assert as_coefs(obj) == as_coefs(Plain(obj))


INT_RANGES = {
    "b": (-(2**7), 2**7 - 1), "B": (0, 2**8 - 1), "h": (-(2**15), 2**15 - 1), "H": (0, 2**16 - 1),
    "i": (-(2**31), 2**31 - 1), "I": (0, 2**32 - 1), "l": (-(2**63), 2**63 - 1), "L": (0, 2**64 - 1),
    "q": (-(2**63), 2**63 - 1), "Q": (0, 2**64 - 1),
}
NUMPY_RANGE = {
    "int8": INT_RANGES["b"], "uint8": INT_RANGES["B"], "int16": INT_RANGES["h"], "uint16": INT_RANGES["H"],
    "int32": INT_RANGES["i"], "uint32": INT_RANGES["I"], "int64": INT_RANGES["q"], "uint64": INT_RANGES["Q"],
}
NUMPY_INTS = sorted(NUMPY_RANGE)

# Integers near the edges where float conversion rounds twice, and the float values whose
# narrowing is delicate: NaNs with payloads, infinities, signed zeros, subnormals, overflow.
tricky_ints = st.sampled_from([0, 1, -1, 2**24 + 1, 2**53 + 1, 2**62 + 2**38 + 1, 2**63 - 1, 2**64 - 1, -(2**63)])
special_floats = st.sampled_from(
    [math.nan, -math.nan, math.inf, -math.inf, 0.0, -0.0, 5e-324, 1e-45, 1.5e-45, 3.4028235677973366e38, 1e39, 0.1]
)
payload_nans = st.integers(1, 2**51 - 1).map(lambda m: struct.unpack("<d", struct.pack("<Q", 0x7FF8 << 48 | m))[0])


def ints_in(lo, hi):
    return st.lists(st.one_of(st.integers(lo, hi), tricky_ints.filter(lambda v: lo <= v <= hi)), max_size=12)


floats = st.lists(st.one_of(st.floats(), special_floats, payload_nans), max_size=12)

SETTINGS = settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.too_slow])


def layouts(arr):
    """The array itself, then strided, reversed, misaligned, non-native and two-dimensional forms."""
    yield arr
    yield arr[::2]
    yield arr[::-1]
    raw = np.frombuffer(b"\0" + arr.tobytes(), dtype=arr.dtype, offset=1)  # misaligned
    yield raw
    yield arr.astype(arr.dtype.newbyteorder("S"))
    if arr.size % 2 == 0:
        yield arr.reshape(2, -1)


@SETTINGS
@given(st.sampled_from(sorted(INT_RANGES)).flatmap(lambda c: st.tuples(st.just(c), ints_in(*INT_RANGES[c]))))
def test_integer_arrays_and_their_memoryviews(case):
    code, values = case
    arr = array.array(code, values)
    assert_same_as_general(arr)
    assert_same_as_general(memoryview(arr))


@SETTINGS
@given(st.sampled_from("fd"), floats)
def test_float_arrays_and_their_memoryviews(code, values):
    arr = array.array(code, values)
    assert_same_as_general(arr)
    assert_same_as_general(memoryview(arr))


@SETTINGS
@given(st.sampled_from(NUMPY_INTS).flatmap(lambda d: st.tuples(st.just(d), ints_in(*NUMPY_RANGE[d]))))
def test_numpy_integer_arrays_in_every_layout(case):
    dtype, values = case
    for arr in layouts(np.array(values, dtype=dtype)):
        assert_same_as_general(arr)


@SETTINGS
@given(st.sampled_from(["float16", "float32", "float64"]), floats)
def test_numpy_float_arrays_in_every_layout(dtype, values):
    with np.errstate(over="ignore"):
        base = np.array(values, dtype=dtype)
    for arr in layouts(base):
        assert_same_as_general(arr)


@SETTINGS
@given(st.binary(max_size=24))
def test_raw_bytes_as_bytes_and_bools(raw):
    # bytes and bytearray iterate as small ints; '?' views may hold bytes other than 0 and 1.
    assert_same_as_general(raw)
    assert_same_as_general(bytearray(raw))
    assert_same_as_general(memoryview(raw).cast("?"))
    assert_same_as_general(np.frombuffer(raw, dtype=np.bool_))


def bit_patterns(width):
    """Any pattern of `width` bytes, with the NaNs (quiet and signalling, either sign) made common."""
    bits = 8 * width
    mantissa = {2: 10, 4: 23, 8: 52}[width]
    nan_low = ((1 << (bits - 1 - mantissa)) - 1) << mantissa | 1
    nan_high = (1 << (bits - 1)) - 1
    sign = 1 << (bits - 1)
    pattern = st.one_of(
        st.integers(0, (1 << bits) - 1),
        st.integers(nan_low, nan_high),
        st.integers(nan_low, nan_high).map(lambda v: v | sign),
    )
    return st.lists(pattern, max_size=8).map(lambda vs: b"".join(v.to_bytes(width, sys.byteorder) for v in vs))


@SETTINGS
@given(st.sampled_from([("e", np.float16), ("f", np.float32), ("d", np.float64)]).flatmap(
    lambda c: st.tuples(st.just(c), bit_patterns(c[1]().itemsize))))
def test_float_bit_patterns_nans_included(case):
    (code, dtype), raw = case
    assert_same_as_general(memoryview(raw).cast(code))
    assert_same_as_general(np.frombuffer(raw, dtype=dtype))


@pytest.mark.filterwarnings("ignore::numpy.exceptions.ComplexWarning")
@pytest.mark.parametrize(
    "obj",
    [
        np.array(5),  # zero-dimensional: not iterable
        np.array([1 + 2j]),  # complex: converted by the general path, with numpy's warning
        np.array([1, 2], dtype="M8[s]"),  # no buffer at all
        np.array([1.5], dtype=np.longdouble),
        np.array([None, 1], dtype=object),
        memoryview(array.array("q", [1, -2, 3, 4])).cast("B").cast("q", [2, 2]),  # two-dimensional view
        np.zeros(0),
        array.array("w", "ab"),
    ],
    ids=lambda obj: "memoryview 2-D" if isinstance(obj, memoryview) else repr(obj),  # ids alike in every worker
)
def test_buffers_the_general_path_handles(obj):
    assert_same_as_general(obj)


def test_released_memoryview_fails_like_iteration():
    view = memoryview(array.array("q", [1]))
    view.release()
    assert as_indices(view) == (ValueError, "operation forbidden on released memoryview object")


@pytest.mark.parametrize(
    "obj, message",
    [
        (np.array([1.0, 2.0]), "argument 'index_list': 'numpy.float64' object cannot be interpreted as an integer"),
        (array.array("d", [1.0]), "argument 'index_list': 'float' object cannot be interpreted as an integer"),
        (np.array([True]), "argument 'index_list': 'numpy.bool' object cannot be interpreted as an integer"),
    ],
)
def test_float_and_bool_arrays_are_refused_as_indices_with_the_prefix(obj, message):
    assert as_indices(obj) == (TypeError, message)


@pytest.mark.parametrize("obj", [np.array([3, -1]), array.array("b", [-5]), memoryview(array.array("q", [0, -(2**63)]))])
def test_negative_integers_raise_the_overflow_error_of_a_list(obj):
    assert as_indices(obj) == as_indices([-1]) == (OverflowError, "can't convert negative int to unsigned")


def test_subclasses_are_iterated_not_read():
    class Doubled(array.array):
        def __iter__(self):
            return (2 * v for v in super().__iter__())

    class Shifted(np.ndarray):
        def __iter__(self):
            return (int(v) + 1 for v in np.asarray(self))

    assert kf.Lin(Doubled("q", [1, 2]), []).index_list == [2, 4]
    assert kf.Lin(np.array([1, 2]).view(Shifted), []).index_list == [2, 3]


def test_the_buffer_is_released_after_reading():
    arr = array.array("q", [1, 2])
    kf.Lin(arr, arr)
    arr.append(3)  # refused while a buffer is exported
    with pytest.raises(OverflowError):
        kf.Lin(array.array("q", [1, -2]), [])
    arr.append(4)


@pytest.mark.parametrize("index_dtype, coef_dtype", [("int64", "float32"), ("uint32", "float64"), ("uint8", "int16")])
def test_rows_of_a_two_dimensional_array(index_dtype, coef_dtype):
    rows = np.arange(6).reshape(3, 2)
    quad = kf.Quad(np.arange(3), rows.astype(index_dtype), (rows - 2.5).astype(coef_dtype))
    general = kf.Quad([0, 1, 2], rows.tolist(), (rows - 2.5).astype(coef_dtype).tolist())
    assert quad.index_list == general.index_list
    assert quad.index_list_list == general.index_list_list
    assert quad.coef_list_list == general.coef_list_list
