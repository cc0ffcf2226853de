"""Shared helpers of the test suite."""

import ctypes
import math
import struct

import korvalixfunc as kf


def _internal_failure_type():
    try:
        kf.Quad([1], [[1]], [[1.0]]).todense()
    except BaseException as error:  # noqa: BLE001 - the class is found by provoking it
        return type(error)
    raise AssertionError("todense out of range did not fail")


InternalFailure = _internal_failure_type()

# Test-only hooks of the extension, reached through its shared object.
hooks = ctypes.CDLL(kf.__file__)


def f32(x):
    """x rounded to the nearest 32-bit float (ties to even), as a Python float."""
    try:
        return struct.unpack("f", struct.pack("f", x))[0]
    except OverflowError:
        return math.copysign(math.inf, x)


def bits(x):
    """The bit pattern of a float32 value, so that NaN, -0.0 and +0.0 compare exactly."""
    return struct.unpack("I", struct.pack("f", x))[0]


def same_floats(a, b):
    """True when two (nested) lists of floats are equal bit for bit."""
    if isinstance(a, list):
        return isinstance(b, list) and len(a) == len(b) and all(same_floats(x, y) for x, y in zip(a, b))
    return bits(a) == bits(b)
