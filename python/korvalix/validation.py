"""Every check of user input and of pickled states that the modelling modules make.

Each check raises ``TypeError`` or ``ValueError`` naming the argument (or the part of a state) and
the offending value, and returns the value in the form the model keeps. Nothing here imports
another korvalix module: every other module may use it.
"""

from __future__ import annotations

import itertools
import math
import numbers
import sys
from collections.abc import Container, Hashable, Mapping
from concurrent.futures import Executor
from typing import Any, NoReturn, TypeGuard

import numpy as np
import numpy.typing as npt

import korvalixfunc as kf

FLOAT32_MAX = float(np.finfo(np.float32).max)
"""The largest finite coefficient the float32 kernels hold."""

FLOAT64_MAX = float(np.finfo(np.float64).max)
"""The largest finite float64 coefficient."""

ENCODINGS = ("log", "unary", "one-hot", "order")
"""Integer encodings: ``log`` (weights 1, 2, 4, ..., the last one capped, lower bound as offset),
``unary`` (weights 1, any count of set slots), ``one-hot`` (one slot per value, exactly one set) and
``order`` (thermometer: weights 1, the set slots form a prefix)."""

MAX_BOUND = 2**127
"""Integer bounds and spans of a float32 model are refused from here on: their slot weights would
not fit float32."""

MAX_BOUND_64 = 2**1023
"""Integer bounds and spans of a float64 model are refused from here on."""

U64_MAX = (1 << 64) - 1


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


def check_weight(weight: object, what: str = "weight", dtype: np.dtype[Any] | type = np.float32) -> float:
    """A finite weight >= 0 that coefficients of ``dtype`` (float32 or float64) can hold, as a
    Python float."""
    w = _real(weight, what)
    if not math.isfinite(w) or w < 0.0:
        raise ValueError(f"argument '{what}': expected a finite weight >= 0, got {weight!r}")
    if w > FLOAT32_MAX and np.dtype(dtype) == np.float32:
        raise ValueError(f"argument '{what}': {weight!r} is beyond the largest float32 coefficient ({FLOAT32_MAX:g})")
    return w


def is_real(value: object) -> TypeGuard[float]:
    """True for a real number that is not a bool (int, float, NumPy scalars, fractions...)."""
    kind = type(value)
    if kind is float or kind is int:  # the common cases, without the slower check of the ABC
        return True
    return isinstance(value, numbers.Real) and not isinstance(value, bool)


def check_term(value: float) -> float:
    """A number added to an expression: finite."""
    v = widened(value)
    if not math.isfinite(v):
        raise ValueError(f"cannot add {value!r} to an expression: expected a finite number")
    return v


def check_factor(value: float, dtype: np.dtype[Any] | type = np.float32) -> float:
    """A number an expression is multiplied by: finite, and within float32's range for float32
    coefficients."""
    v = widened(value)
    if dtype is not np.float32 and np.dtype(dtype) == np.float64:
        if not math.isfinite(v):
            raise ValueError(f"cannot multiply an expression by {value!r}: expected a finite number")
        return v
    if not math.isfinite(v) or abs(v) > FLOAT32_MAX:
        raise ValueError(f"cannot multiply an expression by {value!r}: expected a finite number within "
                         f"float32's range (|factor| <= {FLOAT32_MAX:g})")
    return v


def check_constant(value: float) -> float:
    """The constant of an arithmetic result: finite (not an overflow)."""
    if not math.isfinite(value):
        raise ValueError("the constant of the result is not finite: the arithmetic overflowed")
    return value


def check_finite(value: object, what: str) -> float:
    """A number (anything ``float`` takes) that is finite, as a Python float."""
    v = float(value)  # type: ignore[arg-type]
    if not math.isfinite(v):
        raise ValueError(f"argument '{what}': expected a finite number, got {value!r}")
    return v


def check_not_nan(value: object, what: str) -> float:
    """A number (anything ``float`` takes) that is not NaN, as a Python float."""
    v = float(value)  # type: ignore[arg-type]
    if math.isnan(v):
        raise ValueError(f"argument '{what}': expected a number, got nan")
    return v


def float64_array(values: object, what: str) -> npt.NDArray[np.float64]:
    """Real numbers as a float64 array; TypeError naming ``what`` for anything else."""
    try:
        return np.asarray(values, dtype=np.float64)
    except (TypeError, ValueError, OverflowError):
        raise TypeError(f"argument '{what}': expected real numbers") from None


