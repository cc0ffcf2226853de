"""From a solver's answer back to the model: variable values, energy and broken constraints.

Samples are read into one 0/1 array (samples x slots) and decoded through arrays: the values of
the integers and the left-hand sides of the constraints are linear forms over the slots, computed
for every sample at once by the native kernel (:func:`korvalix.arrays.linear_forms`); what follows
from them runs in blocks of rows so that its temporaries stay small. The result keeps the samples
bit-packed; the per-sample dictionaries of :class:`Decoded` are built only when asked for.
"""

from __future__ import annotations

import numbers
from collections.abc import Hashable, Iterator, Mapping, Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, overload

import numpy as np
import numpy.typing as npt

from . import arrays as _arrays

if TYPE_CHECKING:
    from .compiled import CompiledQubo

BROKEN_TOLERANCE = 1e-9
"""A constraint counts as broken when its violation exceeds this."""

_SPIN_HINT = "the samples look like spins (-1/+1): convert them with x = (s + 1) // 2"
_CHUNK_ELEMENTS = 1 << 16   # elements of one block of rows in the temporaries (512 KiB of float64)
_EXACT = float(1 << 53)     # integer values below this are exact in float64


# -- reading samples ------------------------------------------------------------------------------
_BITS = {0: 0, 1: 1}  # 0 == 0.0 == False hash alike, so one lookup reads every 0/1 number
_PLAIN = frozenset({int, bool, float, np.int8, np.uint8, np.int16, np.uint16, np.int32, np.uint32,
                    np.int64, np.uint64, np.float16, np.float32, np.float64, np.bool_})
_NOT_A_NUMBER = 3
_NOT_A_BIT = 2


def _bit_code(value: object) -> int:
    """0 or 1 for a 0/1 number, _NOT_A_BIT for another number, _NOT_A_NUMBER otherwise."""
    if type(value) in _PLAIN or (isinstance(value, (numbers.Real, np.bool_)) and not isinstance(value, (str, bytes))):
        try:
            code: int = _BITS.get(value, _NOT_A_BIT)  # type: ignore[call-overload]
            return code
        except TypeError:
            return _NOT_A_BIT
    return _NOT_A_NUMBER


def _bad_value(what: str, where: str, value: object, code: int) -> Exception:
    if code == _NOT_A_NUMBER:
        return TypeError(f"argument '{what}': value {value!r} for {where} is not a number (expected 0 or 1)")
    hint = f"; {_SPIN_HINT}" if _is_minus_one(value) else ""
    return ValueError(f"argument '{what}': value {value!r} for {where} is not 0 or 1{hint}")


def _is_minus_one(value: object) -> bool:
    try:
        return bool(value == -1)
    except Exception:
        return False


def _from_mapping(compiled: CompiledQubo, sample: Mapping[Hashable, Any], what: str) -> npt.NDArray[np.int8]:
    n = compiled.num_variables
    slot_of = compiled._slot_index()
    keys = list(sample.keys())
    values = list(sample.values())
    slots = np.fromiter((slot_of.get(k, -1) for k in keys), dtype=np.intp, count=len(keys))
    unknown = np.flatnonzero(slots < 0)
    if unknown.size:
        raise ValueError(f"argument '{what}': unknown label {keys[int(unknown[0])]!r}")
    codes = np.fromiter((_bit_code(v) for v in values), dtype=np.int8, count=len(values))
    bad = np.flatnonzero(codes > 1)
    if bad.size:
        k = int(bad[0])
        raise _bad_value(what, f"label {keys[k]!r}", values[k], int(codes[k]))
    seen = np.zeros(n, dtype=bool)
    seen[slots] = True
    missing = np.flatnonzero(~seen)
    if missing.size:
        raise ValueError(f"argument '{what}': no value for label {compiled._label_tuple()[int(missing[0])]!r}")
    out = np.empty(n, dtype=np.int8)
    out[slots] = codes
    return out


def _from_mappings(compiled: CompiledQubo, samples: Sequence[Any], what: str) -> npt.NDArray[np.int8]:
    out = np.empty((len(samples), compiled.num_variables), dtype=np.int8)
    for k, sample in enumerate(samples):
        if not isinstance(sample, Mapping):
            raise TypeError(f"argument '{what}': item {k} is a {type(sample).__name__}, not a mapping from label to "
                            "value (a sequence of samples holds mappings or rows of slot values, not both)")
        out[k] = _from_mapping(compiled, sample, f"{what}[{k}]")
    return out


