"""Checks of user input and of pickled states, shared by the modelling modules.

Each check raises ``TypeError`` or ``ValueError`` naming the argument (or the part of a state) and
the offending value, and returns the value in the form the model keeps.
"""

from __future__ import annotations

import itertools
import math
import numbers
from typing import Any

import numpy as np

import korvalixfunc as kf

FLOAT32_MAX = float(np.finfo(np.float32).max)
"""The largest finite coefficient the kernels hold."""


def widened(value: object) -> float:
    """A real number as a Python float; an int too large for one is an infinity of its sign."""
    try:
        return float(value)  # type: ignore[arg-type]
    except OverflowError:
        return math.inf if value > 0 else -math.inf  # type: ignore[operator]


def _real(value: object, what: str) -> float:
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"argument '{what}': expected a real number, got {value!r}")
    return widened(value)


def check_real(value: object, what: str) -> float:
    """A finite real number (not a bool) as a Python float."""
    v = _real(value, what)
    if not math.isfinite(v):
        raise ValueError(f"argument '{what}': expected a finite number, got {value!r}")
    return v


def check_weight(weight: object, what: str = "weight") -> float:
    """A finite weight >= 0 that float32 coefficients can hold, as a Python float."""
    w = _real(weight, what)
    if not math.isfinite(w) or w < 0.0:
        raise ValueError(f"argument '{what}': expected a finite weight >= 0, got {weight!r}")
    if w > FLOAT32_MAX:
        raise ValueError(f"argument '{what}': {weight!r} is beyond the largest float32 coefficient ({FLOAT32_MAX:g})")
    return w


class StateError(ValueError):
    """A pickled state that is not one this version writes."""


def state_fail(what: str, detail: str) -> StateError:
    return StateError(f"cannot restore {what}: {detail}")


def _flat(rows: object, what: str, part: str) -> tuple[list[int], list[Any]]:
    if not isinstance(rows, list) or not all(isinstance(r, list) for r in rows):
        raise state_fail(what, f"{part} is not a list of lists")
    return [len(r) for r in rows], list(itertools.chain.from_iterable(rows))


def _indices(values: object, what: str, part: str, limit: int | None) -> np.ndarray:
    """uint64 slot numbers from a list (or array) of non-negative ints below ``limit``."""
    try:
        arr = np.asarray(values)
    except (TypeError, ValueError, OverflowError):
        raise state_fail(what, f"{part} holds values that are not slot numbers") from None
    if arr.ndim != 1 or (arr.size and arr.dtype.kind not in "ui"):
        raise state_fail(what, f"{part} holds values that are not slot numbers")
    if arr.size and (int(arr.min()) < 0 or (limit is not None and int(arr.max()) >= limit)):
        raise state_fail(what, f"{part} holds a slot number outside [0, {limit})")
    return arr.astype(np.uint64)


def _coefficients(values: object, what: str, part: str) -> np.ndarray:
    try:
        arr = np.asarray(values, dtype=np.float64)
    except (TypeError, ValueError, OverflowError):
        raise state_fail(what, f"{part} holds values that are not coefficients") from None
    if arr.ndim != 1:
        raise state_fail(what, f"{part} holds values that are not coefficients")
    return arr.astype(np.float32)


def lin_from_state(slots: object, coefs: object, limit: int | None, what: str) -> kf.Lin:
    """A Lin from pickled slot numbers and coefficients: equal lengths, slots ascending below
    ``limit``."""
    s = _indices(slots, what, "the slot list", limit)
    c = _coefficients(coefs, what, "the coefficient list")
    if s.size != c.size:
        raise state_fail(what, f"{s.size} slots for {c.size} coefficients")
    if s.size > 1 and not bool((s[1:] > s[:-1]).all()):
        raise state_fail(what, "the slots are not strictly ascending")
    return kf.Lin(s, c)  # type: ignore[arg-type]


def quad_from_state(state: object, limit: int | None, what: str) -> kf.Quad:
    """A Quad from the pickled lists ``(index_list, index_list_list, coef_list_list)``: a row of
    columns and one of coefficients of equal length for every row variable, every slot below
    ``limit``."""
    if not isinstance(state, (tuple, list)) or len(state) != 3:
        raise state_fail(what, "expected the three lists of a Quad")
    rows, columns, coefs = state
    row = _indices(rows, what, "the row list", limit)
    col_sizes, col_flat = _flat(columns, what, "the column lists")
    coef_sizes, coef_flat = _flat(coefs, what, "the coefficient lists")
    if not (row.size == len(col_sizes) == len(coef_sizes)) or col_sizes != coef_sizes:
        raise state_fail(what, "the rows, columns and coefficients do not pair up")
    _indices(col_flat, what, "the column lists", limit)
    _coefficients(coef_flat, what, "the coefficient lists")
    return kf.Quad(rows, columns, coefs)


def state_dict(state: object, keys: tuple[str, ...], what: str) -> dict[str, Any]:
    """A pickled state dictionary that holds at least ``keys``."""
    if not isinstance(state, dict):
        raise state_fail(what, f"expected a dict, got {type(state).__name__}")
    missing = [k for k in keys if k not in state]
    if missing:
        raise state_fail(what, f"the state lacks {', '.join(missing)}")
    return state


def state_real(value: object, what: str, part: str) -> float:
    """A finite real number (not a bool) of a pickled state, as a Python float."""
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise state_fail(what, f"{part} is {value!r}, not a number")
    try:
        v = float(value)
    except OverflowError:
        v = math.inf
    if not math.isfinite(v):
        raise state_fail(what, f"{part} is {value!r}, not a finite number")
    return v
