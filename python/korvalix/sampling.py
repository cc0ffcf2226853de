"""Samplers on a compiled QUBO: simulated annealing, steepest descent, tabu search and parallel tempering.

The samplers read their own copy of the QUBO (a :class:`korvalix._arrays.SamplerGraph`: float64
linear terms and both directions of every coupling, built once per :class:`CompiledQubo` and kept),
run their reads on threads of their own with the interpreter lock released, and give a
:class:`SampleResult`. Read ``r`` of a call draws from a random stream fixed by ``(seed, r)``, so the
samples are the same for any number of threads and through any executor, unless a stopping rule
ends the run early.

Stopping rules: ``time_limit`` (seconds, setup included), ``target_energy`` (the run ends when a
read reaches it) and Ctrl-C, which stops every read within a sweep and raises
:class:`SamplingInterrupted` carrying the reads done so far (``.result``). A Ctrl-C at any other
point of a call, from its start to its return (while the arguments are read, or while the samples
are collected and scored), raises it too, with the reads there are.
"""

from __future__ import annotations

import contextlib
import math
import os
import signal
import sys
import threading
import time
import warnings
import weakref
from collections.abc import Callable, Hashable, Iterable, Iterator, Mapping
from concurrent.futures import Executor, ThreadPoolExecutor
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, cast

import numpy as np
import numpy.typing as npt

import korvalixfunc as kf

from . import _arrays as _arrays_native
from . import arrays as _arrays
from . import decoding as _decoding
from . import executors as _executors
from ._qubo import QuboView, as_sample_array, load_dimod
from .decoding import Decoded, DecodedBatch
from .validation import (
    FLOAT64_MAX,
    check_beta_range,
    check_beta_schedule,
    check_count,
    check_executor,
    check_finite,
    check_flag,
    check_hashable,
    check_method,
    check_not_nan,
    check_num_variables,
    check_seconds,
    check_some_state,
    check_states,
    check_tenure,
)
from .validation import state_dict, state_fail, state_real
from .variables import fits_in_memory

if TYPE_CHECKING:
    import dimod  # optional: loaded by to_dimod on first use

SamplingFailed = _executors.SamplingFailed

METHODS = ("anneal", "descent", "tabu", "tempering")
_METHOD_CODES = {"anneal": 0, "descent": 1, "tabu": 2, "tempering": 3}
_STATUS_FINISHED, _STATUS_CUT = 1, 2


class SamplingInterrupted(KeyboardInterrupt):
    """Ctrl-C stopped a sampling run. ``result`` holds the reads that had finished (those cut
    short only when none had; reads that had not started are left out); it is a
    :class:`SampleResult` like any other, with ``stop_reason == "interrupted"``."""

    def __init__(self, result: SampleResult) -> None:
        asked = result.parameters.get("num_reads", "?")  # unknown when the call was stopped before reading it
        super().__init__(f"sampling interrupted: {len(result)} of {asked} reads kept")
        self.result = result


class BudgetWarning(RuntimeWarning):
    """No read finished within a call's ``time_limit``: the reads returned were cut short (their
    ``finished`` is False), mid-schedule. A longer limit, or less work per read, gives finished ones.

    Examples
    --------
    >>> import warnings
    >>> m = kx.Model()
    >>> m.minimize(m.binary_array("x", 3).sum())
    >>> with warnings.catch_warnings(record=True) as caught:
    ...     warnings.simplefilter("always")
    ...     cut = m.compile().sample(num_reads=2, seed=1, num_sweeps=10**12, time_limit=0.05)
    >>> bool(cut.finished.any()), caught[0].category is kx.BudgetWarning
    (False, True)
    """


@dataclass(frozen=True)
class Progress:
    """How far a run is: given to a ``progress`` callback about ten times a second and at the end.

    Attributes
    ----------
    reads_done : int
        Reads ended so far (finished or cut short); through an executor, as its tasks last reported.
    num_reads : int
        Reads of the run: with a time limit that fills the budget, the reads planned so far (it
        grows as rounds are added, and is the reads run at the end).
    work_done : int
        Sweeps (annealing), iterations (tabu), rounds (tempering) or reads (descent) done, over all reads.
    work_total : int
        The work of the whole run, in the same unit: with a time limit, the work fitted to the
        budget (the work of the reads planned so far; at the end, the work done).
    elapsed : float
        Seconds since the call began (setup included).
    best_energy : float or None
        The lowest exact energy among the reads ended so far (None before the first); through an
        executor, among the reads its tasks have sent back.

    Examples
    --------
    >>> m = kx.Model()
    >>> m.minimize(m.binary_array("x", 3).sum())
    >>> seen = []
    >>> _ = m.compile().sample(num_reads=2, seed=3, num_sweeps=10, progress=seen.append)
    >>> last = seen[-1]
    >>> last.reads_done, last.num_reads, last.work_total
    (2, 2, 20)
    """

    reads_done: int
    num_reads: int
    work_done: int
    """Sweeps (annealing), iterations (tabu), rounds (tempering) or reads (descent) done, over all reads."""
    work_total: int
    elapsed: float
    """Seconds since the call began (setup included)."""
    best_energy: float | None = None
    """The lowest exact energy among the reads ended so far (None before the first)."""


class SampleResult:
    """The samples of a run, one row per read in read order (or one per distinct sample when
    aggregated), with their exact energies. Made by :func:`sample` and ``CompiledQubo.sample``.

    Parameters
    ----------
    samples, energies, num_occurrences, finished
        The arrays of the attributes of the same names (made read-only for good: their
        ``writeable`` flag cannot be set again).
    timing, parameters, stop_reason
        As the attributes.
    compiled : CompiledQubo or None
        The QUBO sampled (None for a Quad), for decoding.

    Attributes
    ----------
    samples : numpy.ndarray
        uint8, reads x slots, read-only.
    energies : numpy.ndarray
        float64 energy of each row (the batch energies of the QUBO: the same numbers as
        ``CompiledQubo.energies``), read-only.
    num_occurrences : numpy.ndarray
        How many reads gave each row (all 1 unless aggregated).
    finished : numpy.ndarray
        bool per row: the read did all its work (False: a stopping rule cut it short).
    timing : dict
        ``setup``, ``sampling`` and ``total`` seconds.
    parameters : dict
        What the run used: method, seed, num_reads, schedule, moves, limits.
    stop_reason : str
        ``"completed"``, ``"time_limit"`` (the limit ended the run: it cut reads short, or left
        no time for another round of reads), ``"target"``, ``"interrupted"`` or ``"failed"`` (the
        reads that came back before an executor's failure, :class:`SamplingFailed`).

    Examples
    --------
    >>> m = kx.Model()
    >>> x = m.binary_array("x", 2)
    >>> m.minimize(x[0] - x[1])
    >>> result = m.compile().sample(num_reads=3, seed=7)
    >>> len(result), result.stop_reason, result.best_energy
    (3, 'completed', -1.0)
    >>> result.best().values
    {('x', 0): 0, ('x', 1): 1}
    """

    def __init__(self, samples: npt.NDArray[np.uint8], energies: npt.NDArray[np.float64],
                 num_occurrences: npt.NDArray[np.int64], finished: npt.NDArray[np.bool_], timing: dict[str, float],
                 parameters: dict[str, Any], stop_reason: str, compiled: QuboView | None) -> None:
        self.samples = _frozen(samples)
        self.energies = _frozen(energies)
        self.num_occurrences = _frozen(num_occurrences)
        self.finished = _frozen(finished)
        self.timing = timing
        self.parameters = parameters
        self.stop_reason = stop_reason
        self._compiled = compiled

    def __len__(self) -> int:
        return int(self.samples.shape[0])

    @property
    def best_index(self) -> int:
        """The row of the lowest energy (the first such row); ValueError when there is none."""
        if not len(self):
            raise ValueError("the result holds no sample")
        return int(np.argmin(self.energies))

    @property
    def best_sample(self) -> npt.NDArray[np.uint8]:
        """The lowest-energy sample (a copy)."""
        return np.array(self.samples[self.best_index], dtype=np.uint8)

    @property
    def best_energy(self) -> float:
        """The lowest energy; ValueError when there is no sample.
        """
        return float(self.energies[self.best_index])

    def _model(self, what: str) -> QuboView:
        if self._compiled is None:
            raise TypeError(f"{what} needs the samples of a CompiledQubo (these come from a Quad)")
        return self._compiled

    def decode(self) -> DecodedBatch:
        """The rows decoded through the model, in array form (:meth:`CompiledQubo.decode_arrays`).

        Returns
        -------
        korvalix.decoding.DecodedBatch
            Energies, integer values and violations of every row.

        Examples
        --------
        >>> m = kx.Model()
        >>> m.minimize(-m.integer("k", 0, 3))
        >>> m.compile().sample(num_reads=2, seed=1).decode().integers["k"].tolist()
        [3, 3]
        """
        return _decoding.decode_arrays(self._model("decode()"), self.samples)

    def decode_many(self) -> list[Decoded]:
        """The rows decoded through the model, one :class:`Decoded` each.

        Returns
        -------
        list of Decoded
            One per row, in order.

        Examples
        --------
        >>> m = kx.Model()
        >>> m.minimize(-m.binary("b"))
        >>> [d.values for d in m.compile().sample(num_reads=2, seed=1).decode_many()]
        [{'b': 1}, {'b': 1}]
        """
        return _decoding.decode_many(self._model("decode_many()"), self.samples)

    def best(self) -> Decoded:
        """The lowest-energy row decoded through the model.

        Returns
        -------
        Decoded
            The values, energy and broken constraints of the lowest-energy row.

        Examples
        --------
        >>> m = kx.Model()
        >>> m.minimize(1 - m.binary("b"))
        >>> m.compile().sample(num_reads=2, seed=1).best().energy
        0.0
        """
        return _decoding.decode(self._model("best()"), self.samples[self.best_index])

    def aggregate(self) -> SampleResult:
        """One row per distinct sample, ``num_occurrences`` counting the reads that gave it, in
        order of first appearance.

        Returns
        -------
        SampleResult
            A new result (this one when it holds no sample).

        Examples
        --------
        >>> m = kx.Model()
        >>> m.minimize(-m.binary("b"))
        >>> once = m.compile().sample(num_reads=5, seed=1).aggregate()
        >>> once.samples.tolist(), once.num_occurrences.tolist()
        ([[1]], [5])
        """
        if not len(self):
            return self
        unique, first, inverse = np.unique(self.samples, axis=0, return_index=True, return_inverse=True)
        counts = np.bincount(inverse.reshape(-1), weights=self.num_occurrences, minlength=unique.shape[0])
        order = np.argsort(first, kind="stable")
        finished = np.zeros(unique.shape[0], dtype=bool)
        np.logical_or.at(finished, inverse.reshape(-1), self.finished)
        return SampleResult(np.ascontiguousarray(unique[order]), self.energies[first[order]].copy(),
                            counts[order].astype(np.int64), finished[order], dict(self.timing),
                            dict(self.parameters), self.stop_reason, self._compiled)

    def to_dimod(self) -> dimod.SampleSet:
        """The rows as a dimod sample set.

        Returns
        -------
        dimod.SampleSet
            BINARY, with the model's labels (slot numbers for a Quad), the energies, the
            occurrences, and timing and parameters in ``info``.

        Examples
        --------
        >>> m = kx.Model()
        >>> m.minimize(-m.binary("b"))
        >>> sampleset = m.compile().sample(num_reads=2, seed=1).to_dimod()
        >>> list(sampleset.variables), sampleset.first.sample == {"b": 1}
        (['b'], True)
        """
        module = load_dimod()
        labels = self._compiled.labels if self._compiled is not None else list(range(self.samples.shape[1]))
        # int8 samples, as dimod's own samplers give (arithmetic on uint8 ones would wrap around)
        sampleset: dimod.SampleSet = module.SampleSet.from_samples(
            (self.samples.view(np.int8), labels), module.BINARY, energy=self.energies,
            num_occurrences=self.num_occurrences,
            info={"timing": dict(self.timing), "parameters": dict(self.parameters), "stop_reason": self.stop_reason})
        return sampleset

    def __repr__(self) -> str:
        best = f", best energy {self.best_energy:g}" if len(self) else ""
        return (f"SampleResult({len(self)} samples of {self.samples.shape[1]} slots{best}, "
                f"{self.stop_reason}, {self.timing['total']:.3g} s)")

    # -- objects ----------------------------------------------------------------------------------
    def __getstate__(self) -> dict[str, Any]:
        # the attributes' names, as pickles written before this method held them
        return {"samples": self.samples, "energies": self.energies, "num_occurrences": self.num_occurrences,
                "finished": self.finished, "timing": self.timing, "parameters": self.parameters,
                "stop_reason": self.stop_reason, "_compiled": self._compiled}

    def __setstate__(self, state: object) -> None:
        """The arrays are checked and made read-only; with the QUBO sampled at hand, the stored
        energies must be the samples' energies under it, as it computes them (a Quad's samples
        keep no QUBO: their energies are taken as stored)."""
        what = "a SampleResult"
        st = state_dict(state, ("samples", "energies", "num_occurrences", "finished", "timing", "parameters",
                                "stop_reason", "_compiled"), what)
        samples, energies = st["samples"], st["energies"]
        occurrences, finished, compiled = st["num_occurrences"], st["finished"], st["_compiled"]
        if not isinstance(samples, np.ndarray) or samples.dtype != np.uint8 or samples.ndim != 2:
            raise state_fail(what, "the samples are not a 2-D uint8 array")
        m = samples.shape[0]
        for part, array, dtype in (("energies", energies, np.float64), ("num_occurrences", occurrences, np.int64),
                                   ("finished", finished, np.bool_)):
            if not isinstance(array, np.ndarray) or array.dtype != dtype or array.shape != (m,):
                raise state_fail(what, f"the {part} are not {m} values of {np.dtype(dtype).name}")
        if samples.size and int(samples.max()) > 1:
            raise state_fail(what, "a sample holds a value other than 0 or 1")
        if m and (not bool(np.isfinite(energies).all()) or int(occurrences.min()) < 1):
            raise state_fail(what, "the energies are not finite or the occurrences not counts >= 1")
        timing, parameters, reason = st["timing"], st["parameters"], st["stop_reason"]
        if not isinstance(timing, dict) or not all(k in timing for k in ("setup", "sampling", "total")):
            raise state_fail(what, "the timing lacks setup, sampling or total seconds")
        timing = {k: state_real(v, what, f"the timing {k!r}") if k in ("setup", "sampling", "total") else v
                  for k, v in timing.items()}
        if not isinstance(parameters, dict):
            raise state_fail(what, "the parameters are not a dict")
        if not isinstance(reason, str) or reason not in ("completed", "time_limit", "target", "interrupted", "failed"):
            raise state_fail(what, f"the stop reason is {reason!r}")
        if compiled is not None:
            if not isinstance(compiled, QuboView):
                raise state_fail(what, f"the QUBO sampled is a {type(compiled).__name__}")
            if samples.shape[1] != compiled.num_variables:
                raise state_fail(what, f"samples of {samples.shape[1]} slots of a QUBO of {compiled.num_variables}")
            if not np.array_equal(compiled._energies_of(samples), energies):
                raise state_fail(what, "the energies are not the samples' energies under the QUBO sampled")
        # __init__ keeps the arrays as read-only copies of their own, which no other view writes
        SampleResult.__init__(self, samples, energies, occurrences, finished, timing, dict(parameters), reason, compiled)


