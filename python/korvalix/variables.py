"""A model's store: its variables (binaries, spins and arrays of them, integers on weighted slots)
and its constraints, changed only by whole commits. A spin's block is of kind "spin": each of its
slots x stands for the spin s = 2x - 1.

Labels: every binary label, array name, integer label and integer-array name is a *name*; an array
named ``a`` of shape ``(d0, d1, ...)`` *generates* the labels ``(a, i0, i1, ...)`` of its elements
and an integer labelled ``k`` the labels ``(k, b)`` of its slots. Names and generated labels form
one namespace under ``==``: ``("x", True)`` and ``("x", 1.0)`` are the label ``("x", 1)``. A new
name, or a label it would generate, that is already taken is refused with ``ValueError`` naming the
clash; nothing is ever replaced.

All or nothing: a change is planned on the side (blocks and constraints built, every check made)
and committed by one append to the store's log; the indexes used for look-ups are brought up to
date from the log on the next read, by steps that can be repeated. An exception at any point,
``KeyboardInterrupt`` and ``MemoryError`` included, leaves the store as it was before the change or
as it is after it.
"""

from __future__ import annotations

import bisect
import copy
import itertools
import math
import numbers
import os
import sys
from collections.abc import Hashable, Iterator, Sequence
from typing import Any

import numpy as np
import numpy.typing as npt

from ._records import Block as Block
from ._records import Integer as Integer
from ._records import Store, exact_integer_weights
from ._kernels import FLOAT32, Kernels, of_dtype
from .constraints import Constraint
from .expressions import IntArray, IntVar, LinearExpr, SpinArray, VarArray
from .validation import (
    check_below,
    check_encoding,
    check_hashable,
    check_range,
    check_shape,
    state_dict,
    state_fail,
)
from .validation import ENCODINGS as ENCODINGS
from .validation import MAX_BOUND as MAX_BOUND


def integer_weights(lower: int, upper: int, encoding: str) -> tuple[tuple[float, ...], float]:
    """Slot weights and offset of an integer in ``[lower, upper]`` under ``encoding``."""
    check_encoding(encoding)
    weights, offset = exact_integer_weights(lower, upper, encoding)
    return tuple(float(w) for w in weights), float(offset)


def encoding_size(lower: int, upper: int, encoding: str) -> int:
    """The number of slots of an integer in ``[lower, upper]`` under ``encoding``."""
    span = upper - lower
    if encoding == "log":
        return span.bit_length()
    if encoding in ("unary", "order"):
        return span
    if encoding == "one-hot":
        return span + 1
    check_encoding(encoding)
    raise AssertionError(encoding)  # check_encoding has refused it


# What one slot of an integer's weights and one integer of an array take at least, in bytes: the
# weight in a tuple and as a float; the integer's description, block and index entries.
_BYTES_PER_SLOT = 32
_BYTES_PER_INTEGER = 400


def fits_in_memory(count: int, each: int) -> bool:
    """False when ``count`` items of ``each`` bytes exceed the machine's physical memory (so the
    request is refused before any of it is built, instead of being ended by the system)."""
    try:
        physical = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    except (ValueError, OSError, AttributeError):
        physical = sys.maxsize
    return count <= sys.maxsize and count * each <= physical


def _allocated_weights(kind: str, label: Hashable, lower: int, upper: int,
                       encoding: str) -> tuple[tuple[float, ...], float]:
    """``integer_weights``, with a MemoryError that names the slots asked for."""
    size = encoding_size(lower, upper, encoding)
    try:
        if not fits_in_memory(size, _BYTES_PER_SLOT):
            raise OverflowError
        return integer_weights(lower, upper, encoding)
    except (MemoryError, OverflowError) as exc:
        raise MemoryError(f"{kind} {label!r}: encoding {encoding!r} needs {size} slots, more than fit in memory") from exc


def _same_label(a: object, b: object) -> bool:
    """Whether two restored labels are one (False for a label that cannot be compared)."""
    try:
        hash(a)
        return bool(a == b)
    except Exception:  # noqa: BLE001 - a label whose == fails is not the block's
        return False