def narrowed(coefs: npt.NDArray[np.float64], what: str, dtype: np.dtype[Any] | type = np.float32) -> npt.NDArray[Any]:
    """float64 coefficients as ``dtype`` (narrowed to float32 by default); ValueError naming
    ``what`` for a NaN, an infinity or a magnitude the type does not hold."""
    if np.dtype(dtype) == np.float64:
        if coefs.size and not bool(np.isfinite(coefs).all()):
            k = int(np.flatnonzero(~np.isfinite(coefs))[0])
            raise ValueError(f"argument '{what}': coefficient {coefs[k]!r} at position {k} is not a finite float64")
        return coefs.astype(np.float64, copy=False)
    if coefs.size:
        bad = ~np.isfinite(coefs) | (np.abs(coefs) > FLOAT32_MAX)
        if bool(bad.any()):
            k = int(np.flatnonzero(bad)[0])
            raise ValueError(f"argument '{what}': coefficient {coefs[k]!r} at position {k} is not a finite float32 "
                             f"(|c| <= {FLOAT32_MAX:g})")
    return coefs.astype(np.float32)


def check_coef_count(coefs: int, variables: int) -> None:
    """As many coefficients as variables."""
    if coefs != variables:
        raise ValueError(f"argument 'coefs': {coefs} coefficients for {variables} variables")


def check_coef_shape(coefs: tuple[int, ...], shape: tuple[int, ...]) -> None:
    """Coefficients of an array's shape."""
    if coefs != shape:
        raise ValueError(f"argument 'coefs': shape {coefs} differs from the array's {shape}")


def check_below(numbers_: npt.NDArray[np.integer[Any]], limit: int, what: str, kind: str) -> None:
    """Non-negative numbers (slot or integer numbers, named by ``kind``) below ``limit``."""
    if numbers_.size and (int(numbers_.min()) < 0 or int(numbers_.max()) >= limit):
        raise ValueError(f"argument '{what}': {kind} numbers must be below {limit}")


def check_hashable(label: object, what: str) -> None:
    """A label or name that can be hashed."""
    try:
        hash(label)
    except TypeError:
        raise TypeError(f"argument '{what}': {label!r} is not hashable") from None


def check_integer(name: str, value: object) -> int:
    """An integer argument (an int, a NumPy integer or an integral float) as an int."""
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
        if isinstance(value, (float, np.floating)) and math.isfinite(value) and float(value).is_integer():
            return int(value)
        raise TypeError(f"argument '{name}': expected an integer, got {value!r}")
    return int(value)


def check_shape(shape: object) -> tuple[int, ...]:
    """An array shape: an int or a non-empty sequence of sizes >= 0."""
    dims_in = (shape,) if isinstance(shape, (int, np.integer)) else shape
    if not isinstance(dims_in, (tuple, list)):
        raise TypeError(f"argument 'shape': expected an int or a sequence of ints, got {shape!r}")
    dims = tuple(check_integer("shape", d) for d in dims_in)
    if not dims or any(d < 0 for d in dims):
        raise ValueError(f"argument 'shape': expected non-negative sizes, got {shape!r}")
    return dims


def check_encoding(encoding: str) -> str:
    """One of :data:`ENCODINGS`."""
    if encoding not in ENCODINGS:
        raise ValueError(f"argument 'encoding': unknown encoding {encoding!r}; expected one of {', '.join(ENCODINGS)}")
    return encoding


def readable_int(value: int) -> str:
    """An integer for a message: its digits up to 16 of them, else in ``%g`` form (``1e+308``), or
    its order of magnitude beyond a float's range."""
    if abs(value) < 10**16:
        return str(value)
    try:
        return f"{float(value):g}"
    except OverflowError:
        return f"{'-' if value < 0 else ''}about 10**{len(str(abs(value))) - 1}"


def bound_limit(dtype: np.dtype[Any] | type) -> tuple[int, str, str]:
    """The first magnitude of an integer bound or span that slot weights of ``dtype`` (float32 or
    float64) cannot hold, the type's name and the limit as a power of two with its value."""
    if np.dtype(dtype) == np.float64:
        return MAX_BOUND_64, "float64", f"2**1023, about {float(MAX_BOUND_64):.3g}"
    return MAX_BOUND, "float32", f"2**127, about {float(MAX_BOUND):.3g}"


