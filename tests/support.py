"""Shared helpers of the test suite."""

import ctypes
import math
import os
import re
import struct
import subprocess
import sys

import korvalixfunc as kf

# Set by tools/run-asan and tools/run-tsan: the build under test is instrumented (and slow).
SANITIZER = os.environ.get("KORVALIXFUNC_SANITIZER", "")
# Budget for a child interpreter: generous, since a sanitized build on a 2-core machine is slow.
CHILD_TIMEOUT = 600 if SANITIZER else 180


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


def same_values(result, expected):
    """(Nested) lists or floats equal bit for bit, except that any NaN matches any NaN (payload and
    sign are not fixed)."""
    if isinstance(expected, list):
        return isinstance(result, list) and len(result) == len(expected) and all(map(same_values, result, expected))
    return (math.isnan(result) and math.isnan(expected)) or same_floats(result, expected)


def contents(value):
    """The lists of a Lin or Quad as a tuple; any other value as it is."""
    if isinstance(value, kf.Lin):
        return value.index_list, value.coef_list
    if isinstance(value, kf.Quad):
        return value.index_list, value.index_list_list, value.coef_list_list
    return value


def oob(length, index):
    """A pattern matching exactly the bounds message."""
    return "^" + re.escape(f"index out of bounds: the len is {length} but the index is {index}") + "$"


def run_child(code, timeout=CHILD_TIMEOUT, env=None, unset=()):
    """Runs `code` in a new interpreter that imports this build of the module and these helpers;
    `env` adds variables, `unset` names variables to leave out."""
    here = os.path.dirname(os.path.abspath(__file__))
    child_env = {name: value for name, value in os.environ.items() if name not in unset}
    child_env["PYTHONPATH"] = os.pathsep.join([os.path.dirname(kf.__file__), here])
    child_env.update(env or {})
    return subprocess.run([sys.executable, "-c", code], env=child_env, capture_output=True, text=True,
                          timeout=timeout)
