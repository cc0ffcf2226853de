"""Loading pickles: every malformed state is a StateError, found before anything is built from it
(a state cannot make the load take more than a small multiple of its own size); an object loaded
without its state says so when used; sample results load checked and read-only; a large compiled
QUBO loads in about twice its pickle's size and fails with MemoryError when memory runs out."""

from __future__ import annotations

import copy
import dataclasses
import pickle
import re
import sys
import textwrap

import numpy as np
import pytest

import korvalix as kx
from korvalix._records import Block
from korvalix.comparisons import Comparison
from korvalix.constraints import Constraint
from korvalix.parameters import ParameterTable, ParametricExpr
from korvalix.validation import StateError
from korvalix.variables import Registry
from support import SANITIZER, run_child


class Crafted:
    """Pickles as an instance of `cls` made by `object.__new__`, whose state is `state` (none: the
    state step is left out)."""

    def __init__(self, cls: type, state: object = None) -> None:
        self.cls, self.state = cls, state

    def __reduce__(self):
        return (object.__new__, (self.cls,)) if self.state is None else (object.__new__, (self.cls,), self.state)


def loaded(cls: type, state: object = None) -> object:
    return pickle.loads(pickle.dumps(Crafted(cls, state)))


def model() -> kx.Model:
    m = kx.Model()
    k = m.integer("k", 0, 3, encoding="one-hot", penalty=5.0)
    o = m.integer("o", 0, 3, encoding="order", penalty=5.0)
    b = m.binary("b")
    x = m.binary_array("x", (2, 3))
    m.minimize(k + o - b + x.sum())
    return m


def registry_state(which: str, **fields: object) -> dict:
    """The registry's state of model() with fields of block `which` replaced (``integer_*``: of
    its integer)."""
    state = pickle.loads(pickle.dumps(model().registry.__getstate__()))
    blocks = []
    for block in state["blocks"]:
        if block.name == which:
            block = copy.copy(block)
            for name, value in fields.items():
                if name.startswith("integer_"):
                    block.integer = dataclasses.replace(block.integer, **{name[len("integer_"):]: value})
                else:
                    setattr(block, name, value)
        blocks.append(block)
    return {**state, "blocks": blocks}


REGISTRY_STATES = [
    ("a binary named as an array's element", registry_state("b", name=("x", 1, 2)), "is a label of 'x'"),
    ("an array's element named again, another way", registry_state("b", name=("x", True, 2.0)), "a label of 'x'"),
    ("a binary named as an integer's slot", registry_state("b", name=("k", 0)), "a label of 'k'"),
    ("two blocks of one name", registry_state("b", name="k"), "two blocks have one name"),
    ("negative sizes", registry_state("x", shape=(-2, -3)), "not a tuple of sizes >= 0"),
    ("float sizes", registry_state("x", shape=(2.0, 3.0)), "not a tuple of sizes >= 0"),
    ("a bool size", registry_state("x", shape=(True, 6)), "not a tuple of sizes >= 0"),
    ("a shape that is a list", registry_state("x", shape=[2, 3]), "not a tuple of sizes >= 0"),
    ("a shape of other slots", registry_state("x", shape=(3, 3)), "does not match its shape"),
    ("an integer's bounds of other slots", registry_state("k", integer_upper=4), "does not match its bounds"),
    ("an integer's float bound", registry_state("k", integer_lower=0.0), "does not match its bounds"),
    ("an integer of another label", registry_state("k", integer_label="q"), "does not match its bounds"),
    ("an integer's unknown encoding", registry_state("k", integer_encoding="gray"), "unknown encoding"),
    ("an empty block", {**registry_state("b"), "blocks": [Crafted(Block, {})]}, "the state lacks name"),
    ("a block of unknown fields", {**registry_state("b"), "blocks": [Crafted(Block, (None, {
        "name": "a", "shape": (), "first": 0, "size": 1, "colour": 1}))]}, "unknown field 'colour'"),
    ("a block that is not a mapping", {**registry_state("b"), "blocks": [Crafted(Block, (None, [1]))]},
     "not a mapping"),
]


@pytest.mark.parametrize("name, state, message", REGISTRY_STATES, ids=[c[0] for c in REGISTRY_STATES])
def test_crafted_registries_are_refused(name, state, message) -> None:
    data = pickle.dumps(Crafted(Registry, state))
    with pytest.raises(StateError, match=re.escape(message)):
        pickle.loads(data)


def test_the_crafted_states_differ_from_a_valid_one_only_as_named() -> None:
    twin = loaded(Registry, registry_state("b"))
    assert twin.labels() == model().registry.labels()


