"""quad_todict: a Quad exported as a dict keyed by label pairs, sorted, equal keys summed."""

import math
import random
import re
import sys
import textwrap

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import korvalixfunc as kf
from support import InternalFailure, bits, f32, oob, run_child, same_floats
from test_buffer_inputs import Plain

Q = kf.Quad
BIG = 2**64 - 1


def model(index_list, index_list_list, coef_list_list, binindex_index):
    """The export in plain Python: one float32 left fold per key, keys ascending."""
    sums = {}
    for i, row in enumerate(index_list):
        for j, column in enumerate(index_list_list[i]):
            key = (tuple(binindex_index[row][:2]), tuple(binindex_index[column][:2]))
            value = coef_list_list[i][j]
            sums[key] = f32(sums[key] + value) if key in sums else value
    return dict(sorted(sums.items()))


def assert_same_dict(actual, expected):
    assert list(actual) == list(expected)
    assert same_floats(list(actual.values()), list(expected.values()))


@pytest.mark.parametrize(
    "quad, labels, expected",
    [
        pytest.param(Q([0, 1], [[0, 1], [1]], [[1.5, -2.0], [3.0]]), [[7, 0], [7, 1]],
                     {((7, 0), (7, 0)): 1.5, ((7, 0), (7, 1)): -2.0, ((7, 1), (7, 1)): 3.0}, id="example"),
        pytest.param(Q([0, 0], [[1], [1]], [[1.0], [2.0]]), [[0, 0], [0, 1]], {((0, 0), (0, 1)): 3.0},
                     id="equal-keys-across-rows-add-up"),
        pytest.param(Q([0], [[1, 1]], [[1.0, 2.5]]), [[0, 0], [0, 1]], {((0, 0), (0, 1)): 3.5},
                     id="equal-keys-within-a-row-add-up"),
        pytest.param(Q([0, 1], [[0], [1]], [[1.0], [2.0]]), [[4, 4], [4, 4]], {((4, 4), (4, 4)): 3.0},
                     id="equal-labels-collapse"),
        pytest.param(Q([0, 1], [[1], [0]], [[1.0], [2.0]]), [[0, 0], [0, 1]],
                     {((0, 0), (0, 1)): 1.0, ((0, 1), (0, 0)): 2.0}, id="mirrored-terms-stay-apart"),
        pytest.param(Q([2, 0, 1], [[3], [1], [3]], [[3.0], [1.0], [2.0]]), [[1, 5], [9, 9], [2, 0], [0, 0]],
                     {((1, 5), (9, 9)): 1.0, ((2, 0), (0, 0)): 3.0, ((9, 9), (0, 0)): 2.0},
                     id="keys-ascending"),
        pytest.param(Q([0, 0], [[2], [1]], [[1.0], [2.0]]), [[2, 0], [0, 1], [1, 0]],
                     {((2, 0), (0, 1)): 2.0, ((2, 0), (1, 0)): 1.0}, id="column-pairs-ascending"),
        pytest.param(Q([1, 0], [[0], [1]], [[1.0], [2.0]]), [[BIG, 0], [2**63, BIG]],
                     {((2**63, BIG), (BIG, 0)): 1.0, ((BIG, 0), (2**63, BIG)): 2.0}, id="unsigned-order"),
        pytest.param(Q([0], [[0]], [[0.1]]), [[1, 2, 3, 4]], {((1, 2), (1, 2)): 0.10000000149011612},
                     id="float32-widened-and-extra-labels-ignored"),
        pytest.param(Q([0, 1], [[0], [1]], [[1.0, 9.0], [2.0]]), [[0, 0], [0, 1]],
                     {((0, 0), (0, 0)): 1.0, ((0, 1), (0, 1)): 2.0}, id="own-coefficient-surplus-ignored"),
        pytest.param(Q([0], [[0], [7]], [[1.0], [2.0], [3.0]]), [[1, 2]], {((1, 2), (1, 2)): 1.0},
                     id="rows-beyond-index-list-ignored"),
        pytest.param(Q([], [[5]], [[1.0]]), [], {}, id="empty"),
        pytest.param(Q([9, 0], [[], [0]], [[], [1.0]]), [[3, 3]], {((3, 3), (3, 3)): 1.0},
                     id="row-without-terms-looks-nothing-up"),
    ],
)
def test_export(quad, labels, expected):
    assert_same_dict(kf.quad_todict(quad, labels), expected)