def _frozen(a: npt.NDArray[Any]) -> npt.NDArray[Any]:
    """``a`` as an array whose ``writeable`` flag cannot be set again: a view of immutable bytes.
    The rows of a run already are one (read in place); anything else is copied into bytes once.
    (An array that merely has the flag cleared, or owns its memory, can be made writable again.)"""
    root: Any = a
    while isinstance(root, np.ndarray):
        root = root.base
    if isinstance(root, memoryview):
        root = root.obj
    if type(root) is bytes and not a.flags.writeable:
        return a
    return np.frombuffer(np.ascontiguousarray(a).tobytes(), dtype=a.dtype).reshape(a.shape)


# -- what is sampled --------------------------------------------------------------------------------

@dataclass
class _Source:
    graph: Any  # korvalix._arrays.SamplerGraph
    n: int
    energies: Callable[[npt.NDArray[Any]], npt.NDArray[np.float64]]
    compiled: QuboView | None
    payload: Any  # what a task of an executor receives to rebuild the graph
    # the coordinates the schedule reads, without the penalties of the constraints named (the
    # unfixed part of a QUBO with fixed slots); None: those of `compiled` or of the payload
    unfixed_coo: Callable[[_Moves, bool], tuple[Any, Any, Any]] | None = None


def graph_of_coo(n: int, r: npt.NDArray[Any], c: npt.NDArray[Any], v: npt.NDArray[Any], offset: float
                 ) -> _arrays_native.SamplerGraph:
    if not fits_in_memory(2 * int(r.size) + n + 1, 12):
        raise MemoryError(f"the samplers' copy of {r.size} entries over {n} slots needs more than this machine's memory")
    coef = np.asarray(v)
    if coef.dtype not in (np.float32, np.float64):  # those two are read in place
        coef = coef.astype(np.float64)
    return _arrays_native.sampler_graph(n, r, c, coef, float(offset))


def _source(qubo: Any, offset: float | None, num_variables: int | None) -> _Source:
    if isinstance(qubo, _Source):
        return qubo
    if isinstance(qubo, QuboView):
        if offset is not None or num_variables is not None:
            raise TypeError("arguments 'offset' and 'num_variables' are for a Quad; a CompiledQubo has its own")
        compiled = qubo
        return _Source(compiled._sampler_graph(), compiled.num_variables, compiled._energies_of, compiled,
                       ("compiled", compiled))
    if isinstance(qubo, (kf.Quad, _arrays_native.Quad64)):
        # Both arguments become plain numbers before the Quad is read (converting one may run code
        # that changes the Quad); the Quad is then read once, into arrays, and the samplers and the
        # energies both work on those: what is scored is what was sampled, whatever happens to the
        # caller's Quad, and no Python list of its entries is ever made.
        off = 0.0 if offset is None else check_finite(offset, "offset")
        wanted = None if num_variables is None else check_num_variables(num_variables, 0)
        r, c, v = (np.asarray(a) for a in _arrays.quad_to_coo(qubo))
        largest = max(int(r.max()), int(c.max())) + 1 if r.size else 0
        n = largest if wanted is None else check_num_variables(wanted, largest)
        if n >= 1 << 32:
            raise ValueError(f"the Quad has {n} slots; the samplers take fewer than 2**32")
        graph = graph_of_coo(n, r, c, v, off)
        if not bool(np.any(np.greater(r, c))):
            # one entry per pair with row <= col, row by row: the graph sums a sample's entries in
            # their order, as the batch energies of a Quad of them would (no second copy is made)
            def energies(samples: npt.NDArray[Any]) -> npt.NDArray[np.float64]:
                if samples.shape[0] == 0:
                    return np.zeros(0)
                return np.frombuffer(graph.energies(samples), dtype=np.float64)
        else:
            # a pair in both orders is two entries, which the graph has summed into one coupling:
            # the samples are scored on a Quad of the entries
            scored = (_arrays_native.quad64_from_coo if v.dtype == np.float64 else _arrays_native.quad_from_coo)(r, c, v)

            def energies(samples: npt.NDArray[Any]) -> npt.NDArray[np.float64]:
                if samples.shape[0] == 0:
                    return np.zeros(0)
                return np.asarray(_arrays.energies(scored, samples, offset=off), dtype=np.float64)

        return _Source(graph, n, energies, None, ("coo", n, r, c, v, off))
    raise TypeError(f"argument 'qubo': expected a CompiledQubo, a korvalixfunc.Quad or a Quad64, got {type(qubo).__name__}")


# -- moves -------------------------------------------------------------------------------------------

@dataclass
class _Moves:
    free: npt.NDArray[np.uint64]
    group_starts: npt.NDArray[np.uint64]
    group_members: npt.NDArray[np.uint64]
    grid_size: int
    grid: npt.NDArray[np.uint64]
    names: list[Hashable]  # the constraints kept by the moves instead of by their penalty
    group_ones: npt.NDArray[np.uint64] = field(default_factory=lambda: np.zeros(0, np.uint64))  # empty: one-hot

    @property
    def single_flips(self) -> bool:
        return self.group_members.size == 0 and self.grid.size == 0


def _single_flips(n: int) -> _Moves:
    return _Moves(np.arange(n, dtype=np.uint64), np.zeros(1, np.uint64), np.zeros(0, np.uint64), 0,
                  np.zeros(0, np.uint64), [])


def _cardinality(con: Any, n: int) -> tuple[npt.NDArray[np.int64], int] | None:
    """``(slots, k)`` when an equality says that exactly ``k`` of some distinct slots are 1: every
    coefficient of its left-hand side 1 and ``rhs - constant`` a whole number from 0 to their
    count; else None."""
    slots, coefs = con.lhs.terms()
    if not slots.size or int(slots.max()) >= n or not bool((np.asarray(coefs, dtype=np.float64) == 1.0).all()):
        return None
    k = float(con.rhs) - float(con.lhs.constant)
    if not (k.is_integer() and 0 <= k <= slots.size):
        return None
    return np.asarray(slots, dtype=np.int64), int(k)


def _one_hot_groups(compiled: QuboView) -> dict[Hashable, tuple[npt.NDArray[np.int64], int]]:
    """The groups a model declares, by constraint name, with their number of 1s: its one-hot
    constraints, its equalities "exactly k of these binaries" (unit coefficients) and the slots of
    its one-hot integers (an integer without a rule by ``("encoding", label)``)."""
    groups: dict[Hashable, tuple[npt.NDArray[np.int64], int]] = {}
    n = compiled.num_variables
    for name, con in compiled._constraints.items():
        if con.kind == "one-hot":
            slots = np.asarray(con.lhs.lin.index_list, dtype=np.int64)
            if slots.size and int(slots.max()) < n:
                groups[name] = (np.unique(slots), 1)
        elif con.kind == "==":
            found = _cardinality(con, n)
            if found is not None:
                groups[name] = found
    for block in compiled._blocks():
        info = block.integer
        if info is not None and info.encoding == "one-hot":
            name = ("encoding", info.label)
            if name not in groups:
                groups[name] = (np.arange(info.first, info.first + info.size, dtype=np.int64), 1)
    return groups