@pytest.mark.skipif(bool(SANITIZER), reason="sanitizers reserve terabytes of address space for their shadow")
@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc")
def test_bounds_that_cannot_fit_their_slots_are_refused_before_building_them(tmp_path) -> None:
    # 2**64 values of a one-hot integer (or steps of an order one) in a pickle of a few kB: a
    # check that built their weights would need exabytes; the child has 256 MiB to spare
    states = [registry_state(which, integer_upper=upper) for which in ("k", "o") for upper in (2**64, 2**100)]
    for number, state in enumerate(states):
        (tmp_path / f"{number}.pickle").write_bytes(pickle.dumps(Crafted(Registry, state)))
    code = textwrap.dedent(f"""
        import pathlib, pickle, resource
        import korvalix
        from support import mapped_bytes
        paths = sorted(pathlib.Path({str(tmp_path)!r}).iterdir())
        datas = [p.read_bytes() for p in paths]
        soft, hard = resource.getrlimit(resource.RLIMIT_AS)
        resource.setrlimit(resource.RLIMIT_AS, (mapped_bytes() + 256 * 2**20, hard))
        for data in datas:
            assert len(data) < 4096, len(data)
            try:
                pickle.loads(data)
                print("outcome: loaded")
            except BaseException as error:
                print("outcome:", type(error).__name__, error)
    """)
    run = run_child(code, timeout=120)
    assert run.returncode == 0, run.stdout + run.stderr[-3000:]
    outcomes = [line for line in run.stdout.splitlines() if line.startswith("outcome:")]
    assert len(outcomes) == len(states)
    assert all(line.startswith("outcome: StateError") and "does not match its bounds" in line
               for line in outcomes), run.stdout


# -- objects loaded without their state -------------------------------------------------------------
STATELESS = [kx.Model, kx.CompiledQubo, kx.LinearExpr, kx.QuadraticExpr, kx.PolynomialExpr, kx.IntVar, kx.VarArray,
             kx.IntArray, Constraint, ParameterTable, ParametricExpr, kx.Parameter, Comparison]


@pytest.mark.parametrize("cls", STATELESS, ids=[c.__name__ for c in STATELESS])
def test_an_object_loaded_without_its_state_says_so_when_used(cls) -> None:
    obj = loaded(cls)
    with pytest.raises(StateError, match="loaded without its state"):
        repr(obj)
    with pytest.raises(AttributeError, match="no_such_name"):  # other names are missing as always
        obj.no_such_name  # noqa: B018


def test_a_field_missing_while_a_cycle_is_loaded_is_still_only_missing() -> None:
    # a constraint asks whether its left-hand side is filled in yet (the registry holds both)
    assert not hasattr(loaded(kx.LinearExpr), "_lin")
    m = model()
    m.add_one_hot("one", m.binary_array("y", 3), 1.0)
    twin = pickle.loads(pickle.dumps(m))
    assert twin.compile().to_dict() == m.compile().to_dict()


# -- sample results ---------------------------------------------------------------------------------
@pytest.fixture(scope="module")
def result() -> kx.SampleResult:
    m = kx.Model()
    x = m.binary_array("x", 6)
    m.minimize(x.dot([3.0, -1.0, 2.0, -4.0, 1.0, 0.5]) + 2 * x[0] * x[3])
    q = m.compile()
    ran = q.sample(num_reads=8, seed=3, num_sweeps=5)
    samples = np.random.default_rng(2).integers(0, 2, (8, 6)).astype(np.uint8)  # of many energies
    return kx.SampleResult(samples, q.energies(samples), ran.num_occurrences.copy(), ran.finished.copy(),
                           ran.timing, ran.parameters, ran.stop_reason, q)


def result_state(result: kx.SampleResult, **parts: object) -> dict:
    state = pickle.loads(pickle.dumps(result.__getstate__()))
    state.update(parts)
    return state


def test_sample_results_round_trip_read_only(result: kx.SampleResult) -> None:
    quad = kx.arrays.quad_from_coo([0, 0], [0, 1], [1.0, -2.0])
    sampled = (result._compiled.sample(num_reads=3, seed=1, num_sweeps=5), kx.sample(quad, num_reads=3, seed=1))
    for original in (result, result.aggregate(), *sampled):
        for twin in (pickle.loads(pickle.dumps(original)), pickle.loads(pickle.dumps(original, protocol=5)),
                     copy.deepcopy(original)):
            for name in ("samples", "energies", "num_occurrences", "finished"):
                array = getattr(twin, name)
                np.testing.assert_array_equal(array, getattr(original, name))
                assert not array.flags.writeable, name
                with pytest.raises(ValueError, match="read-only"):
                    array[...] = array
            assert (twin.timing, twin.parameters, twin.stop_reason) == (original.timing, original.parameters,
                                                                        original.stop_reason)
    twin = pickle.loads(pickle.dumps(result))
    assert twin.best().energy == twin.best_energy == result.best_energy


def swapped(result: kx.SampleResult) -> dict:
    energies = result.energies.copy()
    order = np.argsort(energies)
    energies[order[0]], energies[order[-1]] = energies[order[-1]], energies[order[0]]
    assert energies[order[0]] != energies[order[-1]]  # the best sample no longer has the best energy
    return result_state(result, energies=energies)


