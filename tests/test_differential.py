"""Differential tests: every module function against the pure-Python model in reference_model.py,
bit for bit (NaN matching NaN, -0.0 distinct from 0.0) and failure for failure (same message),
over sorted and unsorted lists, duplicates, mismatched lengths, empty lists, special floats and
indices near 2**64 - 1. Arguments must come back unchanged.

The default budget is small and fixed (derandomized) so that CI stays quick;
KORVALIXFUNC_HYPOTHESIS_EXAMPLES=N runs N random examples per function instead."""

import array
import ctypes
import math
import os

import numpy as np
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import korvalixfunc as kf
import reference_model as model
from comparison import disagreement, model_outcome, module_outcome, narrow
from support import SANITIZER, hooks, require_hooks

if hooks is not None:
    hooks.korvalixfunc_testing_set_processor_count.argtypes = [ctypes.c_long]
    hooks.korvalixfunc_testing_set_processor_count.restype = None

_requested = os.environ.get("KORVALIXFUNC_HYPOTHESIS_EXAMPLES")
EXAMPLES = int(_requested) if _requested else (25 if SANITIZER else 120)
BUDGET = settings(
    max_examples=EXAMPLES,
    deadline=None,
    derandomize=not _requested,
    database=None if not _requested else settings.default.database,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
)

TOP = 2**64 - 1

# --- inputs -------------------------------------------------------------------------------------

small_index = st.integers(0, 7)
index = st.one_of(small_index, small_index, st.integers(TOP - 3, TOP), st.integers(0, TOP))
special = st.sampled_from([0.0, -0.0, math.inf, -math.inf, math.nan, 1e-45, -1e-45, 3.4028234663852886e38,
                           1e39, -1e39, 1e-50, 0.1, 1.0, -1.0, 2.0, 0.5])
coefficient = st.one_of(special, st.floats(width=32), st.integers(-8, 8).map(float), st.floats(-1e6, 1e6))


def index_lists(elements=index, max_size=6):
    raw = st.lists(elements, max_size=max_size)
    return st.one_of(raw, raw.map(lambda xs: sorted(set(xs))), raw.map(sorted))


def resized(values, delta, filler):
    """values with `delta` elements dropped (negative) or `filler` elements added (positive)."""
    if delta < 0:
        return values[: max(len(values) + delta, 0)]
    return values + [filler] * delta


length_change = st.sampled_from([0, 0, 0, 0, -1, 1, 2, -2])


@st.composite
def lin_lists(draw, elements=index, max_size=6):
    index_list = draw(index_lists(elements, max_size))
    coef_list = draw(st.lists(coefficient, min_size=len(index_list), max_size=len(index_list)))
    return index_list, resized(coef_list, draw(length_change), 1.5)


@st.composite
def quad_lists(draw, elements=index, max_rows=4, max_width=4):
    index_list = draw(index_lists(elements, max_rows))
    rows = len(index_list) + draw(length_change)
    rows = max(rows, 0)
    index_list_list = [draw(index_lists(elements, max_width)) for _ in range(rows)]
    coef_rows = max(rows + draw(length_change), 0)
    coef_list_list = []
    for k in range(coef_rows):
        width = len(index_list_list[k]) if k < rows else draw(st.integers(0, 3))
        row = draw(st.lists(coefficient, min_size=width, max_size=width))
        coef_list_list.append(resized(row, draw(length_change), -2.5))
    return index_list, index_list_list, coef_list_list


def to_lin(lists):
    return kf.Lin(*lists)


def to_quad(lists):
    return kf.Quad(*lists)


# --- comparison ---------------------------------------------------------------------------------


def agree(function, args, compute, kind=None):
    problem = disagreement(module_outcome(function, args), model_outcome(compute, kind))
    assert problem is None, problem


def needs(name):
    assert name in kf.__all__, f"{name} is not registered"


# --- the functions ------------------------------------------------------------------------------


def as_container(values, kind, numeric):
    """values as a list, a tuple, an array.array or a numpy array (read from their buffers)."""
    if kind == "tuple":
        return tuple(values)
    if kind == "array":
        return array.array("d" if numeric == "float" else "Q", values)
    if kind == "ndarray":
        with np.errstate(over="ignore"):
            return np.array(values, dtype=np.float32 if numeric == "float" else np.uint64)
    return values


containers = st.sampled_from(["list", "tuple", "array", "ndarray"])


@BUDGET
@given(a=coefficient, coefs=st.lists(coefficient, max_size=8), kind=containers)
def test_times_coef_list(a, coefs, kind):
    needs("times_coef_list")
    given_coefs = as_container(coefs, kind, "float")
    agree(kf.times_coef_list, (a, given_coefs), lambda: model.times_coef_list(model.f32(a), narrow(coefs)))


@BUDGET
@given(a=coefficient, rows=st.lists(st.lists(coefficient, max_size=4), max_size=4))
def test_times_coef_list_list(a, rows):
    needs("times_coef_list_list")
    agree(kf.times_coef_list_list, (a, rows), lambda: model.times_coef_list_list(model.f32(a), narrow(rows)))


@BUDGET
@given(a=coefficient, lin=lin_lists())
def test_times_lin(a, lin):
    needs("times_lin")
    agree(kf.times_lin, (a, to_lin(lin)), lambda: model.times_lin(model.f32(a), narrow(lin)), "Lin")


@BUDGET
@given(a=coefficient, quad=quad_lists())
def test_times_quad(a, quad):
    needs("times_quad")
    agree(kf.times_quad, (a, to_quad(quad)), lambda: model.times_quad(model.f32(a), narrow(quad)), "Quad")


