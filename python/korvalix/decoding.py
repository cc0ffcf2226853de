"""From a solver's answer back to the model: variable values, energy and broken constraints.

Samples are read into one 0/1 array (samples x slots) and decoded through arrays: the values of
the integers and the left-hand sides of the constraints are linear forms over the slots, computed
for every sample at once by the native kernel (:func:`korvalix.arrays.linear_forms`); what follows
from them runs in blocks of rows so that its temporaries stay small. The result keeps the samples
bit-packed; the per-sample dictionaries of :class:`Decoded` are built only when asked for.
"""

from __future__ import annotations

from collections.abc import Hashable, Iterator
from dataclasses import dataclass
from typing import Any, TypeAlias, cast, overload

import numpy as np
import numpy.typing as npt

from . import arrays as _arrays
from ._qubo import QuboView, _is_sampleset
from ._records import exact_integer_weights
from ._qubo import as_sample_array as as_sample_array
from .polynomial import REDUCTIONS

IntegerValues: TypeAlias = npt.NDArray[np.int64] | npt.NDArray[np.object_]
"""Values of an integer variable: int64, or Python ints in an object array for bounds beyond 2**53."""

BROKEN_TOLERANCE = 1e-9
"""A constraint counts as broken when its violation exceeds this."""

_CHUNK_ELEMENTS = 1 << 16   # elements of one block of rows in the temporaries (512 KiB of float64)
_EXACT = float(1 << 53)     # integer values below this are exact in float64


# -- the decoding plan of a compiled QUBO ----------------------------------------------------------
@dataclass(frozen=True)
class _Plan:
    """What decoding needs of a compiled QUBO, in array form (built once per QUBO)."""

    n: int
    value_labels: tuple[Hashable, ...]   # registry order: binaries and integers
    bin_cols: npt.NDArray[np.intp]       # slot of each binary value
    bin_pos: npt.NDArray[np.intp]        # its place in value_labels
    int_pos: npt.NDArray[np.intp]
    int_labels: tuple[Hashable, ...]
    int_offsets: npt.NDArray[np.float64]
    int_exact: bool                      # every value is below 2**53: exact in float64 sums
    con_names: tuple[Hashable, ...]
    # linear forms: the integers (first) and the left-hand sides of the linear constraints
    lin_cons: npt.NDArray[np.intp]       # constraint number of each linear form after the integers
    lin_shift: npt.NDArray[np.float64]   # lhs constant - rhs
    lin_sign: npt.NDArray[np.float64]    # +1 (<=, at-most-one, ==, one-hot) or -1 (>=)
    lin_abs: npt.NDArray[np.bool_]       # == and one-hot: |lhs - rhs|
    form_slots: npt.NDArray[np.uint64]   # the terms of all forms, form by form
    form_coefs: npt.NDArray[np.float64]
    form_starts: npt.NDArray[np.uint64]  # first term of each form
    num_forms: int
    orders: tuple[tuple[int, npt.NDArray[np.intp]], ...]  # order rules: constraint number, slots
    penalty_cons: tuple[int, ...]        # constraint numbers of the penalties given as expressions
    blocks: tuple[tuple[Any, float, float], ...]  # each constraint's penalty block, its constant, its weight
    reductions: npt.NDArray[np.intp]     # auxiliaries (i, j, y); their count of broken ones is the last column
    bin_spins: npt.NDArray[np.bool_] | None = None  # which binary values are spins (None: none is)
    exact: _ExactIntegers | None = None  # the integers in Python int arithmetic, when not int_exact


@dataclass(frozen=True)
class _SlotSums:
    """Integers computed as ``offset + sum of the weights of their set slots`` in one dtype: int64
    when every partial sum stays below 2**63, Python ints (object) beyond."""

    cols: npt.NDArray[np.intp]      # their columns among the integers
    slots: npt.NDArray[np.intp]     # their slots, integer by integer
    weights: npt.NDArray[Any]       # the slots' weights
    starts: npt.NDArray[np.intp]    # first slot of each integer (each has one at least)
    offsets: npt.NDArray[Any]


