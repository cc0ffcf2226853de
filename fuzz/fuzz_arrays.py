"""Coverage-guided fuzzing of korvalix.arrays with atheris.

Each input is decoded into one call. "Wild" calls pass arbitrary values (numbers, special floats,
str, nested lists, arrays and ndarrays of every dtype and shape, strided views, Lin and Quad
instances of any shape, objects whose __index__/__float__/__len__ misbehave): any exception is an
acceptable answer; a crash, or an argument changed by the call, is a finding. "Typed" calls pass
well-formed arguments and check the result against an independent computation: quad_from_coo
against a sort in Python, quad_to_coo against quad_todict, sum_quads against the add_quad fold,
energies against a direct evaluation, and the samplers' descent on a small graph of arbitrary
coordinates (unsorted, repeated pairs) against a direct evaluation of every single flip.

Run through tools/run-fuzz (which sets the paths and the sanitizer runtime)."""

import math
import os
import struct
import sys

import atheris
import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

with atheris.instrument_imports():
    import korvalix.arrays as ka
    from korvalix import _arrays as native
    from korvalix.sampling import sample_graph

import korvalixfunc as kf  # noqa: E402

TOP = 2**64 - 1
SPECIAL = [0.0, -0.0, math.inf, -math.inf, math.nan, 1e-45, 3.4028235e38, 1e39, -1e39, 0.1, -1.0, 1.0]
DTYPES = ["i1", "u1", "i2", "u2", "i4", "u4", "i8", "u8", "f2", "f4", "f8", ">i4", "?", "O", "c8"]
FUNCTIONS = ["quad_from_coo", "quad_to_coo", "lin_to_arrays", "sum_quads", "energies"]


class Finding(AssertionError):
    """A call that did not crash but broke a promise."""


def bits(x):
    return struct.unpack("I", struct.pack("f", x))[0] if x == x else -1


class Hook:
    """A number or sequence whose hooks raise, lie, or change another argument."""

    def __init__(self, behaviour, victims):
        self.behaviour = behaviour
        self.victims = victims

    def _act(self):
        if self.behaviour == 0:
            raise ValueError("hook")
        if self.behaviour == 1 and self.victims:
            victim = self.victims[-1]
            if isinstance(victim, list):
                victim.clear()
            elif isinstance(victim, kf.Quad):
                victim.index_list = [1]
        if self.behaviour == 2:
            raise MemoryError()

    def __index__(self):
        self._act()
        return 1

    def __float__(self):
        self._act()
        return 1.0

    def __len__(self):
        self._act()
        return 2

    def __getitem__(self, position):
        if position >= 2:
            raise IndexError(position)
        self._act()
        return position


def coef(fdp):
    return fdp.PickValueInList(SPECIAL) if fdp.ConsumeBool() else fdp.ConsumeFloat()


def small_quad(fdp, tidy):
    """A Quad over variables 0..4: in row order when tidy, of any shape otherwise."""
    rows = [fdp.ConsumeIntInRange(0, 4) for _ in range(fdp.ConsumeIntInRange(0, 4))]
    columns = [[fdp.ConsumeIntInRange(0, 4) for _ in range(fdp.ConsumeIntInRange(0, 3))] for _ in rows]
    if tidy:
        rows.sort()
        columns = [sorted(c) for c in columns]
        return kf.Quad(rows, columns, [[coef(fdp) for _ in c] for c in columns])
    extra = fdp.ConsumeIntInRange(-1, 1)
    columns = columns[: max(len(columns) + extra, 0)] + [[0]] * max(extra, 0)
    coefs = [[coef(fdp) for _ in range(max(len(c) + fdp.ConsumeIntInRange(-1, 1), 0))] for c in columns]
    return kf.Quad(rows, columns, coefs[: max(len(coefs) + fdp.ConsumeIntInRange(-1, 0), 0)])


def wild_array(fdp):
    values = [fdp.PickValueInList([0, 1, 2, -1, 255, 2**63, TOP, 0.5, math.nan]) for _ in range(fdp.ConsumeIntInRange(0, 6))]
    with np.errstate(all="ignore"):
        try:
            result = np.array(values, dtype=object).astype(fdp.PickValueInList(DTYPES))
        except (TypeError, ValueError, OverflowError):
            return np.zeros(0)
    pick = fdp.ConsumeIntInRange(0, 3)
    if pick == 1 and result.size:
        result = result[::-1]
    if pick == 2 and result.size and result.size % 2 == 0:
        result = result.reshape(2, -1)
    if pick == 3 and result.size and result.size % 2 == 0:
        result = result.reshape(2, -1).T
    return result