factor = st.one_of(st.sampled_from([0.0, -0.0, 1.0, -1.0, 1e-50, math.nan]), coefficient)


@BUDGET
@given(lin=lin_lists(), lin_=lin_lists(), a=factor, a_=factor, same=st.booleans())
def test_add_lin(lin, lin_, a, a_, same):
    needs("add_lin")
    first = to_lin(lin)
    second = first if same else to_lin(lin_)
    lin_ = lin if same else lin_
    agree(kf.add_lin, (first, second, a, a_),
          lambda: model.add_lin(narrow(lin), narrow(lin_), model.f32(a), model.f32(a_)), "Lin")


@BUDGET
@given(quad=quad_lists(), quad_=quad_lists(), a=factor, a_=factor, same=st.booleans())
def test_add_quad(quad, quad_, a, a_, same):
    needs("add_quad")
    first = to_quad(quad)
    second = first if same else to_quad(quad_)
    quad_ = quad if same else quad_
    agree(kf.add_quad, (first, second, a, a_),
          lambda: model.add_quad(narrow(quad), narrow(quad_), model.f32(a), model.f32(a_)), "Quad")


@BUDGET
@given(lin=lin_lists(max_size=8))
def test_pow_lin(lin):
    needs("pow_lin")
    agree(kf.pow_lin, (to_lin(lin),), lambda: model.pow_lin(narrow(lin)), "Quad")


@BUDGET
@given(lin=lin_lists(max_size=8), c=coefficient)
def test_pow_cond_bin(lin, c):
    needs("pow_cond_bin")
    agree(kf.pow_cond_bin, (to_lin(lin), c), lambda: model.pow_cond_bin(narrow(lin), model.f32(c)), "Quad")


@BUDGET
@given(lin=lin_lists(max_size=12), processors=st.sampled_from([0, 16, 24, 64, 256]))
def test_pow_lin_parallel(lin, processors):
    needs("pow_lin_parallel")
    require_hooks()
    # The thread plan depends on the processor count (0: the machine's own); the result must not.
    hooks.korvalixfunc_testing_set_processor_count(processors)
    try:
        agree(kf.pow_lin_parallel, (to_lin(lin),), lambda: model.pow_lin_parallel(narrow(lin)), "Quad")
    finally:
        hooks.korvalixfunc_testing_set_processor_count(0)


@BUDGET
@given(lin=lin_lists(), lin_=lin_lists(), same=st.booleans())
def test_prod_lin(lin, lin_, same):
    needs("prod_lin")
    first = to_lin(lin)
    second = first if same else to_lin(lin_)
    lin_ = lin if same else lin_
    agree(kf.prod_lin, (first, second), lambda: model.prod_lin(narrow(lin), narrow(lin_)), "Quad")


variable = st.integers(0, 4)


@st.composite
def objectives(draw):
    count = draw(st.integers(0, 4))
    index_binindptr = resized(draw(st.lists(st.one_of(st.integers(0, 12), st.integers(TOP - 2, TOP)),
                                            min_size=count, max_size=count)), draw(length_change), 3)
    weights = st.lists(st.one_of(st.sampled_from([1.0, 2.0, 4.0, 0.5]), coefficient), max_size=3)
    variable_A = resized([draw(weights) for _ in range(count)], draw(length_change), [1.0])
    offsets = st.lists(st.one_of(st.sampled_from([0.0, 1.0, -2.0]), coefficient), max_size=2)
    variable_range = resized([draw(offsets) for _ in range(count)], draw(length_change), [0.0])
    return (draw(quad_lists(variable, max_rows=3, max_width=3)), draw(lin_lists(variable, max_size=4)),
            index_binindptr, variable_A, variable_range)


@BUDGET
@given(case=objectives())
def test_obj_bin(case):
    needs("obj_bin")
    quad, lin, binindptr, weights, offsets = case
    agree(kf.obj_bin, (to_quad(quad), to_lin(lin), binindptr, weights, offsets),
          lambda: model.obj_bin(narrow(quad), narrow(lin), binindptr, narrow(weights), narrow(offsets)), "Quad")


@BUDGET
@given(index_list=index_lists(st.one_of(small_index, st.integers(TOP - 2, TOP)), max_size=9),
       x=st.one_of(small_index, st.integers(TOP - 3, TOP)), kind=containers)
def test_where_list(index_list, x, kind):
    needs("where_list")
    given_list = as_container(index_list, kind, "index")
    agree(kf.where_list, (given_list, x), lambda: model.where_list(index_list, x))


@st.composite
def exports(draw):
    quad = draw(quad_lists(st.integers(0, 5), max_rows=5, max_width=4))
    label = st.one_of(st.integers(0, 2), st.integers(TOP - 1, TOP))
    labels = [draw(st.lists(label, min_size=2, max_size=3)) if draw(st.integers(0, 9)) else
              draw(st.lists(label, max_size=1)) for _ in range(draw(st.integers(0, 6)))]
    return quad, labels


@BUDGET
@given(case=exports())
def test_quad_todict(case):
    needs("quad_todict")
    quad, labels = case
    agree(kf.quad_todict, (to_quad(quad), labels), lambda: model.quad_todict(narrow(quad), labels), None)


@BUDGET
@given(quad=quad_lists(st.integers(0, 4), max_rows=4))
def test_todense(quad):
    agree(kf.Quad.todense, (to_quad(quad),), lambda: model.todense(narrow(quad)), None)