def _check_block_state(block: object, first: int, number: int, dtype: np.dtype[Any], what: str) -> None:
    """A restored block that starts at slot ``first``: its shape, its kind and, for an integer
    (the model's number ``number``), its bounds and weights. The bounds are checked against the
    recorded slots before any weight is built from them, so that no state makes more of them
    than it holds."""
    if not isinstance(block, Block):
        raise state_fail(what, "the blocks do not number the slots from 0 on")
    try:
        name, shape, start, size, integer, kind = (block.name, block.shape, block.first, block.size, block.integer,
                                                   block.kind)
    except AttributeError:
        raise state_fail(what, "a block lacks some of its fields") from None
    if type(start) is not int or type(size) is not int or start != first or size < 0:
        raise state_fail(what, "the blocks do not number the slots from 0 on")
    try:
        check_hashable(name, "name")
    except TypeError as exc:
        raise state_fail(what, str(exc)) from None
    if not isinstance(shape, tuple) or not all(type(d) is int and d >= 0 for d in shape):
        raise state_fail(what, f"block {name!r} has the shape {shape!r}, not a tuple of sizes >= 0")
    if kind not in ("binary", "spin") or (kind == "spin" and integer is not None):
        raise state_fail(what, f"block {name!r} is of kind {kind!r}")
    if integer is None:
        if size != math.prod(shape):
            raise state_fail(what, f"block {name!r} does not match its shape")
        return
    if not isinstance(integer, Integer):
        raise state_fail(what, f"integer {name!r} is out of place")
    try:
        parts = (integer.label, integer.lower, integer.upper, integer.encoding, integer.first, integer.weights,
                 integer.offset, integer.number)
    except AttributeError:
        raise state_fail(what, f"integer {name!r} lacks some of its fields") from None
    label, lower, upper, encoding, int_first, weights, offset, int_number = parts
    if type(int_number) is not int or type(int_first) is not int or int_number != number or int_first != first:
        raise state_fail(what, f"integer {name!r} is out of place")
    if type(lower) is not int or type(upper) is not int or not isinstance(encoding, str) or \
            not isinstance(weights, tuple) or type(offset) is not float or shape != (size,) or \
            not _same_label(label, name):
        raise state_fail(what, f"integer {name!r} does not match its bounds")
    try:
        check_range("integer", name, lower, upper, encoding, dtype)
    except (TypeError, ValueError) as exc:
        raise state_fail(what, str(exc)) from None
    if encoding_size(lower, upper, encoding) != size or len(weights) != size or \
            not all(type(w) is float for w in weights):
        raise state_fail(what, f"integer {name!r} does not match its bounds")
    if (weights, offset) != integer_weights(lower, upper, encoding):
        raise state_fail(what, f"integer {name!r} does not match its bounds")


def index_value(item: object) -> int | None:
    """The int that ``item`` equals under ``==`` (``True`` is 1, ``1.0`` is 1), or None."""
    if isinstance(item, (int, np.integer, np.bool_)):
        return int(item)
    if isinstance(item, numbers.Number):
        try:
            value = int(item.real)  # type: ignore[attr-defined]
        except (TypeError, ValueError, OverflowError, AttributeError):
            return None
        same: object = item
        try:
            return value if bool(same == value) else None
        except Exception:  # noqa: BLE001 - a number whose == fails equals no int
            return None
    return None


def _indices(items: Sequence[object], dims: tuple[int, ...]) -> tuple[int, ...] | None:
    """``items`` as an index into an array of shape ``dims``, or None when it is not one."""
    if len(items) != len(dims):
        return None
    out = []
    for item, d in zip(items, dims):
        value = index_value(item)
        if value is None or not 0 <= value < d:
            return None
        out.append(value)
    return tuple(out)


_NOTHING: dict[Any, Any] = {}  # shared by changes that add no such entries; never changed