def _grid(groups: list[tuple[Hashable, npt.NDArray[np.int64]]], n: int) -> tuple[int, npt.NDArray[np.int64]] | None:
    """A permutation table when the groups are the rows and the columns of a k x k table of
    distinct slots (each slot in one row group and one column group), else None."""
    if len(groups) < 4 or len(groups) % 2:
        return None
    k = len(groups) // 2
    owners: dict[int, list[int]] = {}
    for g, (_, slots) in enumerate(groups):
        if slots.size != k:
            return None
        for s in slots.tolist():
            owners.setdefault(s, []).append(g)
    if len(owners) != k * k or any(len(o) != 2 for o in owners.values()):
        return None
    # two-colour the groups: the groups sharing a slot with group 0 are its columns
    side = [-1] * len(groups)
    side[0] = 0
    queue = [0]
    while queue:
        g = queue.pop()
        for s in groups[g][1].tolist():
            for h in owners[s]:
                if h == g:
                    continue
                if side[h] == side[g]:
                    return None
                if side[h] < 0:
                    side[h] = 1 - side[g]
                    queue.append(h)
    rows = [g for g in range(len(groups)) if side[g] == 0]
    cols = [g for g in range(len(groups)) if side[g] == 1]
    if len(rows) != k or len(cols) != k:
        return None
    col_index = {g: c for c, g in enumerate(cols)}
    table = np.full((k, k), -1, dtype=np.int64)
    for r, g in enumerate(rows):
        for s in groups[g][1].tolist():
            other = owners[s][0] if owners[s][1] == g else owners[s][1]
            c = col_index[other]
            if table[r, c] >= 0:
                return None
            table[r, c] = s
    return (k, table.reshape(-1)) if bool((table >= 0).all()) else None


def _moves(source: _Source, one_hot: Any, method: str) -> _Moves:
    """The moves of a call on ``source`` without fixed slots."""
    chosen = _chosen_groups(source, one_hot)
    if method in ("tabu", "tempering") or not chosen:
        return _single_flips(source.n)
    return _moves_of(source.n, chosen)


_Groups = list[tuple[Hashable, tuple[npt.NDArray[np.int64], int]]]


def _chosen_groups(source: _Source, one_hot: Any) -> _Groups:
    """The groups ``one_hot`` asks for, by name, with their slots and number of 1s."""
    if isinstance(one_hot, str) and one_hot == "off":
        return []
    if source.compiled is None:
        if isinstance(one_hot, str) and one_hot == "auto":
            return []
        raise TypeError("argument 'one_hot': one-hot moves need a CompiledQubo (a Quad declares no groups)")
    declared = _one_hot_groups(source.compiled)
    if isinstance(one_hot, str):
        if one_hot != "auto":
            raise ValueError(f"argument 'one_hot': expected 'auto', 'off' or constraint names, got {one_hot!r}")
        return list(declared.items())
    try:
        asked = list(one_hot)
    except TypeError:
        raise TypeError(f"argument 'one_hot': expected 'auto', 'off' or an iterable of constraint names, "
                        f"got {type(one_hot).__name__}") from None
    chosen = []
    for name in asked:
        check_hashable(name, "one_hot")
        if name not in declared:
            raise ValueError(f"argument 'one_hot': {name!r} is not a one-hot or cardinality constraint of the model")
        chosen.append((name, declared[name]))
    return chosen


def _moves_of(n: int, chosen: _Groups) -> _Moves:
    """The moves of the groups chosen (slots and number of 1s, by name), in their order: one-hot
    groups that form a permutation table move on the grid; a group that overlaps one taken before
    it keeps its penalty."""
    hot = [(name, s) for name, (s, k) in chosen if k == 1]
    counts = np.bincount(np.concatenate([s for _, s in hot]), minlength=n) if hot else np.zeros(n, np.int64)
    twice = [(name, s) for name, s in hot if bool((counts[s] == 2).all())]
    grid = _grid(twice, n) if twice else None
    used = np.zeros(n, dtype=bool)
    names: list[Hashable] = []
    grid_size, grid_slots = 0, np.zeros(0, np.int64)
    if grid is not None:
        grid_size, grid_slots = grid
        used[grid_slots] = True
        names.extend(name for name, _ in twice)
    groups, ones = [], []
    for name, (slots, k) in chosen:
        if name in names or bool(used[slots].any()):
            continue  # overlaps a group already taken: kept by its penalty
        used[slots] = True
        groups.append(slots)
        ones.append(k)
        names.append(name)
    members = np.concatenate(groups) if groups else np.zeros(0, np.int64)
    starts = np.concatenate([[0], np.cumsum([g.size for g in groups])]) if groups else np.zeros(1, np.int64)
    return _Moves(np.flatnonzero(~used).astype(np.uint64), starts.astype(np.uint64), members.astype(np.uint64),
                  int(grid_size), np.asarray(grid_slots, dtype=np.uint64), names,
                  np.asarray(ones, dtype=np.uint64))


# -- fixed slots -------------------------------------------------------------------------------------

@dataclass
class _Fixing:
    """A call's fixed slots: the QUBO's unfixed part as the samplers read it (``source``, over the
    slots ``free`` renumbered from 0, the fixed slots' couplings folded into its linear terms and
    constant) and the groups over it."""

    source: _Source
    n: int  # the whole QUBO's slots
    free: npt.NDArray[np.intp]
    slots: npt.NDArray[np.intp]
    values: npt.NDArray[np.uint8]
    groups: _Groups

    def expand(self, rows: npt.NDArray[np.uint8]) -> npt.NDArray[np.uint8]:
        """Rows of the unfixed part as rows of the whole QUBO."""
        out = np.empty((rows.shape[0], self.n), dtype=np.uint8)
        out[:, self.free] = rows
        out[:, self.slots] = self.values
        return out


def _given_fixings(source: _Source, fixed: Any) -> dict[int, int]:
    """The slots fixed on the model and by ``fixed``, with their values; ValueError naming a
    variable that is given two values."""
    compiled = source.compiled
    given = dict(compiled._fixed) if compiled is not None else {}
    if fixed is None:
        return given
    if isinstance(fixed, Mapping):
        items = list(fixed.items())
    else:  # variables are not hashable: (variable, value) pairs
        try:
            items = [tuple(pair) for pair in fixed]
        except TypeError:
            items = [()]
        if not all(len(pair) == 2 for pair in items):
            raise TypeError(f"argument 'fixed': expected a mapping of labels to values or (variable, value) pairs, "
                            f"got {type(fixed).__name__}")
    asked: dict[int, int] = {}
    for item, value in items:
        if compiled is not None:
            slots, bits = compiled._fixed_bits(item, value)
        else:
            slot = check_count("fixed", item, high=source.n - 1) if source.n else check_count("fixed", item, high=-1)
            bit = check_count("fixed", value, high=1)
            slots, bits = np.array([slot], np.uint64), np.array([bit], np.uint8)
        for s, b in zip(slots.tolist(), bits.tolist()):
            before = asked.get(s, given.get(s, b))
            if before != b:
                label = compiled._label_tuple()[s] if compiled is not None else s
                where = "on the model" if s in given and s not in asked else "in 'fixed'"
                raise ValueError(f"argument 'fixed': {label!r} is fixed to {before} {where} and to {b} here")
            asked[s] = b
    given.update(asked)
    return given


def _propagated(source: _Source, chosen: _Groups, given: dict[int, int]) -> npt.NDArray[np.int8]:
    """Every slot's fixed value (-1 where free): the given ones, and the members of the chosen
    groups that their fixed members leave no choice (a group with all its 1s fixed has its other
    members at 0; one whose free members are as many as its missing 1s has them at 1), until no
    group fixes more. ValueError, naming the group and a variable, when fixings break a group."""
    value = np.full(source.n, -1, dtype=np.int8)
    value[np.fromiter(given.keys(), np.intp, len(given))] = np.fromiter(given.values(), np.int8, len(given))
    owners: dict[int, list[int]] = {}
    for g, (_, (members, _k)) in enumerate(chosen):
        for s in members.tolist():
            owners.setdefault(s, []).append(g)
    pending = list(range(len(chosen)))
    waiting = [True] * len(chosen)
    labels = source.compiled._label_tuple() if source.compiled is not None else None
    while pending:
        g = pending.pop()
        waiting[g] = False
        name, (members, k) = chosen[g]
        v = value[members]
        ones = int(np.count_nonzero(v == 1))
        unknown = members[v < 0]
        if ones > k or ones + unknown.size < k:
            bad = members[v == (1 if ones > k else 0)]
            label = labels[int(bad[-1])] if labels is not None else int(bad[-1])
            which = "1" if ones > k else "0"
            raise ValueError(f"argument 'fixed': the fixed variables leave constraint {name!r} (exactly {k} of its "
                             f"{members.size} variables at 1) with {'more' if ones > k else 'fewer'} than {k} at 1 "
                             f"({label!r} among those fixed to {which})")
        if unknown.size and (ones == k or ones + unknown.size == k):
            value[unknown] = 0 if ones == k else 1
            for s in unknown.tolist():
                for h in owners[s]:
                    if not waiting[h]:
                        waiting[h] = True
                        pending.append(h)
    return value


def _fixing(source: _Source, chosen: _Groups, fixed: Any) -> _Fixing | None:
    """The call's fixings (the model's and ``fixed``), or None when no slot is fixed."""
    given = _given_fixings(source, fixed)
    if not given:
        return None
    value = _propagated(source, chosen, given)
    n = source.n
    held = value >= 0
    free = np.flatnonzero(~held)
    renumber = np.full(n, -1, dtype=np.int64)
    renumber[free] = np.arange(free.size)
    if source.compiled is not None:
        whole: QuboView = source.compiled
        r, c, v = whole._coo_arrays()
        offset = float(cast(Any, whole).offset)
    else:
        _, _, r, c, v, offset = source.payload

    def unfixed(r: Any, c: Any, v: Any, offset: float) -> tuple[Any, Any, Any, float]:
        ri, ci, vv = np.asarray(r).astype(np.intp), np.asarray(c).astype(np.intp), np.asarray(v)
        hr, hc = held[ri], held[ci]
        both = ~hr & ~hc
        one = np.where(hr & ~hc, value[ri], 0) + np.where(hc & ~hr, value[ci], 0)  # the fixed end is 1
        onto = np.where(hr, ci, ri)[(hr ^ hc) & (one == 1)]
        lin = vv[(hr ^ hc) & (one == 1)]
        fixed_pairs = hr & hc & (value[ri] == 1) & (value[ci] == 1)
        constant = offset + float(np.sum(vv[fixed_pairs], dtype=np.float64))
        rows = np.concatenate([renumber[ri[both]], renumber[onto]]).astype(np.uint64)
        cols = np.concatenate([renumber[ci[both]], renumber[onto]]).astype(np.uint64)
        return rows, cols, np.concatenate([vv[both], lin]), constant

    rr, cc, vv, off = unfixed(r, c, v, offset)
    m = int(free.size)

    def unfixed_coo(moves: _Moves, objective: bool) -> tuple[Any, Any, Any]:
        """The schedule's coordinates of the whole model (without the penalties the moves keep, or
        the objective alone), restricted to the unfixed slots."""
        if source.compiled is None and not objective:
            return rr, cc, vv
        whole = _objective_coo(source, moves) if objective else _coo_of(source, moves)
        return unfixed(*whole, 0.0)[:3]

    groups: _Groups = []
    for name, (members, k) in chosen:
        left = members[value[members] < 0]
        if left.size:  # propagated: it still has free members on both sides
            groups.append((name, (renumber[left], k - int(np.count_nonzero(value[members] == 1)))))
    graph = graph_of_coo(m, rr, cc, vv, off)
    fixing = _Fixing(source, n, free, np.flatnonzero(held), value[held].astype(np.uint8), groups)
    whole_energies = source.energies

    def energies(rows: npt.NDArray[Any]) -> npt.NDArray[np.float64]:
        return whole_energies(fixing.expand(rows))

    fixing.source = _Source(graph, m, energies, None, ("coo", m, rr, cc, vv, off), unfixed_coo)
    return fixing


# -- schedule ----------------------------------------------------------------------------------------

Coords = tuple[npt.NDArray[Any], npt.NDArray[Any], npt.NDArray[Any]]


