"""A compiled QUBO as the modules below ``korvalix.compiled`` see it, and samples read for it.

:class:`QuboView` is the abstract base of :class:`korvalix.CompiledQubo`: decoding and the
samplers work on it without importing the module that builds it. :func:`as_sample_array` reads
samples in every form the package takes (2-D arrays, mappings from label to value, dimod sample
sets) into one checked 0/1 array.
"""

from __future__ import annotations

import abc
import numbers
from collections.abc import Hashable, Mapping, Sequence
from typing import TYPE_CHECKING, Any, Protocol, Union

import numpy as np
import numpy.typing as npt

from . import _arrays as _arrays_native
from ._records import Block
from .constraints import Constraint

if TYPE_CHECKING:
    import dimod  # optional: loaded by load_dimod on first use

_SPIN_HINT = "the samples look like spins (-1/+1): convert them with x = (s + 1) // 2, or pass vartype='SPIN'"
_CHUNK_ELEMENTS = 1 << 16   # elements of one block of rows searched for a bad value

Coo = tuple[npt.NDArray[np.uint64], npt.NDArray[np.uint64], npt.NDArray[Union[np.float32, np.float64]]]
"""Rows, columns and coefficients (float32 or float64, the QUBO's type) of a QUBO's entries."""


class DimodModule(Protocol):
    """The parts of the dimod module that korvalix uses."""

    @property
    def BinaryQuadraticModel(self) -> type[dimod.BinaryQuadraticModel]: ...  # noqa: N802 - dimod's names
    @property
    def SampleSet(self) -> type[dimod.SampleSet]: ...  # noqa: N802
    @property
    def BINARY(self) -> dimod.Vartype: ...  # noqa: N802
    @property
    def SPIN(self) -> dimod.Vartype: ...  # noqa: N802


def load_dimod() -> DimodModule:
    """The dimod module; ImportError naming what to install when it is missing or broken."""
    try:
        import dimod
    except ModuleNotFoundError as exc:
        if exc.name != "dimod":
            raise ImportError(f"dimod is installed but failed to import: {exc}") from exc
        raise ImportError("to_bqm needs dimod: install it with 'pip install dimod'") from None
    except Exception as exc:
        raise ImportError(f"dimod is installed but failed to import: {type(exc).__name__}: {exc}") from exc
    return dimod


class QuboView(abc.ABC):
    """What decoding and the samplers read of a compiled QUBO (implemented by ``CompiledQubo``)."""

    _constraints: dict[Hashable, Constraint]
    _reductions: npt.NDArray[np.intp]  # rows (i, j, y): the auxiliaries y = x_i x_j, the last slots
    _plan: object  # the decoding plan, built on first use by korvalix.decoding
    _fixed: dict[int, int]  # slots fixed on the model, with their values

    @property
    @abc.abstractmethod
    def num_variables(self) -> int:
        """The number of binary slots."""

    @property
    @abc.abstractmethod
    def labels(self) -> list[Hashable]:
        """The label of each slot, in slot order."""

    @abc.abstractmethod
    def _label_tuple(self) -> tuple[Hashable, ...]: ...

    @abc.abstractmethod
    def _slot_index(self) -> dict[Hashable, int]: ...

    @abc.abstractmethod
    def _blocks(self) -> tuple[Block, ...]: ...

    @abc.abstractmethod
    def _coo_arrays(self) -> Coo: ...

    @abc.abstractmethod
    def _energies_of(self, samples: npt.NDArray[Any]) -> npt.NDArray[np.float64]: ...

    @abc.abstractmethod
    def _sampler_graph(self) -> _arrays_native.SamplerGraph: ...

    @abc.abstractmethod
    def reweighted(self, weights: Mapping[Hashable, float]) -> QuboView: ...

    @abc.abstractmethod
    def _fixed_bits(self, item: object, value: object) -> tuple[npt.NDArray[np.uint64], npt.NDArray[np.uint8]]:
        """The slots that fixing ``item`` (a variable or a label) to ``value`` sets, and their values."""