class _Change:
    """One commit: blocks numbered from slot ``first`` on, with what the look-ups need of them
    made ready, constraints and the names of integer arrays."""

    __slots__ = ("start", "blocks", "firsts", "names", "heads", "integers", "size", "constraints", "groups")

    start: int
    blocks: list[Block]
    firsts: list[int]
    names: dict[Hashable, Block]
    heads: dict[Hashable, dict[Hashable, None]]
    integers: list[Integer]
    size: int
    constraints: dict[Hashable, Constraint]
    groups: dict[Hashable, None]

    def __init__(self, start: int, blocks: Sequence[Block], first: int, constraints: Sequence[Constraint] = (),
                 groups: Sequence[Hashable] = ()) -> None:
        self.start = start
        if len(blocks) == 1 and not constraints and not groups:  # one variable: the common case, made quick
            block = blocks[0]
            name = block.name
            self.blocks = [block]
            self.firsts = [block.first]
            self.names = {name: block}
            self.heads = {name[0]: {name: None}} if isinstance(name, tuple) and name else _NOTHING
            self.integers = [block.integer] if block.integer is not None else []
            self.size = block.first + block.size
            self.constraints = self.groups = _NOTHING
            return
        self.blocks = list(blocks)
        self.firsts = [b.first for b in self.blocks]
        self.names = {b.name: b for b in self.blocks}
        self.heads = {}
        for name in itertools.chain(self.names, groups):
            if isinstance(name, tuple) and name:
                self.heads.setdefault(name[0], {})[name] = None
        self.integers = [b.integer for b in self.blocks if b.integer is not None]
        self.size = self.blocks[-1].first + self.blocks[-1].size if self.blocks else first
        self.constraints = {con.name: con for con in constraints}
        self.groups = dict.fromkeys(groups)