def check_range(kind: str, label: Hashable, lower: object, upper: object, encoding: str,
                dtype: np.dtype[Any] | type = np.float32) -> tuple[int, int]:
    """Integer bounds that the encoding's slot weights of ``dtype`` (float32 or float64) can hold."""
    lo = check_integer("lower", lower)
    hi = check_integer("upper", upper)
    if hi < lo:
        raise ValueError(f"{kind} {label!r}: upper bound {readable_int(hi)} is below the lower bound "
                         f"{readable_int(lo)}")
    limit, name, power = bound_limit(dtype)
    for what, value in (("lower", lo), ("upper", hi)):
        if abs(value) >= limit:
            raise ValueError(f"argument '{what}': {readable_int(value)} is beyond the bounds {name} coefficients "
                             f"hold (|bound| < {power})")
    if hi - lo >= limit:
        raise ValueError(f"{kind} {label!r}: the span upper - lower = {readable_int(hi - lo)} is beyond what {name} "
                         f"slot weights hold (< {power})")
    check_encoding(encoding)
    return lo, hi


def check_mapping(value: object, what: str, of: str, example: str) -> Mapping[Any, Any]:
    """A mapping argument (``of`` says from what to what, ``example`` shows one); TypeError naming
    the argument for anything else, a sequence of pairs included (``dict(pairs)`` makes one)."""
    if not isinstance(value, Mapping):
        hint = "; dict(pairs) makes one from (name, value) pairs" if isinstance(value, (list, tuple)) else ""
        raise TypeError(f"argument '{what}': expected a mapping {of} such as {example}, got "
                        f"{type(value).__name__}{hint}")
    return value


def check_sense(sense: str) -> str:
    """The sense of an inequality: ``"<="`` or ``">="``."""
    if sense not in ("<=", ">="):
        raise ValueError(f"argument 'sense': expected '<=' or '>=', got {sense!r}")
    return sense


def check_count(name: str, value: object, low: int = 0, high: int = U64_MAX) -> int:
    """An int (not a bool) in ``[low, high]``."""
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
        raise TypeError(f"argument '{name}': expected an int, got {type(value).__name__}")
    v = int(value)
    if not low <= v <= high:
        raise ValueError(f"argument '{name}': expected an int between {low} and {high}, got {v}")
    return v


def check_seconds(name: str, value: object) -> float | None:
    """A duration >= 0 in seconds, or None."""
    if value is None:
        return None
    if isinstance(value, bool) or not isinstance(value, (int, float, np.integer, np.floating)):
        raise TypeError(f"argument '{name}': expected a number of seconds, got {type(value).__name__}")
    v = float(value)
    if not v >= 0:
        raise ValueError(f"argument '{name}': expected a number >= 0, got {value!r}")
    return v


def check_beta_schedule(beta_schedule: object) -> npt.NDArray[np.float64]:
    """Inverse temperatures: a 1-D sequence of finite numbers >= 0, as a new float64 array."""
    betas = np.asarray(beta_schedule, dtype=np.float64)
    if betas.ndim != 1 or not bool(np.isfinite(betas).all()) or bool((betas < 0).any()):
        raise ValueError("argument 'beta_schedule': expected a 1-D sequence of finite numbers >= 0")
    return betas


def check_beta_range(beta_range: object) -> tuple[float, float]:
    """``(hot, cold)``: two finite inverse temperatures > 0."""
    try:
        hot, cold = (float(b) for b in beta_range)  # type: ignore[attr-defined]
    except (TypeError, ValueError):
        raise TypeError("argument 'beta_range': expected (hot, cold), two numbers") from None
    if not (math.isfinite(hot) and math.isfinite(cold) and 0 < hot and 0 < cold):
        raise ValueError(f"argument 'beta_range': expected two finite numbers > 0, got {beta_range!r}")
    return hot, cold


def check_method(method: str, methods: Mapping[str, int]) -> str:
    """One of the sampling ``methods`` (their names mapped to the samplers' codes)."""
    if method not in methods:
        raise ValueError(f"argument 'method': expected one of {', '.join(map(repr, methods))}, got {method!r}")
    return method


def check_num_variables(value: object, largest: int) -> int:
    """The number of slots a Quad is sampled over: an int no smaller than ``largest`` (one more
    than its largest slot)."""
    if type(value) is not int and not isinstance(value, (int, np.integer)):
        raise TypeError(f"argument 'num_variables': expected an int, got {type(value).__name__}")
    n = int(value)
    if n < largest:
        raise ValueError(f"argument 'num_variables': {n}, but the Quad uses slot {largest - 1}")
    return n


def check_tenure(tenure: int, slots: int) -> int:
    """A tabu tenure below the number of slots (any tenure for none)."""
    if slots and tenure >= slots:
        raise ValueError(f"argument 'tenure': {tenure} is not below the {slots} slots")
    return tenure