@dataclass(frozen=True)
class _ExactIntegers:
    """How to decode the integers of a plan whose values float64 may not hold exactly."""

    fixed_cols: npt.NDArray[np.intp]       # integers without slots: their value is their offset
    fixed_values: npt.NDArray[np.object_]
    sums: tuple[_SlotSums, ...]


def build_plan(compiled: QuboView) -> _Plan:
    n = compiled.num_variables
    labels = compiled._label_tuple()
    blocks = compiled._blocks()
    is_int = np.zeros(n, dtype=bool)
    ints = [b.integer for b in blocks if b.integer is not None]
    value_labels: list[Hashable] = []
    bin_pos: list[int] = []
    int_pos: list[int] = []
    spin_pos: list[int] = []
    for b in blocks:
        if b.integer is not None:
            is_int[b.first: b.first + b.size] = True
            int_pos.append(len(value_labels))
            value_labels.append(b.name)
        else:
            if b.spin:
                spin_pos.extend(range(len(bin_pos), len(bin_pos) + b.size))
            bin_pos.extend(range(len(value_labels), len(value_labels) + b.size))
            value_labels.extend(labels[b.first: b.first + b.size])
    reductions = compiled._reductions
    bin_cols = np.flatnonzero(~is_int[: n - reductions.shape[0]]).astype(np.intp)  # auxiliaries are not values

    slot_parts: list[npt.NDArray[Any]] = []
    coef_parts: list[npt.NDArray[Any]] = []
    sizes: list[int] = []
    for info in ints:
        slot_parts.append(np.arange(info.first, info.first + info.size, dtype=np.intp))
        coef_parts.append(np.asarray(info.weights, dtype=np.float64))
        sizes.append(info.size)
    names = tuple(compiled._constraints) + ((REDUCTIONS,) if reductions.size else ())
    lin_cons, shift, sign, absolute = [], [], [], []
    orders: list[tuple[int, npt.NDArray[np.intp]]] = []
    penalty_cons: list[int] = []
    for k, con in enumerate(compiled._constraints.values()):
        if con.kind == "penalty":
            penalty_cons.append(k)
            continue
        idx, coef = con.lhs.terms()
        if con.kind == "order":
            orders.append((k, idx.astype(np.intp)))
            continue
        lin_cons.append(k)
        shift.append(con.lhs.constant - con.rhs)
        sign.append(-1.0 if con.kind == ">=" else 1.0)
        absolute.append(con.kind in ("==", "one-hot"))
        slot_parts.append(idx.astype(np.intp))
        coef_parts.append(coef.astype(np.float64))
        sizes.append(idx.size)
    size_arr = np.asarray(sizes, dtype=np.intp)
    starts = np.concatenate(([0], np.cumsum(size_arr)[:-1])).astype(np.intp) if sizes else np.zeros(0, np.intp)
    form_slots = np.concatenate(slot_parts) if slot_parts else np.zeros(0, np.intp)
    form_coefs = np.concatenate(coef_parts) if coef_parts else np.zeros(0)
    num_forms = len(sizes)
    # float64 holds every value exactly while the weights' and the offset's magnitudes stay below 2**53
    exact = True
    if ints:
        int_sizes = size_arr[: len(ints)]
        total = np.abs(np.asarray([i.offset for i in ints], dtype=np.float64))
        filled = np.flatnonzero(int_sizes > 0)
        if filled.size:
            total[filled] += np.add.reduceat(np.abs(form_coefs[: int(int_sizes.sum())]), starts[filled])
        exact = bool(total.max() < _EXACT)
    return _Plan(n, tuple(value_labels), bin_cols, np.asarray(bin_pos, dtype=np.intp),
                 np.asarray(int_pos, dtype=np.intp), tuple(i.label for i in ints),
                 np.asarray([i.offset for i in ints], dtype=np.float64), exact, names,
                 np.asarray(lin_cons, dtype=np.intp), np.asarray(shift, dtype=np.float64),
                 np.asarray(sign, dtype=np.float64), np.asarray(absolute, dtype=bool),
                 form_slots.astype(np.uint64), form_coefs.astype(np.float64, copy=False), starts.astype(np.uint64),
                 num_forms, tuple(orders), tuple(penalty_cons),
                 tuple((*con.penalty, con.weight) for con in compiled._constraints.values()),
                 reductions, _spin_flags(len(bin_pos), spin_pos), None if exact else _exact_integers(ints))