class Registry(Store):
    """Variables and constraints of one model. Slots are dense, numbered in registration order.

    ``kernels`` are those of the model's coefficient type (float32 unless given).
    """

    def __init__(self, kernels: Kernels = FLOAT32) -> None:
        # The commits not yet indexed, in order (one _Change each): a change is made by appending
        # it, and the index takes it from here.
        self._log: list[_Change] = []
        self._kernels = kernels
        self._reset_index()

    @property
    def kernels(self) -> Kernels:
        """The records and kernels of the model's coefficient type."""
        return self._kernels

    @property
    def dtype(self) -> np.dtype[Any]:
        """The model's coefficient type (float32 or float64)."""
        return self._kernels.dtype

    def _reset_index(self) -> None:
        self._blocks: list[Block] = []
        self._firsts: list[int] = []
        self._names: dict[Hashable, Block] = {}
        self._groups: dict[Hashable, None] = {}  # names of integer arrays (no block of their own)
        self._heads: dict[Hashable, dict[Hashable, None]] = {}  # tuple names by their first item
        self._integers: list[Integer] = []
        self._constraints: dict[Hashable, Constraint] = {}
        self._size = 0
        self._labels: list[Hashable] | None = None
        # the spin blocks' runs of slots, for the number of blocks they were found among
        self._spin_runs: tuple[int, npt.NDArray[np.uint64], npt.NDArray[np.uint64]] | None = None

    # -- the log and its index --------------------------------------------------------------------
    def _sync(self) -> None:
        """Index the log entries not yet indexed. Each step is one call that either happened or
        not, and can be repeated: an interrupted pass is finished by the next one."""
        while self._log:
            change = self._log[0]
            start = change.start
            if len(self._blocks) == start:
                self._blocks.extend(change.blocks)
            if len(self._firsts) == start:
                self._firsts.extend(change.firsts)
            self._names.update(change.names)
            for head, names in change.heads.items():
                self._heads.setdefault(head, {}).update(names)
            if change.integers and len(self._integers) == change.integers[0].number:
                self._integers.extend(change.integers)
            if change.blocks:
                self._size = change.size
                self._labels = None
            self._groups.update(change.groups)
            self._constraints.update(change.constraints)
            del self._log[0]

    def commit(self, blocks: Sequence[Block] = (), constraints: Sequence[Constraint] = (),
               groups: Sequence[Hashable] = ()) -> None:
        """Adds planned blocks (numbered from :attr:`size` on), constraints and integer-array
        names in one step."""
        if self._log:
            self._sync()
        if blocks and blocks[0].first != self._size:
            raise RuntimeError("the model changed while a change to it was being planned")
        change = _Change(len(self._blocks), blocks, self._size, constraints, groups)
        self._log.append(change)  # the commit: one call, nothing before it changed the store
        if self._log:
            self._sync()

    def replace_constraint(self, con: Constraint) -> None:
        """Puts ``con`` in the place of the constraint of the same name (one store)."""
        if self._log:
            self._sync()
        self._constraints[con.name] = con

    # -- checks of new labels ---------------------------------------------------------------------
    def _generated(self, label: Hashable) -> Block | None:
        """The block whose generated labels include ``label``."""
        if not (isinstance(label, tuple) and len(label) >= 2):
            return None
        try:
            block = self._names.get(label[0])
        except TypeError:
            return None
        if block is None or not block.shape:
            return None
        return block if _indices(label[1:], block.shape) is not None else None

    def _family_clash(self, head: Hashable, dims: tuple[int, ...]) -> Hashable | None:
        """A name that equals one of the labels ``(head, i0, i1, ...)`` with ``i < dims``."""
        if math.prod(dims) == 0:
            return None
        try:
            names = self._heads.get(head)
        except TypeError:
            return None
        for name in names or ():
            if isinstance(name, tuple) and _indices(name[1:], dims) is not None:
                return name
        return None

    def check_name(self, name: Hashable, what: str = "label") -> None:
        """Refuses a new name that is taken."""
        if self._log:
            self._sync()
        check_hashable(name, what)
        if name in self._names or name in self._groups:
            raise ValueError(f"label {name!r} is already in the model")
        block = self._generated(name)
        if block is not None:
            kind = "integer" if block.integer is not None else "spin array" if block.spin else "array"
            raise ValueError(f"label {name!r} is already in the model (a label of the {kind} {block.name!r})")

    def check_family(self, head: Hashable, dims: tuple[int, ...], kind: str) -> None:
        """Refuses a new block named ``head`` whose generated labels ``(head, i...)`` are taken."""
        clash = self._family_clash(head, dims)
        if clash is not None:
            raise ValueError(f"{kind} {head!r} would label an element {clash!r}, which is already in the model")

    # -- planning ---------------------------------------------------------------------------------
    def plan_binary(self, label: Hashable) -> Block:
        self.check_name(label)
        return Block(label, (), self._size, 1)

    def plan_array(self, name: Hashable, shape: object) -> Block:
        dims = check_shape(shape)
        self.check_name(name, "name")
        self.check_family(name, dims, "array")
        return Block(name, dims, self._size, math.prod(dims))

    def plan_spin(self, label: Hashable) -> Block:
        self.check_name(label)
        return Block(label, (), self._size, 1, kind="spin")

    def plan_spin_array(self, name: Hashable, shape: object) -> Block:
        dims = check_shape(shape)
        self.check_name(name, "name")
        self.check_family(name, dims, "spin array")
        return Block(name, dims, self._size, math.prod(dims), kind="spin")

    def plan_integer(self, label: Hashable, lower: object, upper: object, encoding: str,
                     first: int | None = None, number: int | None = None, kind: str = "integer") -> Block:
        """The block of a new integer; ``first`` and ``number`` place it after others planned in
        the same change."""
        lo, hi = check_range(kind, label, lower, upper, encoding, self._kernels.dtype)
        weights, offset = _allocated_weights(kind, label, lo, hi, encoding)
        self.check_name(label)
        self.check_family(label, (len(weights),), "integer")
        first = self._size if first is None else first
        number = len(self._integers) if number is None else number
        integer = Integer(label, lo, hi, encoding, first, weights, offset, number)
        return Block(label, (len(weights),), first, len(weights), integer)

    def plan_integers(self, name: Hashable, shape: object, lower: object, upper: object,
                      encoding: str) -> tuple[tuple[int, ...], list[Block]]:
        """The blocks of an array of integers with the same bounds; element ``idx`` is labelled
        ``(name, *idx)`` and its slots ``((name, *idx), b)``."""
        dims = check_shape(shape)
        lo, hi = check_range("integer array", name, lower, upper, encoding, self._kernels.dtype)
        self.check_name(name, "name")
        self.check_family(name, dims, "integer array")
        weights, offset = _allocated_weights("integer array", name, lo, hi, encoding)
        size = len(weights)
        first = self._size
        number = len(self._integers)
        count = math.prod(dims)
        if not fits_in_memory(count, _BYTES_PER_INTEGER):  # refused at once, not after hours of work
            raise MemoryError(f"integer array {name!r}: {count} integers do not fit in memory")
        blocks = []
        for k, idx in enumerate(itertools.product(*(range(d) for d in dims))):
            label = (name, *idx)
            if size and label in self._heads:
                self.check_family(label, (size,), "integer")
            integer = Integer(label, lo, hi, encoding, first + k * size, weights, offset, number + k)
            blocks.append(Block(label, (size,), first + k * size, size, integer))
        return dims, blocks

    # -- lookup ---------------------------------------------------------------------------------
    def _find(self, label: Hashable) -> int | None:
        if self._log:
            self._sync()
        try:
            block = self._names.get(label)
        except TypeError:
            return None
        if block is not None:
            return block.first if not block.shape else None
        block = self._generated(label)
        if block is None:
            return None
        idx = _indices(label[1:], block.shape)  # type: ignore[index]
        assert idx is not None
        return block.first + int(np.ravel_multi_index(idx, block.shape))

    def slot(self, label: Hashable) -> int:
        """The slot of a binary label; ValueError naming the label when it is not in the model."""
        found = self._find(label)
        if found is None:
            raise ValueError(f"unknown label {label!r}")
        return found

    def slots(self, labels: Sequence[Hashable]) -> npt.NDArray[np.uint64]:
        return np.fromiter((self.slot(label) for label in labels), dtype=np.uint64, count=len(labels))

    def _spin_runs_now(self) -> tuple[int, npt.NDArray[np.uint64], npt.NDArray[np.uint64]]:
        if self._log:
            self._sync()
        cached = self._spin_runs
        if cached is None or cached[0] != len(self._blocks):
            spins = [b for b in self._blocks if b.spin]
            starts = np.fromiter((b.first for b in spins), dtype=np.uint64, count=len(spins))
            ends = np.fromiter((b.first + b.size for b in spins), dtype=np.uint64, count=len(spins))
            cached = self._spin_runs = (len(self._blocks), starts, ends)
        return cached

    def has_spins(self) -> bool:
        """Whether the model has spin variables."""
        return bool(self._spin_runs_now()[1].size)

    def spin_mask(self, slots: npt.NDArray[Any]) -> npt.NDArray[np.bool_] | None:
        """Which of ``slots`` (each below :attr:`size`) are spins; None when the model has none."""
        _, starts, ends = self._spin_runs_now()
        if not starts.size:
            return None
        s = np.asarray(slots, dtype=np.uint64)
        run = np.searchsorted(starts, s, side="right").astype(np.intp) - 1
        return np.asarray((run >= 0) & (s < ends[np.maximum(run, 0)]), dtype=np.bool_)

    def block_of(self, slot: int) -> Block:
        if self._log:
            self._sync()
        return self._blocks[bisect.bisect_right(self._firsts, slot) - 1]

    def label(self, slot: int) -> Hashable:
        block = self.block_of(slot)
        return block.label(slot - block.first)

    def labels(self) -> list[Hashable]:
        """Every slot's label, in slot order (a new list; the labels are built once and kept until a
        variable is added)."""
        if self._log:
            self._sync()
        labels = self._labels
        if labels is None:
            labels = []
            for block in self._blocks:
                if not block.shape:
                    labels.append(block.name)
                else:
                    # product() makes the (name, i, j, ...) tuples in row-major order, in C
                    labels.extend(itertools.product((block.name,), *(range(d) for d in block.shape)))
            self._labels = labels
        return list(labels)

    def __len__(self) -> int:
        if self._log:
            self._sync()
        return self._size

    @property
    def size(self) -> int:
        """The number of slots."""
        return len(self)

    @property
    def integers(self) -> tuple[Integer, ...]:
        if self._log:
            self._sync()
        return tuple(self._integers)

    @property
    def blocks(self) -> tuple[Block, ...]:
        if self._log:
            self._sync()
        return tuple(self._blocks)

    @property
    def constraints(self) -> dict[Hashable, Constraint]:
        """The constraints by name, in the order they were added (a new dict)."""
        if self._log:
            self._sync()
        return dict(self._constraints)

    def has_constraint(self, name: Hashable) -> bool:
        if self._log:
            self._sync()
        return name in self._constraints

    def integer(self, label: Hashable) -> Integer:
        if self._log:
            self._sync()
        try:
            block = self._names.get(label)
        except TypeError:
            block = None
        if block is None or block.integer is None:
            raise ValueError(f"unknown integer variable {label!r}")
        return block.integer

    def __iter__(self) -> Iterator[Block]:
        return iter(self.blocks)

    # -- objects ----------------------------------------------------------------------------------
    def __getstate__(self) -> dict[str, Any]:
        if self._log:
            self._sync()
        return {"version": 2, "blocks": list(self._blocks), "constraints": list(self._constraints.items()),
                "groups": list(self._groups), "dtype": self._kernels.name}

    def __setstate__(self, state: object) -> None:
        what = "the model's variables"
        st = state_dict(state, (), what)
        if "version" not in st:  # written before the log: the index itself was pickled
            st = {"blocks": st.get("_blocks", []), "constraints": [], "groups": []}
        blocks, constraints, groups = st.get("blocks"), st.get("constraints", []), st.get("groups", [])
        if not isinstance(blocks, list) or not isinstance(constraints, list) or not isinstance(groups, list):
            raise state_fail(what, "expected lists of blocks, constraints and array names")
        dtype = st.get("dtype", "float32")  # states written before float64 models hold float32
        if not isinstance(dtype, str) or dtype not in ("float32", "float64"):
            raise state_fail(what, f"the coefficient type is {dtype!r}, not 'float32' or 'float64'")
        self._kernels = of_dtype(dtype)
        self._log = []
        self._reset_index()
        size = 0
        numbers_ = 0
        for block in blocks:
            _check_block_state(block, size, numbers_, self._kernels.dtype, what)
            numbers_ += block.integer is not None
            size += block.size
        for name in groups:
            try:
                check_hashable(name, "name")
            except TypeError as exc:
                raise state_fail(what, str(exc)) from None
        self._log.append(_Change(0, blocks, 0, (), groups))
        if self._log:
            self._sync()
        if len(self._names) != len(blocks) or len(self._groups) != len(groups):
            raise state_fail(what, "two blocks have one name")
        for block in blocks:  # what a new block's name is checked against, each label once
            other = self._generated(block.name)
            if other is not None or block.name in self._groups:
                owner = f"a label of {other.name!r}" if other is not None else "the name of an integer array"
                raise state_fail(what, f"the label {block.name!r} of one block is {owner}")
        pairs = []
        for pair in constraints:
            if not (isinstance(pair, tuple) and len(pair) == 2 and isinstance(pair[1], Constraint)):
                raise state_fail(what, "expected (name, constraint) pairs")
            check_hashable(pair[0], "name")
            if pair[1].restored():  # one still being restored checks itself once it is
                if pair[1].name != pair[0]:
                    raise state_fail(what, f"constraint {pair[1].name!r} is filed as {pair[0]!r}")
                pair[1].check_slots(size)
            pairs.append(pair)
        change = _Change(len(blocks), (), size)
        change.constraints = dict(pairs)
        self._log.append(change)
        if self._log:
            self._sync()
        if len(self._constraints) != len(constraints):
            raise state_fail(what, "two constraints have one name")

    def __deepcopy__(self, memo: dict[int, Any]) -> Registry:
        new = Registry.__new__(Registry)
        memo[id(self)] = new
        new.__setstate__(copy.deepcopy(self.__getstate__(), memo))
        return new


