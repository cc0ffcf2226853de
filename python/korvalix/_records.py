"""The records a model's store is made of, and the store as the expressions see it.

A :class:`Block` is a run of slots registered under one name; an :class:`Integer` describes an
integer variable on weighted slots. Both are immutable values shared by copies of a model. The
store itself (``korvalix.variables.Registry``) sits above the expressions, which know it only as
a :class:`Store`: something that names its slots and counts them.
"""

from __future__ import annotations

import abc
from collections.abc import Hashable
from dataclasses import dataclass
from typing import Any

import numpy as np
import numpy.typing as npt

from ._kernels import Kernels
from .validation import state_fail


class Store(abc.ABC):
    """The part of a model's store that expressions use: the label of a slot, the number of
    slots and the kernels of the model's coefficient type. ``korvalix.variables.Registry`` is
    the one implementation."""

    @property
    @abc.abstractmethod
    def kernels(self) -> Kernels:
        """The records and kernels of the model's coefficient type."""

    @abc.abstractmethod
    def label(self, slot: int) -> Hashable:
        """The label of slot ``slot``."""

    @abc.abstractmethod
    def __len__(self) -> int:
        """The number of slots."""



def exact_integer_weights(lower: int, upper: int, encoding: str) -> tuple[tuple[int, ...], int]:
    """Slot weights and offset of an integer in ``[lower, upper]`` under ``encoding``, as exact
    Python ints (``log``: 1, 2, 4, ... and a last weight that makes the span; ``unary`` and
    ``order``: one 1 per unit of the span; ``one-hot``: each value, no offset). The encoding is
    one the model knows."""
    span = upper - lower
    if encoding == "log":
        weights: list[int] = []
        total = 0
        while total < span:
            weight = min(1 << len(weights), span - total)
            weights.append(weight)
            total += weight
        return tuple(weights), lower
    if encoding == "one-hot":
        return tuple(range(lower, upper + 1)), 0
    assert encoding in ("unary", "order"), encoding
    return (1,) * span, lower

@dataclass(slots=True)
class Block:
    """A run of consecutive slots registered under one name."""

    name: Hashable
    shape: tuple[int, ...]  # () for a single binary
    first: int
    size: int
    integer: Integer | None = None
    kind: str = "binary"  # "binary", or "spin": each slot x stands for the spin 2x - 1

    def __deepcopy__(self, memo: dict[int, Any]) -> Block:
        return self  # immutable: copies of a model share it

    @property
    def spin(self) -> bool:
        """Whether the block's slots are spins."""
        return self.kind == "spin"

    def __getstate__(self) -> tuple[None, dict[str, Any]]:
        # A binary block pickles as blocks did before spins existed (the kind is left out).
        state = {name: getattr(self, name) for name in ("name", "shape", "first", "size", "integer")}
        if self.kind != "binary":
            state["kind"] = self.kind
        return None, state

    def __setstate__(self, state: object) -> None:
        slots = state[1] if isinstance(state, tuple) and len(state) == 2 else state
        if not isinstance(slots, dict):
            raise state_fail("a block", "the state is not a mapping of its fields")
        missing = [name for name in _BLOCK_FIELDS if name not in slots]
        if missing:
            raise state_fail("a block", f"the state lacks {', '.join(missing)}")
        unknown = [name for name in slots if name not in _BLOCK_FIELDS and name not in ("integer", "kind")]
        if unknown:
            raise state_fail("a block", f"the state holds the unknown field {unknown[0]!r}")
        # pickles written before spins existed hold binaries; the registry checks the values
        self.integer, self.kind = None, "binary"
        for name, value in slots.items():
            setattr(self, name, value)

    def label(self, position: int) -> Hashable:
        if not self.shape:
            return self.name
        return (self.name, *(int(i) for i in np.unravel_index(position, self.shape)))


_BLOCK_FIELDS = ("name", "shape", "first", "size")  # what every pickled block holds


@dataclass(frozen=True, slots=True)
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

    def __deepcopy__(self, memo: dict[int, Any]) -> Integer:
        return self  # immutable: copies of a model share it

    def decode(self, bits: npt.NDArray[Any]) -> npt.NDArray[np.float64]:
        """Values of this variable for rows of slot values (shape samples x size)."""
        values = np.asarray(bits, dtype=np.float64) @ np.asarray(self.weights, dtype=np.float64) + self.offset
        return np.asarray(values, dtype=np.float64)


# Pickles name these records by the module that first defined them, so that pickles written by
# this version and by earlier ones load alike.
Block.__module__ = Integer.__module__ = "korvalix.variables"