def _first_bad(array: npt.NDArray[Any], spin: bool = False) -> tuple[int, int] | None:
    """Row and column of the first value that is not 0/1 (not -1/+1 with ``spin``), or None.
    Integer arrays are passed by two reductions (no temporaries); the position is searched in
    blocks of rows only when they fail, and always for floats."""
    if array.size == 0:
        return None
    kind = array.dtype.kind
    if not spin and kind == "b":
        return None
    if not spin and kind in "iu":
        if array.dtype.itemsize == 1:
            if int(array.view(np.uint8).max()) <= 1:
                return None
        elif int(array.min()) >= 0 and int(array.max()) <= 1:
            return None
    return _search(array, spin)


def _search(array: npt.NDArray[Any], spin: bool) -> tuple[int, int] | None:
    rows = max(1, _CHUNK_ELEMENTS // max(1, array.shape[1]))
    low = -1 if spin else 0
    for start in range(0, array.shape[0], rows):
        part = array[start:start + rows]
        bad = (part != low) & (part != 1)
        if bool(bad.any()):
            flat = int(np.argmax(bad))
            r, c = divmod(flat, array.shape[1])
            return start + r, c
    return None


def _checked(compiled: CompiledQubo, array: npt.NDArray[Any], what: str,
             labels: Sequence[Hashable] | None = None, spin: bool = False) -> None:
    """ValueError naming the sample, slot (or column) and label of the first value that is not
    0/1 (-1/+1 for a spin sample set)."""
    found = _first_bad(array, spin)
    if found is None:
        return
    row, col = found
    value = array[row, col].item()
    if labels is None:
        label = compiled._label_tuple()[col]
        where = f"sample {row}, slot {col}"
    else:
        label = labels[col]
        where = f"sample {row}"
    if spin:
        raise ValueError(f"argument '{what}': value {value!r} at {where} (label {label!r}) is not -1 or +1 "
                         "in a sample set of spins")
    hint = f"; {_SPIN_HINT}" if value == -1 else ""
    raise ValueError(f"argument '{what}': value {value!r} at {where} is not 0 or 1 (label {label!r}){hint}")


def _is_sampleset(obj: object) -> bool:
    return hasattr(obj, "record") and hasattr(obj, "variables")


def _from_sampleset(compiled: CompiledQubo, sampleset: Any, what: str) -> npt.NDArray[np.int8]:
    n = compiled.num_variables
    record = np.asarray(sampleset.record.sample)
    if record.ndim != 2 or record.shape[0] == 0:
        return np.zeros((0, n), dtype=np.int8)
    variables = list(sampleset.variables)
    if len(variables) != n:
        raise ValueError(f"argument '{what}': the sample set has {len(variables)} variables; the model has {n}")
    slot_of = compiled._slot_index()
    slots = np.fromiter((slot_of.get(v, -1) for v in variables), dtype=np.intp, count=n)
    unknown = np.flatnonzero(slots < 0)
    if unknown.size:
        raise ValueError(f"argument '{what}': the sample set has label {variables[int(unknown[0])]!r}, "
                         "which is not in the model")
    seen = np.zeros(n, dtype=bool)
    seen[slots] = True
    if not bool(seen.all()):
        missing = compiled._label_tuple()[int(np.flatnonzero(~seen)[0])]
        raise ValueError(f"argument '{what}': the sample set lacks label {missing!r}")
    vartype = getattr(sampleset, "vartype", None)
    spin = getattr(vartype, "name", vartype) == "SPIN"
    if record.dtype.kind not in "biuf":
        raise TypeError(f"argument '{what}': expected numbers in the sample set, got {record.dtype}")
    _checked(compiled, record, what, variables, spin)
    out = np.empty((record.shape[0], n), dtype=np.int8)
    out[:, slots] = (record + 1) // 2 if spin else record
    return out


def as_sample_array(compiled: CompiledQubo, samples: Any, single: bool = False,
                    what: str = "samples") -> npt.NDArray[Any]:
    """Checked samples as a C-contiguous 2-D array (samples x slots) of 0/1 values: int8, uint8 or
    bool (the caller's own array when it already is one), from a 2-D array, a sequence of mappings
    or of rows, one mapping, one 1-D array (with ``single``) or a dimod SampleSet. No samples give
    shape ``(0, slots)``.

    Raises
    ------
    TypeError
        Values that are not numbers; a sequence mixing mappings and rows.
    ValueError
        A value other than 0/1 (naming the sample, slot and label), a wrong shape, an unknown or a
        missing label.
    """
    n = compiled.num_variables
    if _is_sampleset(samples):
        return _from_sampleset(compiled, samples, what)
    if isinstance(samples, Mapping):
        return _from_mapping(compiled, samples, what)[None, :]
    if isinstance(samples, Sequence) and not isinstance(samples, (str, bytes)) and len(samples) \
            and isinstance(samples[0], Mapping):
        return _from_mappings(compiled, samples, what)
    try:
        array = np.asarray(samples)
    except (ValueError, TypeError):
        array = None
    if array is None or array.dtype == object:
        if isinstance(samples, Sequence) and any(isinstance(s, Mapping) for s in samples):
            raise TypeError(f"argument '{what}': the sequence mixes mappings and rows of slot values "
                            "(a sequence of samples holds one kind)")
        if array is None:
            raise ValueError(f"argument '{what}': not a rectangular array of 0/1 values")
    if array.dtype == object or array.dtype.kind not in "biuf":
        raise TypeError(f"argument '{what}': expected 0/1 numbers, got an array of {array.dtype}")
    if array.ndim == 1 and array.size == 0 and n > 0:
        array = array.reshape(0, n)  # no sample at all
    elif array.ndim == 1 and (single or array.size == n):
        array = array[None, :]
    if array.ndim != 2 or array.shape[1] != n:
        raise ValueError(f"argument '{what}': shape {array.shape} does not fit {n} variables (samples x {n})")
    _checked(compiled, array, what)
    if array.dtype.kind in "iu" and array.dtype.itemsize == 1 or array.dtype.kind == "b":
        return np.ascontiguousarray(array)
    return array.astype(np.int8)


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
    int_exact: bool                      # every value fits int64 exactly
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


def build_plan(compiled: CompiledQubo) -> _Plan:
    n = compiled.num_variables
    labels = compiled._label_tuple()
    blocks = compiled._blocks()
    is_int = np.zeros(n, dtype=bool)
    ints = [b.integer for b in blocks if b.integer is not None]
    value_labels: list[Hashable] = []
    bin_pos: list[int] = []
    int_pos: list[int] = []
    for b in blocks:
        if b.integer is not None:
            is_int[b.first: b.first + b.size] = True
            int_pos.append(len(value_labels))
            value_labels.append(b.name)
        else:
            bin_pos.extend(range(len(value_labels), len(value_labels) + b.size))
            value_labels.extend(labels[b.first: b.first + b.size])
    bin_cols = np.flatnonzero(~is_int).astype(np.intp)

    slot_parts: list[npt.NDArray[Any]] = []
    coef_parts: list[npt.NDArray[Any]] = []
    sizes: list[int] = []
    for info in ints:
        slot_parts.append(np.arange(info.first, info.first + info.size, dtype=np.intp))
        coef_parts.append(np.asarray(info.weights, dtype=np.float64))
        sizes.append(info.size)
    names = tuple(compiled._constraints)
    lin_cons, shift, sign, absolute = [], [], [], []
    orders: list[tuple[int, npt.NDArray[np.intp]]] = []
    for k, con in enumerate(compiled._constraints.values()):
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
                 num_forms, tuple(orders))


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
    ``batch[k]`` (and iteration) gives the :class:`Decoded` of sample ``k``.

    Attributes
    ----------
    energies : numpy.ndarray
        The energy of each sample (float64, read-only).
    integers : dict
        Each integer variable's label mapped to its value in every sample (int64, read-only;
        object arrays of Python ints for bounds beyond 2**53).
    violations : dict
        Each constraint's name mapped to by how much every sample breaks it (float64, read-only;
        0.0 where it holds).
    """

    __slots__ = ("_plan", "_packed", "_energies", "_energy_list", "_ints", "_viol", "_infeasible")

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
        """A :class:`Decoded` per sample; their dictionaries are built when first read."""
        of = Decoded._of
        return [of(self, k, e) for k, e in enumerate(self._energies.tolist())]

    @property
    def energies(self) -> npt.NDArray[np.float64]:
        return self._energies.view()

    @property
    def samples(self) -> npt.NDArray[np.int8]:
        """The samples (int8, samples x slots), a new array."""
        return np.unpackbits(self._packed, axis=1, count=self._plan.n).view(np.int8)

    @property
    def integers(self) -> dict[Hashable, npt.NDArray[Any]]:
        return dict(zip(self._plan.int_labels, self._ints.T))

    @property
    def violations(self) -> dict[Hashable, npt.NDArray[np.float64]]:
        return dict(zip(self._plan.con_names, self._viol.T))

    @property
    def broken(self) -> dict[Hashable, npt.NDArray[np.bool_]]:
        """Each constraint's name mapped to a mask of the samples that break it (new arrays)."""
        return dict(zip(self._plan.con_names, (self._viol > BROKEN_TOLERANCE).T))

    @property
    def feasible(self) -> npt.NDArray[np.bool_]:
        """True for each sample that breaks no constraint (a new array)."""
        return ~self._infeasible

    def value(self, label: Hashable) -> npt.NDArray[Any]:
        """The value of one variable (a binary's or an integer's label) in every sample (a new
        int8 array for a binary, the integer's array for an integer)."""
        plan = self._plan
        try:
            k = plan.int_labels.index(label)
        except ValueError:
            pass
        else:
            return np.array(self._ints[:, k])
        slot = _binary_slot(plan, label)
        return ((self._packed[:, slot >> 3] >> (7 - (slot & 7))) & 1).astype(np.int8)

    # used by Decoded
    def _row(self, k: int) -> npt.NDArray[np.int8]:
        return np.unpackbits(self._packed[k], count=self._plan.n).view(np.int8)

    def _values(self, k: int) -> dict[Hashable, int]:
        plan = self._plan
        bits = self._row(k)
        if plan.int_exact:
            row = np.empty(len(plan.value_labels), dtype=np.int64)
            row[plan.bin_pos] = bits[plan.bin_cols]
            row[plan.int_pos] = self._ints[k]
            return dict(zip(plan.value_labels, row.tolist()))
        obj = np.empty(len(plan.value_labels), dtype=object)
        obj[plan.bin_pos] = bits[plan.bin_cols].tolist()
        obj[plan.int_pos] = self._ints[k].tolist()
        return dict(zip(plan.value_labels, obj.tolist()))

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