_INT64_BOUND = 1 << 63


def _exact_integers(ints: list[Any]) -> _ExactIntegers:
    fixed_cols: list[int] = []
    fixed_values: list[int] = []
    groups: dict[bool, tuple[list[int], list[int], list[int], list[int], list[int]]] = {}
    known: dict[tuple[int, int, str], tuple[tuple[int, ...], int, bool]] = {}  # arrays share their bounds
    for col, info in enumerate(ints):
        key = (info.lower, info.upper, info.encoding)
        found = known.get(key)
        if found is None:
            weights, offset = exact_integer_weights(*key)
            assert len(weights) == info.size, info.label
            wide = sum(abs(w) for w in weights) + abs(offset) >= _INT64_BOUND
            found = known[key] = (weights, offset, wide)
        weights, offset, wide = found
        if not weights:
            fixed_cols.append(col)
            fixed_values.append(offset)
            continue
        cols, slots, all_weights, starts, offsets = groups.setdefault(wide, ([], [], [], [], []))
        cols.append(col)
        starts.append(len(slots))
        slots.extend(range(info.first, info.first + info.size))
        all_weights.extend(weights)
        offsets.append(offset)
    sums = []
    for wide, (cols, slots, all_weights, starts, offsets) in groups.items():
        dtype = object if wide else np.int64
        sums.append(_SlotSums(np.asarray(cols, dtype=np.intp), np.asarray(slots, dtype=np.intp),
                              _int_array(all_weights, dtype), np.asarray(starts, dtype=np.intp),
                              _int_array(offsets, dtype)))
    return _ExactIntegers(np.asarray(fixed_cols, dtype=np.intp), _int_array(fixed_values, object), tuple(sums))


def _int_array(values: list[int], dtype: Any) -> npt.NDArray[Any]:
    """A 1-D array of ``values`` (Python ints stay Python ints in an object array)."""
    out = np.empty(len(values), dtype=dtype)
    out[:] = values
    return out


def _spin_flags(count: int, positions: list[int]) -> npt.NDArray[np.bool_] | None:
    if not positions:
        return None
    flags = np.zeros(count, dtype=np.bool_)
    flags[positions] = True
    return flags


def plan_of(compiled: QuboView) -> _Plan:
    """The decoding plan of ``compiled``, built on first use and kept on it."""
    plan = compiled._plan
    if not isinstance(plan, _Plan):
        plan = compiled._plan = build_plan(compiled)
    return plan


def _frozen(array: npt.NDArray[Any]) -> npt.NDArray[Any]:
    """A read-only view of a read-only array that owns its memory: the view cannot be made
    writable again (a view of a foreign buffer could)."""
    if array.base is not None:
        array = array.copy()
    array.flags.writeable = False
    view = array.view()
    view.flags.writeable = False
    return view