@pytest.mark.parametrize(
    "values, expected",
    [
        ([-0.0], -0.0),
        ([-0.0, 0.0], 0.0),
        ([0.0, -0.0], 0.0),
        ([-0.0, -0.0], -0.0),
        ([2.0**24, 1.0, 1.0], 2.0**24),
        ([1.0, 1.0, 2.0**24], 2.0**24 + 2),
        ([3e38, 3e38, -3e38], math.inf),
        ([3e38, -3e38, 3e38], f32(3e38)),
        ([0.1, 0.2, 0.3], f32(f32(f32(0.1) + f32(0.2)) + f32(0.3))),
        ([1.0, math.nan], math.nan),
        ([math.inf, -math.inf], math.nan),
    ],
)
def test_equal_keys_fold_left_in_float32(values, expected):
    # one term per row, then all terms in one row: the same flat order
    by_rows = kf.quad_todict(Q([0] * len(values), [[0]] * len(values), [[v] for v in values]), [[0, 0]])
    in_one_row = kf.quad_todict(Q([0], [[0] * len(values)], [values]), [[0, 0]])
    for exported in (by_rows, in_one_row):
        value = exported[((0, 0), (0, 0))]
        assert math.isnan(value) if math.isnan(expected) else bits(value) == bits(expected)


def test_special_values_are_kept():
    exported = kf.quad_todict(Q([0], [[0, 1, 2, 3]], [[0.0, -0.0, math.nan, -math.inf]]),
                              [[0, 0], [0, 1], [0, 2], [0, 3]])
    assert same_floats(list(exported.values()), [0.0, -0.0, math.nan, -math.inf])


@pytest.mark.parametrize(
    "quad, labels, message",
    [
        pytest.param(Q([0], [[0]], [[1.0]]), [[5]], oob(1, 1), id="one-label"),
        pytest.param(Q([0], [[1]], [[1.0]]), [[0, 0], []], oob(0, 0), id="no-label"),
        pytest.param(Q([0], [[2]], [[1.0]]), [[0, 0], [0, 0]], oob(2, 2), id="column-without-labels"),
        pytest.param(Q([3], [[2]], [[1.0]]), [[0, 0], [0, 0]], oob(2, 3), id="row-variable-first"),
        pytest.param(Q([0, 0, 0], [[0]], [[1.0]] * 3), [[0, 0]], oob(1, 1), id="missing-row"),
        pytest.param(Q([0, 0], [[5]], [[1.0]] * 2), [[0, 0]], oob(1, 5), id="lowest-failing-row-of-keys"),
        pytest.param(Q([0, 0], [[0], []], [[1.0]]), [[0, 0]], oob(1, 1), id="missing-coefficient-row"),
        pytest.param(Q([0], [[0, 0]], [[1.0]]), [[0, 0]], oob(1, 1), id="missing-coefficient"),
        pytest.param(Q([0, 0], [[0, 0, 0], [0]], [[1.0], []]), [[0, 0]], oob(1, 1),
                     id="lowest-failing-row-of-coefficients"),
        pytest.param(Q([0, 1], [[0], [0]], []), [[0, 0]], oob(1, 1), id="keys-before-coefficients"),
    ],
)
def test_failures(quad, labels, message):
    with pytest.raises(InternalFailure, match=message):
        kf.quad_todict(quad, labels)


def test_lowest_failing_row_wins_on_the_worker_pool():
    rows, width, variables = 20_000, 10, 100
    index_list = [i % variables for i in range(rows)]
    columns = [[(i + j) % variables for j in range(width)] for i in range(rows)]
    coefs = [[1.0] * width for _ in range(rows)]
    labels = [[v, v] for v in range(variables)]
    bad = [list(row) for row in columns]
    bad[15_000][3] = variables + 15_000
    bad[700][9] = variables + 700
    bad[9_000][0] = variables + 9_000
    with pytest.raises(InternalFailure, match=oob(variables, variables + 700)):
        kf.quad_todict(Q(index_list, bad, coefs), labels)
    short = [list(row) for row in coefs]
    short[18_000] = [1.0] * 2
    short[6_000] = [1.0] * 4
    with pytest.raises(InternalFailure, match=oob(4, 4)):
        kf.quad_todict(Q(index_list, columns, short[:19_000]), labels)
    with pytest.raises(InternalFailure, match=oob(19_000, 19_000)):
        kf.quad_todict(Q(index_list, columns, coefs[:19_000]), labels)


