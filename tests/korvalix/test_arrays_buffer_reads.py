"""korvalix._arrays reads each array argument's buffer once: an exporter is asked for its buffer
at most one time per argument and call, and a buffer it exports in a format the readers take in
place or copy gives the same result as the list of its values."""

import array

import pytest

from korvalix import _arrays


class Exporter:
    """A sequence over `values` that exports them as a buffer of `code` (1-D) or as `rows` rows of
    that (2-D), counting how often it is asked for the buffer."""

    def __init__(self, code, values, rows=None):
        self.values = list(values)
        self.memory = array.array(code, self.values)
        self.rows = rows
        self.requests = 0

    def __buffer__(self, flags):
        self.requests += 1
        view = memoryview(self.memory)
        if self.rows is not None:
            view = view.cast("B").cast(self.memory.typecode, (self.rows, len(self.values) // self.rows))
        return view

    def __len__(self):
        return len(self.values)

    def __getitem__(self, k):
        return self.values[k]


QUAD = _arrays.quad_from_coo([0, 1], [1, 2], [1.0, -2.0])
GRAPH = _arrays.sampler_graph(3, [0, 1], [1, 2], [1.0, -2.0], 0.5)


def start(**changes):
    arguments = dict(
        graph=GRAPH, method=0, seed=1, first_read=0, num_reads=2, betas=(0.1, 5.0, 4), polish=False,
        iterations=10, tenure=1, restart_after=5, free=[0, 1, 2], group_starts=[0], group_members=[],
        grid_size=0, grid=[], initial=None, time_limit=None, target=None, threads=1,
        group_ones=[], replicas=0,
    )
    arguments.update(changes)
    run = _arrays.start_sampling(**arguments)
    run.wait(None)
    return run.result()


def energies_of(samples):
    return memoryview(_arrays.energies(QUAD, samples, None, 0.5)).tolist()


def forms(samples=((0, 1, 1),), index=(0, 2), coef=(1.5, 2.0), starts=(0, 1, 2)):
    return memoryview(_arrays.linear_forms(samples, index, coef, starts)).tolist()


def coo(row=(0, 1), col=(1, 2), coef=(1.0, -2.0)):
    return [memoryview(b).tolist() for b in _arrays.quad_to_coo(_arrays.quad_from_coo(row, col, coef), None)]


def graph(row=(0, 1), col=(1, 2), coef=(1.0, -2.0)):
    g = _arrays.sampler_graph(3, row, col, coef, 0.5)
    return g.num_variables, g.num_couplings, g.scales


# (call with the argument in place, the argument's values as a list, buffer code, rows if 2-D)
CASES = {
    "quad_from_coo row": (lambda x: coo(row=x), [0, 1], "Q", None),
    "quad_from_coo coef": (lambda x: coo(coef=x), [1.0, -2.0], "d", None),
    "sum_quads factors": (
        lambda x: coo_of(_arrays.sum_quads([QUAD, QUAD], x)), [1.0, 3.0], "f", None),
    "energies samples": (energies_of, [0, 1, 1, 1, 0, 1], "b", 2),
    "linear_forms samples": (lambda x: forms(samples=x), [0, 1, 1, 1, 1, 0], "B", 2),
    "linear_forms index": (lambda x: forms(index=x), [0, 2], "q", None),
    "linear_forms coef (float64)": (lambda x: forms(coef=x), [1.5, 2.0], "d", None),
    "linear_forms coef (ints)": (lambda x: forms(coef=x), [3, 2], "i", None),
    "sampler_graph row (in place)": (lambda x: graph(row=x), [0, 1], "Q", None),
    "sampler_graph row (copied)": (lambda x: graph(row=x), [0, 1], "i", None),
    "sampler_graph coef (float32)": (lambda x: graph(coef=x), [1.0, -2.0], "f", None),
    "sampler_graph coef (float64)": (lambda x: graph(coef=x), [1.0, -2.0], "d", None),
    "sampler_graph coef (copied)": (lambda x: graph(coef=x), [1, -2], "h", None),
    "start_sampling betas": (lambda x: start(betas=x), [0.5, 1.0, 2.0], "d", None),
    "start_sampling free": (lambda x: start(free=x), [0, 1, 2], "L", None),
    "start_sampling initial": (lambda x: start(initial=x, method=1), [0, 1, 1], "B", 1),
}


def coo_of(quad):
    return [memoryview(b).tolist() for b in _arrays.quad_to_coo(quad, None)]


def as_rows(values, rows):
    if rows is None:
        return values
    width = len(values) // rows
    return [values[r * width:(r + 1) * width] for r in range(rows)]


@pytest.mark.parametrize("case", CASES)
def test_each_buffer_is_read_once_and_as_its_values(case):
    call, values, code, rows = CASES[case]
    exporter = Exporter(code, values, rows)
    assert call(exporter) == call(as_rows(values, rows))
    assert exporter.requests == 1


@pytest.mark.parametrize(
    ("call", "rows", "message"),
    [
        (lambda x: coo(row=x), 2, "argument 'row': expected a one-dimensional array, got 2 dimensions"),
        (lambda x: graph(coef=x), 2, "argument 'coef': expected a one-dimensional array, got 2 dimensions"),
        (lambda x: forms(coef=x), 2, "argument 'coef': expected a one-dimensional array, got 2 dimensions"),
        (energies_of, None, "argument 'samples': expected a two-dimensional array, got 1 dimensions"),
    ],
)
def test_a_buffer_of_the_wrong_dimensions_is_refused_after_one_read(call, rows, message):
    exporter = Exporter("d", [0.0, 1.0], rows)
    with pytest.raises(ValueError, match=message):
        call(exporter)
    assert exporter.requests == 1



np = pytest.importorskip("numpy")

DTYPES = ["i1", "u1", "<i2", ">i2", "<u2", ">u2", "i4", ">i4", "u4", ">u4", "i8", ">i8", "u8", ">u8",
          "?", "f2", ">f2", "f4", ">f4", "f8", ">f8", np.longdouble]

READERS = {
    "index array": lambda x: coo(row=x),
    "coefficient array": lambda x: coo(coef=x),
    "float64 array": lambda x: forms(coef=x),
    "index array read in place": lambda x: graph(row=x),
    "float64 array read in place": lambda x: graph(coef=x),
}


def outcome(call, argument):
    try:
        return call(argument)
    except (TypeError, ValueError) as error:
        return type(error), str(error)


@pytest.mark.parametrize("reader", READERS)
@pytest.mark.parametrize("dtype", DTYPES, ids=str)
def test_a_numpy_array_reads_as_the_list_of_its_elements(reader, dtype):
    values = np.array([1, 2] if reader.startswith("index") else [0.5, -2.0]).astype(dtype)
    if reader.startswith("index"):
        values = values[::-1]  # strided
    call = READERS[reader]
    assert outcome(call, values) == outcome(call, list(values))
