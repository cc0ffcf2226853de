"""obj_bin: an objective over variables rewritten over their weighted binary slots."""

import itertools
import re

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import korvalixfunc as kf
from support import InternalFailure, f32, oob, same_floats

# Variable 0 owns slots 0 and 1 (weights 1, 2, offset 3); variable 1 owns slots 2 and 3
# (weights 1, 4, offset 0).
BINDPTR = [0, 2]
WEIGHTS = [[1.0, 2.0], [1.0, 4.0]]
RANGES = [[3.0], [0.0]]


def assemble(quad, lin, binindptr=BINDPTR, weights=WEIGHTS, ranges=RANGES):
    result = kf.obj_bin(quad, lin, binindptr, weights, ranges)
    return result.index_list, result.index_list_list, result.coef_list_list


Q = kf.Quad
L = kf.Lin
EMPTY_QUAD = Q([], [], [])
EMPTY_LIN = L([], [])


@pytest.mark.parametrize(
    "quad, lin, tables, expected",
    [
        pytest.param(EMPTY_QUAD, EMPTY_LIN, {}, ([], [], []), id="empty"),
        pytest.param(Q([0], [[0]], [[2.0]]), EMPTY_LIN, {},
                     ([0, 1], [[0, 1], [1]], [[14.0, 8.0], [32.0]]), id="quadratic-only-diagonal"),
        pytest.param(EMPTY_QUAD, L([1], [3.0]), {}, ([2, 3], [[2], [3]], [[3.0], [12.0]]), id="linear-only"),
        pytest.param(Q([0], [[0]], [[2.0]]), L([1], [0.0]), {},
                     ([0, 1, 2, 3], [[0, 1], [1], [2], [3]], [[14.0, 8.0], [32.0], [0.0], [0.0]]),
                     id="quadratic-row-then-remaining-linear"),
        pytest.param(Q([0], [[0]], [[2.0]]), L([0], [5.0]), {},
                     ([0, 1], [[0, 1], [1]], [[7.0, 8.0], [18.0]]), id="shared-ignores-offset"),
        pytest.param(Q([1], [[1]], [[0.0]]), L([0, 1], [1.0, 2.0]), {},
                     ([0, 1, 2, 3], [[0], [1], [2, 3], [3]], [[1.0], [2.0], [2.0, 0.0], [8.0]]),
                     id="shared-takes-its-own-linear-position"),
        pytest.param(Q([0, 1], [[0], [1]], [[2.0], [1.0]]), L([0], [5.0]), {},
                     ([0, 1, 2, 3], [[0, 1], [1], [2, 3], [3]], [[7.0, 8.0], [18.0], [1.0, 8.0], [16.0]]),
                     id="quadratic-only-after-linear-used-up"),
        pytest.param(Q([0], [[0, 0]], [[2.0, 1.0]]), L([0], [5.0]), {},
                     ([0, 1, 0, 1], [[0, 1], [1], [0, 1], [1]], [[7.0, 8.0], [18.0], [1.0, 4.0], [4.0]]),
                     id="linear-enters-only-the-first-diagonal-term"),
        pytest.param(Q([0], [[1]], [[2.0]]), L([0], [5.0]), {},
                     ([0, 1, 0, 1, 2, 3], [[0], [1], [0, 2, 3], [1, 2, 3], [2], [3]],
                      [[5.0], [10.0], [0.0, 2.0, 8.0], [0.0, 4.0, 16.0], [6.0], [24.0]]),
                     id="shared-without-diagonal-gets-linear-rows-first"),
        pytest.param(Q([0], [[]], [[]]), L([0], [5.0]), {},
                     ([0, 1], [[0], [1]], [[5.0], [10.0]]), id="shared-with-empty-row"),
        pytest.param(Q([1], [[0]], [[1.0]]), EMPTY_LIN, {},
                     ([2, 3, 0, 1], [[2, 0, 1], [3, 0, 1], [0], [1]], [[3.0, 1.0, 2.0], [12.0, 4.0, 8.0], [0.0], [0.0]]),
                     id="off-diagonal"),
        pytest.param(Q([1], [[1, 0]], [[9.0, 2.0]]), L([1], [3.0]),
                     {"weights": [[1.0, 2.0], []], "ranges": [[3.0], [5.0]]},
                     ([0, 1], [[0], [1]], [[10.0], [20.0]]), id="variable-without-slots"),
        pytest.param(Q([2], [[2]], [[1.0]]), L([3, 1], [1.0, 1.0]),
                     {"binindptr": [0, 1, 2, 3], "weights": [[1.0]] * 4, "ranges": [[0.0]] * 4},
                     ([2, 3, 1], [[2], [3], [1]], [[1.0], [1.0], [1.0]]), id="unsorted-follows-the-heads"),
        pytest.param(EMPTY_QUAD, L([0, 0], [1.0, 2.0]), {},
                     ([0, 1, 0, 1], [[0], [1], [0], [1]], [[1.0], [2.0], [2.0], [4.0]]), id="repeated-linear"),
        pytest.param(Q([0], [[0]], [[1.0]]), EMPTY_LIN, {"ranges": [[-0.5, 99.0]]},
                     ([0, 1], [[0, 1], [1]], [[0.0, 4.0], [2.0]]), id="only-first-range-element"),
    ],
)
def test_rows(quad, lin, tables, expected):
    index_list, rows, coefs = assemble(quad, lin, **tables)
    assert (index_list, rows, coefs) == expected
    assert same_floats(coefs, expected[2])