def _coo_of(source: _Source, moves: _Moves) -> Coords:
    """The coordinates the hot end is derived from: the QUBO without the penalties its moves keep
    (their entries may repeat a pair: the measures below merge them)."""
    if source.unfixed_coo is not None:
        return source.unfixed_coo(moves, False)
    if source.compiled is None:
        payload = source.payload
        return payload[2], payload[3], payload[4]
    compiled = cast(Any, source.compiled)
    kept = set(moves.names)
    if not kept:
        return cast(Coords, compiled._coo_arrays())
    # the objective plus the penalties the moves do not keep, each weighted: no recompiling
    parts = [compiled._penalty_free_coo()]
    kernels = compiled._kernels()
    for name, con in compiled._constraints.items():
        if name not in kept and con.weight != 0:
            r, c, v = kernels.quad_to_coo(con.penalty[0])
            parts.append((r, c, np.asarray(v, dtype=np.float64) * con.weight))
    return _joined(parts)


def _objective_coo(source: _Source, moves: _Moves) -> Coords:
    """The coordinates the cold end is derived from: the objective alone (no constraint's
    penalty) of a compiled model; a Quad's own, which declares no constraints. An objective
    without a nonzero coefficient (a model of constraints only) gives the QUBO of the hot end."""
    if source.unfixed_coo is not None:
        r, c, v = source.unfixed_coo(moves, True)
        if bool((np.asarray(v) != 0).any()):
            return r, c, v
        return _coo_of(source, moves)
    if source.compiled is not None:
        r, c, v = cast(Any, source.compiled)._penalty_free_coo()
        if bool((np.asarray(v) != 0).any()):
            return r, c, v
    return _coo_of(source, moves)


def _joined(parts: list[Coords]) -> Coords:
    return (np.concatenate([np.asarray(p[0]).astype(np.uint64) for p in parts]),
            np.concatenate([np.asarray(p[1]).astype(np.uint64) for p in parts]),
            np.concatenate([np.asarray(p[2], dtype=np.float64) for p in parts]))


