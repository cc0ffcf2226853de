"""korvalix._arrays.coef_check, the one pass over a QUBO's coordinates, against the NumPy passes it
replaces; and frozen Buffers, whose views NumPy cannot make writable again."""

import ctypes
import doctest
import inspect
import math
import re
import sys

import numpy as np
import pytest

import korvalixfunc as kf
from korvalix import _arrays
from korvalix import arrays
from test_leaks import resident_bytes
from support import SANITIZER

INF, NAN = math.inf, math.nan


def reference(r, c, v, n):
    """What coef_check returns, from the NumPy passes of a compiled QUBO's checks."""
    r, c, v = (np.asarray(a) for a in (r, c, v))
    mag = np.abs(v.astype(np.float64))
    finite = np.isfinite(v)
    first = -1 if finite.all() else int(np.flatnonzero(~finite)[0])
    integers = bool(finite.all() and np.array_equal(v, np.rint(v)))
    largest = int(np.argmax(mag)) if v.size else -1
    ri, ci = r.astype(np.intp), c.astype(np.intp)
    rows = np.bincount(ri, mag, n) + np.bincount(ci, np.where(ri != ci, mag, 0.0), n)
    slot = int(np.argmax(rows)) if n else -1
    total = float(rows[slot]) if n else 0.0
    nonzero = v != 0
    smallest = float(mag[nonzero].min()) if nonzero.any() else INF
    return first, integers, largest, slot, total, smallest, int(nonzero.sum()), int((nonzero & (ri == ci)).sum())


def same(got, expected):
    """Equal facts; the row sum up to rounding (the reference adds the two directions apart)."""
    assert len(got) == len(expected) == 8
    for k, (g, e) in enumerate(zip(got, expected)):
        assert type(g) is type(e), (k, got, expected)
        if isinstance(e, float):
            assert (math.isnan(g) and math.isnan(e)) or math.isclose(g, e, rel_tol=1e-12), (k, got, expected)
        else:
            assert g == e, (k, got, expected)


def random_coo(seed, n, m, integers=False):
    rng = np.random.default_rng(seed)
    r, c = rng.integers(0, n, m).astype(np.uint64), rng.integers(0, n, m).astype(np.uint64)
    v = rng.integers(-9, 10, m).astype(np.float64) if integers else rng.standard_normal(m) * 100.0
    return r, c, v


def with_values_at(case, where, values):
    r, c, v = case
    v = v.copy()
    v[where] = values
    return r, c, v


CASES = {
    "empty": ([], [], [], 0),
    "empty over slots": ([], [], [], 3),
    "all zero, signed zeros": ([0, 1, 2], [1, 1, 0], [0.0, -0.0, 0.0], 3),
    "integers, row > col, repeated keys": ([2, 0, 2, 1, 1], [0, 2, 0, 1, 1], [4.0, -7.0, 4.0, 3.0, -3.0], 3),
    "fractions": ([0, 1, 1], [1, 1, 0], [0.5, -0.25, 2.0], 2),
    "ties go to the first": ([0, 1, 1, 0], [1, 0, 1, 0], [-2.0, 2.0, 1.0, 1.0], 2),
    "infinities": ([0, 1, 1, 0], [1, 1, 0, 0], [1.0, INF, -INF, 5.0], 2),
    "nan is the largest and the smallest": ([0, 1, 0, 1], [0, 1, 1, 0], [INF, 0.5, NAN, NAN], 2),
    "large integers": ([0, 0, 1], [1, 0, 1], [2.0**40, -(2.0**23), 3e38], 2),
    "random fractions": random_coo(1, 50, 5000) + (50,),
    "random integers": random_coo(2, 30, 4000, integers=True) + (30,),
    "random with a nan and an inf": with_values_at(random_coo(3, 40, 3000), [17, 2000], [INF, NAN]) + (40,),
    "slots without entries": random_coo(4, 5, 200) + (1000,),
    "sorted keys, as compiled": tuple(arrays.quad_to_coo(arrays.quad_from_coo(*random_coo(6, 30, 2000)))) + (30,),
}


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("r, c, v, n", CASES.values(), ids=CASES.keys())
def test_facts_match_the_numpy_passes(r, c, v, n, dtype):
    r, c, v = np.asarray(r, dtype=np.uint64), np.asarray(c, dtype=np.uint64), np.asarray(v, dtype=dtype)
    same(_arrays.coef_check(r, c, v, n), reference(r, c, v, n))


# Values that float32 does not keep: read as float32 they would be integers, or overflow.
WIDE = {
    "fraction above 2**24": ([2.0**30 + 0.5], False),
    "fraction just below 2**52": ([2.0**51 + 0.5, 1.0], False),
    "integer past float32": ([2.0**24 + 1.0, 2.0**60], True),
    "finite past float32": ([1e300], True),
}


@pytest.mark.parametrize("values, integers", WIDE.values(), ids=WIDE.keys())
def test_float64_coefficients_are_read_as_float64(values, integers):
    v = np.array(values)
    r = np.zeros(v.size, dtype=np.uint64)
    got = _arrays.coef_check(r, r, v, 1)
    same(got, reference(r, r, v, 1))
    assert got[:2] == (-1, integers)


