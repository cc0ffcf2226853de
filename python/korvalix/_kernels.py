"""The kernels of one coefficient type: float32 (``korvalixfunc``'s ``Lin``/``Quad`` and its
functions) or float64 (``korvalix._arrays``' ``Lin64``/``Quad64`` and their twins).

A model's expressions hold the records of its type and compute with :data:`FLOAT32` or
:data:`FLOAT64`, picked by the record (:func:`of_lin`, :func:`of_quad`) or by the model's dtype
(:func:`of_dtype`), so that the modules above call one name whatever the type.
"""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any, Union, cast

import numpy as np
import numpy.typing as npt

import korvalixfunc as kf

from . import _arrays as _native
from ._arrays import Lin64, Quad64

AnyLin = Union[kf.Lin, Lin64]
"""A linear record of either coefficient type."""

AnyQuad = Union[kf.Quad, Quad64]
"""A quadratic record of either coefficient type."""


def _f64(values: Any) -> npt.NDArray[np.float64]:
    return np.asarray(values, dtype=np.float64)


def _u64(values: Any) -> npt.NDArray[np.uint64]:
    return np.asarray(values, dtype=np.uint64)


class Kernels:
    """The records and kernels of one coefficient type.

    Attributes
    ----------
    dtype : numpy.dtype
        float32 or float64.
    name : str
        ``"float32"`` or ``"float64"``, as messages name the type.
    largest : float
        The largest finite coefficient of the type.
    exact_integers : float
        Every integer up to here is a coefficient of the type, and no odd one beyond
        (2**24 for float32, 2**53 for float64).
    Lin, Quad : type
        The record classes.
    """

    __slots__ = ("dtype", "name", "largest", "exact_integers", "Lin", "Quad")

    dtype: np.dtype[Any]
    name: str
    largest: float
    exact_integers: float
    Lin: type[AnyLin]
    Quad: type[AnyQuad]

    def __init__(self, dtype: type[np.floating[Any]], lin: type[AnyLin], quad: type[AnyQuad]) -> None:
        self.dtype = np.dtype(dtype)
        self.name = self.dtype.name
        self.largest = float(np.finfo(dtype).max)
        self.exact_integers = float(2 ** (np.finfo(dtype).nmant + 1))
        self.Lin = lin
        self.Quad = quad

    def __reduce__(self) -> tuple[Any, ...]:
        return of_dtype, (self.name,)

    def __repr__(self) -> str:
        return f"Kernels({self.name})"

    # -- records ----------------------------------------------------------------------------------
    def new_lin(self, slots: npt.ArrayLike, coefs: npt.ArrayLike) -> AnyLin:
        """A record from uint64 slots and coefficients of this type (read through the buffer path)."""
        raise NotImplementedError

    def empty_lin(self) -> AnyLin:
        return self.Lin([], [])

    def empty_quad(self) -> AnyQuad:
        return self.Quad([], [], [])

    def copy_quad(self, quad: AnyQuad) -> AnyQuad:
        return self.Quad(quad.index_list, quad.index_list_list, quad.coef_list_list)

    # -- the kernels (each takes and gives records of this type) ----------------------------------
    def lin_to_arrays(self, lin: AnyLin) -> tuple[npt.NDArray[np.uint64], npt.NDArray[Any]]:
        raise NotImplementedError

    def lin_size(self, lin: AnyLin) -> int:
        raise NotImplementedError

    def quad_to_coo(self, quad: AnyQuad) -> tuple[npt.NDArray[np.uint64], npt.NDArray[np.uint64], npt.NDArray[Any]]:
        raise NotImplementedError

    def quad_from_coo(self, rows: npt.ArrayLike, cols: npt.ArrayLike, coefs: npt.ArrayLike) -> AnyQuad:
        raise NotImplementedError

    def add_lin(self, lin: AnyLin, lin_: AnyLin, a: float, a_: float) -> AnyLin:
        raise NotImplementedError

    def times_lin(self, a: float, lin: AnyLin) -> AnyLin:
        raise NotImplementedError

    def times_quad(self, a: float, quad: AnyQuad) -> AnyQuad:
        raise NotImplementedError

    def pow_lin(self, lin: AnyLin) -> AnyQuad:
        raise NotImplementedError

    def pow_cond_bin(self, lin: AnyLin, c: float) -> AnyQuad:
        raise NotImplementedError

    def prod_lin(self, lin: AnyLin, lin_: AnyLin) -> AnyQuad:
        raise NotImplementedError

    def sum_quads(self, quads: Sequence[AnyQuad], factors: Sequence[float]) -> AnyQuad:
        raise NotImplementedError

    def diagonal_quad(self, lin: AnyLin) -> AnyQuad:
        raise NotImplementedError

    def quad_to_flat(self, quad: AnyQuad) -> tuple[bytes, bytes, bytes, bytes] | None:
        raise NotImplementedError

    def quad_from_flat(self, rows: Any, offsets: Any, columns: Any, coefs: Any, limit: int | None) -> AnyQuad:
        raise NotImplementedError

    def energies(self, quad: AnyQuad, samples: Any, offset: float) -> npt.NDArray[np.float64]:
        raise NotImplementedError

    def split_qubo(self, row: Any, col: Any, coef: Any, n: int) -> tuple[Any, Any, Any, Any]:
        raise NotImplementedError

    def obj_bin(self, quad: AnyQuad, lin: AnyLin, firsts: list[int], weights: list[list[float]],
                offsets: list[float]) -> AnyQuad:
        """``korvalixfunc.obj_bin``'s expansion of an objective over integers into their slots."""
        raise NotImplementedError

    def quad_todict(self, quad: AnyQuad, labels: Sequence[Sequence[int]]) -> dict[Any, float]:
        """``korvalixfunc.quad_todict``: the terms keyed by the pairs of labels (int pairs)."""
        raise NotImplementedError