def as_slots(registry: Registry, items: object, name: str) -> npt.NDArray[np.uint64]:
    """Slot numbers from a variable array, a single binary expression (a plain sum of binaries),
    a NumPy array of slots or a sequence of single binaries or labels; spins are refused."""
    slots, spins = as_variables(registry, items, name)
    if spins is not None and bool(spins.any()):
        k = int(np.argmax(spins))
        raise ValueError(f"argument '{name}': {registry.label(int(slots[k]))!r} is a spin, not a binary variable "
                         "(the binary of a spin s is (s + 1) / 2)")
    return slots


_PLAIN_ITEM, _SPIN_ITEM, _LABEL_ITEM = 0, 1, 2


def as_variables(registry: Registry, items: object, name: str) -> tuple[npt.NDArray[np.uint64], npt.NDArray[np.bool_] | None]:
    """Slot numbers as :func:`as_slots` reads them, spins included, and which of them are spins
    (None when none is): a spin array, a label, a slot of a spin or the expression ``2x - 1`` of
    one stands for the spin ``s = 2x - 1``; the expression ``x`` of a spin's slot for the binary
    ``(s + 1) / 2``."""
    if isinstance(items, SpinArray):
        items.check_model(registry)
        flat = items.slots.ravel().astype(np.uint64)
        return flat, np.ones(flat.size, dtype=np.bool_)
    if isinstance(items, VarArray):
        items.check_model(registry)
        return items.slots.ravel().astype(np.uint64), None
    if isinstance(items, LinearExpr):
        items.check_model(registry)
        return _sum_variables(registry, items, name)
    if isinstance(items, np.ndarray) and items.dtype.kind in "ui":
        arr = items.ravel()
        check_below(arr, len(registry), name, "slot")
        flat = arr.astype(np.uint64)
        return flat, registry.spin_mask(flat)
    if isinstance(items, (str, bytes)) or not isinstance(items, Sequence):
        raise TypeError(f"argument '{name}': expected variables, slots or a sequence of labels, got {type(items).__name__}")
    out = np.empty(len(items), dtype=np.uint64)
    kinds = np.full(len(items), _LABEL_ITEM, dtype=np.int8)
    for k, item in enumerate(items):
        if isinstance(item, LinearExpr):
            item.check_model(registry)
            out[k], kinds[k] = _single_variable(registry, item, name, k)
        else:
            out[k] = registry.slot(item)
    spins = registry.spin_mask(out)
    if spins is None:
        return out, (kinds == _SPIN_ITEM) if bool((kinds == _SPIN_ITEM).any()) else None
    return out, np.where(kinds == _LABEL_ITEM, spins, kinds == _SPIN_ITEM)