RESULT_STATES = [
    ("energies of other samples", swapped, "not the samples' energies"),
    ("a sample of 2", lambda r: result_state(r, samples=r.samples * 2), "other than 0 or 1"),
    ("samples of int64", lambda r: result_state(r, samples=r.samples.astype(np.int64)), "2-D uint8"),
    ("fewer energies", lambda r: result_state(r, energies=r.energies[1:].copy()), "the energies are not"),
    ("a nan energy", lambda r: result_state(r, energies=np.full(len(r), np.nan)), "not finite"),
    ("no occurrence", lambda r: result_state(r, num_occurrences=np.zeros(len(r), np.int64)), "counts >= 1"),
    ("finished as ints", lambda r: result_state(r, finished=np.ones(len(r), np.int64)), "the finished are not"),
    ("samples of other slots", lambda r: result_state(r, samples=r.samples[:, 1:].copy()), "of a QUBO of"),
    ("another QUBO", lambda r: result_state(r, _compiled="qubo"), "the QUBO sampled is a str"),
    ("an unknown stop reason", lambda r: result_state(r, stop_reason="tired"), "stop reason is 'tired'"),
    ("no total time", lambda r: result_state(r, timing={"setup": 0.0}), "the timing lacks"),
    ("not a dict", lambda r: [1], "expected a dict"),
]


@pytest.mark.parametrize("name, make, message", RESULT_STATES, ids=[c[0] for c in RESULT_STATES])
def test_crafted_sample_results_are_refused(result: kx.SampleResult, name, make, message) -> None:
    data = pickle.dumps(Crafted(kx.SampleResult, make(result)))
    with pytest.raises(StateError, match=re.escape(message)):
        pickle.loads(data)


# -- memory ---------------------------------------------------------------------------------------
BIG_QUBO = """
import pickle, numpy as np, korvalix as kx
def big_pickle():
    # one constraint of 1500 slots: its penalty block is half of the pickle (about 26 MiB)
    m = kx.Model(dtype=np.float32)
    x = m.binary_array("x", 1500)
    m.minimize(x.sum())
    m.add_at_most_one("few", x, 2.0)
    return pickle.dumps(m.compile(), protocol=5)
"""


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc")
@pytest.mark.skipif(bool(SANITIZER), reason="the sanitizers' quarantine keeps freed memory resident")
def test_a_large_compiled_pickle_loads_in_about_twice_its_size(tmp_path) -> None:
    # the child reads the pickle first: its peak memory then grows only by what the load takes,
    # the bytes in the pickle's own objects and the records built from them
    path = tmp_path / "big.pickle"
    run = run_child(BIG_QUBO + f"open({str(path)!r}, 'wb').write(big_pickle())\n", timeout=300)
    assert run.returncode == 0, run.stderr[-3000:]
    code = textwrap.dedent(f"""
        import pickle
        import korvalix
        def status(field):  # VmHWM, not ru_maxrss: that one keeps the parent's peak across exec
            with open("/proc/self/status") as lines:
                return next(int(line.split()[1]) * 1024 for line in lines if line.startswith(field))
        data = open({str(path)!r}, "rb").read()
        start = status("VmRSS:")
        q = pickle.loads(data)
        peak = status("VmHWM:")
        print("ratio:", (peak - start) / len(data), q.num_variables, "peak", peak, "start", start, "size", len(data))
    """)
    run = run_child(code, timeout=300)
    assert run.returncode == 0, run.stderr[-3000:]
    ratio, n = run.stdout.split("ratio: ", 1)[1].split()[:2]
    assert n == "1500" and float(ratio) < 3.0, run.stdout  # about 2; through the block's lists, about 6


@pytest.mark.skipif(bool(SANITIZER), reason="sanitizers reserve terabytes of address space for their shadow")
@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc")
def test_a_load_that_runs_out_of_memory_raises_memory_error() -> None:
    code = BIG_QUBO + textwrap.dedent("""
        import gc, resource, sys
        from support import mapped_bytes
        data, small = big_pickle(), pickle.dumps(kx.Model().compile())
        gc.collect()
        for headroom in (4, 16, 48, 64, 96):
            soft, hard = resource.getrlimit(resource.RLIMIT_AS)
            resource.setrlimit(resource.RLIMIT_AS, (mapped_bytes() + headroom * 2**20, hard))
            try:
                pickle.loads(data)
                outcome = "loaded"
            except MemoryError:
                outcome = "MemoryError"
            except BaseException as error:
                outcome = type(error).__name__
            finally:
                resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
            print("outcome:", headroom, outcome, pickle.loads(small).num_variables, file=sys.stdout, flush=True)
    """)
    run = run_child(code, timeout=300)
    assert run.returncode == 0, run.stdout + run.stderr[-3000:]
    outcomes = [line.split()[1:] for line in run.stdout.splitlines() if line.startswith("outcome:")]
    assert len(outcomes) == 5 and "lost sys.stderr" not in run.stderr, run.stdout + run.stderr[-3000:]
    assert outcomes[0] == ["4", "MemoryError", "0"], run.stdout
    assert all(outcome in ("loaded", "MemoryError") and count == "0" for _, outcome, count in outcomes), run.stdout