# -- results --------------------------------------------------------------------------------------
class DecodedBatch:
    """Decoded samples in array form: what :func:`decode_many` gives, without one Python object
    per sample.

    The samples are kept bit-packed; every array handed out is read-only or a new array.
    ``batch[k]`` (and iteration) gives the :class:`Decoded` of sample ``k``. Made by
    ``CompiledQubo.decode_arrays`` and ``SampleResult.decode``.

    Parameters
    ----------
    plan : _Plan
        What decoding needs of the compiled QUBO.
    packed : numpy.ndarray
        The samples, bit-packed by row.
    energies : numpy.ndarray
        The energy of each sample.
    ints : numpy.ndarray
        The value of each integer in each sample.
    violations : numpy.ndarray
        The violation of each constraint in each sample.

    Attributes
    ----------
    energies : numpy.ndarray
        The energy of each sample (float64, read-only).
    integers : dict
        Each integer variable's label mapped to its value in every sample (int64, read-only;
        object arrays of Python ints for bounds beyond 2**53).
    violations : dict
        Each constraint's name mapped to by how much every sample breaks it (float64, read-only;
        0.0 where it holds; a penalty's value where it is above 0).
    penalties : dict
        Each constraint's name mapped to its penalty energy in every sample: its weight times its
        penalty block's value, the block's constant included (float64, read-only; computed when
        first read). With the objective's value they add up to the energy.

    Examples
    --------
    >>> m = kx.Model()
    >>> k = m.integer("k", 0, 3)
    >>> m.add_inequality("small", k, "<=", 1, weight=2.0)
    Constraint('small', <=, 2 terms, rhs=1, weight=2)
    >>> q = m.compile()
    >>> batch = q.decode_arrays(np.array([[1, 0, 0], [1, 1, 0]]))
    >>> batch.integers["k"].tolist(), batch.violations["small"].tolist(), batch.feasible.tolist()
    ([1, 3], [0.0, 2.0], [True, False])
    >>> batch[1].broken
    {'small': 2.0}
    >>> batch.penalties["small"].tolist()
    [0.0, 8.0]
    """

    __slots__ = ("_plan", "_packed", "_energies", "_energy_list", "_ints", "_viol", "_infeasible", "_pen")

    def __init__(self, plan: _Plan, packed: npt.NDArray[np.uint8], energies: npt.NDArray[np.float64],
                 ints: npt.NDArray[Any], violations: npt.NDArray[np.float64]) -> None:
        self._plan = plan
        self._packed = _frozen(packed)
        self._energies = _frozen(energies)
        self._energy_list: list[float] | None = None
        self._ints = _frozen(ints)
        self._viol = _frozen(violations)
        broken = violations > BROKEN_TOLERANCE
        self._infeasible = _frozen(broken.any(axis=1) if violations.shape[1] else np.zeros(len(energies), bool))
        self._pen: npt.NDArray[np.float64] | None = None

    def __len__(self) -> int:
        return int(self._energies.shape[0])

    @overload
    def __getitem__(self, k: int) -> Decoded: ...
    @overload
    def __getitem__(self, k: slice) -> list[Decoded]: ...
    def __getitem__(self, k: int | slice) -> Decoded | list[Decoded]:
        if isinstance(k, slice):
            return [self[i] for i in range(*k.indices(len(self)))]
        m = len(self)
        i = int(k)
        if not -m <= i < m:
            raise IndexError(f"sample {k} is out of range for {m} samples")
        return Decoded._of(self, i % m, float(self._energies[i]))

    def __iter__(self) -> Iterator[Decoded]:
        return iter(self.to_list())

    def to_list(self) -> list[Decoded]:
        """A :class:`Decoded` per sample; their dictionaries are built when first read.

        Returns
        -------
        list of Decoded
            One per sample, in order.

        Examples
        --------
        >>> m = kx.Model()
        >>> m.minimize(m.binary("b"))
        >>> [d.energy for d in m.compile().decode_arrays([[0], [1]]).to_list()]
        [0.0, 1.0]
        """
        of = Decoded._of
        return [of(self, k, e) for k, e in enumerate(self._energies.tolist())]

    @property
    def energies(self) -> npt.NDArray[np.float64]:
        """The energy of each sample (float64, read-only).
        """
        return self._energies.view()

    @property
    def samples(self) -> npt.NDArray[np.int8]:
        """The samples (int8, samples x slots), a new array."""
        return np.unpackbits(self._packed, axis=1, count=self._plan.n).view(np.int8)

    @property
    def integers(self) -> dict[Hashable, IntegerValues]:
        """Each integer variable's label mapped to its values (read-only arrays).
        """
        return dict(zip(self._plan.int_labels, self._ints.T))

    @property
    def violations(self) -> dict[Hashable, npt.NDArray[np.float64]]:
        """Each constraint's name mapped to by how much every sample breaks it (read-only arrays).
        """
        return dict(zip(self._plan.con_names, self._viol.T))

    @property
    def penalties(self) -> dict[Hashable, npt.NDArray[np.float64]]:
        """Each constraint's name mapped to its penalty energy in every sample (read-only arrays).
        """
        return dict(zip(self._plan.con_names, self._penalty_energies().T))

    def _penalty_energies(self) -> npt.NDArray[np.float64]:
        """Samples x constraints: each constraint's weight times its block's value (made once)."""
        if self._pen is None:
            m, blocks = len(self), self._plan.blocks
            pen = np.zeros((m, len(blocks)))
            if m:
                samples = self.samples
                for k, (quad, const, weight) in enumerate(blocks):
                    pen[:, k] = np.asarray(_arrays.energies(quad, samples, offset=const), dtype=np.float64)
                    pen[:, k] *= weight
            self._pen = _frozen(pen)
        return self._pen

    @property
    def broken(self) -> dict[Hashable, npt.NDArray[np.bool_]]:
        """Each constraint's name mapped to a mask of the samples that break it (new arrays)."""
        return dict(zip(self._plan.con_names, (self._viol > BROKEN_TOLERANCE).T))

    @property
    def feasible(self) -> npt.NDArray[np.bool_]:
        """True for each sample that breaks no constraint (a new array)."""
        return ~self._infeasible

    def value(self, label: Hashable) -> npt.NDArray[np.int8] | IntegerValues:
        """The value of one variable in every sample.

        Parameters
        ----------
        label : hashable
            A binary's, a spin's or an integer's label.

        Returns
        -------
        numpy.ndarray
            A new int8 array for a binary (0/1) or a spin (-1/+1); for an integer, its values (as
            :attr:`integers`).

        Examples
        --------
        >>> m = kx.Model()
        >>> b, k = m.binary("b"), m.integer("k", 5, 6)
        >>> batch = m.compile().decode_arrays([[1, 0], [0, 1]])
        >>> batch.value("b").tolist(), batch.value("k").tolist()
        ([1, 0], [5, 6])
        """
        plan = self._plan
        try:
            k = plan.int_labels.index(label)
        except ValueError:
            pass
        else:
            return cast(IntegerValues, np.array(self._ints[:, k]))
        slot, spin = _binary_slot(plan, label)
        bits = ((self._packed[:, slot >> 3] >> (7 - (slot & 7))) & 1).astype(np.int8)
        return np.asarray(2 * bits - 1 if spin else bits, dtype=np.int8)

    # used by Decoded
    def _row(self, k: int) -> npt.NDArray[np.int8]:
        return np.unpackbits(self._packed[k], count=self._plan.n).view(np.int8)

    def _values(self, k: int) -> dict[Hashable, int]:
        plan = self._plan
        bits = self._row(k)[plan.bin_cols]
        if plan.bin_spins is not None:
            bits[plan.bin_spins] = 2 * bits[plan.bin_spins] - 1  # spins: -1/+1
        if plan.int_exact:
            row = np.empty(len(plan.value_labels), dtype=np.int64)
            row[plan.bin_pos] = bits
            row[plan.int_pos] = self._ints[k]
            return dict(zip(plan.value_labels, row.tolist()))
        obj = np.empty(len(plan.value_labels), dtype=object)
        obj[plan.bin_pos] = bits.tolist()
        obj[plan.int_pos] = self._ints[k].tolist()
        return dict(zip(plan.value_labels, obj.tolist()))

    def _penalties(self, k: int) -> dict[Hashable, float]:
        return dict(zip(self._plan.con_names, self._penalty_energies()[k].tolist()))

    def _broken(self, k: int) -> dict[Hashable, float]:
        if not self._infeasible[k]:
            return {}
        row = self._viol[k]
        names = self._plan.con_names
        return {names[int(i)]: float(row[i]) for i in np.flatnonzero(row > BROKEN_TOLERANCE)}

    def __repr__(self) -> str:
        m = len(self)
        feasible = int(m - np.count_nonzero(self._infeasible))
        low = f", lowest energy {float(self._energies.min()):g}" if m else ""
        return (f"DecodedBatch({m} samples x {self._plan.n} slots, {len(self._plan.int_labels)} integers, "
                f"{len(self._plan.con_names)} constraints; {feasible} feasible{low})")