def _single_variable(registry: Registry, item: LinearExpr, name: str, position: int) -> tuple[int, int]:
    """The slot of a single binary ``x`` or a single spin ``2x - 1``, and which of them it is."""
    if item.constant == -1.0 and registry.has_spins():
        idx, coef = item.terms()
        spins = registry.spin_mask(idx) if idx.size == 1 and coef[0] == 2.0 else None
        if spins is not None and bool(spins[0]):
            return int(idx[0]), _SPIN_ITEM
    return item.single_slot(name, position), _PLAIN_ITEM


def _sum_variables(registry: Registry, expr: LinearExpr,
                   name: str) -> tuple[npt.NDArray[np.uint64], npt.NDArray[np.bool_] | None]:
    """The variables of a plain sum: binaries with coefficient 1, spins ``2x - 1`` (their
    constants -1 summed)."""
    if not registry.has_spins():
        return expr.single_slots(name), None
    idx, coef = expr.terms()
    spins = registry.spin_mask(idx)
    if spins is None or not bool((coef == 2.0).any()):
        return expr.single_slots(name), None
    is_spin = spins & (coef == 2.0)
    count = int(np.count_nonzero(is_spin))
    if not bool(np.all(is_spin | (coef == 1.0))) or expr.constant != -float(count) or idx.size == 0:
        raise ValueError(f"argument '{name}': expected variables (a sum of binaries with coefficients 1 "
                         "and of spins 2x - 1)")
    return idx.copy(), is_spin


