"""A model's registry of variables: binaries, arrays of binaries and integers on weighted slots."""

from __future__ import annotations

import bisect
import itertools
import math
from collections.abc import Hashable, Iterator, Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np
import numpy.typing as npt

ENCODINGS = ("log", "unary", "one-hot", "order")
"""Integer encodings: ``log`` (weights 1, 2, 4, ..., the last one capped, lower bound as offset),
``unary`` (weights 1, any count of set slots), ``one-hot`` (one slot per value, exactly one set) and
``order`` (thermometer: weights 1, the set slots form a prefix)."""


@dataclass(slots=True)
class Block:
    """A run of consecutive slots registered under one name."""

    name: Hashable
    shape: tuple[int, ...]  # () for a single binary
    first: int
    size: int
    integer: Integer | None = None

    def label(self, position: int) -> Hashable:
        if not self.shape:
            return self.name
        return (self.name, *(int(i) for i in np.unravel_index(position, self.shape)))


@dataclass(slots=True)
class Integer:
    """An integer variable: ``offset + sum_b weights[b] * slot[first + b]`` within ``[lower, upper]``."""

    label: Hashable
    lower: int
    upper: int
    encoding: str
    first: int
    weights: tuple[float, ...]
    offset: float
    number: int  # position among the model's integer variables (the order obj_bin sees)

    @property
    def size(self) -> int:
        return len(self.weights)

    def decode(self, bits: npt.NDArray[Any]) -> npt.NDArray[np.float64]:
        """Values of this variable for rows of slot values (shape samples x size)."""
        return np.asarray(bits, dtype=np.float64) @ np.asarray(self.weights, dtype=np.float64) + self.offset


def integer_weights(lower: int, upper: int, encoding: str) -> tuple[tuple[float, ...], float]:
    """Slot weights and offset of an integer in ``[lower, upper]`` under ``encoding``."""
    span = upper - lower
    if encoding == "log":
        weights: list[float] = []
        total = 0
        while total < span:
            weight = min(1 << len(weights), span - total)
            weights.append(float(weight))
            total += weight
        return tuple(weights), float(lower)
    if encoding in ("unary", "order"):
        return (1.0,) * span, float(lower)
    if encoding == "one-hot":
        return tuple(float(v) for v in range(lower, upper + 1)), 0.0
    raise ValueError(f"argument 'encoding': unknown encoding {encoding!r}; expected one of {', '.join(ENCODINGS)}")


def _check_bound(name: str, value: object) -> int:
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
        if isinstance(value, float) and value.is_integer():
            return int(value)
        raise TypeError(f"argument '{name}': expected an integer, got {value!r}")
    return int(value)


def _check_shape(shape: int | Sequence[int]) -> tuple[int, ...]:
    dims = (shape,) if isinstance(shape, (int, np.integer)) else tuple(shape)
    dims = tuple(_check_bound("shape", d) for d in dims)
    if not dims or any(d < 0 for d in dims):
        raise ValueError(f"argument 'shape': expected non-negative sizes, got {shape!r}")
    return dims


def _check_range(kind: str, label: Hashable, lower: object, upper: object) -> tuple[int, int]:
    lo = _check_bound("lower", lower)
    hi = _check_bound("upper", upper)
    if hi < lo:
        raise ValueError(f"{kind} {label!r}: upper bound {hi} is below the lower bound {lo}")
    return lo, hi