def wild_value(fdp, victims, depth=0):
    kind = fdp.ConsumeIntInRange(0, 12 if depth < 2 else 6)
    if kind == 0:
        return fdp.ConsumeIntInRange(-2, 6)
    if kind == 1:
        return coef(fdp)
    if kind == 2:
        return None
    if kind == 3:
        return fdp.ConsumeUnicodeNoSurrogates(2)
    if kind == 4:
        return fdp.PickValueInList([TOP, TOP + 1, -1, 2**63])
    if kind == 5:
        return wild_array(fdp)
    if kind == 6:
        hook = Hook(fdp.ConsumeIntInRange(0, 3), victims)
        victims.append(hook)  # a call that runs a hook may see its arguments change
        return hook
    if kind in (7, 8):
        items = [wild_value(fdp, victims, depth + 1) for _ in range(fdp.ConsumeIntInRange(0, 4))]
        if kind == 7:
            victims.append(items)
            return items
        return tuple(items)
    if kind in (9, 10):
        quad = small_quad(fdp, kind == 9)
        victims.append(quad)
        return quad
    if kind == 11:
        lin = kf.Lin([fdp.ConsumeIntInRange(0, 4)], [coef(fdp)] * fdp.ConsumeIntInRange(0, 2))
        victims.append(lin)
        return lin
    return [[fdp.ConsumeIntInRange(0, 1) for _ in range(3)] for _ in range(fdp.ConsumeIntInRange(0, 3))]


def plain(value):
    if isinstance(value, kf.Quad):
        return ("Quad", value.index_list, value.index_list_list, [[bits(c) for c in r] for r in value.coef_list_list])
    if isinstance(value, kf.Lin):
        return ("Lin", value.index_list, [bits(c) for c in value.coef_list])
    if isinstance(value, np.ndarray):
        return ("ndarray", value.dtype.str, value.shape, value.tobytes() if value.dtype != object else repr(value))
    if isinstance(value, (list, tuple)):
        return (type(value).__name__, [plain(v) for v in value])
    if isinstance(value, float):
        return ("float", bits(value) if abs(value) < 3.5e38 else repr(value))
    return (type(value).__name__, repr(value) if not isinstance(value, Hook) else id(value))


def wild_call(fdp):
    victims = []
    name = fdp.PickValueInList(FUNCTIONS + ["sampler_graph"])
    args = [wild_value(fdp, victims) for _ in range(fdp.ConsumeIntInRange(0, 5))]
    before = plain(args)
    try:
        getattr(native if name == "sampler_graph" else ka, name)(*args)
    except (Exception, ka.InternalFailure):  # any answer will do; the process must survive
        pass
    if not any(isinstance(v, Hook) for v in victims):
        if plain(args) != before:
            raise Finding(f"{name} changed an argument")


def fold(quads, factors):
    if not quads:
        return kf.Quad([], [], [])
    if len(quads) == 1:
        return kf.times_quad(factors[0], quads[0])
    total = kf.add_quad(quads[0], quads[1], factors[0], factors[1])
    for quad, factor in zip(quads[2:], factors[2:]):
        total = kf.add_quad(total, quad, 1.0, factor)
    return total


def outcome(compute):
    try:
        return ("ok", plain(compute()))
    except ka.InternalFailure as failure:
        return ("fail", str(failure))


def energy(n, rows, cols, coefs, x):
    return sum(w for r, c, w in zip(rows, cols, coefs) if x[r] and x[c])