# -- fixed values ---------------------------------------------------------------------------------

def integer_bits(info: Integer, value: int) -> npt.NDArray[np.uint8]:
    """The slot values that give an integer ``value`` under its encoding: the member of that value
    for one-hot, the first slots for unary and order, the largest weights first otherwise."""
    weights = np.asarray(info.weights, dtype=np.float64)
    bits = np.zeros(weights.size, dtype=np.uint8)
    rest = float(value) - info.offset
    if info.encoding == "one-hot":
        at = np.flatnonzero(weights == rest)
        bits[int(at[0]) if at.size else 0] = 1
        return bits
    for j in np.argsort(-weights, kind="stable").tolist():
        if 0 < weights[j] <= rest:
            bits[j] = 1
            rest -= float(weights[j])
    return bits


def _value(value: object, name: str, allowed: tuple[int, ...] | None, low: int = 0, high: int = 1) -> int:
    """``value`` as an int: one of ``allowed``, or a whole number in ``[low, high]``."""
    if isinstance(value, (bool, np.bool_)):
        number: float = int(value)
    elif isinstance(value, numbers.Real):
        number = float(value)
    else:
        raise TypeError(f"argument '{name}': expected a number, got {type(value).__name__}")
    ok = number in allowed if allowed is not None else number.is_integer() and low <= number <= high
    if not ok:
        wanted = " or ".join(str(a) for a in allowed) if allowed is not None else f"a whole number in [{low}, {high}]"
        raise ValueError(f"argument '{name}': expected {wanted}, got {value!r}")
    return int(number)