def _binary_slot(plan: _Plan, label: Hashable) -> int:
    try:
        pos = plan.value_labels.index(label)
    except ValueError:
        raise ValueError(f"argument 'label': unknown variable {label!r}") from None
    return int(plan.bin_cols[int(np.searchsorted(plan.bin_pos, pos))])


class Decoded:
    """One decoded sample.

    Attributes
    ----------
    sample : numpy.ndarray
        The slot values (0/1, int8) in slot order.
    values : dict
        Each binary's label mapped to 0 or 1 and each integer's label to its value (slots of an
        integer are not listed on their own), in the order the variables were made.
    energy : float
        The QUBO energy, offset included.
    broken : dict
        Each constraint that the sample breaks, mapped to by how much (``|lhs - rhs|`` for an
        equality or one-hot, the excess for an inequality or at-most-one, the number of
        out-of-order slots for an order-encoded integer).

    Decoded samples of :func:`decode_many` build ``sample``, ``values`` and ``broken`` when they are
    first read; each is then the sample's own object.
    """

    __slots__ = ("_batch", "_index", "_sample", "_values", "_broken", "energy")

    def __init__(self, sample: npt.NDArray[np.int8], values: dict[Hashable, int], energy: float,
                 broken: dict[Hashable, float] | None = None) -> None:
        self._batch: DecodedBatch | None = None
        self._index = 0
        self._sample: npt.NDArray[np.int8] | None = sample
        self._values: dict[Hashable, int] | None = values
        self._broken: dict[Hashable, float] | None = {} if broken is None else broken
        self.energy = energy

    @classmethod
    def _of(cls, batch: DecodedBatch, index: int, energy: float) -> Decoded:
        self = object.__new__(cls)
        self._batch = batch
        self._index = index
        self._sample = self._values = self._broken = None
        self.energy = energy
        return self

    @property
    def sample(self) -> npt.NDArray[np.int8]:
        if self._sample is None:
            assert self._batch is not None
            self._sample = self._batch._row(self._index)
        return self._sample

    @sample.setter
    def sample(self, value: npt.NDArray[np.int8]) -> None:
        self._sample = value

    @property
    def values(self) -> dict[Hashable, int]:
        if self._values is None:
            assert self._batch is not None
            self._values = self._batch._values(self._index)
        return self._values

    @values.setter
    def values(self, value: dict[Hashable, int]) -> None:
        self._values = value

    @property
    def broken(self) -> dict[Hashable, float]:
        if self._broken is None:
            assert self._batch is not None
            self._broken = self._batch._broken(self._index)
        return self._broken

    @broken.setter
    def broken(self, value: dict[Hashable, float]) -> None:
        self._broken = value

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
        return (Decoded, (np.array(self.sample), self.values, self.energy, self.broken))

    def __repr__(self) -> str:
        values = self.values
        shown = ", ".join(f"{k!r}: {v}" for k, v in list(values.items())[:4])
        more = ", ..." if len(values) > 4 else ""
        return f"Decoded(energy={self.energy:g}, broken={self.broken!r}, values={{{shown}{more}}})"