def _merged(n: int, coords: Coords, e: int) -> tuple[npt.NDArray[np.intp], npt.NDArray[np.intp], npt.NDArray[np.float64]]:
    """One entry per pair of slots (row <= column, the entries of a pair summed, as the samplers'
    graph sums them), coefficients times ``2**-e``."""
    r, c, v = coords
    w = np.ldexp(np.asarray(v, dtype=np.float64), -e) if e else np.asarray(v, dtype=np.float64)
    ri, ci = np.asarray(r).astype(np.uint64), np.asarray(c).astype(np.uint64)
    keys = np.minimum(ri, ci) * np.uint64(n) + np.maximum(ri, ci)  # n < 2**32: no overflow
    pairs, inverse = np.unique(keys, return_inverse=True)
    merged = np.bincount(inverse.reshape(-1), w, pairs.size)
    return (pairs // np.uint64(n)).astype(np.intp), (pairs % np.uint64(n)).astype(np.intp), merged


def _exponent(coords: Coords) -> int:
    """``e`` such that the largest magnitude times ``2**-e`` is about 1 (0 when the magnitudes are
    all within ``_PLAIN_SCALE``, or all zero)."""
    v = np.asarray(coords[2])
    if not v.size:
        return 0
    top = max(abs(float(v.max())), abs(float(v.min())))  # no array the size of the QUBO
    return 0 if top == 0 or _PLAIN_SCALE[0] <= top <= _PLAIN_SCALE[1] else math.frexp(top)[1]


# Coefficient magnitudes whose squares and sums float64 holds with room to spare: the samplers'
# graph measures its typical rise with squares, so outside this range it is measured again here on
# the QUBO scaled by a power of two (which changes no digit of the result).
_PLAIN_SCALE = (2.0**-500, 2.0**500)


def _scaled_typical_rise(source: _Source, moves: _Moves) -> tuple[float, int]:
    """``(typical, e)``: the typical rise of a single flip as the samplers' graph measures it (the
    mean over the slots of ``sqrt(mean**2 + variance)`` of a flip's energy change from a random
    state), of the QUBO times ``2**-e``, ``e`` chosen so that its largest magnitude is about 1."""
    coords = _coo_of(source, moves)
    n = source.n
    e = math.frexp(float(np.abs(np.asarray(coords[2], dtype=np.float64)).max()))[1]
    a, b, merged = _merged(n, coords, e)
    diag = a == b
    wa, wb, ww = a[~diag], b[~diag], merged[~diag]
    mean = np.bincount(a[diag], merged[diag], n) + (np.bincount(wa, ww, n) + np.bincount(wb, ww, n)) / 2
    spread = (np.bincount(wa, ww * ww, n) + np.bincount(wb, ww * ww, n)) / 4
    return float(np.mean(np.sqrt(mean * mean + spread))), e


# The cold end's measure: the flips of every slot from this many random states (a fixed stream, so
# that the schedule depends on the QUBO only), and the share of the smallest nonzero changes below it.
_PROBE_STATES = 2
_SMALL_SHARE = 0.1


_CHUNK = 1 << 13  # entries read at a time: the measure's memory stays small whatever the QUBO's size


def _small_change(n: int, coords: Coords) -> tuple[float, int]:
    """``(small, e)``: a small energy change of a single flip that matters, of the coordinates
    times ``2**-e`` (``e`` as :func:`_exponent`): the ``_SMALL_SHARE`` quantile of the nonzero
    sizes of the flips of every slot from a few random states. It is the objective's own grain:
    the step of integer coefficients (a max-cut's 1 where its smallest coefficient is 2), the size
    of the near ties of real ones. 0 when every flip there changes nothing.

    The entries are read a chunk at a time and need not be merged (a flip's change sums them)."""
    e = _exponent(coords)
    r, c, v = coords
    states = np.random.default_rng(0x5EED).integers(0, 2, (_PROBE_STATES, n)).astype(np.float64)
    change = np.zeros((_PROBE_STATES, n))
    chunk = max(_CHUNK, n)  # each chunk's sums are n long: a chunk is never shorter
    for k in range(0, int(np.asarray(v).size), chunk):
        ri = np.asarray(r[k:k + chunk]).astype(np.intp)
        ci = np.asarray(c[k:k + chunk]).astype(np.intp)
        w = np.asarray(v[k:k + chunk], dtype=np.float64)
        if e:
            w = np.ldexp(w, -e)
        diag = ri == ci
        lin = np.bincount(ri[diag], w[diag], n)
        off = ~diag
        ri, ci, w = ri[off], ci[off], w[off]
        for s, x in enumerate(states):
            # a flip of slot i changes the energy by +-(linear_i + sum_j J_ij x_j)
            change[s] += lin + np.bincount(ri, w * x[ci], n) + np.bincount(ci, w * x[ri], n)
    size = np.abs(change).reshape(-1)
    if not size.size:
        return 0.0, e
    # sums of real coefficients that cancel leave rounding dust, not a change
    nonzero = size[size > float(size.max()) * 2.0**-40]
    if not nonzero.size:
        return 0.0, e
    return float(np.quantile(nonzero, _SMALL_SHARE, method="lower")), e


# A compiled QUBO's objective grain, measured once: it depends on the objective alone (a QUBO with
# other weights or parameter values is another object).
_GRAINS: weakref.WeakKeyDictionary[Any, tuple[float, int]] = weakref.WeakKeyDictionary()


def _objective_grain(source: _Source, moves: _Moves) -> tuple[float, int]:
    """:func:`_small_change` of the objective; kept for a compiled QUBO."""
    compiled = source.compiled
    if compiled is not None:
        known = _GRAINS.get(compiled)
        if known is not None:
            return known
    grain = _small_change(source.n, _objective_coo(source, moves))
    if compiled is not None:
        _GRAINS[compiled] = grain
    return grain


def _smallest_coefficient(n: int, coords: Coords) -> tuple[float, int]:
    """``(smallest, e)``: the smallest nonzero magnitude of a pair's coefficient times ``2**-e``
    (0 when there is none)."""
    e = _exponent(coords)
    mag = np.abs(_merged(n, coords, e)[2])
    mag = mag[mag > 0]
    return (float(mag.min()) if mag.size else 0.0), e


def _unscaled(beta: float, e: int) -> float:
    """``beta * 2**-e``; infinity when float64 cannot hold it."""
    try:
        return math.ldexp(beta, -e)
    except OverflowError:
        return math.inf


def _usable_range(hot: float, cold: float, top: float) -> tuple[float, float]:
    """``(hot, cold)`` as a schedule the samplers take: a cold end beyond float64 becomes the
    coldest it holds (its geometric steps from ``hot`` kept finite too); ValueError when even the
    hot end is beyond it, which only coefficients near float64's smallest magnitudes give."""
    if not (math.isfinite(hot) and hot > 0):
        raise ValueError(f"the QUBO's coefficients are too small for a default annealing schedule in float64 "
                         f"(the largest magnitude is {top:g}): give 'beta_range' or 'beta_schedule', or scale "
                         "the coefficients")
    cold = min(cold, FLOAT64_MAX, hot * (FLOAT64_MAX / 2))
    return hot, max(cold, hot)


def default_beta_range(source: _Source, moves: _Moves) -> tuple[float, float]:
    """(hot, cold). The hot end is measured on the whole QUBO but the penalties the moves keep, so
    that the other penalties can be crossed early; the cold end on the objective alone (a compiled
    model's QUBO without any constraint's penalty; a Quad's own coefficients), so that the end of
    the run resolves the objective's own energy changes, not the penalties'.

    Single flips: at the hot end a typical flip from a random state (the mean over the slots of
    the size of its energy change there) is taken with probability 1/2; at the cold end a small
    change of the objective (the 10 % quantile of the nonzero sizes of its flips from a few random
    states: the step of integer coefficients) with probability 1/1000. One-hot moves, which flip
    2 (group) or 4 (grid) slots: the largest row of magnitudes, times the flips, at the hot end; a
    rise of the objective's smallest nonzero coefficient with probability 1/100 at the cold end.

    Any finite coefficients give a schedule: far from 1 the ends are computed on the QUBO scaled
    by a power of two; a cold end beyond float64 becomes the largest inverse temperature it holds.
    ValueError (naming the coefficients) only when the hot end itself is beyond float64, for
    coefficients that are all below about 1e-308."""
    n = source.n
    if moves.single_flips:
        largest, typical, smallest = source.graph.scales
        if smallest == 0:
            return 0.1, 1.0
        if _PLAIN_SCALE[0] <= largest <= _PLAIN_SCALE[1] and math.isfinite(typical) and typical > 0:
            hot = math.log(2.0) / typical
        else:
            typical, e = _scaled_typical_rise(source, moves)
            hot = _unscaled(math.log(2.0) / typical, e)
        small, e = _objective_grain(source, moves)
        if small == 0:  # no flip from those states changes the objective: its smallest coefficient
            small, e = _smallest_coefficient(n, _objective_coo(source, moves))
        cold = _unscaled(math.log(1000.0) / small, e) if small > 0 else hot
        return _usable_range(hot, cold, largest)
    coords = _coo_of(source, moves)
    e = _exponent(coords)
    a, b, merged = _merged(n, coords, e)
    mag = np.abs(merged)
    if not mag.size or not bool((mag > 0).any()):
        return 0.1, 1.0
    top = math.ldexp(float(mag.max()), e)
    rows = np.bincount(a, mag, n) + np.bincount(b, np.where(a != b, mag, 0.0), n)
    flips = 4 if moves.grid_size else 2
    hot = _unscaled(math.log(2.0) / (flips * float(rows.max())), e)
    smallest, e = _smallest_coefficient(n, _objective_coo(source, moves))
    cold = _unscaled(math.log(100.0) / smallest, e) if smallest > 0 else hot
    return _usable_range(hot, cold, top)


@dataclass
class _AnnealOptions:
    sweeps: int
    beta_range: tuple[float, float] | None
    beta_schedule: npt.NDArray[np.float64] | None
    polish: bool


def _anneal_options(num_sweeps: Any, beta_range: Any, beta_schedule: Any, polish: Any) -> _AnnealOptions:
    """The annealing options checked, whichever method the call runs (``sweeps`` 0: not given)."""
    if beta_schedule is not None and beta_range is not None:
        raise TypeError("arguments 'beta_range' and 'beta_schedule' cannot both be given")
    betas = None if beta_schedule is None else check_beta_schedule(beta_schedule)
    hot_cold = None if beta_range is None else check_beta_range(beta_range)
    sweeps = 0 if num_sweeps is None else check_count("num_sweeps", num_sweeps, low=1)
    return _AnnealOptions(sweeps, hot_cold, betas, check_flag("polish", polish))


def _schedule(source: _Source, moves: _Moves, options: _AnnealOptions, parameters: dict[str, Any]
              ) -> npt.NDArray[np.float64] | tuple[float, float, int]:
    if options.beta_schedule is not None:
        betas = options.beta_schedule
        parameters["beta_schedule"] = betas.copy()
        parameters["num_sweeps"] = int(betas.size)
        return betas
    hot, cold = default_beta_range(source, moves) if options.beta_range is None else options.beta_range
    parameters["beta_range"] = (hot, cold)
    parameters["num_sweeps"] = options.sweeps
    return (hot, cold, options.sweeps)  # geometric, computed sweep by sweep


# -- arguments -----------------------------------------------------------------------------------------

def _initial(source: _Source, initial_states: Any) -> npt.NDArray[np.uint8] | None:
    if initial_states is None:
        return None
    if source.compiled is not None:
        array = as_sample_array(source.compiled, initial_states, single=True, what="initial_states")
    else:
        array = check_states(initial_states, source.n)
    return np.ascontiguousarray(check_some_state(array), dtype=np.uint8)


@contextlib.contextmanager
def _ctrl_c_held() -> Iterator[None]:
    """Ctrl-C held back until the block has ended, then raised there: an import that a Ctrl-C cuts
    short leaves modules half made for the rest of the process (every later import of them fails).
    Only the main thread runs the handler, and only Python's own handler is swapped (one of the
    program's own is left as it is)."""
    held: list[int] = []
    swapped = False
    if threading.current_thread() is threading.main_thread():
        try:
            if signal.getsignal(signal.SIGINT) is signal.default_int_handler:
                signal.signal(signal.SIGINT, lambda signum, frame: held.append(signum))
                swapped = True
        except (ValueError, OSError):  # not the main interpreter, or no SIGINT here
            pass
    try:
        yield
    finally:
        if swapped:
            signal.signal(signal.SIGINT, signal.default_int_handler)
    if held:
        raise KeyboardInterrupt


_TQDM: list[Any] = []  # tqdm's bar class once imported (None when tqdm is not installed)


def _tqdm() -> Any:
    """tqdm's bar class, imported on first use, once, with Ctrl-C held back; None without tqdm."""
    if not _TQDM:
        with _ctrl_c_held():
            try:
                from tqdm import tqdm  # type: ignore[import-untyped, unused-ignore]
            except ImportError:
                tqdm = None
            _TQDM.append(tqdm)
    return _TQDM[0]


def _progress_bar(progress_bar: bool | None, total: int | None, unit: str) -> Any:
    """A bar when one is asked for (or, by default, when standard error is a terminal); tqdm is
    imported only then, before the run starts."""
    if progress_bar is False:
        return None
    if progress_bar is None and not (hasattr(sys.stderr, "isatty") and sys.stderr.isatty()):
        return None
    bar = _tqdm()
    if bar is None:
        if progress_bar:
            raise ImportError("argument 'progress_bar': the progress bar needs tqdm: install it with 'pip install tqdm'")
        return None
    return bar(total=total, unit=unit, leave=False)


# -- running -------------------------------------------------------------------------------------------

@dataclass
class _Plan:
    method: str
    seed: int
    num_reads: int
    betas: npt.NDArray[np.float64] | tuple[float, float, int]
    polish: bool
    iterations: int
    tenure: int
    restart_after: int
    moves: _Moves
    initial: npt.NDArray[np.uint8] | None
    target: float | None
    replicas: int = 0

    def start(self, graph: _arrays_native.SamplerGraph, first_read: int, num_reads: int, time_limit: float | None,
              threads: int) -> _arrays_native.SampleRun:
        m = self.moves
        return _arrays_native.start_sampling(graph, _METHOD_CODES[self.method], self.seed, first_read, num_reads, self.betas,
                                      self.polish, self.iterations, self.tenure, self.restart_after, m.free,
                                      m.group_starts, m.group_members, m.grid_size, m.grid, self.initial, time_limit,
                                      self.target, threads, m.group_ones, self.replicas)

    def work_per_read(self) -> int:
        sweeps = self.betas[2] if isinstance(self.betas, tuple) else int(self.betas.size)
        return {"anneal": sweeps, "tempering": sweeps, "tabu": self.iterations, "descent": 1}[self.method]


_WAIT = 0.05  # seconds between looks at the run: Ctrl-C and progress are seen this often


def _collect(run: Any, n: int) -> tuple[npt.NDArray[np.uint8], npt.NDArray[np.uint8], npt.NDArray[np.uint64]]:
    """The rows, statuses and read numbers (in the run) of the reads that started, in read order."""
    samples, status, numbers = run.result()
    rows = np.frombuffer(samples, dtype=np.uint8).reshape(-1, n) if n else np.zeros((len(status), 0), np.uint8)
    return rows, np.frombuffer(status, dtype=np.uint8), np.frombuffer(numbers, dtype=np.uint64)


@dataclass
class _Fill:
    """How a local run with a time limit fills its budget."""
    end: float  # the call's deadline (perf_counter seconds)
    span: float  # the time limit
    fit: bool  # the work per read fitted to the budget
    rounds: bool  # further rounds of complete reads while the budget allows


_HUGE_WORK = 1 << 40  # the pilot's work per read: it is stopped long before
_PILOT = (0.006, 0.06)  # the pilot takes about this share of the budget, at least its first entry in seconds
_PILOT_CYCLE, _PILOT_CYCLES = 8, 4096  # the annealing pilot's schedule: the range in 8 sweeps, again and again
# The share of the time left that the first round's work is fitted to: two rounds of it fill about
# nine tenths of the budget (one round of 0.7 left a third unused, as no second round fitted), and
# a first round that takes up to twice as long as measured (threads descheduled on a busy machine,
# the reads' polish) still ends in time, its reads kept.
_FILL = 0.45
# Reads one per thread (tabu, tempering, moves that keep groups) gain more from length than from a
# second round of reads as long: their one round is fitted to this share, leaving a third of it
# for a round slower than measured.
_LONG_FILL = 0.75
_AGAIN = 1.1  # another round starts when the slowest round so far, this much longer, fits
_MARGIN = (0.003, 0.02)  # kept free at the end: seconds, and share of the budget, beside the scoring
_MOST_READS = 1 << 16  # the most reads rounds add up to
_KNEE = 100000  # work per read beyond which a longer budget also makes more rounds (the work grows as its sqrt)


def round_reads(plan: _Plan, threads: int) -> int:
    """The reads of a round when the budget decides the count: a block of eight per thread for
    the interleaved annealer (eight reads cost about two alone), one per thread otherwise."""
    interleaved = plan.method == "anneal" and plan.moves.single_flips
    return (8 if interleaved else 1) * threads


def fitted_work(most: float, rounds: bool) -> int:
    """The work per read of a round, when ``most`` is what the whole budget allows in one round.
    With further rounds allowed, a schedule longer than ``_KNEE`` grows as the square root of the
    budget and the rest of the budget makes more rounds: longer budgets always give longer
    schedules, and more reads once schedules are long."""
    if rounds and most > _KNEE:
        most = _KNEE * math.sqrt(most / _KNEE)
    return max(1, int(most))


def _wait_round(run: Any, report: Callable[[int, int, float | None], None], done: tuple[int, int, float | None]
                ) -> tuple[int, int, bool, bool, float | None]:
    """Waits for the round's run, reporting progress (with ``done``: the reads, work and best
    energy of the rounds before), and gives its last progress."""
    reads0, work0, best0 = done

    def told() -> tuple[int, int, bool, bool, float | None]:
        reads, work, stopped, reached, best = run.progress()
        if best0 is not None and (best is None or best0 < best):
            best = best0
        report(reads0 + reads, work0 + work, best)
        return reads, work, stopped, reached, best

    try:
        while not run.wait(_WAIT):
            told()
    except BaseException:
        run.stop()
        run.wait(None)
        raise
    return told()


def pilot_rate(began: float, end: float, looks: list[tuple[float, float]]) -> tuple[float, float, bool]:
    """``(a, b, cut)`` of :func:`_pilot` from its run's progress: ``looks`` are ``(time, work per
    read)`` seen while it ran from ``began`` to its deadline ``end``. The rate is taken from the
    first look that saw work to the deadline: a thread that got its core late (a busy machine), or
    a read's start (its fields, O(entries)) before its first counted work, would otherwise count
    as time spent at the rate and make every read's work far too short. That delay is the round's
    fixed cost ``a`` instead. Without work seen before the end, the whole span is the rate's."""
    span = max(end - began, 1e-6)
    total = looks[-1][1] if looks else 0.0
    if total <= 0:
        return 0.0, span, True
    seen = next((t, w) for t, w in looks if w > 0)
    window, counted = end - seen[0], total - seen[1]
    if counted <= 0 or window < 0.25 * span:  # too little of the run measured: its whole span, as before
        return 0.0, span / total, False
    return min(seen[0] - began, span), window / counted, False


_PILOT_LOOK = 0.0005  # seconds between the pilot's looks at its run's work


def _pilot(source: _Source, plan: _Plan, threads: int, fill: _Fill) -> tuple[float, float, bool]:
    """``(a, b, cut)``: a round of the run's reads on this QUBO takes about ``a + b * work`` seconds
    (``work`` per read). Measured by one run of endless reads (annealing: the schedule's range
    walked again and again in short cycles, so that hot and cold sweeps, which cost differently,
    are weighed as a schedule weighs them) that its own deadline stops after a small share of the
    budget: the work its reads counted, looked at every half millisecond (:func:`pilot_rate`). The
    reads' threads look at the clock themselves, so the end holds however late this thread is
    woken on a busy machine. Its reads are thrown away. ``cut``: it counted no work in its time."""
    pilot = _Plan(**{**plan.__dict__})
    pilot.target = None
    least, share = _PILOT
    span = max(0.0, min(fill.end - time.perf_counter(), max(least, share * fill.span)))
    if plan.method == "anneal":
        hot, cold, _ = cast(tuple[float, float, int], plan.betas)
        pilot.betas = np.tile(np.geomspace(hot, cold, _PILOT_CYCLE), _PILOT_CYCLES)
        pilot.polish = False
    elif plan.method == "tempering":  # every round sweeps the whole ladder: any of them weighs as all do
        hot, cold, _ = cast(tuple[float, float, int], plan.betas)
        pilot.betas = (hot, cold, _HUGE_WORK)
        pilot.polish = False
    else:
        pilot.iterations = _HUGE_WORK
    reads = max(pilot.num_reads, 1)
    began = time.perf_counter()
    run = pilot.start(source.graph, 0, pilot.num_reads, span, threads)
    looks: list[tuple[float, int]] = []
    try:
        while not run.wait(_PILOT_LOOK):  # in steps: a Ctrl-C is seen meanwhile
            work = int(run.progress()[1])
            looks.append((time.perf_counter(), work))
    finally:
        run.stop()
        run.wait(None)
    looks.append((began + span, int(run.progress()[1])))
    return pilot_rate(began, began + span, [(t, w / reads) for t, w in looks])


def _run_local(call: _Call, source: _Source, plan: _Plan, time_limit: float | None, threads: int,
               report: Callable[[int, int, float | None], None], fill: _Fill | None = None,
               totals: list[int] | None = None) -> str:
    """Runs the reads here, in rounds of complete reads when a time limit asks to fill the budget;
    the runs are the call's (their reads are collected from them), and the stop reason is returned."""
    totals = [plan.num_reads, plan.work_per_read() * plan.num_reads] if totals is None else totals
    if fill is None:
        run = call.run = plan.start(source.graph, 0, plan.num_reads, time_limit, threads)
        _, _, stopped, reached, _ = _wait_round(run, report, (0, 0, None))
        return "target" if reached else "time_limit" if stopped else "completed"
    parameters = call.parameters
    per_round = plan.num_reads
    if fill.fit:
        fixed, per, cut = _pilot(source, plan, threads, fill)
        if cut and fill.rounds and per_round > threads:
            # not even the shortest round of blocks fits: reads one per thread, whose starts cost less
            plan.num_reads = per_round = threads
            fixed, per, cut = _pilot(source, plan, threads, fill)
        spare = max(0.0, fill.end - time.perf_counter() - _margin(fill, call, per_round))
        share = _FILL if plan.method == "anneal" and plan.moves.single_flips else _LONG_FILL
        work = fitted_work(max(0.0, share * spare - fixed) / per, fill.rounds)
        if plan.method in ("anneal", "tempering"):
            hot, cold, _ = cast(tuple[float, float, int], plan.betas)
            plan.betas = (hot, cold, work)
            parameters["num_sweeps"] = work
        else:
            plan.iterations = work
            parameters["num_iterations"] = work
        expected = max(1, int(spare / (fixed + per * work))) if fill.rounds else 1
        totals[:] = [expected * per_round, expected * per_round * work]
    else:
        totals[:] = [per_round, per_round * plan.work_per_read()]
    per_read = plan.work_per_read()
    first, work_done, best = 0, 0, None
    batch, slowest = per_round, 0.0
    reason = "completed"
    while True:
        began = time.perf_counter()
        if first and began >= fill.end:
            reason = "time_limit"
            break
        call.next_read = first
        run = call.run = plan.start(source.graph, first, batch, max(0.0, fill.end - began - _margin(fill, call, batch)),
                                    threads)
        reads, work, stopped, reached, best = _wait_round(run, report, (first, work_done, best))
        call.bank(first)
        first, work_done = first + batch, work_done + work
        took = time.perf_counter() - began
        call.score()
        if reached:
            reason = "target"
            break
        if stopped or reads < batch:
            reason = "time_limit"
            break
        if not fill.rounds:
            break
        # another round only when it is sure to end in time: judged by the slowest round so far, per read
        slowest = max(slowest, took / batch)
        spare = fill.end - time.perf_counter() - _margin(fill, call, batch)
        fits = int(spare / (slowest * _AGAIN)) if slowest > 0 else batch
        batch = min(2 * batch, fits // per_round * per_round) if fits >= per_round else 0
        if batch == 0:
            reason = "time_limit"
            break
        batch = min(batch, _MOST_READS - first)
        if batch <= 0 or not fits_in_memory(first + batch, max(source.n, 1)):
            break  # enough reads: a long budget on a small QUBO would otherwise make millions
        totals[:] = [max(totals[0], first + batch), max(totals[1], (first + batch) * per_read)]
    totals[:] = [first, work_done]
    parameters.update(num_reads=first, rounds=call.rounds, reads_per_round=per_round)
    report(first, work_done, best)
    return reason


def _margin(fill: _Fill, call: _Call, reads: int) -> float:
    """Seconds kept free at the end of a round: for collecting and scoring its reads (as measured
    on the rounds before, else from the QUBO's entries), and a share of the budget against the
    clock's and the threads' delays."""
    seconds, share = _MARGIN
    per_row = call.score_per_row
    if per_row is None:
        source = cast(_Source, call.source)
        per_row = 1e-9 * (int(source.graph.num_couplings) + source.n)
    return seconds + share * fill.span + 1.5 * per_row * reads


def _job(source: _Source, plan: _Plan) -> _executors.Job:
    """The call as the tasks of an executor receive it: flat arrays, the QUBO's coordinates once."""
    if source.compiled is not None:
        r, c, v = source.compiled._coo_arrays()
        offset = float(cast(Any, source.compiled).offset)  # a CompiledQubo's constant
    else:
        _, _, r, c, v, offset = source.payload
    values = np.asarray(v)
    if values.dtype not in (np.float32, np.float64):
        values = values.astype(np.float64)
    m = plan.moves
    geometric = plan.betas if isinstance(plan.betas, tuple) else None
    betas = np.zeros(0) if isinstance(plan.betas, tuple) else np.ascontiguousarray(plan.betas, dtype=np.float64)
    compact = _executors.compact
    return _executors.Job(_executors.new_key(), source.n, compact(r), compact(c), np.ascontiguousarray(values),
                          float(offset), _METHOD_CODES[plan.method], plan.seed, betas, geometric, plan.polish,
                          plan.iterations, plan.tenure, plan.restart_after, compact(m.free), compact(m.group_starts),
                          compact(m.group_members), m.grid_size, compact(m.grid), plan.initial, plan.target,
                          compact(m.group_ones), plan.replicas)


def _run_executor(call: _Call, source: _Source, plan: _Plan, executor: Any, deadline: float | None,
                  limit: float | None, threads: int, tasks: int | None,
                  report: Callable[[int, int, float | None], None], task_timeout: float | None = None) -> str:
    """Runs the reads as tasks of the executor (:mod:`korvalix.executors`); their pieces are the
    call's, and the stop reason is returned."""
    pieces = call.pieces = _executors.Pieces(source.n, source.energies)
    # a thread pool's tasks read this graph; the others rebuild theirs from the job
    graph = source.graph if isinstance(executor, ThreadPoolExecutor) else None
    return _executors.run(executor, _job(source, plan), graph, plan.num_reads, tasks, threads, deadline, limit,
                          pieces, report, task_timeout)


@dataclass
class _Round:
    """The reads of one run of a call: rows, statuses, the call's read numbers, and their energies
    once scored."""
    rows: npt.NDArray[np.uint8]
    status: npt.NDArray[np.uint8]
    numbers: npt.NDArray[np.uint64]
    energies: npt.NDArray[np.float64] | None = None


@dataclass
class _Call:
    """What a call of :func:`sample` has so far. The result is put together from it in steps that
    keep what they made, so that a Ctrl-C at any point (during the run, or while the samples are
    collected and scored) gives the reads there are, as a :class:`SamplingInterrupted`."""

    started: float
    parameters: dict[str, Any] = field(default_factory=dict)
    slots: int = 0  # the number of slots, once known
    compiled: QuboView | None = None
    source: _Source | None = None
    aggregate: bool = False
    setup: float | None = None
    run: Any = None  # the local run, once started
    pieces: _executors.Pieces | None = None  # the pieces of an executor's tasks, once submitted
    banked: list[_Round] = field(default_factory=list)  # the rounds that ended
    rounds: int = 0
    score_per_row: float | None = None  # seconds to score a row, once measured
    next_read: int = 0  # the call's number of the current round's first read
    rows: npt.NDArray[np.uint8] | None = None  # the rows of the reads that started, and their status
    status: npt.NDArray[np.uint8] | None = None
    energies: npt.NDArray[np.float64] | None = None
    expand: Callable[[npt.NDArray[np.uint8]], npt.NDArray[np.uint8]] | None = None  # rows of the unfixed part -> whole

    def bank(self, first: int) -> None:
        """Keeps the rows of the ended round, whose first read is ``first`` of the call."""
        rows, status, numbers = _collect(self.run, self.slots)
        self.run = None
        self.banked.append(_Round(rows, status, numbers + np.uint64(first)))
        self.rounds += 1

    def score(self) -> None:
        """Scores the rounds banked so far (between rounds, so that the end of the budget is left
        only the last round's scoring), and measures what a row costs."""
        if self.source is None:
            return
        for part in self.banked:
            if part.energies is None and part.rows.shape[0]:
                began = time.perf_counter()
                part.energies = self.source.energies(part.rows)
                per_row = (time.perf_counter() - began) / part.rows.shape[0]
                self.score_per_row = max(per_row, self.score_per_row or 0.0)

    def _collected(self) -> tuple[npt.NDArray[np.uint8], npt.NDArray[np.uint8], npt.NDArray[np.uint64]]:
        if self.run is not None:
            self.run.stop()  # nothing once the run has ended; else its reads stop at their next check
            self.run.wait(None)
            self.bank(self.next_read)
        if self.banked:
            parts = self.banked
            return (np.concatenate([p.rows for p in parts]), np.concatenate([p.status for p in parts]),
                    np.concatenate([p.numbers for p in parts]))
        if self.pieces is not None:
            rows, status, energies = self.pieces.gather()  # every read of a piece started
            self.energies = energies
            self.parameters.update(tasks=self.pieces.tasks, tasks_returned=len(self.pieces.got),
                                   reads_returned=int(status.size))
            return rows, status, np.arange(status.size, dtype=np.uint64)
        return np.zeros((0, self.slots), np.uint8), np.zeros(0, np.uint8), np.zeros(0, np.uint64)

    def result(self, reason: str) -> SampleResult:
        """The result of the reads that started (reads that did not are left out). When a time
        limit or Ctrl-C cut reads short, only the finished ones are kept, if there are any; when
        no read finished in time, the cut reads are returned with a :class:`BudgetWarning`."""
        if self.rows is None or self.status is None:
            rows, status, numbers = self._collected()
            kept = status != 0
            if reason in ("time_limit", "interrupted"):
                finished = status == _STATUS_FINISHED
                if bool(finished.any()):
                    kept = finished
                elif reason == "time_limit":
                    cut = int(kept.sum())
                    what = f"the {cut} reads returned were cut short (finished is False)" if cut else "no read is returned"
                    warnings.warn(f"no read finished within the time limit of {self.parameters.get('time_limit')} s: "
                                  f"{what}; give a longer time_limit or less work per read", BudgetWarning,
                                  stacklevel=_outside_level())
            scored = [p.energies if p.rows.shape[0] else np.zeros(0) for p in self.banked]
            if self.banked and self.energies is None and all(e is not None for e in scored):
                self.energies = np.concatenate(cast(list[npt.NDArray[np.float64]], scored))[kept]
            if not bool(kept.all()):
                rows, status, numbers = np.ascontiguousarray(rows[kept]), status[kept], numbers[kept]
                if self.pieces is not None and self.energies is not None:  # an executor's reads come scored
                    self.energies = self.energies[kept]
            if self.banked and numbers.size and not bool((numbers == np.arange(numbers.size, dtype=np.uint64)).all()):
                # reads kept around ones left out: their numbers say which streams they are
                self.parameters["read_numbers"] = numbers.tolist()
            if self.banked:
                self.parameters["num_reads"] = int(status.size) if "rounds" in self.parameters else \
                    self.parameters["num_reads"]
            self.rows, self.status = rows, status
        rows, status = self.rows, self.status
        if self.energies is None:
            self.energies = np.zeros(0) if self.source is None else self.source.energies(rows)
        total = time.perf_counter() - self.started
        setup = total if self.setup is None else self.setup
        if self.expand is not None:
            rows = self.expand(rows)
        result = SampleResult(rows, self.energies, np.ones(rows.shape[0], dtype=np.int64), status == _STATUS_FINISHED,
                              {"setup": setup, "sampling": total - setup, "total": total}, self.parameters, reason,
                              self.compiled)
        return result.aggregate() if self.aggregate else result

    def interrupted(self) -> SampleResult:
        """The result after a Ctrl-C. One more Ctrl-C while it is put together starts the step it
        cut short again (the steps done are kept); only a few in a row end the call plainly."""
        for _ in range(_ASSEMBLY_TRIES - 1):
            try:
                return self.result("interrupted")
            except KeyboardInterrupt:
                continue
        return self.result("interrupted")


_ASSEMBLY_TRIES = 8


def _outside_level() -> int:
    """The stack level of the first caller outside this package: a warning's line is the user's."""
    frame, level = sys._getframe(1), 1
    package = os.path.dirname(__file__)
    while frame is not None and os.path.dirname(frame.f_code.co_filename) == package:
        frame, level = frame.f_back, level + 1  # type: ignore[assignment]
    return level


def reads_asked(call: _Call) -> Any:
    return call.parameters.get("num_reads", "?")


def sample(qubo: Any, *, method: str = "auto", num_reads: int | None = None, seed: int | None = None,
           num_sweeps: int | None = None, beta_range: tuple[float, float] | None = None, beta_schedule: Any = None,
           one_hot: str | Iterable[Hashable] = "auto", polish: bool = True, initial_states: Any = None,
           num_iterations: int | None = None, tenure: int | None = None, restart_after: int | None = None,
           time_limit: float | None = None, target_energy: float | None = None, num_threads: int | None = None,
           executor: Executor | None = None, tasks: int | None = None, task_timeout: float | None = None,
           progress: Callable[[Progress], Any] | None = None, progress_bar: bool | None = None,
           aggregate: bool = False, offset: float | None = None, num_variables: int | None = None,
           fixed: Mapping[Any, Any] | Iterable[tuple[Any, Any]] | None = None,
           num_replicas: int | None = None) -> SampleResult:
    """Samples of a QUBO: ``num_reads`` independent reads of ``method``, or as many complete reads
    as ``time_limit`` allows.

    Parameters
    ----------
    qubo : CompiledQubo, korvalixfunc.Quad or korvalix._arrays.Quad64
        What to minimise. A Quad is read over slots ``0 .. num_variables - 1`` (default: up to its
        largest slot) with the constant ``offset`` (default 0), once, into coordinate arrays,
        after every other argument has been converted; its samples are scored on that copy.
    method : {"auto", "anneal", "descent", "tabu", "tempering"}
        ``"auto"`` (the default) chooses from the QUBO (:func:`choose_method`): annealing with
        one-hot moves where the model has one-hot groups, tabu search on dense QUBOs and on
        models whose constraints are penalties, annealing on sparse ones; the method run is
        ``parameters["method"]`` (and ``parameters["method_asked"] == "auto"``). ``"anneal"``: simulated annealing, Metropolis
        single flips (and one-hot moves), a geometric schedule of ``num_sweeps`` inverse
        temperatures over ``beta_range`` (default: the hot end from the moves of the whole QUBO,
        penalties included, the cold end from the small energy changes of the objective alone,
        without the constraints' penalties) or the given ``beta_schedule``, then a descent when
        ``polish`` is set.
        ``"descent"``: steepest descent from each start. ``"tabu"``: tabu search over single flips,
        ``num_iterations`` per read (default ``max(10000, 100 * slots)``), with ``tenure`` (each
        flip's drawn from ``[tenure, 1.5 * tenure]``; default a tenth of the slots on sparse
        QUBOs, down to ``min(20, slots // 4)`` on dense ones) and a restart from the best state,
        some of it flipped, after ``restart_after`` iterations without a new best (default
        ``max(1000, 10 * slots)``). ``"tempering"``: parallel tempering over single flips,
        ``num_replicas`` copies of the state (default 32) at inverse temperatures in geometric
        steps over ``beta_range``, each swept once per round for ``num_sweeps`` rounds, neighbours
        exchanging temperatures after each round; a read returns the best state any replica
        reached (then a descent when ``polish`` is set).
    num_reads : int, optional
        Independent reads; read ``r`` draws from the stream of ``(seed, r)``. Default: 10, or with
        a ``time_limit`` (and no executor) as many as the budget allows, in rounds of reads suited
        to the threads (a block of 8 reads per thread for single-flip annealing, one per thread
        otherwise). Given with a time limit, it is exactly the reads run, their work fitted so
        that all of them finish in time.
    num_sweeps : int, optional
        Annealing sweeps per read. Default: 1000, or with a ``time_limit`` (and no executor) fitted
        to the budget from the sweep rate measured on this QUBO by a short pilot run (whose reads
        are not returned).
    seed : int or None
        Between 0 and 2**64 - 1; None draws one (it is in ``parameters["seed"]``).
    one_hot : "auto", "off" or constraint names
        Annealing and descent keep groups at their number of 1s by their moves instead of by
        penalty: a one-hot group hands its 1 to another member, a cardinality group (an equality
        "exactly k of these binaries": coefficients 1 over distinct slots, ``rhs`` a whole number)
        trades one of its 1s with one of its 0s. ``"auto"`` takes the model's one-hot
        constraints, such equalities and one-hot integers (two families of one-hot groups forming
        a permutation table move by swaps; other groups that overlap one already taken keep their
        penalty); names choose groups; ``"off"`` uses single flips only. The names kept are in
        ``parameters["one_hot"]``, those with k other than 1 also in
        ``parameters["cardinality"]`` with their k. Tabu search always uses single flips.
    initial_states : samples, optional
        Warm starts (anything ``CompiledQubo.energies`` reads; 0/1 rows for a Quad); read ``r``
        starts from row ``r % rows``. A group keeps its first 1s (in member order) up to its
        number; one with fewer gets the 1s it lacks at random members among its 0s.
    time_limit : float, optional
        Seconds from the call, setup included. Run here, it is a budget to fill: the work per read
        not given (``num_sweeps``; ``num_iterations`` for tabu) is fitted to it, and rounds of
        complete reads follow while another surely ends in time. Every round does the same work
        per read on consecutive streams, so the result equals the fixed run ``sample(num_reads=
        len(result), num_sweeps=result.parameters["num_sweeps"], seed=result.parameters["seed"])``
        (``num_iterations`` for tabu), sample for sample; ``parameters`` records ``num_reads``,
        the fitted work, ``rounds`` and ``reads_per_round``. A read the limit cuts short is
        returned only when no read finished, with a :class:`BudgetWarning` (``parameters
        ["read_numbers"]`` lists the reads kept when some before them were cut). Longer budgets
        give longer schedules, and beyond 100000 sweeps (or iterations) more rounds too. Through an
        executor the work is not fitted: it is one wall-clock deadline for the whole call, told to
        every task (its reads cut short left out beside finished ones, as here): a task that
        starts after it runs no read, and the call returns at it (with a grace of 3 % of the limit
        + 0.25 s for the pieces on their way) with the reads that came back, whatever the workers
        do; reads that never came back are left out (``parameters["reads_returned"]`` and
        ``["tasks_returned"]`` say how many came back). Without it, the call waits for every task
        (for as long as ``task_timeout`` allows).
    target_energy : float, optional
        The run ends as soon as a read reaches an energy at or below it.
    num_threads : int, optional
        Threads of the run at most (default: the worker pool's size; 1 per task with an executor):
        a run starts no more threads than it has reads, nor than its work pays for.
    executor : concurrent.futures.Executor or distributed.Client, optional
        Runs the reads as ``tasks`` tasks on it (:mod:`korvalix.executors`); the samples equal a
        local run's. The QUBO goes as flat arrays: once per call to a ``ThreadPoolExecutor``
        (not copied) or a ``ProcessPoolExecutor`` (shared memory), once per worker to a Dask
        ``Client`` (scattered); pickled into each task for any other executor (a Dask
        ``client.get_executor()`` among them: pass the ``Client`` itself).
    tasks : int, optional
        Tasks of an executor (default: a Dask client's worker threads, else
        ``max_workers`` of an executor that has it as an int, such as ``RayExecutor``, else
        ``os.process_cpu_count()``, at most one per read).
    task_timeout : float, optional
        Through an executor: seconds the call waits without news from its tasks before it fails
        with :class:`SamplingFailed`, naming the silent tasks and keeping the reads that came
        back. News is a piece of reads coming back, or a running task's progress (thread and
        process pools send it every 0.05 s, a Dask client's tasks every 0.5 s; other executors
        send none, so there each piece must come back within ``task_timeout`` of the one
        before). A task that has sent progress and falls silent that long fails the call; tasks
        queued behind running ones are waited for while any task speaks. Choose it above the
        time a worker takes to build the model and to run one sweep or tabu step. Default None:
        the call waits (a time limit still ends it).
    progress : callable, optional
        Called with a :class:`Progress` about ten times a second and at the end.
    progress_bar : bool, optional
        A tqdm bar on standard error, counting sweeps, iterations or reads (of the work fitted to
        the budget when a time limit fills it); default: when tqdm is installed and standard error
        is a terminal.
    aggregate : bool
        One row per distinct sample with its number of occurrences.
    fixed : mapping or sequence of pairs, optional
        Variables held at a value in this call, beside those fixed on the model (``Model.fix``):
        labels to values, or ``(variable, value)`` pairs (a binary 0/1, a spin -1/+1, an integer
        a value in its range, fixing its encoding's slots; a Quad's slot numbers to 0/1). A fixed
        slot starts every read at its value (whatever ``initial_states`` says), is never moved
        and is in every sample; the samplers read the QUBO of the other slots, the fixed ones'
        couplings folded into their linear terms and constant (its schedule computed on that
        part), and the energies are the whole QUBO's. Fixing members of a group that the moves
        keep fixes the others where the group leaves no choice (a one-hot group's 1 fixed: the
        rest at 0), repeatedly; ValueError naming the group and a variable when the fixings break
        a group, and naming a variable given two values (also against the model).
        ``parameters["fixed"]`` counts the slots fixed.
    num_replicas : int, optional
        Tempering's replicas per read, from 2 to 4096 (default 32).

    Returns
    -------
    SampleResult

    Raises
    ------
    SamplingInterrupted
        Ctrl-C: every read stops at its next check; ``.result`` holds what was done. A Ctrl-C at
        any other point of the call (before the run, or while its samples are collected and
        scored) raises it too, with the reads there are. Through an executor, the tasks are
        cancelled or told to stop (a thread or process pool's, a Dask client's; any other
        executor's run to their deadline), and their reads cut short are waited for up to 5 s.
    SamplingFailed
        Through an executor: a worker that cannot import korvalix, a task the engine cancelled or
        lost, a dead worker (a memory limit), or a piece of reads that is not what was asked;
        ``.result`` holds the reads that came back (``stop_reason == "failed"``).
    TypeError, ValueError
        An argument of the wrong type or out of range, naming it; the options of every method are
        checked whichever method runs, and ``polish``, ``aggregate`` and ``progress_bar`` take
        True or False only. ValueError too when the default schedule cannot be made because
        every coefficient is below about 1e-308.
    MemoryError
        The samples or the samplers' copy of the QUBO do not fit in memory.

    Examples
    --------
    >>> m = kx.Model()
    >>> x = m.binary_array("x", 3)
    >>> m.minimize(x.dot([2.0, -1.0, -3.0]))
    >>> m.add_one_hot("one", x, weight=10.0)
    Constraint('one', one-hot, 3 terms, rhs=1, weight=10)
    >>> result = kx.sample(m.compile(), num_reads=4, seed=2, num_sweeps=100)
    >>> result.best_sample.tolist(), result.best_energy, result.parameters["one_hot"]
    ([0, 0, 1], -3.0, ['one'])

    A ``korvalixfunc.Quad`` is sampled over its slot numbers:

    >>> import korvalixfunc as kf
    >>> quad = kf.Quad([0, 1], [[0, 1], [1]], [[1.0, -2.0], [0.5]])
    >>> kx.sample(quad, num_reads=2, seed=5, method="descent").best_energy
    -0.5
    """
    call = _Call(time.perf_counter())
    try:
        return _sample(call, qubo, method, num_reads, seed, num_sweeps, beta_range, beta_schedule, one_hot, polish,
                       initial_states, num_iterations, tenure, restart_after, time_limit, target_energy, num_threads,
                       executor, tasks, progress, progress_bar, aggregate, offset, num_variables, task_timeout,
                       fixed, num_replicas)
    except KeyboardInterrupt:
        raise SamplingInterrupted(call.interrupted()) from None
    except _executors.TaskFailure as failure:
        result = call.result("failed")
        raise SamplingFailed(f"{failure} ({len(result)} of {reads_asked(call)} reads came back)",
                             result) from failure.__cause__


def _default_tenure(slots: int, pairs: int) -> int:
    """Tabu's default tenure: a tenth of the slots on sparse graphs (a short tenure there lets the
    search circle among a few cuts for millions of iterations), shrinking with the degree to
    ``min(20, slots // 4)`` on dense ones (where each flip changes every other flip's change, and a
    long tenure keeps the search from the good flips)."""
    by_degree = 2 * slots * slots // (2 * pairs + slots) if slots else 0
    return max(min(20, slots // 4), min(slots // 10, by_degree))


# Tempering's default ladder: measured on G-set graphs of 800 to 10000 vertices in 10 s, 32
# temperatures gave cuts as good as 16 or better, 64 fewer rounds and worse cuts.
_DEFAULT_REPLICAS = 32


def _sample(call: _Call, qubo: Any, method: str, num_reads: Any, seed: Any, num_sweeps: Any, beta_range: Any,
            beta_schedule: Any, one_hot: Any, polish: Any, initial_states: Any, num_iterations: Any, tenure: Any,
            restart_after: Any, time_limit: Any, target_energy: Any, num_threads: Any, executor: Any, tasks: Any,
            progress: Callable[[Progress], Any] | None, progress_bar: Any, aggregate: Any, offset: Any,
            num_variables: Any, task_timeout: Any = None, fixed: Any = None,
            num_replicas: Any = None) -> SampleResult:
    started = call.started
    parameters = call.parameters
    if isinstance(qubo, QuboView):
        call.slots, call.compiled = qubo.num_variables, qubo
    # Every option becomes a plain value first, whichever method it is for (a wrong one is refused
    # even where it does not apply), and before the QUBO is read.
    check_method(method, {"auto": -1, **_METHOD_CODES})
    parameters["method"] = method
    reads_given = None if num_reads is None else check_count("num_reads", num_reads)
    parameters["num_reads"] = 10 if reads_given is None else reads_given  # until the run is planned
    if seed is None:
        seed = int.from_bytes(os.urandom(8), "little")
    seed = check_count("seed", seed)
    limit = check_seconds("time_limit", time_limit)
    target = None
    if target_energy is not None:
        target = check_not_nan(target_energy, "target_energy")
    if num_threads is None:
        threads = 1 if executor is not None else int(_arrays_native.worker_threads())
    else:
        threads = check_count("num_threads", num_threads, low=1, high=4096)
    if tasks is not None:
        tasks = check_count("tasks", tasks, low=1)
    silence = check_seconds("task_timeout", task_timeout)
    if silence == 0:
        raise ValueError("argument 'task_timeout': expected a number > 0 of seconds, got 0")
    if executor is not None:
        check_executor(executor)
    anneal = _anneal_options(num_sweeps, beta_range, beta_schedule, polish)
    iterations_ = None if num_iterations is None else check_count("num_iterations", num_iterations, low=1)
    tenure_given = None if tenure is None else check_count("tenure", tenure)
    restart_ = None if restart_after is None else check_count("restart_after", restart_after, low=1)
    replicas_ = None if num_replicas is None else check_count("num_replicas", num_replicas, low=2, high=4096)
    if method == "tempering" and anneal.beta_schedule is not None:
        raise ValueError("argument 'beta_schedule': tempering takes its ladder from 'beta_range' and 'num_replicas'")
    call.aggregate = check_flag("aggregate", aggregate)
    show = None if progress_bar is None else check_flag("progress_bar", progress_bar)
    source = call.source = _source(qubo, offset, num_variables)
    n = call.slots = source.n
    # a time limit with no count of reads fills the budget with reads: memory is then checked per round
    if not fits_in_memory(parameters["num_reads"], max(n, 1)):
        raise MemoryError(f"{parameters['num_reads']} reads of {n} slots need more than this machine's memory")
    parameters["seed"] = seed
    whole = source
    chosen = _chosen_groups(source, one_hot)
    ones = {name: k for name, (_, k) in chosen}  # as the model states them, before any fixing
    fixing = _fixing(source, chosen, fixed)
    if fixing is not None:  # the samplers read the unfixed part; the call's rows are the whole QUBO's
        source = call.source = fixing.source
        n = call.slots = source.n
        call.expand = fixing.expand
        chosen = fixing.groups
    parameters["fixed"] = 0 if fixing is None else int(fixing.slots.size)
    if method == "auto":
        method = choose_method(source, _moves_of(n, chosen) if chosen else _single_flips(n), limit)
        parameters.update(method=method, method_asked="auto")
    moves = _single_flips(n) if method in ("tabu", "tempering") or not chosen else _moves_of(n, chosen)
    parameters["one_hot"] = list(moves.names)
    parameters["cardinality"] = {name: ones[name] for name in moves.names if ones[name] != 1}
    if tenure_given is not None:
        check_tenure(tenure_given, n)
    local_limit = limit is not None and executor is None
    # the work per read fitted to the budget: a local run with a time limit and the work not given
    fit = local_limit and ((method in ("anneal", "tempering") and anneal.sweeps == 0 and anneal.beta_schedule is None)
                           or (method == "tabu" and iterations_ is None))
    if anneal.sweeps == 0:
        anneal.sweeps = 1000
    betas: npt.NDArray[np.float64] | tuple[float, float, int] = np.zeros(0)
    iterations = tenure_ = restart = replicas = 0
    if method in ("anneal", "tempering"):
        betas = _schedule(source, moves, anneal, parameters)
        parameters["polish"] = anneal.polish
    if method == "tempering":
        replicas = _DEFAULT_REPLICAS if replicas_ is None else replicas_
        parameters["num_replicas"] = replicas
    elif method == "tabu":
        iterations = max(10000, 100 * n) if iterations_ is None else iterations_
        tenure_ = _default_tenure(n, int(source.graph.num_couplings)) if tenure_given is None else tenure_given
        check_tenure(tenure_, n)
        restart = max(1000, 10 * n) if restart_ is None else restart_
        parameters.update(num_iterations=iterations, tenure=tenure_, restart_after=restart)
    initial = _initial(whole, initial_states)
    if initial is not None and fixing is not None:
        initial = np.ascontiguousarray(initial[:, fixing.free])  # a fixed slot starts at its value
    parameters.update(time_limit=limit, target_energy=target, initial_states=0 if initial is None else initial.shape[0])
    plan = _Plan(method, seed, parameters["num_reads"], betas, anneal.polish, iterations, tenure_, restart, moves,
                 initial, target, replicas)
    if local_limit:
        # a count of reads given is kept exactly; else the reads of a round suit the threads
        plan.num_reads = reads_given if reads_given is not None else round_reads(plan, threads)
    unit = {"anneal": "sweep", "tabu": "iteration", "descent": "read", "tempering": "round"}[method]
    totals = [plan.num_reads, plan.work_per_read() * plan.num_reads]  # reads and work planned, as planned so far
    # tqdm is imported here, if at all: before the run (a fitted run's total is known after its pilot)
    bar = _progress_bar(show, None if fit else totals[1], unit)
    setup = call.setup = time.perf_counter() - started
    remaining = None if limit is None else max(0.0, limit - setup)
    shown = 0

    def report(reads_done: int, work: int, best: float | None = None) -> None:
        nonlocal shown
        if progress is not None:
            progress(Progress(reads_done, totals[0], work, totals[1], time.perf_counter() - started, best))
        if bar is not None:
            if getattr(bar, "total", totals[1]) != totals[1]:  # the budget's plan has grown
                bar.total = totals[1]
                bar.refresh()
            if work > shown:
                bar.update(work - shown)
                shown = work

    try:
        if executor is None:
            fill = None if limit is None else _Fill(started + limit, limit, fit, reads_given is None)
            reason = _run_local(call, source, plan, remaining, threads, report, fill, totals)
        else:
            # one deadline for the whole call, in wall-clock time: every task, wherever it runs, is told it
            deadline = None if remaining is None else time.time() + remaining
            reason = _run_executor(call, source, plan, executor, deadline, limit, threads, tasks, report, silence)
    finally:
        if bar is not None:
            bar.close()
    return call.result(reason)


def choose_method(source: _Source, moves: _Moves, time_limit: float | None) -> str:
    """The method ``method="auto"`` runs, from the QUBO's structure: annealing with one-hot moves
    where the model has one-hot groups the moves keep (tours, assignments); tabu search on dense
    QUBOs and on models whose constraints are all penalties; annealing on sparse graphs. (The
    budget does not change the choice today; it is here for the rules that will.)"""
    del time_limit
    n = source.n
    if moves.names:
        return "anneal"
    if n < 2:
        return "descent"
    density = 2.0 * int(source.graph.num_couplings) / (n * (n - 1))
    if density >= _DENSE:
        return "tabu"
    if source.compiled is not None and source.compiled._constraints:
        return "tabu"
    # Sparse graphs anneal at every size and budget: on 8 threads in 10 s (best of 5 seeds, the
    # budget fitted to each method) annealing cut G35 7686, G60 14181 and G70 9582 where tempering,
    # its replicas swept eight side by side, cut 7683, 14175 and 9575 (its fitted reads ending after
    # 5 to 8 s of the 10); the planar G14, where tempering did best on one thread, anneals to its
    # best known 3064 too.
    return "anneal"


_DENSE = 0.1  # a QUBO with this share of its pairs coupled is dense: tabu's full scans pay there


def sample_graph(graph: Any, row: npt.NDArray[Any], col: npt.NDArray[Any], coef: npt.NDArray[Any], offset: float,
                 **options: Any) -> SampleResult:
    """:func:`sample` of a graph built from these coordinates (float64 energies evaluated from them)."""
    n = int(graph.num_variables)
    r, c = np.asarray(row).astype(np.intp), np.asarray(col).astype(np.intp)
    v = np.asarray(coef, dtype=np.float64)

    def energies(samples: npt.NDArray[Any]) -> npt.NDArray[np.float64]:
        x = samples.astype(np.float64)
        return np.asarray(offset + (x[:, r] * x[:, c]) @ v, dtype=np.float64)

    source = _Source(graph, n, energies, None, ("coo", n, row, col, coef, offset))
    return sample(source, **options)
