"""Getters and list conversions against the interpreter's own floors, and buffers against lists."""

import array
import random

import numpy as np

import korvalixfunc as kf

from .timing import Ratio, Table, run_sizes

GETTER_BOUND = ("creating the Python objects: one float (or int above 256) per value, allocated by the interpreter, "
                "and the list that holds them; the values are copied out of the record in one pass.")
LIST_BOUND = ("reading the Python objects: one type check and one value read per element "
              "(PyFloat_AS_DOUBLE, or the compact-int read), and the store into the module's own list.")
BUFFER_BOUND = ("memory: one pass that converts and checks the elements with vector instructions; below about "
                "10^4 elements the fixed cost of asking the exporter for its buffer (0.3–0.5 µs for NumPy) shows.")


def sizes(settings, full):
    return [1000, 10_000] if settings.quick else full


def indices(n):
    """Variable numbers as a model has them: below 2**24, so held in one digit by the interpreter."""
    rng = random.Random(n)
    return [rng.randrange(2**24) for _ in range(n)]


def coefficients(n):
    rng = random.Random(n + 1)
    return [rng.uniform(-100.0, 100.0) for _ in range(n)]


def rows_of(values, width):
    return [values[i:i + width] for i in range(0, len(values), width)]


def against(target, at_least, pairs):
    """The ratios of one table, all held to one target: per (label, numerator, denominator)."""
    return [Ratio(label, numerator, denominator, target, at_least) for label, numerator, denominator in pairs]


def getters(settings):
    table = Table("getters", "Getters against array.array(...).tolist()", "values", bound=GETTER_BOUND,
                  ratios=against(1.1, False, [
                      ("index_list / floor", "Lin.index_list", "array('Q').tolist()"),
                      ("coef_list / floor", "Lin.coef_list", "array('f').tolist()"),
                      ("index_list_list / floor", "Quad.index_list_list (rows of 1000)", "array('Q').tolist()"),
                      ("coef_list_list / floor", "Quad.coef_list_list (rows of 1000)", "array('f').tolist()")]))

    def contenders(n):
        idx, coef = indices(n), coefficients(n)
        lin = kf.Lin(idx, coef)
        quad = kf.Quad(idx[: n // 1000], rows_of(idx, 1000), rows_of(coef, 1000))
        floor_q, floor_f = array.array("Q", idx), array.array("f", coef)
        return {
            "Lin.index_list": lambda: lin.index_list,
            "array('Q').tolist()": floor_q.tolist,
            "Lin.coef_list": lambda: lin.coef_list,
            "array('f').tolist()": floor_f.tolist,
            "Quad.index_list_list (rows of 1000)": lambda: quad.index_list_list,
            "Quad.coef_list_list (rows of 1000)": lambda: quad.coef_list_list,
        }

    return run_sizes(table, sizes(settings, [10_000, 100_000, 1_000_000]), contenders, settings)


def constructors(settings):
    table = Table("constructors", "Constructors from Python lists against array.array(typecode, list)", "values",
                  bound=LIST_BOUND, ratios=against(1.0, False, [
                      ("indices / floor", "Lin(index list, [])", "array('Q', list)"),
                      ("coefs / floor", "Lin([], coef list)", "array('f', list)"),
                      ("index rows / floor", "Quad([], index rows of 1000, [])", "[array('Q', row) for row]"),
                      ("coef rows / floor", "Quad([], [], coef rows of 1000)", "[array('f', row) for row]")]))

    def contenders(n):
        idx, coef = indices(n), coefficients(n)
        idx_rows, coef_rows = rows_of(idx, 1000), rows_of(coef, 1000)
        return {
            "Lin(index list, [])": lambda: kf.Lin(idx, []),
            "array('Q', list)": lambda: array.array("Q", idx),
            "Lin([], coef list)": lambda: kf.Lin([], coef),
            "array('f', list)": lambda: array.array("f", coef),
            "Quad([], [], coef rows of 1000)": lambda: kf.Quad([], [], coef_rows),
            "[array('f', row) for row]": lambda: [array.array("f", row) for row in coef_rows],
            "Quad([], index rows of 1000, [])": lambda: kf.Quad([], idx_rows, []),
            "[array('Q', row) for row]": lambda: [array.array("Q", row) for row in idx_rows],
        }

    return run_sizes(table, sizes(settings, [10_000, 100_000, 1_000_000]), contenders, settings)


def buffers(settings):
    table = Table("buffers", "Arguments from NumPy arrays and array.array against the equivalent list", "values",
                  bound=BUFFER_BOUND, ratios=against(10, True, [
                      ("list / numpy uint64", "indices: list", "indices: numpy uint64"),
                      ("list / array('Q')", "indices: list", "indices: array('Q')"),
                      ("list / numpy float32", "coefs: list", "coefs: numpy float32"),
                      ("list / numpy float64", "coefs: list", "coefs: numpy float64"),
                      ("list / array('f')", "coefs: list", "coefs: array('f')")]))

    def contenders(n):
        idx, coef = indices(n), coefficients(n)
        np_idx, arr_idx = np.array(idx, dtype=np.uint64), array.array("Q", idx)
        np_f32, np_f64, arr_f = np.array(coef, dtype=np.float32), np.array(coef), array.array("f", coef)
        return {
            "indices: list": lambda: kf.Lin(idx, []),
            "indices: numpy uint64": lambda: kf.Lin(np_idx, []),
            "indices: array('Q')": lambda: kf.Lin(arr_idx, []),
            "coefs: list": lambda: kf.Lin([], coef),
            "coefs: numpy float32": lambda: kf.Lin([], np_f32),
            "coefs: numpy float64": lambda: kf.Lin([], np_f64),
            "coefs: array('f')": lambda: kf.Lin([], arr_f),
        }

    return run_sizes(table, sizes(settings, [1000, 10_000, 100_000, 1_000_000]), contenders, settings)


def run(settings):
    return [getters(settings), constructors(settings), buffers(settings)]