@pytest.mark.parametrize("seed", range(4))
def test_large_random_export_matches_the_model(seed):
    rng = random.Random(seed)
    variables = rng.choice([3, 50, 400])
    labels = [[rng.randrange(30), rng.choice([0, 1, BIG]), rng.randrange(9)] for _ in range(variables)]
    rows = rng.choice([1, 20, 3000])
    index_list = [rng.randrange(variables) for _ in range(rows)]
    columns = [[rng.randrange(variables) for _ in range(rng.randrange(60_000 // rows + 2))] for _ in range(rows)]
    coefs = [[f32(rng.uniform(-1e3, 1e3)) for _ in row] + [9.0] * rng.randrange(2) for row in columns]
    exported = kf.quad_todict(Q(index_list, columns, coefs), labels)
    assert_same_dict(exported, model(index_list, columns, coefs, labels))


def test_a_label_pair_is_one_shared_tuple():
    exported = kf.quad_todict(Q([0, 1], [[0, 1], [0, 1]], [[1.0] * 2] * 2), [[5, 6], [7, 8]])
    keys = list(exported)
    first = keys[0][0]
    assert all(part is first for key in keys for part in key if part == (5, 6))
    uses = sum(part is first for key in keys for part in key)
    assert uses == 4
    del exported
    # held by the keys that still exist, this name and getrefcount's argument: nothing leaked
    assert sys.getrefcount(first) == uses + 2


def test_arguments():
    assert kf.quad_todict(binindex_index=((1, 2),), qubo=Q([0], [[0]], [[1.0]])) == {((1, 2), (1, 2)): 1.0}
    with pytest.raises(TypeError, match=re.escape("argument 'qubo': 'Lin' object cannot be converted to 'Quad'")):
        kf.quad_todict(kf.Lin([], []), [])
    with pytest.raises(TypeError, match="^argument 'binindex_index': "):
        kf.quad_todict(Q([], [], []), [[1], "2"])


def export_outcome(quad, labels):
    try:
        result = kf.quad_todict(quad, labels)
    except BaseException as error:  # noqa: BLE001 - the failure itself is compared
        return type(error), str(error)
    return list(result), [bits(v) for v in result.values()]


TABLE_DTYPES = ["int8", "uint8", ">i2", "<u2", "int32", ">u4", "int64", "uint64", ">i8", "intp"]
TABLE_LAYOUTS = {
    "contiguous": lambda t: t,
    "fortran": np.asfortranarray,
    "rows reversed": lambda t: t[::-1],
    "every other column": lambda t: np.repeat(t, 2, axis=1)[:, ::2],
    "byte order swapped": lambda t: t.astype(t.dtype.newbyteorder("S")),
    "first row broadcast": lambda t: np.broadcast_to(t[:1], t.shape),
}


@st.composite
def labelled_exports(draw):
    variables = draw(st.integers(1, 5))
    var = st.integers(0, variables + 1)  # some beyond the table
    index_list = draw(st.lists(var, max_size=4))
    index_list_list = [draw(st.lists(var, max_size=3)) for _ in index_list]
    coef_list_list = [[0.5 * (j + 1) for j in range(len(r))] for r in index_list_list]
    dtype = np.dtype(draw(st.sampled_from(TABLE_DTYPES)))
    low = -2 if dtype.kind == "i" else 0
    rows, columns = draw(st.integers(0, variables)), draw(st.sampled_from([0, 1, 2, 3]))
    values = draw(st.lists(st.integers(low, 9), min_size=rows * columns, max_size=rows * columns))
    table = np.array(values, dtype=dtype).reshape(rows, columns)
    layout = draw(st.sampled_from(sorted(TABLE_LAYOUTS)))
    return Q(index_list, index_list_list, coef_list_list), TABLE_LAYOUTS[layout](table)


@settings(max_examples=300, deadline=None)
@given(labelled_exports())
def test_array_label_tables_export_as_their_rows_one_by_one(case):
    quad, table = case
    # Behind the plain sequence protocol a table is converted element by element.
    assert export_outcome(quad, table) == export_outcome(quad, Plain(table))


def test_a_broadcast_label_table_reads_only_the_labels_used():
    # 2**40 rows of one label pair: reading them all would need 16 TiB.
    code = textwrap.dedent(
        """
        import resource
        import numpy as np
        import korvalixfunc as kf
        from support import mapped_bytes
        quad = kf.Quad([0, 3], [[0, 1], [2]], [[1.5, -2.0], [3.0]])
        table = np.broadcast_to(np.array([[1, 2]], dtype=np.uint64), (2**40, 2))
        expected = kf.quad_todict(quad, [[1, 2]] * 4)
        beyond = kf.Quad([5, 2**41], [[0], [1]], [[1.0], [1.0]])
        soft, hard = resource.getrlimit(resource.RLIMIT_AS)
        resource.setrlimit(resource.RLIMIT_AS, (mapped_bytes() + 256 * 2**20, hard))
        assert kf.quad_todict(quad, table) == expected
        try:
            kf.quad_todict(beyond, table)
        except BaseException as error:
            assert str(error) == "index out of bounds: the len is 1099511627776 but the index is 2199023255552", error
        else:
            raise AssertionError("a variable beyond the table was looked up")
        print("OK")
        """
    )
    run = run_child(code, timeout=120)
    assert run.returncode == 0 and "OK" in run.stdout, run.stdout + run.stderr[-3000:]
