"""korvalix's samplers as ``dimod.Sampler`` classes, for code written against dimod's samplers.

    from korvalix.dimod_sampler import SimulatedAnnealingSampler
    sampleset = SimulatedAnnealingSampler().sample(bqm, num_reads=100, seed=1)

This module imports dimod (korvalix itself never does). A BQM is read in its own variable order
with float64 biases; the energies of the returned SampleSet are the BQM's own (``bqm.energies``),
in its vartype. The options are those of :func:`korvalix.sample`, except ``one_hot`` (a BQM
declares no groups) and ``executor``.
"""

from __future__ import annotations

from typing import Any

import dimod
import numpy as np
from dimod.core.sampler import Sampler

from . import sampling as _sampling

_COMMON: dict[str, list[str]] = {"num_reads": [], "seed": [], "initial_states": [], "time_limit": [], "target_energy": [],
           "num_threads": [], "progress": [], "progress_bar": []}


class _KorvalixSampler(Sampler):
    _method = "anneal"
    _own: dict[str, list[str]] = {}

    def __init__(self) -> None:
        self._parameters = {**_COMMON, **self._own}
        self._properties = {"method": self._method}

    @property
    def parameters(self) -> dict[str, list[str]]:
        return {k: list(v) for k, v in self._parameters.items()}

    @property
    def properties(self) -> dict[str, str]:
        return dict(self._properties)

    def sample(self, bqm: Any, **parameters: Any) -> dimod.SampleSet:
        unknown = sorted(set(parameters) - set(self._parameters))
        if unknown:
            raise TypeError(f"{type(self).__name__}.sample() got unknown parameters: {', '.join(unknown)}")
        order = list(bqm.variables)
        binary = bqm if bqm.vartype is dimod.BINARY else bqm.change_vartype(dimod.BINARY, inplace=False)
        linear, (irow, icol, quad), offset = binary.to_numpy_vectors(variable_order=order)
        n = len(order)
        rows = np.concatenate([np.arange(n), np.asarray(irow)]).astype(np.uint64)
        cols = np.concatenate([np.arange(n), np.asarray(icol)]).astype(np.uint64)
        coefs = np.concatenate([np.asarray(linear, np.float64), np.asarray(quad, np.float64)])
        graph = _sampling.graph_of_coo(n, rows, cols, coefs, float(offset))
        initial = parameters.pop("initial_states", None)
        if initial is not None:
            array, labels = dimod.as_samples(initial)
            index = {v: k for k, v in enumerate(labels)}
            if set(labels) != set(order):
                raise ValueError("argument 'initial_states': its variables are not the BQM's")
            array = np.asarray(array)[:, [index[v] for v in order]]
            spin = bqm.vartype is dimod.SPIN
            _check_vartype(array, order, spin)
            parameters["initial_states"] = (array + 1) // 2 if spin else array
        result = _sampling.sample_graph(graph, rows, cols, coefs, float(offset), method=self._method, **parameters)
        # int8, as dimod's own samplers give: arithmetic on the samples (a -1 coefficient, a spin's
        # 2x - 1) must not wrap around as it would in an unsigned type
        samples = np.asarray(result.samples, dtype=np.int8)
        if bqm.vartype is dimod.SPIN:
            samples = 2 * samples - 1
        energies = bqm.energies((samples, order))
        return dimod.SampleSet.from_samples((samples, order), bqm.vartype, energy=energies,  # type: ignore[no-any-return]
                                            info={"timing": result.timing, "parameters": result.parameters,
                                                  "stop_reason": result.stop_reason})


def _check_vartype(states: np.ndarray[Any, Any], order: list[Any], spin: bool) -> None:
    """ValueError naming the first initial state value that is not of the BQM's vartype."""
    low = -1 if spin else 0
    bad = (states != low) & (states != 1)
    if bool(bad.any()):
        row, col = divmod(int(np.argmax(bad)), states.shape[1])
        kind = "-1 or +1 (the BQM is SPIN)" if spin else "0 or 1 (the BQM is BINARY)"
        raise ValueError(f"argument 'initial_states': value {states[row, col].item()!r} at state {row} "
                         f"(variable {order[col]!r}) is not {kind}")


class SimulatedAnnealingSampler(_KorvalixSampler):
    """Simulated annealing (single flips, Metropolis, geometric schedule, then a descent).

    ``sample(bqm, **parameters)`` takes the options of :func:`korvalix.sample` listed in
    ``parameters`` (``num_reads``, ``seed``, ``num_sweeps``, ``beta_range``, ``beta_schedule``,
    ``polish``, ``initial_states``, ``time_limit``, ``target_energy``, ``num_threads``, progress).

    Examples
    --------
    >>> import dimod
    >>> bqm = dimod.BinaryQuadraticModel({"a": 1.0, "b": -1.0}, {("a", "b"): 2.0}, 0.0, "SPIN")
    >>> sampleset = SimulatedAnnealingSampler().sample(bqm, num_reads=4, seed=1)
    >>> sampleset.first.sample == {"a": -1, "b": 1}, float(sampleset.first.energy)
    (True, -4.0)
    """

    _method = "anneal"
    _own = {"num_sweeps": [], "beta_range": [], "beta_schedule": [], "polish": []}


class SteepestDescentSampler(_KorvalixSampler):
    """Steepest descent from random or given states.

    Examples
    --------
    >>> import dimod
    >>> bqm = dimod.BinaryQuadraticModel({"a": 1.0, "b": -1.0}, {}, 0.0, "BINARY")
    >>> sampleset = SteepestDescentSampler().sample(bqm, num_reads=2, seed=1)
    >>> sampleset.first.sample == {"a": 0, "b": 1}
    True
    """

    _method = "descent"
    _own = {}


class TabuSampler(_KorvalixSampler):
    """Tabu search over single flips, with restarts.

    Examples
    --------
    >>> import dimod
    >>> bqm = dimod.BinaryQuadraticModel({"a": -1.0, "b": -1.0}, {("a", "b"): 3.0}, 0.0, "BINARY")
    >>> sampleset = TabuSampler().sample(bqm, num_reads=1, seed=1, num_iterations=50)
    >>> float(sampleset.first.energy)
    -1.0
    """

    _method = "tabu"
    _own = {"num_iterations": [], "tenure": [], "restart_after": []}