# -- decoding -------------------------------------------------------------------------------------
def decode_arrays(compiled: CompiledQubo, samples: Any) -> DecodedBatch:
    """Decode many samples into arrays (see :class:`DecodedBatch`): energies, integer values and
    violations for all samples at once."""
    array = as_sample_array(compiled, samples)
    plan = compiled._decode_plan()
    m = array.shape[0]
    energies = compiled._energies_of(array)
    num_ints = len(plan.int_labels)
    ints = np.empty((m, num_ints), dtype=np.int64 if plan.int_exact else object)
    viol = np.zeros((m, len(plan.con_names)))
    if m and (plan.num_forms or plan.orders):
        # every form of every sample in one native pass, then the rest in blocks of rows small
        # enough that their temporaries stay in cache
        forms = _arrays.linear_forms(array, plan.form_slots, plan.form_coefs, plan.form_starts) \
            if plan.num_forms else None
        rows = max(1, _CHUNK_ELEMENTS // max(1, plan.num_forms, len(plan.con_names)))
        lin = plan.lin_cons
        for start in range(0, m, rows):
            stop = min(m, start + rows)
            if forms is not None:
                values = np.add(forms[start:stop, :num_ints], plan.int_offsets)
                np.rint(values, out=values)
                ints[start:stop] = values if plan.int_exact else np.frompyfunc(int, 1, 1)(values)
                lhs = np.add(forms[start:stop, num_ints:], plan.lin_shift)
                lhs *= plan.lin_sign
                lhs[:, plan.lin_abs] = np.abs(lhs[:, plan.lin_abs])
                viol[start:stop, lin] = np.maximum(lhs, 0.0, out=lhs)
            for k, slots in plan.orders:
                bits = array[start:stop, slots].astype(np.int8)
                # a set slot after a clear one breaks the prefix: count such steps
                viol[start:stop, k] = np.count_nonzero(bits[:, 1:] > bits[:, :-1], axis=1)
    packed = np.packbits(array, axis=1)
    return DecodedBatch(plan, packed, energies, ints, viol)


def decode_many(compiled: CompiledQubo, samples: Any) -> list[Decoded]:
    """Decode many samples; energies, values and violations are computed for all of them at once
    (:func:`decode_arrays`). No samples give an empty list."""
    return decode_arrays(compiled, samples).to_list()


def decode(compiled: CompiledQubo, sample: Any) -> Decoded:
    """Decode one sample: a mapping from label to 0/1, an array in slot order or a dimod
    SampleSet (its lowest-energy sample).

    Raises
    ------
    ValueError
        No sample at all (an empty sample set or array), besides the errors of the samples.
    """
    if _is_sampleset(sample):
        if len(sample.record) == 0:
            raise ValueError("argument 'sample': the sample set holds no sample")
        sample = sample.truncate(1)
        array = as_sample_array(compiled, sample, what="sample")
    else:
        array = as_sample_array(compiled, sample, single=True, what="sample")
    if array.shape[0] == 0:
        raise ValueError(f"argument 'sample': there is no sample (shape {array.shape})")
    return decode_arrays(compiled, array[:1])[0]