# -- reading samples ------------------------------------------------------------------------------
def is_spin_vartype(vartype: object, name: str = "vartype") -> bool:
    """True for ``"SPIN"`` (or ``dimod.SPIN``), False for ``"BINARY"`` (or ``dimod.BINARY``);
    ValueError naming ``name`` for anything else."""
    kind = vartype if isinstance(vartype, str) else getattr(vartype, "name", None)
    if kind == "SPIN":
        return True
    if kind == "BINARY":
        return False
    raise ValueError(f"argument '{name}': expected 'BINARY' or 'SPIN' (or dimod's vartypes), got {vartype!r}")


_BITS = {0: 0, 1: 1}  # 0 == 0.0 == False hash alike, so one lookup reads every 0/1 number
_SPINS = {-1: 0, 1: 1}  # a spin s as its slot's bit (s + 1) / 2
_PLAIN = frozenset({int, bool, float, np.int8, np.uint8, np.int16, np.uint16, np.int32, np.uint32,
                    np.int64, np.uint64, np.float16, np.float32, np.float64, np.bool_})
_NOT_A_NUMBER = 3
_NOT_A_BIT = 2


def _bit_code(value: object, table: dict[int, int] = _BITS) -> int:
    """The bit of a 0/1 number (of a -1/+1 one with ``table=_SPINS``), _NOT_A_BIT for another
    number, _NOT_A_NUMBER otherwise."""
    if type(value) in _PLAIN or (isinstance(value, (numbers.Real, np.bool_)) and not isinstance(value, (str, bytes))):
        try:
            code: int = table.get(value, _NOT_A_BIT)  # type: ignore[call-overload]
            return code
        except TypeError:
            return _NOT_A_BIT
    return _NOT_A_NUMBER


def _bad_value(what: str, where: str, value: object, code: int, spin: bool = False) -> Exception:
    expected = "-1 or +1" if spin else "0 or 1"
    if code == _NOT_A_NUMBER:
        return TypeError(f"argument '{what}': value {value!r} for {where} is not a number (expected {expected})")
    if spin:
        return ValueError(f"argument '{what}': value {value!r} for {where} is not -1 or +1 (the samples are spins)")
    hint = f"; {_SPIN_HINT}" if _is_minus_one(value) else ""
    return ValueError(f"argument '{what}': value {value!r} for {where} is not 0 or 1{hint}")


def _is_minus_one(value: object) -> bool:
    try:
        return bool(value == -1)
    except Exception:
        return False


def _from_mapping(compiled: QuboView, sample: Mapping[Hashable, Any], what: str,
                  spin: bool = False) -> npt.NDArray[np.int8]:
    n = compiled.num_variables
    slot_of = compiled._slot_index()
    keys = list(sample.keys())
    values = list(sample.values())
    slots = np.fromiter((slot_of.get(k, -1) for k in keys), dtype=np.intp, count=len(keys))
    unknown = np.flatnonzero(slots < 0)
    if unknown.size:
        raise ValueError(f"argument '{what}': unknown label {keys[int(unknown[0])]!r}")
    table = _SPINS if spin else _BITS
    codes = np.fromiter((_bit_code(v, table) for v in values), dtype=np.int8, count=len(values))
    bad = np.flatnonzero(codes > 1)
    if bad.size:
        k = int(bad[0])
        raise _bad_value(what, f"label {keys[k]!r}", values[k], int(codes[k]), spin)
    seen = np.zeros(n, dtype=bool)
    seen[slots] = True
    missing = np.flatnonzero(~seen)
    if missing.size:
        raise ValueError(f"argument '{what}': no value for label {compiled._label_tuple()[int(missing[0])]!r}")
    out = np.empty(n, dtype=np.int8)
    out[slots] = codes
    return out