def test_rounding_follows_the_stated_order():
    c, l, w0, w1, r0, v1, r1 = (f32(x) for x in (0.1, 0.2, 0.3, 0.7, 0.9, 1.3, 0.45))
    tables = {"binindptr": [0, 2], "weights": [[w0, w1], [v1]], "ranges": [[r0], [r1]]}
    _, _, quadratic_only = assemble(Q([0], [[0]], [[c]]), EMPTY_LIN, **tables)
    twice = f32(c + c)
    assert quadratic_only == [
        [f32(f32(c * w0) * f32(w0 + f32(r0 + r0))), f32(f32(twice * w0) * w1)],
        [f32(f32(c * w1) * f32(w1 + f32(r0 + r0)))],
    ]
    _, _, shared = assemble(Q([0], [[0]], [[c]]), L([0], [l]), **tables)
    assert shared[0][0] == f32(f32(l * w0) + f32(w0 * f32(w0 * c)))
    assert shared[1][0] == f32(f32(l * w1) + f32(w1 * f32(w1 * c)))
    _, _, off = assemble(Q([0], [[1]], [[c]]), EMPTY_LIN, **tables)
    assert off == [
        [f32(f32(c * w0) * r1), f32(f32(c * w0) * v1)],
        [f32(f32(c * w1) * r1), f32(f32(c * w1) * v1)],
        [f32(f32(c * v1) * r0)],
    ]


def test_special_values_propagate():
    inf, nan = float("inf"), float("nan")
    _, _, coefs = assemble(Q([0], [[0]], [[inf]]), L([1], [nan]), ranges=[[0.0], [0.0]])
    assert coefs[0] == [inf, inf] and coefs[1] == [inf]
    assert all(value != value for row in coefs[2:] for value in row)