class Registry:
    """Labels and slots of one model. Slots are dense, numbered in registration order."""

    def __init__(self) -> None:
        self._blocks: list[Block] = []
        self._firsts: list[int] = []
        self._names: dict[Hashable, Block] = {}
        self._tuple_heads: dict[Hashable, int] = {}  # first items of scalar tuple labels
        self._integers: list[Integer] = []
        self._size = 0
        self._labels: list[Hashable] | None = None

    # -- registration ---------------------------------------------------------------------------
    def _check_new(self, name: Hashable, array: bool) -> None:
        try:
            hash(name)
        except TypeError:
            raise TypeError(f"argument 'label': {name!r} is not hashable") from None
        if name in self._names or self._find(name) is not None:
            raise ValueError(f"label {name!r} is already in the model")
        if array and name in self._tuple_heads:
            raise ValueError(f"label {name!r} clashes with binaries labelled ({name!r}, ...)")

    def _add(self, name: Hashable, shape: tuple[int, ...], integer: Integer | None = None) -> Block:
        size = math.prod(shape) if shape else 1
        if integer is not None:
            size = integer.size
        block = Block(name, shape, self._size, size, integer)
        self._blocks.append(block)
        self._firsts.append(self._size)
        self._names[name] = block
        if not shape and isinstance(name, tuple) and name:
            self._tuple_heads[name[0]] = self._tuple_heads.get(name[0], 0) + 1
        self._size += size
        self._labels = None
        return block

    def add_binary(self, label: Hashable) -> int:
        self._check_new(label, False)
        return self._add(label, ()).first

    def add_array(self, name: Hashable, shape: int | Sequence[int]) -> npt.NDArray[np.uint64]:
        dims = _check_shape(shape)
        self._check_new(name, True)
        block = self._add(name, dims)
        return np.arange(block.first, block.first + block.size, dtype=np.uint64).reshape(dims)

    def add_integer(self, label: Hashable, lower: object, upper: object, encoding: str) -> Integer:
        lo, hi = _check_range("integer", label, lower, upper)
        weights, offset = integer_weights(lo, hi, encoding)
        self._check_new(label, True)
        integer = Integer(label, lo, hi, encoding, self._size, weights, offset, len(self._integers))
        self._add(label, (len(weights),), integer)
        self._integers.append(integer)
        return integer

    def add_integers(self, name: Hashable, shape: int | Sequence[int], lower: object, upper: object,
                     encoding: str) -> list[Integer]:
        """An array of integers with the same bounds; element ``idx`` is labelled ``(name, *idx)``
        and its slots ``((name, *idx), b)``."""
        dims = _check_shape(shape)
        lo, hi = _check_range("integer array", name, lower, upper)
        weights, offset = integer_weights(lo, hi, encoding)
        self._check_new(name, True)
        out = []
        for idx in np.ndindex(*dims):
            label = (name, *idx)
            integer = Integer(label, lo, hi, encoding, self._size, weights, offset, len(self._integers))
            block = Block(label, (len(weights),), self._size, len(weights), integer)
            self._blocks.append(block)
            self._firsts.append(self._size)
            self._names[label] = block
            self._size += len(weights)
            self._integers.append(integer)
            out.append(integer)
        self._tuple_heads[name] = self._tuple_heads.get(name, 0) + 1  # (name, i) are taken
        self._labels = None
        return out

    # -- lookup ---------------------------------------------------------------------------------
    def _find(self, label: Hashable) -> int | None:
        block = self._names.get(label)
        if block is not None:
            return block.first if not block.shape else None
        if isinstance(label, tuple) and len(label) >= 2:
            head = label[0]
            try:
                block = self._names.get(head)
            except TypeError:
                return None
            if block is None or len(block.shape) != len(label) - 1:
                return None
            idx = label[1:]
            if not all(isinstance(i, (int, np.integer)) and not isinstance(i, bool) for i in idx):
                return None
            if not all(0 <= i < d for i, d in zip(idx, block.shape)):
                return None
            return block.first + int(np.ravel_multi_index(tuple(int(i) for i in idx), block.shape))
        return None

    def slot(self, label: Hashable) -> int:
        """The slot of a binary label; ValueError naming the label when it is not in the model."""
        try:
            found = self._find(label)
        except TypeError:
            found = None
        if found is None:
            raise ValueError(f"unknown label {label!r}")
        return found

    def slots(self, labels: Sequence[Hashable]) -> npt.NDArray[np.uint64]:
        return np.fromiter((self.slot(label) for label in labels), dtype=np.uint64, count=len(labels))

    def block_of(self, slot: int) -> Block:
        return self._blocks[bisect.bisect_right(self._firsts, slot) - 1]

    def label(self, slot: int) -> Hashable:
        block = self.block_of(slot)
        return block.label(slot - block.first)

    def labels(self) -> list[Hashable]:
        """Every slot's label, in slot order (built once, kept until a variable is added)."""
        if self._labels is None:
            out: list[Hashable] = []
            for block in self._blocks:
                if not block.shape:
                    out.append(block.name)
                else:
                    # product() makes the (name, i, j, ...) tuples in row-major order, in C
                    out.extend(itertools.product((block.name,), *(range(d) for d in block.shape)))
            self._labels = out
        return self._labels

    def __len__(self) -> int:
        return self._size

    @property
    def integers(self) -> list[Integer]:
        return self._integers

    @property
    def blocks(self) -> list[Block]:
        return self._blocks

    def integer(self, label: Hashable) -> Integer:
        block = self._names.get(label)
        if block is None or block.integer is None:
            raise ValueError(f"unknown integer variable {label!r}")
        return block.integer

    def __iter__(self) -> Iterator[Block]:
        return iter(self._blocks)


def as_slots(registry: Registry, items: object, name: str) -> npt.NDArray[np.uint64]:
    """Slot numbers from a variable array, a single binary expression, a NumPy array of slots or a
    sequence of labels."""
    from .expressions import LinearExpr, VarArray

    if isinstance(items, VarArray):
        items.check_model(registry)
        return items.slots.ravel()
    if isinstance(items, LinearExpr):
        items.check_model(registry)
        return items.single_slots(name)
    if isinstance(items, np.ndarray) and items.dtype.kind in "ui":
        arr = items.ravel()
        if arr.size and (arr.min() < 0 or arr.max() >= len(registry)):
            raise ValueError(f"argument '{name}': slot numbers must be below {len(registry)}")
        return arr.astype(np.uint64)
    if isinstance(items, (str, bytes)) or not isinstance(items, Sequence):
        raise TypeError(f"argument '{name}': expected variables, slots or a sequence of labels, got {type(items).__name__}")
    out = np.empty(len(items), dtype=np.uint64)
    for k, item in enumerate(items):
        if isinstance(item, LinearExpr):
            item.check_model(registry)
            out[k] = item.single_slots(name)[0]
        else:
            out[k] = registry.slot(item)
    return out