def check_states(states: object, slots: int) -> npt.NDArray[Any]:
    """Warm starts of a Quad's samplers: one row (1-D) or rows of ``slots`` 0/1 values."""
    array = np.asarray(states)
    if array.ndim == 1:
        array = array.reshape(1, -1)
    if array.ndim != 2 or array.shape[1] != slots:
        raise ValueError(f"argument 'initial_states': expected states of {slots} values, got shape {array.shape}")
    if array.dtype.kind not in "biuf" or not bool(np.isin(array, (0, 1)).all()):
        raise ValueError("argument 'initial_states': every value must be 0 or 1")
    return array


def check_some_state(states: npt.NDArray[Any]) -> npt.NDArray[Any]:
    """Warm starts that hold at least one state."""
    if states.shape[0] == 0:
        raise ValueError("argument 'initial_states': there is no state")
    return states


def check_flag(name: str, value: object) -> bool:
    """A switch given as a bool (or a NumPy bool), as a bool: anything else (``"no"``, ``0``) is
    refused rather than read by its truth."""
    if isinstance(value, (bool, np.bool_)):
        return bool(value)
    raise TypeError(f"argument '{name}': expected True or False, got {value!r}")


def check_executor(executor: object) -> Any:
    """A ``concurrent.futures.Executor`` or a ``distributed.Client`` (Dask, loaded by whoever made one)."""
    distributed = sys.modules.get("distributed")
    if not isinstance(executor, Executor) and not (distributed is not None and isinstance(executor, distributed.Client)):
        raise TypeError(f"argument 'executor': expected a concurrent.futures.Executor or a distributed.Client, "
                        f"got {type(executor).__name__}")
    return executor


class StateError(ValueError):
    """A pickled state that is not one this version writes."""


class StateMissingError(StateError, AttributeError):
    """An object loaded from a pickle that leaves its state out, used: it has no contents. An
    ``AttributeError`` too, so that ``hasattr`` and ``getattr`` with a default see a missing field."""


def state_fail(what: str, detail: str) -> StateError:
    return StateError(f"cannot restore {what}: {detail}")


def without_state(obj: object, name: str, fields: Container[str], what: str) -> NoReturn:
    """What ``__getattr__`` of an object restored field by field raises for ``name``: a
    :class:`StateMissingError` for one of its ``fields`` (it was made without its state), the
    usual ``AttributeError`` for any other name."""
    if name in fields:
        raise StateMissingError(f"cannot restore {what}: it was loaded without its state (it has no {name})")
    object.__getattribute__(obj, name)
    raise AttributeError(name)  # not reached: the look-up above has failed once already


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


def _coefficients(values: object, what: str, part: str, dtype: np.dtype[Any] | type = np.float32) -> np.ndarray:
    try:
        arr = np.asarray(values, dtype=np.float64)
    except (TypeError, ValueError, OverflowError):
        raise state_fail(what, f"{part} holds values that are not coefficients") from None
    if arr.ndim != 1:
        raise state_fail(what, f"{part} holds values that are not coefficients")
    return arr.astype(dtype)


def lin_state_arrays(slots: object, coefs: object, limit: int | None, what: str,
                     dtype: np.dtype[Any] | type = np.float32) -> tuple[npt.NDArray[np.uint64], npt.NDArray[Any]]:
    """Pickled slot numbers and coefficients (as ``dtype``) of a linear record: equal lengths,
    slots ascending below ``limit``."""
    s = _indices(slots, what, "the slot list", limit)
    c = _coefficients(coefs, what, "the coefficient list", dtype)
    if s.size != c.size:
        raise state_fail(what, f"{s.size} slots for {c.size} coefficients")
    if s.size > 1 and not bool((s[1:] > s[:-1]).all()):
        raise state_fail(what, "the slots are not strictly ascending")
    return s, c


def lin_from_state(slots: object, coefs: object, limit: int | None, what: str) -> kf.Lin:
    """A Lin from pickled slot numbers and coefficients: equal lengths, slots ascending below
    ``limit``."""
    s, c = lin_state_arrays(slots, coefs, limit, what)
    return kf.Lin(s, c)  # type: ignore[arg-type]


def quad_from_state(state: object, limit: int | None, what: str, make: Any = kf.Quad) -> Any:
    """A Quad (or the record ``make`` builds from the same lists) from the pickled lists
    ``(index_list, index_list_list, coef_list_list)``: a row of columns and one of coefficients
    of equal length for every row variable, every slot below ``limit``."""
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
    return make(rows, columns, coefs)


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
