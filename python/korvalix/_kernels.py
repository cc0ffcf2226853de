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


class _Float64(Kernels):
    """korvalix._arrays' float64 records and twins; every sum and product in double."""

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
        # a * lin + a_ * lin_ over the union of their slots, each coefficient one double sum
        s, c = self.lin_to_arrays(lin)
        s_, c_ = self.lin_to_arrays(lin_)
        slots = np.union1d(s, s_)
        out = np.zeros(slots.size)
        with np.errstate(over="ignore"):  # an overflow is an infinity, refused when compiled
            out[np.searchsorted(slots, s)] = a * c
            out[np.searchsorted(slots, s_)] += a_ * c_
        return self.new_lin(slots, out)

    def times_lin(self, a: float, lin: AnyLin) -> AnyLin:
        s, c = self.lin_to_arrays(lin)
        with np.errstate(over="ignore"):
            return self.new_lin(s, a * c)

    def times_quad(self, a: float, quad: AnyQuad) -> AnyQuad:
        return self.sum_quads([quad], [a])

    def pow_lin(self, lin: AnyLin) -> AnyQuad:
        return self.prod_lin(lin, lin)

    def pow_cond_bin(self, lin: AnyLin, c: float) -> AnyQuad:
        # (L + c)**2 - c**2 = L*L + 2c L
        return self.sum_quads([self.prod_lin(lin, lin), self.diagonal_quad(lin)], [1.0, 2.0 * c])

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
        # The exact expansion in double: with x_k = r_k + sum_b w_kb s_kb, the product c x_u x_v
        # gives c w_ub w_vb' on slot pairs and c r_v w_ub, c r_u w_vb' on single slots (its
        # constant c r_u r_v is the caller's); a linear term l x_w gives l w_wb. Squares of a
        # binary slot fall on the diagonal (s * s = s).
        qu, qv, qc = self.quad_to_coo(quad)
        lw, lc = self.lin_to_arrays(lin)
        first = np.asarray(firsts, dtype=np.int64)
        size = np.asarray([len(w) for w in weights], dtype=np.int64)
        start = np.concatenate(([0], np.cumsum(size)))
        flat_w = np.asarray([x for w in weights for x in w], dtype=np.float64)
        off = np.asarray(offsets, dtype=np.float64)
        u, v = qu.astype(np.intp), qv.astype(np.intp)
        # slot pairs of each product: for term k, size[u] * size[v] of them
        pairs = size[u] * size[v]
        term = np.repeat(np.arange(u.size), pairs)
        within = np.arange(int(pairs.sum())) - np.repeat(np.cumsum(pairs) - pairs, pairs)
        bu = within // np.maximum(size[v][term], 1)
        bv = within % np.maximum(size[v][term], 1)
        rows = [first[u][term] + bu, first[v][term] + bv]
        coefs = [qc[term] * flat_w[start[u][term] + bu] * flat_w[start[v][term] + bv]]
        singles_s: list[npt.NDArray[Any]] = []
        singles_c: list[npt.NDArray[Any]] = []
        for mine, other, c in ((u, v, qc), (v, u, qc), (lw.astype(np.intp), None, lc)):
            count = size[mine]
            t = np.repeat(np.arange(mine.size), count)
            b = np.arange(int(count.sum())) - np.repeat(np.cumsum(count) - count, count)
            factor = c[t] * (off[other][t] if other is not None else 1.0)
            singles_s.append(first[mine][t] + b)
            singles_c.append(factor * flat_w[start[mine][t] + b])
        single = np.concatenate(singles_s)
        r = np.concatenate([rows[0], single])
        cc = np.concatenate([rows[1], single])
        vals = np.concatenate([coefs[0], *singles_c])
        if not bool(np.isfinite(vals).all()):
            raise ValueError("integer_objective: a coefficient of the result is not a finite float64")
        return self.quad_from_coo(np.minimum(r, cc).astype(np.uint64), np.maximum(r, cc).astype(np.uint64), vals)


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