class _Float32(Kernels):
    """korvalixfunc's records and kernels, exactly as they compute."""

    __slots__ = ()

    def new_lin(self, slots: npt.ArrayLike, coefs: npt.ArrayLike) -> AnyLin:
        return kf.Lin(cast(Any, slots), cast(Any, coefs))

    def lin_to_arrays(self, lin: AnyLin) -> tuple[npt.NDArray[np.uint64], npt.NDArray[Any]]:
        idx, coef = _native.lin_to_arrays(cast(kf.Lin, lin))
        return _u64(idx), np.asarray(coef, dtype=np.float32)

    def lin_size(self, lin: AnyLin) -> int:
        return _native.lin_size(cast(kf.Lin, lin))

    def quad_to_coo(self, quad: AnyQuad) -> tuple[npt.NDArray[np.uint64], npt.NDArray[np.uint64], npt.NDArray[Any]]:
        r, c, v = _native.quad_to_coo(cast(kf.Quad, quad), None)
        return _u64(r), _u64(c), np.asarray(v, dtype=np.float32)

    def quad_from_coo(self, rows: npt.ArrayLike, cols: npt.ArrayLike, coefs: npt.ArrayLike) -> AnyQuad:
        return _native.quad_from_coo(rows, cols, coefs)

    def add_lin(self, lin: AnyLin, lin_: AnyLin, a: float, a_: float) -> AnyLin:
        return kf.add_lin(cast(kf.Lin, lin), cast(kf.Lin, lin_), a, a_)

    def times_lin(self, a: float, lin: AnyLin) -> AnyLin:
        return kf.times_lin(a, cast(kf.Lin, lin))

    def times_quad(self, a: float, quad: AnyQuad) -> AnyQuad:
        return kf.times_quad(a, cast(kf.Quad, quad))

    def pow_lin(self, lin: AnyLin) -> AnyQuad:
        return kf.pow_lin(cast(kf.Lin, lin))

    def pow_cond_bin(self, lin: AnyLin, c: float) -> AnyQuad:
        return kf.pow_cond_bin(cast(kf.Lin, lin), c)

    def prod_lin(self, lin: AnyLin, lin_: AnyLin) -> AnyQuad:
        return _native.prod_lin(cast(kf.Lin, lin), cast(kf.Lin, lin_))

    def sum_quads(self, quads: Sequence[AnyQuad], factors: Sequence[float]) -> AnyQuad:
        return _native.sum_quads(cast(Sequence[kf.Quad], quads), factors)

    def diagonal_quad(self, lin: AnyLin) -> AnyQuad:
        return _native.lin_to_diagonal_quad(cast(kf.Lin, lin))

    def quad_to_flat(self, quad: AnyQuad) -> tuple[bytes, bytes, bytes, bytes] | None:
        return _native.quad_to_flat(cast(kf.Quad, quad))

    def quad_from_flat(self, rows: Any, offsets: Any, columns: Any, coefs: Any, limit: int | None) -> AnyQuad:
        return _native.quad_from_flat(rows, offsets, columns, coefs, limit)

    def energies(self, quad: AnyQuad, samples: Any, offset: float) -> npt.NDArray[np.float64]:
        return np.frombuffer(_native.energies(cast(kf.Quad, quad), samples, None, offset), dtype=np.float64)

    def split_qubo(self, row: Any, col: Any, coef: Any, n: int) -> tuple[Any, Any, Any, Any]:
        return _native.split_qubo(row, col, coef, n)

    def obj_bin(self, quad: AnyQuad, lin: AnyLin, firsts: list[int], weights: list[list[float]],
                offsets: list[float]) -> AnyQuad:
        return kf.obj_bin(cast(kf.Quad, quad), cast(kf.Lin, lin), firsts, weights, cast(Any, [[r] for r in offsets]))

    def quad_todict(self, quad: AnyQuad, labels: Sequence[Sequence[int]]) -> dict[Any, float]:
        return cast(dict[Any, float], kf.quad_todict(cast(kf.Quad, quad), cast(Any, labels)))


