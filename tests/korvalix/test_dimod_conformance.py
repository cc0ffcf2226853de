"""korvalix's dimod samplers under dimod's own sampler tests, and what they give back to dimod:
int8 samples like dimod's samplers, initial states checked against the BQM's vartype."""

from __future__ import annotations

import unittest
from typing import Any

import numpy as np
import pytest

dimod = pytest.importorskip("dimod")
import dimod.testing  # noqa: E402

from korvalix import dimod_sampler  # noqa: E402

# Few reads and sweeps keep dimod's ~70 tests per sampler quick; the seed makes them repeatable.
_QUICK = {"num_reads": 3, "seed": 11}
_OWN = {"SimulatedAnnealingSampler": {"num_sweeps": 30}, "SteepestDescentSampler": {},
        "TabuSampler": {"num_iterations": 30}}


def _quick(base: type) -> type:
    """``base`` with small defaults for the options dimod's tests leave unset."""
    defaults = {**_QUICK, **_OWN[base.__name__]}

    def sample(self: Any, bqm: Any, **parameters: Any) -> Any:
        return base.sample(self, bqm, **{**defaults, **parameters})

    return type(f"Quick{base.__name__}", (base,), {"sample": sample})


QuickAnnealing = _quick(dimod_sampler.SimulatedAnnealingSampler)
QuickDescent = _quick(dimod_sampler.SteepestDescentSampler)
QuickTabu = _quick(dimod_sampler.TabuSampler)


@dimod.testing.load_sampler_bqm_tests(QuickAnnealing)
class TestSimulatedAnnealingConformance(unittest.TestCase):
    pass


@dimod.testing.load_sampler_bqm_tests(QuickDescent)
class TestSteepestDescentConformance(unittest.TestCase):
    pass


@dimod.testing.load_sampler_bqm_tests(QuickTabu)
class TestTabuConformance(unittest.TestCase):
    pass


@pytest.fixture(scope="module")
def bqms() -> dict[str, Any]:
    spin = dimod.BinaryQuadraticModel({"a": 1.0, "b": -1.0, "c": 0.5}, {("a", "b"): 2.0, ("b", "c"): -1.0}, 0.0, "SPIN")
    return {"SPIN": spin, "BINARY": spin.change_vartype("BINARY", inplace=False)}


@pytest.mark.parametrize("sampler", [QuickAnnealing, QuickDescent, QuickTabu], ids=lambda s: s.__name__)
@pytest.mark.parametrize("vartype", ["SPIN", "BINARY"])
def test_samples_are_int8_and_take_user_arithmetic(sampler: type, vartype: str, bqms: dict[str, Any]) -> None:
    bqm = bqms[vartype]
    sampleset = sampler().sample(bqm)
    assert sampleset.record.sample.dtype == np.int8
    dimod.testing.assert_sampleset_energies(sampleset, bqm)
    # a negative coefficient times a sample value, as dimod.qubo_energy computes it
    sample = sampleset.first.sample
    assert dimod.qubo_energy(sample, {("a", "b"): -3.0}) == -3.0 * sample["a"] * sample["b"]


def test_the_models_sample_sets_are_int8() -> None:
    import korvalix as kx

    m = kx.Model()
    x = m.binary_array("x", 3)
    m.minimize(-x.sum())
    sampleset = m.compile().sample(num_reads=2, seed=1).to_dimod()
    assert sampleset.record.sample.dtype == np.int8
    assert dimod.qubo_energy(sampleset.first.sample, {(("x", 0), ("x", 1)): -3.0}) == -3.0


@pytest.mark.parametrize("vartype, state, message", [
    ("SPIN", {"a": 2, "b": 1, "c": 1}, r"value 2 at state 0 \(variable 'a'\) is not -1 or \+1"),
    ("SPIN", {"a": 1, "b": 0, "c": 1}, r"value 0 at state 0 \(variable 'b'\) is not -1 or \+1"),
    ("SPIN", [{"a": 1, "b": 1, "c": 1}, {"a": 1, "b": 1, "c": 0.5}], r"value 0.5 at state 1 \(variable 'c'\)"),
    ("BINARY", {"a": -1, "b": 1, "c": 0}, r"value -1 at state 0 \(variable 'a'\) is not 0 or 1"),
    ("BINARY", {"a": 0, "b": 1, "c": 2}, r"value 2 at state 0 \(variable 'c'\) is not 0 or 1"),
])
@pytest.mark.parametrize("sampler", [QuickAnnealing, QuickDescent, QuickTabu], ids=lambda s: s.__name__)
def test_initial_states_outside_the_vartype_are_refused(sampler: type, vartype: str, state: Any, message: str,
                                                        bqms: dict[str, Any]) -> None:
    with pytest.raises(ValueError, match=r"argument 'initial_states': " + message):
        sampler().sample(bqms[vartype], initial_states=state)


@pytest.mark.parametrize("vartype, state", [("SPIN", {"a": -1, "b": 1, "c": 1}), ("BINARY", {"a": 0, "b": 1, "c": 1})])
def test_initial_states_of_the_vartype_start_the_descent(vartype: str, state: dict[str, int],
                                                         bqms: dict[str, Any]) -> None:
    bqm = bqms[vartype]
    sampleset = QuickDescent().sample(bqm, initial_states=state, num_reads=1)
    assert sampleset.first.energy <= bqm.energy(state)
