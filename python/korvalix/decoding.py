"""From a solver's answer back to the model: variable values, energy and broken constraints."""

from __future__ import annotations

from collections.abc import Hashable, Mapping, Sequence
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any

import numpy as np
import numpy.typing as npt

if TYPE_CHECKING:
    from .compiled import CompiledQubo


@dataclass
class Decoded:
    """One decoded sample.

    Attributes
    ----------
    sample : numpy.ndarray
        The slot values (0/1, int8) in slot order.
    values : dict
        Each binary's label mapped to 0 or 1 and each integer's label to its value (slots of an
        integer are not listed on their own).
    energy : float
        The QUBO energy, offset included.
    broken : dict
        Each constraint that the sample breaks, mapped to by how much (``|lhs - rhs|`` for an
        equality or one-hot, the excess for an inequality or at-most-one, the number of
        out-of-order slots for an order-encoded integer).
    """

    sample: npt.NDArray[np.int8]
    values: dict[Hashable, int]
    energy: float
    broken: dict[Hashable, float] = field(default_factory=dict)

    @property
    def feasible(self) -> bool:
        """True when no constraint is broken."""
        return not self.broken

    def __repr__(self) -> str:
        shown = ", ".join(f"{k!r}: {v}" for k, v in list(self.values.items())[:4])
        more = ", ..." if len(self.values) > 4 else ""
        return f"Decoded(energy={self.energy:g}, broken={self.broken!r}, values={{{shown}{more}}})"


def _from_sampleset(compiled: CompiledQubo, sampleset: Any) -> npt.NDArray[np.int8]:
    record = np.asarray(sampleset.record.sample)
    variables = list(sampleset.variables)
    n = compiled.num_variables
    if len(variables) != n:
        raise ValueError(f"argument 'samples': the sample set has {len(variables)} variables; the model has {n}")
    position = {label: k for k, label in enumerate(variables)}
    try:
        order = np.fromiter((position[label] for label in compiled.labels), dtype=np.intp, count=n)
    except KeyError as exc:
        raise ValueError(f"argument 'samples': the sample set lacks label {exc.args[0]!r}") from None
    return _checked(record[:, order])


def _from_mapping(compiled: CompiledQubo, sample: Mapping[Hashable, Any]) -> npt.NDArray[np.int8]:
    reg = compiled.registry
    n = compiled.num_variables
    out = np.full(n, -1, dtype=np.int64)
    for label, value in sample.items():
        slot = reg.slot(label)
        if slot >= n:
            raise ValueError(f"unknown label {label!r}")
        out[slot] = value
    missing = np.flatnonzero(out == -1)
    if missing.size:
        raise ValueError(f"argument 'sample': no value for label {compiled.labels[int(missing[0])]!r}")
    checked: npt.NDArray[np.int8] = _checked(out[None, :])[0]
    return checked


def _checked(array: npt.NDArray[Any]) -> npt.NDArray[np.int8]:
    bad = (array != 0) & (array != 1)
    if bool(np.any(bad)):
        row, col = (int(i) for i in np.argwhere(bad)[0])
        raise ValueError(f"argument 'samples': value {array[row, col].item()!r} at sample {row}, slot {col} is not 0 or 1")
    return np.asarray(array, dtype=np.int8)


def as_sample_array(compiled: CompiledQubo, samples: Any, single: bool = False) -> npt.NDArray[np.int8]:
    """A 2-D int8 array (samples x slots) from a 2-D array, a sequence of mappings, one mapping,
    one 1-D array (with ``single``) or a dimod SampleSet."""
    n = compiled.num_variables
    if hasattr(samples, "record") and hasattr(samples, "variables"):
        return _from_sampleset(compiled, samples)
    if isinstance(samples, Mapping):
        return _from_mapping(compiled, samples)[None, :]
    if isinstance(samples, Sequence) and samples and isinstance(samples[0], Mapping):
        return np.stack([_from_mapping(compiled, s) for s in samples])
    try:
        array = np.asarray(samples)
    except (ValueError, TypeError):
        raise ValueError("argument 'samples': not a rectangular array of 0/1 values") from None
    if array.dtype == object or array.dtype.kind not in "biuf":
        raise TypeError(f"argument 'samples': expected 0/1 numbers, got an array of {array.dtype}")
    if array.ndim == 1 and (single or array.size == n):
        array = array[None, :]
    if array.ndim != 2 or array.shape[1] != n:
        raise ValueError(f"argument 'samples': shape {array.shape} does not fit {n} variables (samples x {n})")
    return _checked(array)


def _values(compiled: CompiledQubo, samples: npt.NDArray[np.int8]) -> list[dict[Hashable, int]]:
    reg = compiled.registry
    labels = compiled.labels
    rows: list[dict[Hashable, int]] = [dict() for _ in range(samples.shape[0])]
    for block in reg.blocks:
        if block.first >= compiled.num_variables:
            break
        part = samples[:, block.first: block.first + block.size]
        if block.integer is not None:
            values = block.integer.decode(part)
            for row, value in zip(rows, values.tolist()):
                row[block.name] = int(round(value))
        else:
            names = labels[block.first: block.first + block.size]
            for row, bits in zip(rows, part.tolist()):
                row.update(zip(names, bits))
    return rows


def decode_many(compiled: CompiledQubo, samples: Any) -> list[Decoded]:
    """Decode many samples; energies and violations are computed for all of them at once."""
    array = as_sample_array(compiled, samples)
    energies = compiled.energies(array)
    values = _values(compiled, array)
    violations = {name: con.violations(array) for name, con in compiled.constraints.items()}
    out = []
    for k in range(array.shape[0]):
        broken = {name: float(v[k]) for name, v in violations.items() if v[k] > 1e-9}
        out.append(Decoded(array[k], values[k], float(energies[k]), broken))
    return out


def decode(compiled: CompiledQubo, sample: Any) -> Decoded:
    """Decode one sample: a mapping from label to 0/1, an array in slot order or a dimod
    SampleSet (its lowest-energy sample)."""
    if hasattr(sample, "record") and hasattr(sample, "variables"):
        return decode_many(compiled, sample.truncate(1))[0]
    return decode_many(compiled, as_sample_array(compiled, sample, single=True))[0]