def test_every_argument_form_gives_the_same_facts():
    # Buffers read in place and the copied forms: lists, other integer and float formats.
    r, c, v = random_coo(5, 20, 300, integers=True)
    expected = _arrays.coef_check(r, c, v, 20)
    forms = [
        (r.tolist(), c.tolist(), v.tolist()),
        (r.astype(np.int64), c.astype(np.int32), v.astype(np.int16)),
        (np.repeat(r, 2)[::2], np.repeat(c, 2)[::2], np.repeat(v, 2)[::2]),  # strided
        (r, c, v.astype(np.float32)),
    ]
    for form in forms:
        assert _arrays.coef_check(*form, 20) == expected


REFUSALS = [
    ("col length", ([0, 1], [1], [1.0, 2.0], 3), "argument 'col': length 1 differs from the length 2 of row"),
    ("coef length", ([0, 1], [1, 0], [1.0], 3), "argument 'coef': length 1 differs from the length 2 of row"),
    ("row past n", ([0, 3], [1, 0], [1.0, 2.0], 3), "argument 'row': entry 1 names slot 3, not below num_variables = 3"),
    ("col past n", ([0, 1], [1, 7], [1.0, 2.0], 3), "argument 'col': entry 1 names slot 7, not below num_variables = 3"),
    ("entries over no slots", ([0], [0], [1.0], 0), "argument 'row': entry 0 names slot 0, not below num_variables = 0"),
]


@pytest.mark.parametrize("args, message", [c[1:] for c in REFUSALS], ids=[c[0] for c in REFUSALS])
def test_refusals_name_the_argument(args, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        _arrays.coef_check(*args)


def test_docstring_example_runs():
    doc = _arrays.coef_check.__doc__
    assert inspect.signature(_arrays.coef_check).parameters.keys() == {"row", "col", "coef", "num_variables"}
    assert all(f"\n{section}\n---" in doc for section in ("Parameters", "Returns", "Raises", "Examples"))
    runner = doctest.DocTestRunner()
    runner.run(doctest.DocTestParser().get_doctest(doc, {}, "coef_check", None, 0))
    assert runner.summarize(verbose=False) == (0, 2)


# --- frozen buffers --------------------------------------------------------------------------

QUAD = kf.Quad([0, 1], [[0, 1], [1]], [[1.5, -2.0], [3.0]])


def frozen(a):
    """The caller's steps: freeze the array's Buffer, make a new view of it, drop the old one."""
    base = a.base
    base._freeze()
    return np.frombuffer(base, dtype=a.dtype)


def buffers():
    """One Buffer of each format: uint64 and float32 (quad_to_coo), float64 (quad64_to_coo)."""
    r, _, v = arrays.quad_to_coo(QUAD)
    w = arrays.quad_to_coo(arrays.quad_from_coo([0, 1], [1, 1], [0.25, 0.5], dtype="float64"))[2]
    return [r, v, w]


@pytest.mark.parametrize("index", range(3), ids=["uint64", "float32", "float64"])
def test_a_frozen_buffer_exports_only_read_only_views(index):
    a = buffers()[index]
    values, base = a.tolist(), a.base
    assert isinstance(base, _arrays.Buffer) and a.flags.writeable and not memoryview(base).readonly
    before = memoryview(base)  # taken before the freeze: keeps its access, the caller drops it
    view = frozen(a)
    base._freeze()  # again: no change
    assert view.tolist() == values and view.base is base
    assert not view.flags.writeable and memoryview(base).readonly and memoryview(base).cast("B").readonly
    for derived in (view, view[1:], view.view(), view.reshape(1, -1), np.asarray(memoryview(base))):
        with pytest.raises(ValueError, match="WRITEABLE"):
            derived.flags.writeable = True
    with pytest.raises(BufferError, match="frozen"):
        base.__buffer__(inspect.BufferFlags.WRITABLE)
    with pytest.raises(TypeError):
        (ctypes.c_char * len(bytes(base))).from_buffer(base)
    assert bytes(base) == view.tobytes() and not before.readonly
    # the read-only views still feed the kernels, which read them in place
    assert arrays.quad_from_coo(*[frozen(x) for x in arrays.quad_to_coo(QUAD)]).coef_list_list == QUAD.coef_list_list


def test_frozen_buffers_keep_no_reference():
    r = arrays.quad_to_coo(QUAD)[0]
    base = r.base
    count = sys.getrefcount(base)
    view = frozen(r)
    del r
    for _ in range(1000):
        with pytest.raises(BufferError):
            base.__buffer__(inspect.BufferFlags.WRITABLE)
        memoryview(base).release()
        np.frombuffer(base, dtype=np.uint64)
    assert sys.getrefcount(base) == count  # the view made by frozen() holds the one `r` held


@pytest.mark.skipif(bool(SANITIZER), reason="AddressSanitizer keeps freed memory resident in its quarantine")
def test_frozen_buffers_free_their_memory():
    big = kf.Quad(range(100), [list(range(100))] * 100, [[0.5] * 100] * 100)  # 10**4 terms, 200 KB of arrays

    def churn(times):
        for _ in range(times):
            views = [frozen(a) for a in arrays.quad_to_coo(big)]
            assert not any(v.flags.writeable for v in views)

    churn(50)
    start = resident_bytes()
    churn(500)  # 100 MB if the buffers leaked
    assert resident_bytes() - start < 16 * 2**20