def _binary_slot(plan: _Plan, label: Hashable) -> tuple[int, bool]:
    """The slot of a binary's or a spin's label, and whether it is a spin."""
    try:
        pos = plan.value_labels.index(label)
    except ValueError:
        raise ValueError(f"argument 'label': unknown variable {label!r}") from None
    k = int(np.searchsorted(plan.bin_pos, pos))
    return int(plan.bin_cols[k]), plan.bin_spins is not None and bool(plan.bin_spins[k])


class Decoded:
    """One decoded sample.

    Decoded samples of :func:`decode_many` build ``sample``, ``values`` and ``broken`` when they are
    first read; each is then the sample's own object.

    Parameters
    ----------
    sample : numpy.ndarray
        The slot values.
    values : dict
        The variables' values.
    energy : float
        The energy.
    broken : dict, optional
        The broken constraints (none by default).
    penalties : dict, optional
        The penalty energy of each constraint (none by default).

    Attributes
    ----------
    sample : numpy.ndarray
        The slot values (0/1, int8) in slot order.
    values : dict
        Each binary's label mapped to 0 or 1, each spin's to -1 or +1 and each integer's label to
        its value (slots of an integer are not listed on their own), in the order the variables
        were made.
    energy : float
        The QUBO energy, offset included.
    broken : dict
        Each constraint that the sample breaks, mapped to by how much (``|lhs - rhs|`` for an
        equality or one-hot, the excess for an inequality or at-most-one, the number of
        out-of-order slots for an order-encoded integer, the value of a penalty given as an
        expression); under ``korvalix.polynomial.REDUCTIONS``, the number of auxiliaries of a
        reduced polynomial objective that are not the product of their pair.
    penalties : dict
        Each constraint's name mapped to its penalty energy: its weight times its penalty block's
        value, the block's constant included.

    Examples
    --------
    >>> m = kx.Model()
    >>> x = m.binary_array("x", 2)
    >>> m.add_one_hot("one", x, 2.0)
    Constraint('one', one-hot, 2 terms, rhs=1, weight=2)
    >>> d = m.compile().decode({("x", 0): 1, ("x", 1): 1})
    >>> d.values, d.energy, d.broken, d.feasible
    ({('x', 0): 1, ('x', 1): 1}, 2.0, {'one': 1.0}, False)
    >>> d.penalties
    {'one': 2.0}
    """

    __slots__ = ("_batch", "_index", "_sample", "_values", "_broken", "_penalties", "energy")

    def __init__(self, sample: npt.NDArray[np.int8], values: dict[Hashable, int], energy: float,
                 broken: dict[Hashable, float] | None = None, penalties: dict[Hashable, float] | None = None) -> None:
        self._batch: DecodedBatch | None = None
        self._index = 0
        self._sample: npt.NDArray[np.int8] | None = sample
        self._values: dict[Hashable, int] | None = values
        self._broken: dict[Hashable, float] | None = {} if broken is None else broken
        self._penalties: dict[Hashable, float] | None = {} if penalties is None else penalties
        self.energy = energy

    @classmethod
    def _of(cls, batch: DecodedBatch, index: int, energy: float) -> Decoded:
        self = object.__new__(cls)
        self._batch = batch
        self._index = index
        self._sample = self._values = self._broken = self._penalties = None
        self.energy = energy
        return self

    @property
    def sample(self) -> npt.NDArray[np.int8]:
        """The slot values (0/1, int8) in slot order.
        """
        if self._sample is None:
            assert self._batch is not None
            self._sample = self._batch._row(self._index)
        return self._sample

    @sample.setter
    def sample(self, value: npt.NDArray[np.int8]) -> None:
        """The slot values (0/1, int8) in slot order.
        """
        self._sample = value

    @property
    def values(self) -> dict[Hashable, int]:
        """Each variable's label mapped to its value, in the order the variables were made.
        """
        if self._values is None:
            assert self._batch is not None
            self._values = self._batch._values(self._index)
        return self._values

    @values.setter
    def values(self, value: dict[Hashable, int]) -> None:
        """Each variable's label mapped to its value, in the order the variables were made.
        """
        self._values = value

    @property
    def broken(self) -> dict[Hashable, float]:
        """Each constraint that the sample breaks, mapped to by how much.
        """
        if self._broken is None:
            assert self._batch is not None
            self._broken = self._batch._broken(self._index)
        return self._broken

    @broken.setter
    def broken(self, value: dict[Hashable, float]) -> None:
        """Each constraint that the sample breaks, mapped to by how much.
        """
        self._broken = value

    @property
    def penalties(self) -> dict[Hashable, float]:
        """Each constraint's name mapped to its penalty energy in this sample.
        """
        if self._penalties is None:
            assert self._batch is not None
            self._penalties = self._batch._penalties(self._index)
        return self._penalties

    @penalties.setter
    def penalties(self, value: dict[Hashable, float]) -> None:
        """Each constraint's name mapped to its penalty energy in this sample.
        """
        self._penalties = value

    @property
    def feasible(self) -> bool:
        """True when no constraint is broken."""
        if self._broken is None and self._batch is not None:
            return not bool(self._batch._infeasible[self._index])
        return not self.broken

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, Decoded):
            return NotImplemented
        return (self.energy == other.energy and np.array_equal(self.sample, other.sample)
                and self.values == other.values and self.broken == other.broken)

    __hash__ = None  # type: ignore[assignment]

    def __reduce__(self) -> tuple[Any, ...]:
        return (Decoded, (np.array(self.sample), self.values, self.energy, self.broken, self.penalties))

    def __repr__(self) -> str:
        values = self.values
        shown = ", ".join(f"{k!r}: {v}" for k, v in list(values.items())[:4])
        more = ", ..." if len(values) > 4 else ""
        return f"Decoded(energy={self.energy:g}, broken={self.broken!r}, values={{{shown}{more}}})"


