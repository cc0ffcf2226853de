"""A Quad remembers whether its rows are in order, for the kernels that take a faster path when
they are: changing one of its lists must make them look again."""

import numpy as np
import pytest

import korvalixfunc as kf
from korvalix import arrays as ka
from support import InternalFailure

LISTS = ([0, 1, 1], [[0, 2], [1], [2]], [[1.0, 2.0], [3.0], [4.0]])
SAMPLES = np.array([[1, 1, 1], [1, 0, 1], [0, 1, 1]], dtype=np.uint8)

KERNELS = {
    "sum_quads": lambda q: ka.sum_quads([q, q, q], [1.0, 2.0, 3.0]),
    "quad_to_coo": ka.quad_to_coo,
    "energies": lambda q: ka.energies(q, SAMPLES),
}

CHANGES = {
    "rows out of order": ("index_list", [1, 0, 1]),
    "columns out of order": ("index_list_list", [[2, 0], [1], [2]]),
    "a coefficient missing": ("coef_list_list", [[1.0], [3.0], [4.0]]),
    "a column row missing": ("index_list", [0, 1, 1, 2]),
}

STARTS = {
    "Quad": lambda: kf.Quad(*LISTS),
    "quad_from_coo": lambda: ka.quad_from_coo([0, 0, 1, 2], [0, 2, 1, 2], [1.0, 2.0, 3.0, 4.0]),
}


def outcome(result):
    try:
        value = result()
    except (Exception, InternalFailure) as error:  # noqa: BLE001 - the failure is part of the outcome
        return type(error).__name__, str(error)
    if isinstance(value, kf.Quad):
        return value.index_list, value.index_list_list, value.coef_list_list
    if isinstance(value, tuple):
        return tuple(np.asarray(a).tolist() for a in value)
    return np.asarray(value).tolist()


@pytest.mark.parametrize("start", STARTS)
@pytest.mark.parametrize("change", CHANGES)
@pytest.mark.parametrize("kernel", KERNELS)
def test_a_changed_list_is_read_again(start, change, kernel):
    quad = STARTS[start]()
    run = KERNELS[kernel]
    for other in KERNELS.values():
        outcome(lambda: other(quad))  # every kernel has seen the rows in order
    attribute, value = CHANGES[change]
    setattr(quad, attribute, value)
    fresh = kf.Quad(quad.index_list, quad.index_list_list, quad.coef_list_list)
    assert outcome(lambda: run(quad)) == outcome(lambda: run(fresh))


REPEATED_ROWS = kf.Quad([0, 0, 1], [[1, 2], [0, 1], [1]], [[1.0, 2.0], [3.0, 4.0], [5.0]])

BUILT = {
    "quad_from_coo, rows unsorted, keys repeated": lambda: ka.quad_from_coo(
        [2, 0, 2, 1, 0, 2], [1, 3, 0, 1, 3, 0], [1.0, 2.0, 3.0, 4.0, 5.0, 6.0]),
    "sum_quads, a row variable repeated": lambda: ka.sum_quads([REPEATED_ROWS] * 3, [1.0, 2.0, 3.0]),
    "sum_quads, rows cancelled": lambda: ka.sum_quads([REPEATED_ROWS] * 3, [1.0, -2.0, 1.0]),
}


@pytest.mark.parametrize("built", BUILT)
@pytest.mark.parametrize("kernel", KERNELS)
def test_a_built_record_reads_as_its_lists(built, kernel):
    """What a kernel knows of the order of the record it built holds for the record's lists."""
    quad = BUILT[built]()
    fresh = kf.Quad(quad.index_list, quad.index_list_list, quad.coef_list_list)
    run = KERNELS[kernel]
    assert outcome(lambda: run(quad)) == outcome(lambda: run(fresh))