def sampler_call(fdp):
    n = fdp.ConsumeIntInRange(1, 6)
    k = fdp.ConsumeIntInRange(0, 12)
    rows = [fdp.ConsumeIntInRange(0, n - 1) for _ in range(k)]
    cols = [fdp.ConsumeIntInRange(0, n - 1) for _ in range(k)]
    coefs = [float(fdp.ConsumeIntInRange(-8, 8)) for _ in range(k)]
    graph = native.sampler_graph(n, np.array(rows, np.uint64), np.array(cols, np.uint64), coefs, 0.0)
    method = fdp.PickValueInList(["descent", "anneal"])
    options = {"method": method, "num_reads": fdp.ConsumeIntInRange(0, 10), "seed": fdp.ConsumeIntInRange(0, 3),
               "num_threads": fdp.ConsumeIntInRange(1, 3)}
    if method == "anneal":
        options["num_sweeps"] = fdp.ConsumeIntInRange(1, 5)
    first = sample_graph(graph, rows, cols, coefs, 0.0, **options)
    again = sample_graph(graph, rows, cols, coefs, 0.0, **options)
    if not np.array_equal(first.samples, again.samples):
        raise Finding("samplers: the same seed gave other samples")
    for x, e in zip(first.samples, first.energies):
        direct = energy(n, rows, cols, coefs, x)
        if direct != e:
            raise Finding(f"samplers: energy {e} != {direct}")
        for i in range(n):  # the descent and the polish end where no flip goes lower
            y = x.copy()
            y[i] ^= 1
            if energy(n, rows, cols, coefs, y) < direct:
                raise Finding(f"samplers: {method} ended where flipping {i} goes lower")


def typed_call(fdp):
    pick = fdp.ConsumeIntInRange(0, 4)
    if pick == 4:
        sampler_call(fdp)
        return
    if pick == 0:
        n = fdp.ConsumeIntInRange(0, 8)
        rows = [fdp.ConsumeIntInRange(0, 5) for _ in range(n)]
        cols = [fdp.ConsumeIntInRange(0, 5) for _ in range(n)]
        coefs = [coef(fdp) for _ in range(n)]
        got = plain(ka.quad_from_coo(np.array(rows, dtype=np.uint64), cols, coefs))
        order = sorted(range(n), key=lambda t: (rows[t], cols[t], t))
        expected = ([], [], [])
        for t in order:
            if not expected[0] or expected[0][-1] != rows[t]:
                expected[0].append(rows[t])
                expected[1].append([])
                expected[2].append([])
            expected[1][-1].append(cols[t])
            expected[2][-1].append(bits(kf.times_coef_list(1.0, [coefs[t]])[0]))
        if got != ("Quad", *expected):
            raise Finding("quad_from_coo")
    elif pick == 1:
        quad = small_quad(fdp, fdp.ConsumeBool())
        labels = [[v, 0] for v in range(5)]
        expected = outcome(lambda: [(k[0][0], k[1][0], bits(v)) for k, v in kf.quad_todict(quad, labels).items()])
        got = outcome(lambda: [(int(r), int(c), bits(float(v))) for r, c, v in zip(*ka.quad_to_coo(quad))])
        if got != expected:
            raise Finding(f"quad_to_coo: {got} != {expected}")
    elif pick == 2:
        quads = [small_quad(fdp, fdp.ConsumeIntInRange(0, 3) != 0) for _ in range(fdp.ConsumeIntInRange(0, 5))]
        factors = [fdp.PickValueInList([0.0, 1.0, -1.0, 2.0, math.nan]) for _ in quads]
        if outcome(lambda: ka.sum_quads(quads, factors)) != outcome(lambda: fold(quads, factors)):
            raise Finding("sum_quads")
    else:
        quad = small_quad(fdp, True)
        samples = np.array([[fdp.ConsumeIntInRange(0, 1) for _ in range(5)]
                            for _ in range(fdp.ConsumeIntInRange(0, 70))], dtype=np.int8).reshape(-1, 5)
        got = ka.energies(quad, samples)
        for s, x in enumerate(samples):
            total = 0.0
            for r, columns, coefs in zip(quad.index_list, quad.index_list_list, quad.coef_list_list):
                for c, w in zip(columns, coefs):
                    if x[r] and x[c]:
                        total += w
            if not (total == got[s] or (total != total and got[s] != got[s])):
                raise Finding(f"energies: sample {s}: {got[s]} != {total}")


def one_input(data):
    fdp = atheris.FuzzedDataProvider(data)
    if fdp.ConsumeIntInRange(0, 2) == 0:
        typed_call(fdp)
    else:
        wild_call(fdp)


def main():
    atheris.instrument_all()
    atheris.Setup(sys.argv, one_input)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