class _Float64(Kernels):
    """korvalix._arrays' float64 records and the twins of korvalixfunc's functions: the same
    arithmetic in double."""

    __slots__ = ()

    def new_lin(self, slots: npt.ArrayLike, coefs: npt.ArrayLike) -> AnyLin:
        return Lin64(cast(Any, slots), cast(Any, coefs))

    def lin_to_arrays(self, lin: AnyLin) -> tuple[npt.NDArray[np.uint64], npt.NDArray[Any]]:
        idx, coef = _native.lin64_to_arrays(cast(Lin64, lin))
        return _u64(idx), _f64(coef)

    def lin_size(self, lin: AnyLin) -> int:
        return _native.lin64_size(cast(Lin64, lin))

    def quad_to_coo(self, quad: AnyQuad) -> tuple[npt.NDArray[np.uint64], npt.NDArray[np.uint64], npt.NDArray[Any]]:
        r, c, v = _native.quad64_to_coo(cast(Quad64, quad))
        return _u64(r), _u64(c), _f64(v)

    def quad_from_coo(self, rows: npt.ArrayLike, cols: npt.ArrayLike, coefs: npt.ArrayLike) -> AnyQuad:
        return _native.quad64_from_coo(rows, cols, coefs)

    def add_lin(self, lin: AnyLin, lin_: AnyLin, a: float, a_: float) -> AnyLin:
        return _native.add_lin64(cast(Lin64, lin), cast(Lin64, lin_), a, a_)

    def times_lin(self, a: float, lin: AnyLin) -> AnyLin:
        return _native.times_lin64(a, cast(Lin64, lin))

    def times_quad(self, a: float, quad: AnyQuad) -> AnyQuad:
        return _native.times_quad64(a, cast(Quad64, quad))

    def pow_lin(self, lin: AnyLin) -> AnyQuad:
        return _native.pow_lin64(cast(Lin64, lin))

    def pow_cond_bin(self, lin: AnyLin, c: float) -> AnyQuad:
        return _native.pow_cond_bin64(cast(Lin64, lin), c)

    def prod_lin(self, lin: AnyLin, lin_: AnyLin) -> AnyQuad:
        return _native.prod_lin64(cast(Lin64, lin), cast(Lin64, lin_))

    def sum_quads(self, quads: Sequence[AnyQuad], factors: Sequence[float]) -> AnyQuad:
        return _native.sum_quads64(cast(Sequence[Quad64], quads), factors)

    def diagonal_quad(self, lin: AnyLin) -> AnyQuad:
        return _native.lin64_to_diagonal_quad(cast(Lin64, lin))

    def quad_to_flat(self, quad: AnyQuad) -> tuple[bytes, bytes, bytes, bytes] | None:
        return _native.quad64_to_flat(cast(Quad64, quad))

    def quad_from_flat(self, rows: Any, offsets: Any, columns: Any, coefs: Any, limit: int | None) -> AnyQuad:
        return _native.quad64_from_flat(rows, offsets, columns, coefs, limit)

    def energies(self, quad: AnyQuad, samples: Any, offset: float) -> npt.NDArray[np.float64]:
        return np.frombuffer(_native.energies64(cast(Quad64, quad), samples, None, offset), dtype=np.float64)

    def split_qubo(self, row: Any, col: Any, coef: Any, n: int) -> tuple[Any, Any, Any, Any]:
        return _native.split_qubo64(row, col, coef, n)

    def obj_bin(self, quad: AnyQuad, lin: AnyLin, firsts: list[int], weights: list[list[float]],
                offsets: list[float]) -> AnyQuad:
        return _native.obj_bin64(cast(Quad64, quad), cast(Lin64, lin), firsts, weights, [[r] for r in offsets])

    def quad_todict(self, quad: AnyQuad, labels: Sequence[Sequence[int]]) -> dict[Any, float]:
        return cast(dict[Any, float], _native.quad64_todict(cast(Quad64, quad), labels))


FLOAT32 = _Float32(np.float32, kf.Lin, kf.Quad)
"""korvalixfunc's float32 records and kernels."""

FLOAT64 = _Float64(np.float64, Lin64, Quad64)
"""The float64 records and kernels of korvalix._arrays."""


def of_lin(lin: object) -> Kernels:
    """The kernels of a linear record's type."""
    return FLOAT64 if type(lin) is Lin64 else FLOAT32


def of_quad(quad: object) -> Kernels:
    """The kernels of a quadratic record's type."""
    return FLOAT64 if type(quad) is Quad64 else FLOAT32


def of_dtype(dtype: object) -> Kernels:
    """The kernels of a coefficient type: ``numpy.float32``/``numpy.float64``, their ``numpy.dtype``
    or their names; ValueError (TypeError for what is no type at all) naming ``dtype``."""
    try:
        kind = np.dtype(cast(Any, dtype))
    except TypeError:
        raise TypeError(f"argument 'dtype': expected numpy.float32 or numpy.float64, got {dtype!r}") from None
    except ValueError:
        raise ValueError(f"argument 'dtype': expected numpy.float32 or numpy.float64, got {dtype!r}") from None
    if dtype is None or kind not in (FLOAT32.dtype, FLOAT64.dtype) or kind.byteorder not in ("=", "|"):
        raise ValueError(f"argument 'dtype': expected numpy.float32 or numpy.float64, got {dtype!r}")
    return FLOAT64 if kind == FLOAT64.dtype else FLOAT32
