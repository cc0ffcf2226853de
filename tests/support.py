"""Shared helpers of the test suite."""

import ctypes
import hashlib
import math
import pickle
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