@pytest.mark.parametrize(
    "quad, lin, tables, message",
    [
        # slot runs: index_binindptr, then variable_A, before anything of the step
        pytest.param(Q([2], [[2]], [[1.0]]), EMPTY_LIN, {}, oob(2, 2), id="row-variable-not-in-binindptr"),
        pytest.param(Q([2], [[2]], [[1.0]]), EMPTY_LIN, {"binindptr": [0, 2, 4, 6]}, oob(2, 2),
                     id="row-variable-not-in-weights"),
        pytest.param(Q([5], [[5]], [[1.0]]), EMPTY_LIN, {"binindptr": [0, 2, 4, 6]}, oob(4, 5),
                     id="binindptr-checked-first"),
        pytest.param(EMPTY_QUAD, L([7], [1.0]), {}, oob(2, 7), id="linear-variable-not-in-binindptr"),
        pytest.param(Q([9], [], []), EMPTY_LIN, {}, oob(2, 9), id="slot-run-before-row"),
        pytest.param(Q([0, 0], [[0]], [[1.0], [1.0]]), EMPTY_LIN, {}, oob(1, 1), id="missing-row"),
        # coefficients, only where a term with slots needs one
        pytest.param(Q([0], [[0]], []), EMPTY_LIN, {}, oob(0, 0), id="missing-coefficient-row"),
        pytest.param(Q([0], [[0, 0]], [[1.0]]), EMPTY_LIN, {}, oob(1, 1), id="missing-coefficient"),
        pytest.param(EMPTY_QUAD, L([1], []), {}, oob(0, 0), id="missing-linear-coefficient"),
        pytest.param(Q([1], [[1]], [[1.0]]), L([0, 1], [1.0]), {}, oob(1, 1),
                     id="missing-shared-linear-coefficient"),
        pytest.param(Q([1], [[1]], [[]]), L([0, 1], [1.0]), {}, oob(0, 0), id="coefficient-before-linear"),
        pytest.param(Q([1], [[0]], [[1.0]]), L([1], []), {}, oob(0, 0),
                     id="linear-rows-of-shared-without-diagonal"),
        # offsets of quadratic-only diagonal terms
        pytest.param(Q([1], [[1]], [[1.0]]), EMPTY_LIN, {"ranges": [[3.0]]}, oob(1, 1), id="missing-range"),
        pytest.param(Q([1], [[1]], [[1.0]]), EMPTY_LIN, {"ranges": [[3.0], []]}, oob(0, 0), id="empty-range"),
        pytest.param(Q([1], [[1]], [[]]), EMPTY_LIN, {"ranges": [[3.0]]}, oob(0, 0), id="coefficient-before-range"),
        # off-diagonal terms: P's slot run, the coefficient, then r_P and r_Q
        pytest.param(Q([0], [[7]], [[1.0]]), EMPTY_LIN, {}, oob(2, 7), id="column-not-in-binindptr"),
        pytest.param(Q([0], [[2]], [[1.0]]), EMPTY_LIN, {"binindptr": [0, 2, 4]}, oob(2, 2),
                     id="column-not-in-weights"),
        pytest.param(Q([0], [[7]], []), EMPTY_LIN, {}, oob(2, 7), id="column-slot-run-before-coefficient"),
        pytest.param(Q([0], [[1]], [[]]), EMPTY_LIN, {"ranges": []}, oob(0, 0), id="off-diagonal-coefficient"),
        pytest.param(Q([0], [[1]], [[1.0]]), EMPTY_LIN, {"ranges": [[3.0]]}, oob(1, 1), id="column-offset"),
        pytest.param(Q([0], [[1]], [[1.0]]), EMPTY_LIN, {"ranges": [[], [0.0]]}, oob(0, 0), id="row-offset"),
        pytest.param(Q([0], [[1]], [[1.0]]), L([0], [1.0]), {"ranges": [[3.0]]}, oob(1, 1),
                     id="shared-reads-column-offset"),
    ],
)
def test_failures(quad, lin, tables, message):
    with pytest.raises(InternalFailure, match=message):
        assemble(quad, lin, **tables)


@pytest.mark.parametrize(
    "quad, lin, tables",
    [
        pytest.param(Q([1], [[1]], []), EMPTY_LIN, {"weights": [[1.0], []], "ranges": []},
                     id="diagonal-without-slots-reads-nothing"),
        pytest.param(EMPTY_QUAD, L([1], []), {"weights": [[1.0], []]}, id="linear-without-slots-reads-nothing"),
        pytest.param(Q([0], [[1]], []), EMPTY_LIN, {"weights": [[], []], "ranges": []},
                     id="off-diagonal-without-slots-reads-nothing"),
        pytest.param(Q([0], [[1]], [[1.0]]), EMPTY_LIN, {"weights": [[], [1.0]], "ranges": [[3.0]]},
                     id="column-offset-needs-row-slots"),
        pytest.param(Q([0], [[0]], [[1.0]]), L([0], [1.0]), {"ranges": []}, id="shared-diagonal-reads-no-range"),
        pytest.param(EMPTY_QUAD, L([1], [1.0]), {"binindptr": [0, 2], "weights": [[], [1.0]], "ranges": []},
                     id="linear-reads-no-range"),
    ],
)
def test_lookups_made_only_where_needed(quad, lin, tables):
    assemble(quad, lin, **tables)