def _from_mappings(compiled: QuboView, samples: Sequence[Any], what: str, spin: bool = False) -> npt.NDArray[np.int8]:
    out = np.empty((len(samples), compiled.num_variables), dtype=np.int8)
    for k, sample in enumerate(samples):
        if not isinstance(sample, Mapping):
            raise TypeError(f"argument '{what}': item {k} is a {type(sample).__name__}, not a mapping from label to "
                            "value (a sequence of samples holds mappings or rows of slot values, not both)")
        out[k] = _from_mapping(compiled, sample, f"{what}[{k}]", spin)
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


def _checked(compiled: QuboView, array: npt.NDArray[Any], what: str,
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
        source = "in a sample set of spins" if labels is not None else "(the samples are spins)"
        raise ValueError(f"argument '{what}': value {value!r} at {where} (label {label!r}) is not -1 or +1 {source}")
    hint = f"; {_SPIN_HINT}" if value == -1 else ""
    raise ValueError(f"argument '{what}': value {value!r} at {where} is not 0 or 1 (label {label!r}){hint}")


def _is_sampleset(obj: object) -> bool:
    return hasattr(obj, "record") and hasattr(obj, "variables")


def _from_sampleset(compiled: QuboView, sampleset: Any, what: str, spin: bool | None = None) -> npt.NDArray[np.int8]:
    n = compiled.num_variables
    record = np.asarray(sampleset.record.sample)
    if record.ndim != 2:
        raise ValueError(f"argument '{what}': the sample set's samples have shape {record.shape}, "
                         "not (samples x variables)")
    if record.shape[0] == 0:
        return np.zeros((0, n), dtype=np.int8)
    variables = list(sampleset.variables)
    if record.shape[1] != len(variables):
        raise ValueError(f"argument '{what}': the sample set's samples have shape {record.shape}, "
                         f"but it has {len(variables)} variables")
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
    own = getattr(vartype, "name", vartype) == "SPIN"
    if spin is not None and spin != own:
        raise ValueError(f"argument 'vartype': {'SPIN' if spin else 'BINARY'} was asked for, but the sample set "
                         f"is {'SPIN' if own else 'BINARY'}")
    spin = own
    if record.dtype.kind not in "biuf":
        raise TypeError(f"argument '{what}': expected numbers in the sample set, got {record.dtype}")
    _checked(compiled, record, what, variables, spin)
    out = np.empty((record.shape[0], n), dtype=np.int8)
    out[:, slots] = (record + 1) // 2 if spin else record
    return out


def as_sample_array(compiled: QuboView, samples: Any, single: bool = False,
                    what: str = "samples", vartype: object = None) -> npt.NDArray[Any]:
    """Checked samples as a C-contiguous 2-D array (samples x slots) of 0/1 values: int8, uint8 or
    bool (the caller's own array when it already is one), from a 2-D array, a sequence of mappings
    or of rows, one mapping, one 1-D array (with ``single``) or a dimod SampleSet. No samples give
    shape ``(0, slots)``. With ``vartype="SPIN"`` every value is a spin -1/+1, read as the bit
    ``(s + 1) / 2`` of its slot; a sample set is read in its own vartype (None, the default), which
    an explicit ``vartype`` must match.

    Raises
    ------
    TypeError
        Values that are not numbers; a sequence mixing mappings and rows.
    ValueError
        A value other than 0/1 (naming the sample, slot and label), a wrong shape, an unknown or a
        missing label.
    """
    n = compiled.num_variables
    spin = None if vartype is None else is_spin_vartype(vartype)
    if _is_sampleset(samples):
        return _from_sampleset(compiled, samples, what, spin)
    spin = bool(spin)
    if isinstance(samples, Mapping):
        return _from_mapping(compiled, samples, what, spin)[None, :]
    if isinstance(samples, Sequence) and not isinstance(samples, (str, bytes)) and len(samples) \
            and isinstance(samples[0], Mapping):
        return _from_mappings(compiled, samples, what, spin)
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
    _checked(compiled, array, what, spin=spin)
    if spin:
        return np.asarray(array > 0, dtype=np.int8)
    if array.dtype.kind in "iu" and array.dtype.itemsize == 1 or array.dtype.kind == "b":
        return np.ascontiguousarray(array)
    return array.astype(np.int8)