def fixed_bits(registry: Registry, item: object, value: object,
               name: str = "value") -> tuple[npt.NDArray[np.uint64], npt.NDArray[np.uint8]]:
    """The slots that fixing ``item`` to ``value`` sets, and their 0/1 values: a binary to 0 or
    1, a spin to -1 or +1 (its slot to ``(s + 1) / 2``), an integer to a value in its range (every
    slot of its encoding); an array of them to one value or to an array of its shape. ``item`` is
    a variable, an array or a list of binaries and spins, a variable's label or an integer's label."""
    if isinstance(item, IntVar):
        item.check_model(registry)
        infos = [item.info]
    elif isinstance(item, IntArray):
        infos = list(item._infos)
        if infos and (infos[-1].first + infos[-1].size > len(registry) or
                      registry.integer(infos[0].label) is not infos[0]):
            raise ValueError(f"argument '{name}': the integer array is not this model's")
    elif isinstance(item, (VarArray, LinearExpr, list)):
        infos = []
    else:
        try:
            check_hashable(item, "variables")
        except TypeError:
            raise TypeError(f"argument 'variables': expected variables, an integer or a label, got "
                            f"{type(item).__name__}") from None
        try:
            infos = [registry.integer(item)]
        except ValueError:
            infos = []
    if infos:
        shape = (len(infos),)
        values = np.asarray(value, dtype=object)
        if values.ndim and values.size != len(infos):
            raise ValueError(f"argument '{name}': {values.size} values for {len(infos)} integers")
        flat = values.ravel().tolist() if values.ndim else [value] * shape[0]
        runs, parts = [], []
        for info, v in zip(infos, flat):
            number = _value(v, name, None, info.lower, info.upper)
            runs.append(np.arange(info.first, info.first + info.size, dtype=np.uint64))
            parts.append(integer_bits(info, number))
        return np.concatenate(runs), np.concatenate(parts)
    if isinstance(item, (VarArray, LinearExpr, list)):
        slots, spins = as_variables(registry, item, "variables")
    else:
        slots = np.array([registry.slot(item)], dtype=np.uint64)
        spins = registry.spin_mask(slots)
    values = np.asarray(value, dtype=object)
    if values.ndim and values.size != slots.size:
        raise ValueError(f"argument '{name}': {values.size} values for {slots.size} variables")
    numbers_ = np.asarray(value) if values.ndim else None
    if numbers_ is not None and numbers_.dtype.kind in "biu" and spins is None:  # many binaries at once
        if bool(((numbers_ != 0) & (numbers_ != 1)).any()):
            bad = numbers_.ravel()[int(np.argmax((numbers_.ravel() != 0) & (numbers_.ravel() != 1)))]
            raise ValueError(f"argument '{name}': expected 0 or 1, got {bad.item()!r}")
        return slots, numbers_.ravel().astype(np.uint8)
    flat = values.ravel().tolist() if values.ndim else [value] * slots.size
    bits = np.empty(slots.size, dtype=np.uint8)
    for k, v in enumerate(flat):
        spin = spins is not None and bool(spins[k])
        number = _value(v, name, (-1, 1) if spin else (0, 1))
        bits[k] = (number + 1) // 2 if spin else number
    return slots, bits