def test_arguments_are_matched_by_name_and_kind():
    result = kf.obj_bin(variable_range=RANGES, variable_A=WEIGHTS, index_binindptr=BINDPTR,
                        lin=L([1], [3.0]), quad=EMPTY_QUAD)
    assert result.coef_list_list == [[3.0], [12.0]]
    with pytest.raises(TypeError, match=re.escape("argument 'quad': 'Lin' object cannot be converted to 'Quad'")):
        kf.obj_bin(EMPTY_LIN, EMPTY_LIN, BINDPTR, WEIGHTS, RANGES)
    with pytest.raises(TypeError, match="^argument 'variable_A': "):
        kf.obj_bin(EMPTY_QUAD, EMPTY_LIN, BINDPTR, [1.0], "x")


def test_large_objective():
    n = 300
    binindptr = [3 * v for v in range(n)]
    weights = [[1.0, 2.0, 4.0]] * n
    ranges = [[0.0]] * n
    quad = Q(list(range(n)), [[v, (v + 1) % n] for v in range(n)], [[1.0, -1.0]] * n)
    lin = L(list(range(0, n, 2)), [2.0] * (n // 2))
    result = kf.obj_bin(quad, lin, binindptr, weights, ranges)
    # per variable: 3 diagonal rows and 3 + 3 off-diagonal rows
    assert len(result.index_list) == len(result.index_list_list) == len(result.coef_list_list) == 9 * n
    assert all(slot == row[0] for slot, row in zip(result.index_list, result.index_list_list))


# ---- the rewritten objective equals the original one, by brute force over the slots ----

SMALL = st.integers(-3, 3).map(float)


@st.composite
def objectives(draw):
    count = draw(st.integers(1, 4))
    weights = [draw(st.lists(SMALL, max_size=2)) for _ in range(count)]
    starts = list(itertools.accumulate([0] + [len(w) for w in weights[:-1]]))
    variable = st.integers(0, count - 1)
    lin_vars = draw(st.lists(variable, max_size=4))
    if draw(st.booleans()):
        lin_vars.sort()
    lin = ([*lin_vars], [draw(SMALL) for _ in lin_vars])
    rows = draw(st.lists(st.tuples(variable, st.lists(st.tuples(variable, SMALL), max_size=3)), max_size=4))
    if draw(st.booleans()):
        rows.sort(key=lambda row: row[0])
    quad = ([q for q, _ in rows], [[p for p, _ in terms] for _, terms in rows],
            [[c for _, c in terms] for _, terms in rows])
    # an offset is left out of the diagonal terms of shared variables, so those have none
    ranges = [[0.0 if v in lin_vars else draw(SMALL)] for v in range(count)]
    return quad, lin, starts, weights, ranges


def objective_value(quad, lin, starts, weights, ranges, slots):
    def x(v):
        return ranges[v][0] + sum(w * slots[starts[v] + b] for b, w in enumerate(weights[v]))

    rows, columns, coefs = quad
    value = sum(c * x(q) * x(p) for q, ps, cs in zip(rows, columns, coefs) for p, c in zip(ps, cs))
    return value + sum(l * x(v) for v, l in zip(*lin))


@settings(max_examples=300, deadline=None)
@given(objectives())
def test_rewritten_objective_equals_the_objective_without_its_constant(case):
    quad, lin, starts, weights, ranges = case
    result = kf.obj_bin(Q(*quad), L(*lin), starts, weights, ranges)
    index_list, rows, coefs = result.index_list, result.index_list_list, result.coef_list_list
    assert len(index_list) == len(rows) == len(coefs)
    assert all(slot == row[0] for slot, row in zip(index_list, rows))
    entries = [(k, col, c) for k, cols, cs in zip(index_list, rows, coefs) for col, c in zip(cols, cs)]
    # the export reads the result row by row and sums equal keys
    total = sum(len(w) for w in weights)
    exported = kf.quad_todict(result, [[slot, 0] for slot in range(total)])
    constant = objective_value(quad, lin, starts, weights, ranges, [0] * total)
    for slots in itertools.product((0, 1), repeat=total):
        expected = objective_value(quad, lin, starts, weights, ranges, slots) - constant
        assert sum(c * slots[k] * slots[col] for k, col, c in entries) == expected
        assert sum(c * slots[a] * slots[b] for ((a, _), (b, _)), c in exported.items()) == expected
