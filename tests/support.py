"""Shared helpers of the test suite."""

import ctypes
import hashlib
import math
import os
import pickle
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
    # The failure's diagnostic is sent to /dev/null: on every import (each child interpreter's
    # too) it would stand in the standard error of whatever fails next, as if it were its cause.
    sys.stderr.flush()
    saved = os.dup(2)
    quiet = os.open(os.devnull, os.O_WRONLY)
    try:
        os.dup2(quiet, 2)
        kf.Quad([1], [[1]], [[1.0]]).todense()
    except BaseException as error:  # noqa: BLE001 - the class is found by provoking it
        return type(error)
    finally:
        os.dup2(saved, 2)
        os.close(saved)
        os.close(quiet)
    raise AssertionError("todense out of range did not fail")


InternalFailure = _internal_failure_type()

# Why a test that needs the hooks below is skipped.
NO_HOOKS = "the library is built without its test hooks (KORVALIX_TEST_HOOKS off, as in the release wheel)"


def _test_hooks():
    library = ctypes.CDLL(kf.__file__)
    return library if hasattr(library, "korvalixfunc_testing_worker_pool_size") else None


# Test-only hooks of the library (korvalixfunc_testing_*), reached through its shared object; None
# when it is built without them.
hooks = _test_hooks()


def needs_hooks(test):
    """Marks `test` to be skipped when the library has no test hooks."""
    import pytest  # here, not at the top: child interpreters import these helpers too

    return pytest.mark.skipif(hooks is None, reason=NO_HOOKS)(test)


def require_hooks():
    """Skips the running test when the library has no test hooks."""
    if hooks is None:
        import pytest

        pytest.skip(NO_HOOKS)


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


def fingerprint(result):
    """A digest of a result (a list, dict or instance) that tells floats apart by their bits;
    quicker than comparing plain forms for big results."""
    if type(result) is kf.Lin:
        result = (result.index_list, result.coef_list)
    elif type(result) is kf.Quad:
        result = (result.index_list, result.index_list_list, result.coef_list_list)
    return hashlib.sha256(pickle.dumps(result)).hexdigest()


def mapped_bytes():
    """The address space this process maps now (Linux: VmSize of /proc/self/status)."""
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmSize in /proc/self/status")


def fill_address_space(limit, leave):
    """Sets the address-space limit to `limit` bytes and maps inaccessible memory until about
    `leave` bytes of it are left; returns a function that unmaps that memory again (the limit
    stays)."""
    import resource

    libc = ctypes.CDLL(None, use_errno=True)
    libc.mmap.restype = ctypes.c_void_p
    libc.mmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_long]
    libc.munmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
    prot_none, private_anonymous_noreserve = 0, 0x02 | 0x20 | 0x4000
    failed = ctypes.c_void_p(-1).value
    resource.setrlimit(resource.RLIMIT_AS, (limit, resource.getrlimit(resource.RLIMIT_AS)[1]))
    regions = [None] * 4096  # made before mapping: the bookkeeping must not need memory later
    count = 0
    size = 1 << 30
    while size >= 4096 and count < len(regions):
        if limit - mapped_bytes() - size >= leave:
            address = libc.mmap(None, size, prot_none, private_anonymous_noreserve, -1, 0)
            if address not in (None, failed):
                regions[count] = (address, size)
                count += 1
                continue
        size //= 2

    def release():
        for address, length in regions[:count]:
            libc.munmap(address, length)

    return release