# -- decoding -------------------------------------------------------------------------------------
def decode_arrays(compiled: QuboView, samples: Any, vartype: object = None) -> DecodedBatch:
    """Decode many samples into arrays (see :class:`DecodedBatch`): energies, integer values and
    violations for all samples at once (``vartype="SPIN"``: samples of -1/+1 values)."""
    array = as_sample_array(compiled, samples, vartype=vartype)
    plan = plan_of(compiled)
    m = array.shape[0]
    energies = compiled._energies_of(array)
    num_ints = len(plan.int_labels)
    ints = np.empty((m, num_ints), dtype=np.int64 if plan.int_exact else object)
    viol = np.zeros((m, len(plan.con_names)))
    if m and (plan.num_forms or plan.orders):
        # every form of every sample in one native pass, then the rest in blocks of rows small
        # enough that their temporaries stay in cache
        forms = np.asarray(_arrays.linear_forms(array, plan.form_slots, plan.form_coefs, plan.form_starts)) \
            if plan.num_forms else None
        rows = max(1, _CHUNK_ELEMENTS // max(1, plan.num_forms, len(plan.con_names)))
        lin = plan.lin_cons
        for start in range(0, m, rows):
            stop = min(m, start + rows)
            if forms is not None:
                if plan.int_exact:
                    values = np.add(forms[start:stop, :num_ints], plan.int_offsets)
                    ints[start:stop] = np.rint(values, out=values)
                lhs = np.add(forms[start:stop, num_ints:], plan.lin_shift)
                lhs *= plan.lin_sign
                lhs[:, plan.lin_abs] = np.abs(lhs[:, plan.lin_abs])
                viol[start:stop, lin] = np.maximum(lhs, 0.0, out=lhs)
            for k, slots in plan.orders:
                bits = array[start:stop, slots].astype(np.int8)
                # a set slot after a clear one breaks the prefix: count such steps
                viol[start:stop, k] = np.count_nonzero(bits[:, 1:] > bits[:, :-1], axis=1)
    if m:
        for k in plan.penalty_cons:
            quad, const, _ = plan.blocks[k]
            viol[:, k] = np.maximum(_arrays.energies(quad, array, offset=const), 0.0)
    if m and plan.exact is not None:
        _exact_values(plan.exact, array, ints)
    if m and plan.reductions.size:
        i, j, y = plan.reductions.T
        rows = max(1, _CHUNK_ELEMENTS // i.size)
        for start in range(0, m, rows):
            part = array[start: start + rows]
            viol[start: start + rows, -1] = np.count_nonzero((part[:, i] & part[:, j]) != part[:, y], axis=1)
    packed = np.packbits(array, axis=1)
    return DecodedBatch(plan, packed, energies, ints, viol)


def _exact_values(exact: _ExactIntegers, array: npt.NDArray[Any], ints: npt.NDArray[np.object_]) -> None:
    """The integers' values as Python ints, summed in int64 (or as Python ints for values whose
    partial sums could reach 2**63), in blocks of rows."""
    m = array.shape[0]
    if exact.fixed_cols.size:
        ints[:, exact.fixed_cols] = exact.fixed_values
    for group in exact.sums:
        zero = group.weights.dtype.type(0)
        rows = max(1, _CHUNK_ELEMENTS // group.slots.size)
        for start in range(0, m, rows):
            stop = min(m, start + rows)
            terms = np.where(array[start:stop, group.slots] != 0, group.weights, zero)
            values = np.add.reduceat(terms, group.starts, axis=1) + group.offsets
            ints[start:stop, group.cols] = values.astype(object)


def decode_many(compiled: QuboView, samples: Any, vartype: object = None) -> list[Decoded]:
    """Decode many samples; energies, values and violations are computed for all of them at once.

    Parameters
    ----------
    compiled : CompiledQubo
        The QUBO the samples are of.
    samples : array_like, sequence of mappings or dimod.SampleSet
        The samples (as ``CompiledQubo.energies`` reads them).
    vartype : {"BINARY", "SPIN"}, optional
        The values of the samples: 0/1 (the default, or a sample set's own vartype) or -1/+1.

    Returns
    -------
    list of Decoded
        Empty for no samples.

    Examples
    --------
    >>> m = kx.Model()
    >>> m.minimize(m.binary("b"))
    >>> [d.values for d in kx.decode_many(m.compile(), [[0], [1]])]
    [{'b': 0}, {'b': 1}]
    """
    return decode_arrays(compiled, samples, vartype).to_list()


def decode(compiled: QuboView, sample: Any, vartype: object = None) -> Decoded:
    """Decode one sample: a mapping from label to 0/1, an array in slot order or a dimod
    SampleSet (its lowest-energy sample).

    Parameters
    ----------
    compiled : CompiledQubo
        The QUBO the sample is of.
    sample : mapping, array_like or dimod.SampleSet
        The sample.
    vartype : {"BINARY", "SPIN"}, optional
        Its values: 0/1 (the default, or a sample set's own vartype) or -1/+1.

    Returns
    -------
    Decoded

    Raises
    ------
    ValueError
        No sample at all (an empty sample set or array), besides the errors of the samples.

    Examples
    --------
    >>> m = kx.Model()
    >>> k = m.integer("k", -1, 1)
    >>> kx.decode(m.compile(), [1, 1]).values
    {'k': 1}
    """
    if _is_sampleset(sample):
        if len(sample.record) == 0:
            raise ValueError("argument 'sample': the sample set holds no sample")
        sample = sample.truncate(1)
        array = as_sample_array(compiled, sample, what="sample", vartype=vartype)
    else:
        array = as_sample_array(compiled, sample, single=True, what="sample", vartype=vartype)
    if array.shape[0] == 0:
        raise ValueError(f"argument 'sample': there is no sample (shape {array.shape})")
    return decode_arrays(compiled, array[:1])[0]
