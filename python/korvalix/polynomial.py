"""Polynomials of any degree over a model's binary slots, and their reduction to quadratic form.

A :class:`PolynomialExpr` holds its terms degree by degree: for degree ``d`` a 2-D array of slot
numbers (one row per term, ``d`` distinct slots in ascending order, rows distinct and sorted) and
a float64 array of coefficients; the constant is a Python float. On binaries ``x * x = x``, so a
product's repeated slots collapse and its term moves to a lower degree. Every operation works on
whole arrays: a product of two polynomials is one outer product of their terms, merged once.

:func:`reduce_polynomial` turns one into a QUBO with auxiliary binaries (what ``Model.compile``
does with a polynomial objective): while some term has degree > 2, each such term replaces the
pair of its slots that the most such terms share by an auxiliary ``y`` (one auxiliary per pair,
reused by every term that holds it), and each auxiliary adds the penalty
``strength * (3 y + x_i x_j - 2 x_i y - 2 x_j y)``, 0 when ``y = x_i x_j`` and at least
``strength`` otherwise.
"""

from __future__ import annotations

import copy
import math
from collections.abc import Hashable, Iterable, Mapping
from dataclasses import dataclass
from typing import Any, NoReturn, Protocol, TypeAlias, runtime_checkable

import numpy as np
import numpy.typing as npt

from ._records import Store
from .comparisons import Comparison, compare, refused
from .validation import (check_constant, check_factor, check_term, float64_array, is_real, state_dict, state_fail,
                         without_state)

_Terms: TypeAlias = tuple[npt.NDArray[np.uint64], npt.NDArray[np.float64]]
"""Terms of one degree: slot rows (terms x degree) and their coefficients."""
_Parts: TypeAlias = dict[int, _Terms]
"""Terms by degree: slot rows (terms x degree) and coefficients."""

_PAIR_SHIFT = np.uint64(32)  # a pair of slots as one uint64 key (slots stay below 2**32)


@dataclass(frozen=True, slots=True)
class Auxiliary:
    """The label of the auxiliary binary number ``number`` of a reduced polynomial: it equals no
    label but another auxiliary's of the same number, so it never clashes with a user's."""

    number: int

    def __repr__(self) -> str:
        return f"_aux({self.number})"


class _ReductionsEntry:
    """The key under which decoding reports broken reductions (see ``REDUCTIONS``)."""

    __slots__ = ()

    def __repr__(self) -> str:
        return "REDUCTIONS"

    def __reduce__(self) -> str:
        return "REDUCTIONS"


REDUCTIONS = _ReductionsEntry()
"""The entry of ``Decoded.broken`` and ``DecodedBatch.violations`` that counts the auxiliaries of
a reduced polynomial whose value is not the product of their pair; it equals nothing else, so no
constraint name clashes with it."""


@runtime_checkable
class _ToPolynomial(Protocol):
    """A linear or quadratic expression (``korvalix.expressions``, above this module)."""

    def to_polynomial(self) -> PolynomialExpr: ...


def _same_model(a: Store | None, b: Store | None) -> Store | None:
    if a is not None and b is not None and a is not b:
        raise ValueError("expressions of different models cannot be combined")
    return a if a is not None else b


def _finite_coefs(coefs: npt.NDArray[np.float64]) -> npt.NDArray[np.float64]:
    if coefs.size and not bool(np.isfinite(coefs).all()):
        raise ValueError("a coefficient of the result is not finite: the arithmetic overflowed")
    return coefs


def _merged(rows: npt.NDArray[np.uint64], coefs: npt.NDArray[np.float64]) -> _Terms:
    """npt.NDArray[np.uint64] (each ascending and distinct) sorted and made unique, the coefficients of a repeated
    row added; terms whose coefficient adds up to 0 dropped."""
    if rows.shape[0] > 1:
        order = np.lexsort(rows.T[::-1])
        rows, coefs = rows[order], coefs[order]
        new = np.ones(rows.shape[0], dtype=bool)
        new[1:] = (rows[1:] != rows[:-1]).any(axis=1)
        if not bool(new.all()):
            starts = np.flatnonzero(new)
            rows, coefs = rows[starts], np.add.reduceat(coefs, starts)
    keep = coefs != 0.0
    if not bool(keep.all()):
        rows, coefs = rows[keep], coefs[keep]
    return np.ascontiguousarray(rows), np.ascontiguousarray(coefs)


def normalised(raw: Iterable[tuple[npt.NDArray[Any], npt.NDArray[Any]]]) -> tuple[_Parts, float]:
    """Terms in canonical form from rows of slots in any order, repeats allowed (a repeated slot
    collapses, x * x = x); degree-0 rows give the returned constant."""
    by_width: dict[int, tuple[list[npt.NDArray[Any]], list[npt.NDArray[Any]]]] = {}
    for rows_in, coefs_in in raw:  # rows of one width are sorted and collapsed in one pass
        lists = by_width.setdefault(rows_in.shape[1], ([], []))
        lists[0].append(rows_in)
        lists[1].append(coefs_in)
    by_degree: dict[int, tuple[list[npt.NDArray[np.uint64]], list[npt.NDArray[np.float64]]]] = {}
    const = 0.0
    for width, (rows_list, coef_list) in by_width.items():
        rows = np.sort(np.concatenate(rows_list).astype(np.uint64, copy=False), axis=1)
        coefs = np.concatenate(coef_list).astype(np.float64, copy=False)
        if rows.shape[0] == 0:
            continue
        if width == 0:
            const += float(coefs.sum())
            continue
        keep = np.ones(rows.shape, dtype=bool)
        keep[:, 1:] = rows[:, 1:] != rows[:, :-1]
        distinct = keep.sum(axis=1)
        for k in np.unique(distinct).tolist():
            pick = distinct == k
            sub = rows[pick][keep[pick]].reshape(-1, k)
            lists = by_degree.setdefault(k, ([], []))
            lists[0].append(sub)
            lists[1].append(coefs[pick])
    parts: _Parts = {}
    for d in sorted(by_degree):
        rows_list, coef_list = by_degree[d]
        rows, coefs = _merged(np.concatenate(rows_list), _finite_coefs(np.concatenate(coef_list)))
        if rows.shape[0]:
            parts[d] = (rows, coefs)
    return parts, check_constant(const)


def _with_constant(parts: _Parts, const: float) -> list[_Terms]:
    out = list(parts.values())
    if const != 0.0:
        out.append((np.zeros((1, 0), dtype=np.uint64), np.array([const])))
    return out


def _product_terms(a: list[_Terms], b: list[_Terms]) -> list[_Terms]:
    """Every term of ``a`` times every term of ``b`` (not yet merged)."""
    out = []
    for ra, ca in a:
        for rb, cb in b:
            na, nb = ra.shape[0], rb.shape[0]
            rows = np.concatenate([np.repeat(ra, nb, axis=0), np.tile(rb, (na, 1))], axis=1)
            with np.errstate(over="ignore"):
                out.append((rows, np.multiply.outer(ca, cb).ravel()))
    return out


_VALUE_BLOCK = 1 << 20  # samples x terms evaluated at once by value()
_SMALL_PRODUCT = 64  # products of at most this many pairs of terms go through a dict, not arrays


def _items(poly: PolynomialExpr) -> list[tuple[tuple[int, ...], float]]:
    out = [(tuple(row), c) for rows, coefs in poly._parts.values() for row, c in zip(rows.tolist(), coefs.tolist())]
    if poly._const != 0.0:
        out.append(((), poly._const))
    return out


def _small_product(a: PolynomialExpr, b: PolynomialExpr, reg: Store | None) -> PolynomialExpr:
    """``a * b`` term by term in a dict: the same result as the array path, faster for few terms."""
    acc: dict[tuple[int, ...], float] = {}
    right = _items(b)
    for ta, ca in _items(a):
        for tb, cb in right:
            key = tuple(sorted(set(ta).union(tb)))
            acc[key] = acc.get(key, 0.0) + ca * cb
    const = acc.pop((), 0.0)
    by_degree: dict[int, list[tuple[tuple[int, ...], float]]] = {}
    for key, c in acc.items():
        if c != 0.0:
            by_degree.setdefault(len(key), []).append((key, c))
    parts: _Parts = {}
    for d in sorted(by_degree):
        terms = sorted(by_degree[d])
        rows = np.array([t for t, _ in terms], dtype=np.uint64).reshape(len(terms), d)
        parts[d] = (rows, _finite_coefs(np.array([c for _, c in terms], dtype=np.float64)))
    return PolynomialExpr._of(parts, check_constant(const), reg)


def of_sorted_terms(slots: npt.NDArray[np.uint64], cols: npt.NDArray[np.uint64] | None, coefs: npt.NDArray[Any],
                    const: float, registry: Store | None) -> PolynomialExpr:
    """A polynomial from a linear expression's terms (``cols`` None: ascending, distinct slots) or
    a quadratic one's coordinates (one entry per pair, row <= column, ascending): already in
    canonical order, so nothing is sorted or merged."""
    c = np.asarray(coefs, dtype=np.float64)
    parts: _Parts = {}
    if cols is None:
        keep = c != 0.0
        if bool(keep.any()):
            parts[1] = (np.ascontiguousarray(slots[keep, None]), c[keep])
        return PolynomialExpr._of(parts, const, registry)
    diagonal = slots == cols
    keep = c != 0.0
    single, pair = diagonal & keep, ~diagonal & keep
    if bool(single.any()):
        parts[1] = (np.ascontiguousarray(slots[single, None]), c[single])
    if bool(pair.any()):
        parts[2] = (np.stack([slots[pair], cols[pair]], axis=1), c[pair])
    return PolynomialExpr._of(parts, const, registry)


class PolynomialExpr:
    """A polynomial ``sum_t c_t * prod_{s in t} x_s + constant`` over a model's binary slots,
    of any degree.

    Products of linear and quadratic expressions beyond degree 2 give one (``x * y * z``,
    ``(x + y) ** 3``, ``q1 * q2``); it adds, subtracts and multiplies with expressions and
    numbers, and ``Model.minimize`` takes it as an objective: ``Model.compile`` reduces its terms
    above degree 2 with auxiliary binaries. Coefficients are float64 (narrowed to the QUBO's type
    at compile time); instances are values.

    Parameters
    ----------
    terms : mapping, optional
        Each term as a tuple of slot numbers (in any order; a repeated slot counts once) mapped
        to its coefficient.
    constant : float
        The constant term.
    registry : Store or None
        The model's store the slots belong to.

    Examples
    --------
    >>> m = kx.Model()
    >>> x, y, z = m.binary("x"), m.binary("y"), m.binary("z")
    >>> p = x * y * z + 2 * x - 1
    >>> p
    PolynomialExpr(degree 3, 2 terms: 1*'x'*'y'*'z' +2*'x' -1)
    >>> p.value([[1, 1, 1], [1, 0, 1]]).tolist()
    [2.0, 1.0]
    """

    __slots__ = ("_parts", "_const", "_reg")
    # ``==`` builds a Comparison, as on the other expressions: no hash can agree with it
    __hash__ = None  # type: ignore[assignment]

    _parts: _Parts
    _const: float
    _reg: Store | None

    def __init__(self, terms: Mapping[tuple[int, ...], float] | None = None, constant: float = 0.0,
                 registry: Store | None = None) -> None:
        raw: list[tuple[npt.NDArray[Any], npt.NDArray[Any]]] = []
        for slots, coef in (terms or {}).items():
            if not isinstance(slots, tuple) or not all(isinstance(s, (int, np.integer)) and s >= 0 for s in slots):
                raise TypeError(f"argument 'terms': expected tuples of slot numbers, got {slots!r}")
            if not is_real(coef):
                raise TypeError(f"argument 'terms': the coefficient of {slots!r} is {coef!r}, not a number")
            raw.append((np.array([slots], dtype=np.uint64).reshape(1, len(slots)), np.array([float(coef)])))
        parts, const = normalised(raw)
        self._parts = parts
        self._const = check_constant(const + check_term(constant))
        self._reg = registry

    @classmethod
    def _of(cls, parts: _Parts, const: float, registry: Store | None) -> PolynomialExpr:
        out = object.__new__(cls)
        out._parts, out._const, out._reg = parts, const, registry
        return out

    @classmethod
    def from_arrays(cls, slots: npt.ArrayLike, coefs: npt.ArrayLike, constant: float = 0.0,
                    registry: Store | None = None) -> PolynomialExpr:
        """``sum_k coefs[k] * prod_j x[slots[k, j]] + constant`` in one vectorised step.

        Parameters
        ----------
        slots : array_like
            A 2-D array of slot numbers, one row per term (a repeated slot counts once).
        coefs : array_like
            One coefficient per row.
        constant : float
            The constant term.
        registry : Store or None
            The model's store the slots belong to.

        Returns
        -------
        PolynomialExpr

        Raises
        ------
        ValueError
            Slots not in a 2-D array, a coefficient count that differs, a coefficient that is
            not finite.

        Examples
        --------
        >>> kx.PolynomialExpr.from_arrays([[0, 1, 2], [2, 1, 0]], [1.0, 2.0])
        PolynomialExpr(degree 3, 1 terms: 3*0*1*2)
        """
        s = np.asarray(slots)
        if s.ndim != 2 or (s.size and s.dtype.kind not in "ui"):
            raise ValueError(f"argument 'slots': expected a 2-D array of slot numbers, got shape {s.shape}")
        if s.size and s.dtype.kind == "i" and int(s.min()) < 0:
            raise ValueError("argument 'slots': slot numbers are >= 0")
        c = float64_array(coefs, "coefs").ravel()
        if c.size != s.shape[0]:
            raise ValueError(f"argument 'coefs': {c.size} coefficients for {s.shape[0]} terms")
        if not bool(np.isfinite(c).all()):
            raise ValueError("argument 'coefs': expected finite coefficients")
        parts, const = normalised([(s.astype(np.uint64), c)])
        return cls._of(parts, check_constant(const + check_term(constant)), registry)

    @staticmethod
    def sum(polys: Iterable[PolynomialExpr]) -> PolynomialExpr:
        """The sum of many polynomials, their terms merged in one pass (``korvalix.quicksum``
        calls it for sums with a polynomial term).

        Parameters
        ----------
        polys : iterable of PolynomialExpr
            Polynomials of one model.

        Returns
        -------
        PolynomialExpr

        Raises
        ------
        ValueError
            Polynomials of different models.

        Examples
        --------
        >>> m = kx.Model()
        >>> x = m.binary_array("x", 4)
        >>> kx.PolynomialExpr.sum(x[i] * x[i + 1] * x[i + 2] for i in range(2))
        PolynomialExpr(degree 3, 2 terms: 1*('x', 0)*('x', 1)*('x', 2) +1*('x', 1)*('x', 2)*('x', 3))
        """
        reg: Store | None = None
        const = 0.0
        raw: list[_Terms] = []
        for p in polys:
            reg = _same_model(reg, p._reg)
            const += p._const
            raw.extend(p._parts.values())
        parts, _ = normalised(raw)
        return PolynomialExpr._of(parts, check_constant(const), reg)

    # -- views ------------------------------------------------------------------------------------
    @property
    def constant(self) -> float:
        """The constant term, a Python float."""
        return self._const

    @property
    def degree(self) -> int:
        """The largest degree of a term (0 for a constant)."""
        return max(self._parts, default=0)

    def __len__(self) -> int:
        """The number of terms, the constant not counted."""
        return sum(rows.shape[0] for rows, _ in self._parts.values())

    def terms(self, degree: int) -> _Terms:
        """The terms of one degree: their slots and coefficients (new arrays).

        Parameters
        ----------
        degree : int
            The degree, >= 1.

        Returns
        -------
        (numpy.ndarray, numpy.ndarray)
            uint64 slots (terms x degree, each row ascending, rows sorted) and float64
            coefficients; empty for a degree without terms.

        Examples
        --------
        >>> m = kx.Model()
        >>> x = m.binary_array("x", 3)
        >>> slots, coefs = (x[2] * x[0] * x[1]).terms(3)
        >>> slots.tolist(), coefs.tolist()
        ([[0, 1, 2]], [1.0])
        """
        part = self._parts.get(degree)
        if part is None:
            return np.zeros((0, max(degree, 0)), dtype=np.uint64), np.zeros(0)
        return part[0].copy(), part[1].copy()

    def to_dict(self) -> dict[tuple[Hashable, ...], float]:
        """Each term as the tuple of its variables' labels (slot numbers without a model) mapped
        to its coefficient, lowest degree first; the constant is not included.

        Returns
        -------
        dict

        Examples
        --------
        >>> m = kx.Model()
        >>> x, y, z = m.binary("x"), m.binary("y"), m.binary("z")
        >>> (3 * x * y * z - y).to_dict()
        {('y',): -1.0, ('x', 'y', 'z'): 3.0}
        """
        out: dict[tuple[Hashable, ...], float] = {}
        for rows, coefs in self._parts.values():
            for row, c in zip(rows.tolist(), coefs.tolist()):
                out[tuple(self._label(s) for s in row)] = c
        return out

    def slot_limit(self) -> int:
        """One more than the largest slot of the polynomial (0 for none).

        Returns
        -------
        int

        Examples
        --------
        >>> m = kx.Model()
        >>> x = m.binary_array("x", 5)
        >>> (x[0] * x[3] * x[1]).slot_limit()
        4
        """
        tops = [int(rows.max()) + 1 for rows, _ in self._parts.values() if rows.size]
        return max(tops, default=0)

    def check_model(self, registry: Store) -> None:
        """Refuses a model other than the polynomial's own.

        Parameters
        ----------
        registry : Store
            The store (``Model.registry``) of the model it is about to be used in.

        Raises
        ------
        ValueError
            The polynomial belongs to another model.

        Examples
        --------
        >>> m = kx.Model()
        >>> p = m.binary("x") * m.binary("y") * m.binary("z")
        >>> p.check_model(kx.Model().registry)
        Traceback (most recent call last):
        ValueError: the expression belongs to another model
        """
        if self._reg is not None and self._reg is not registry:
            raise ValueError("the expression belongs to another model")

    def value(self, samples: npt.ArrayLike) -> npt.NDArray[np.float64]:
        """The polynomial's value for each sample.

        Parameters
        ----------
        samples : array_like
            A 2-D array of 0/1 slot values (samples x slots).

        Returns
        -------
        numpy.ndarray
            float64, one value per sample.

        Raises
        ------
        ValueError
            Samples that are not a 2-D array.

        Examples
        --------
        >>> m = kx.Model()
        >>> x = m.binary_array("x", 3)
        >>> (x[0] * x[1] * x[2] + 0.5).value([[1, 1, 0], [1, 1, 1]]).tolist()
        [0.5, 1.5]
        """
        s = np.asarray(samples)
        if s.ndim != 2:
            raise ValueError(f"argument 'samples': expected a 2-D array (samples x slots), got shape {s.shape}")
        bits = s != 0
        out = np.full(s.shape[0], self._const, dtype=np.float64)
        step = max(1, _VALUE_BLOCK // max(1, s.shape[0]))  # terms per block, so temporaries stay small
        for rows, coefs in self._parts.values():
            cols = rows.astype(np.intp)
            for start in range(0, cols.shape[0], step):
                block = cols[start: start + step]
                on = bits[:, block[:, 0]]
                for j in range(1, block.shape[1]):
                    on &= bits[:, block[:, j]]
                out += on.astype(np.float64) @ coefs[start: start + step]
        return out

    # -- arithmetic -------------------------------------------------------------------------------
    def _operand(self, other: object) -> PolynomialExpr | None:
        if isinstance(other, PolynomialExpr):
            return other
        if isinstance(other, _ToPolynomial):
            return other.to_polynomial()
        return None

    def _sum(self, other: PolynomialExpr, sign: float) -> PolynomialExpr:
        reg = _same_model(self._reg, other._reg)
        raw = list(self._parts.values()) + [(rows, coefs * sign) for rows, coefs in other._parts.values()]
        parts, _ = normalised(raw)
        return PolynomialExpr._of(parts, check_constant(self._const + sign * other._const), reg)

    def __add__(self, other: PolynomialExpr | _ToPolynomial | float) -> PolynomialExpr:
        if is_real(other):
            return PolynomialExpr._of(self._parts, check_constant(self._const + check_term(other)), self._reg)
        poly = self._operand(other)
        if poly is None:
            return NotImplemented
        return self._sum(poly, 1.0)

    __radd__ = __add__

    def _compared(self, other: object, sense: str) -> Comparison[PolynomialExpr]:
        return compare(self - other, sense)  # type: ignore[operator]  # what self - other refuses is refused

    def __eq__(self, other: PolynomialExpr | _ToPolynomial | float) -> Comparison[PolynomialExpr]:  # type: ignore[override]
        return self._compared(other, "==")

    def __le__(self, other: PolynomialExpr | _ToPolynomial | float) -> Comparison[PolynomialExpr]:
        return self._compared(other, "<=")

    def __ge__(self, other: PolynomialExpr | _ToPolynomial | float) -> Comparison[PolynomialExpr]:
        return self._compared(other, ">=")

    def __ne__(self, other: object) -> NoReturn:
        refused("!=")

    def __lt__(self, other: object) -> NoReturn:
        refused("<")

    def __gt__(self, other: object) -> NoReturn:
        refused(">")

    def __sub__(self, other: PolynomialExpr | _ToPolynomial | float) -> PolynomialExpr:
        if is_real(other):
            return PolynomialExpr._of(self._parts, check_constant(self._const - check_term(other)), self._reg)
        poly = self._operand(other)
        if poly is None:
            return NotImplemented
        return self._sum(poly, -1.0)

    def __rsub__(self, other: PolynomialExpr | _ToPolynomial | float) -> PolynomialExpr:
        return (-self) + other

    def __neg__(self) -> PolynomialExpr:
        return self._scaled(-1.0)

    def __pos__(self) -> PolynomialExpr:
        return self

    def _scaled(self, a: float) -> PolynomialExpr:
        if a == 0.0:
            return PolynomialExpr._of({}, 0.0, self._reg)
        with np.errstate(over="ignore"):
            parts = {d: (rows, _finite_coefs(coefs * a)) for d, (rows, coefs) in self._parts.items()}
        return PolynomialExpr._of(parts, check_constant(self._const * a), self._reg)

    def __mul__(self, other: PolynomialExpr | _ToPolynomial | float) -> PolynomialExpr:
        if is_real(other):
            return self._scaled(check_factor(other, np.float64))  # its coefficients are float64
        poly = self._operand(other)
        if poly is None:
            return NotImplemented
        return self._times(poly)

    __rmul__ = __mul__

    def _times(self, other: PolynomialExpr) -> PolynomialExpr:
        reg = _same_model(self._reg, other._reg)
        if (len(self) + 1) * (len(other) + 1) <= _SMALL_PRODUCT:
            return _small_product(self, other, reg)
        raw = _product_terms(_with_constant(self._parts, self._const), _with_constant(other._parts, other._const))
        parts, const = normalised(raw)
        return PolynomialExpr._of(parts, const, reg)

    def __truediv__(self, other: float) -> PolynomialExpr:
        if is_real(other):
            return self._scaled(check_factor(1.0 / check_term(other), np.float64))
        return NotImplemented

    def __pow__(self, power: int) -> PolynomialExpr:
        if type(power) is not int or power < 1:
            raise ValueError(f"the power of a polynomial is an integer >= 1, not {power!r}")
        result = self
        for _ in range(power - 1):
            result = result._times(self)
        return result

    def to_polynomial(self) -> PolynomialExpr:
        """The polynomial itself (a value: nothing in it changes).

        Returns
        -------
        PolynomialExpr

        Examples
        --------
        >>> m = kx.Model()
        >>> p = m.binary("x") * m.binary("y") * m.binary("z")
        >>> p.to_polynomial() is p
        True
        """
        return self

    # -- objects ----------------------------------------------------------------------------------
    def __copy__(self) -> PolynomialExpr:
        return self

    def __deepcopy__(self, memo: dict[int, Any]) -> PolynomialExpr:
        return PolynomialExpr._of(self._parts, self._const, copy.deepcopy(self._reg, memo))

    def __getattr__(self, name: str) -> Any:
        # reached only for a name that is missing: a field of a polynomial loaded without its state
        without_state(self, name, ("_parts", "_const", "_reg"), "a polynomial expression")

    def __getstate__(self) -> dict[str, Any]:
        return {"terms": {d: (rows.copy(), coefs.copy()) for d, (rows, coefs) in self._parts.items()},
                "const": self._const, "registry": self._reg}

    def __setstate__(self, state: object) -> None:
        what = "a polynomial expression"
        st = state_dict(state, ("terms", "const"), what)
        const, terms = st["const"], st["terms"]
        if not is_real(const) or not math.isfinite(float(const)):
            raise state_fail(what, f"the constant {const!r} is not a finite number")
        reg = st.get("registry")
        if reg is not None and not isinstance(reg, Store):
            raise state_fail(what, "the registry is not a model's")
        if not isinstance(terms, dict):
            raise state_fail(what, "the terms are not a dict by degree")
        raw = []
        for d, part in terms.items():
            if (type(d) is not int or d < 1 or not isinstance(part, tuple) or len(part) != 2
                    or not all(isinstance(a, np.ndarray) for a in part)):
                raise state_fail(what, f"the terms of degree {d!r} are not two arrays")
            rows, coefs = part
            if (rows.dtype != np.uint64 or rows.ndim != 2 or rows.shape[1] != d or coefs.ndim != 1
                    or coefs.shape[0] != rows.shape[0] or coefs.dtype.kind != "f"
                    or not bool(np.isfinite(coefs).all())):
                raise state_fail(what, f"the terms of degree {d} are not slot rows and finite coefficients")
            raw.append((rows, coefs))
        try:
            parts, _ = normalised(raw)
        except ValueError as exc:
            raise state_fail(what, str(exc)) from None
        self._parts, self._const, self._reg = parts, float(const), reg
        limit = self.slot_limit()
        if reg is not None and hasattr(reg, "_log") and limit > len(reg):
            raise state_fail(what, f"slot {limit - 1} is not in a model of {len(reg)} slots")

    def __repr__(self) -> str:
        shown: list[str] = []
        for d in sorted(self._parts, reverse=True):
            rows, coefs = self._parts[d]
            for row, c in zip(rows[: 4 - len(shown)].tolist(), coefs.tolist()):
                shown.append(f"{c:+g}*" + "*".join(repr(self._label(s)) if self._reg is not None else str(s)
                                                   for s in row))
            if len(shown) >= 4:
                break
        n = len(self)
        if n > len(shown):
            shown.append(f"... ({n - len(shown)} more)")
        if self._const or not shown:
            shown.append(f"{self._const:+g}")
        body = " ".join(shown)
        body = body[1:] if body.startswith("+") else body
        return f"PolynomialExpr(degree {self.degree}, {n} terms: {body})"

    def _label(self, slot: int) -> Hashable:
        return self._reg.label(slot) if self._reg is not None else slot


# -- reduction to quadratic form ------------------------------------------------------------------
@dataclass(frozen=True)
class Reduction:
    """A polynomial in quadratic form: QUBO coordinates over the model's slots and the auxiliaries
    (numbered from ``first``), the constant, and each auxiliary's pair and penalty strength."""

    rows: npt.NDArray[np.uint64]
    cols: npt.NDArray[np.uint64]
    coefs: npt.NDArray[np.float64]
    constant: float
    pairs: npt.NDArray[np.intp]      # (auxiliaries x 3): slots i < j and the auxiliary's slot y
    strengths: npt.NDArray[np.float64]


def _row_pairs(rows: npt.NDArray[np.uint64]) -> tuple[npt.NDArray[np.intp], npt.NDArray[np.intp]]:
    d = rows.shape[1]
    a, b = np.triu_indices(d, 1)
    return a.astype(np.intp), b.astype(np.intp)


def _pair_counts(keys: npt.NDArray[np.uint64], slots: int) -> npt.NDArray[np.intp]:
    """How often each key occurs among ``keys``, for each of them: by one count over all pairs of
    slots when there are few slots, else by sorting."""
    if slots * slots <= max(1 << 22, 8 * keys.size):
        dense = (keys >> _PAIR_SHIFT).astype(np.intp) * slots + (keys & np.uint64(0xFFFFFFFF)).astype(np.intp)
        return np.asarray(np.bincount(dense, minlength=slots * slots)[dense], dtype=np.intp)
    _, inverse, counts = np.unique(keys, return_inverse=True, return_counts=True)
    return np.asarray(counts[inverse], dtype=np.intp)


def reduce_polynomial(poly: PolynomialExpr, first: int, strength: float | None = None) -> Reduction:
    """``poly`` in quadratic form with auxiliary binaries numbered from ``first``.

    Round by round, every term of degree > 2 replaces one pair of its slots by the pair's
    auxiliary: the pair that the most terms of degree > 2 hold (ties to the smallest pair), so
    that terms share auxiliaries; a pair met again in a later round keeps its auxiliary. Each
    auxiliary ``y`` of the pair ``(i, j)`` adds ``M * (3 y + x_i x_j - 2 x_i y - 2 x_j y)``, with
    ``M = strength`` when given, else 1 plus the sum of the magnitudes of the coefficients of
    the terms the pair was replaced in. With that ``M`` the reduction is exact: for every value
    of the model's variables, the lowest energy over the auxiliaries is the polynomial's value,
    reached when each auxiliary is the product of its pair, and any other choice costs at least 1
    more. (A given ``strength`` below that bound may not be exact.)
    """
    parts = dict(poly._parts)
    if first + sum(rows.size for d, (rows, _) in parts.items() if d > 2) >= 1 << 32:
        raise ValueError("the polynomial is too large to reduce: its slots and auxiliaries pass 2**32")
    high = [(rows, coefs) for d, (rows, coefs) in parts.items() if d > 2]
    low = [(rows, coefs) for d, (rows, coefs) in parts.items() if d <= 2]
    known_keys = np.zeros(0, dtype=np.uint64)     # pair keys with an auxiliary, sorted
    known_aux = np.zeros(0, dtype=np.int64)       # the auxiliary (0-based) of each key
    pair_list: list[npt.NDArray[np.uint64]] = []  # key of each auxiliary, in order
    weight_parts: list[tuple[npt.NDArray[np.int64], npt.NDArray[np.float64]]] = []
    count = 0
    while high:
        next_high: list[_Terms] = []
        # every pair of every term of degree > 2, with how many such terms hold it
        keys_by_part = []
        for rows, _ in high:
            a, b = _row_pairs(rows)
            keys_by_part.append((rows[:, a] << _PAIR_SHIFT) | rows[:, b])
        all_keys = np.concatenate([k.ravel() for k in keys_by_part])
        held = _pair_counts(all_keys, first + count)
        start = 0
        for (rows, coefs), keys in zip(high, keys_by_part):
            n, d = rows.shape
            c = held[start: start + keys.size].reshape(keys.shape)
            start += keys.size
            # the most shared pair, the smallest key among equals
            masked = np.where(c == c.max(axis=1, keepdims=True), keys, np.uint64(np.iinfo(np.uint64).max))
            chosen = keys[np.arange(n), masked.argmin(axis=1)]
            # auxiliaries: known pairs keep theirs, new ones are numbered in key order
            aux = np.empty(n, dtype=np.int64)
            found = np.zeros(n, dtype=bool)
            if known_keys.size:
                pos = np.minimum(np.searchsorted(known_keys, chosen), known_keys.size - 1)
                found = known_keys[pos] == chosen
                aux[found] = known_aux[pos[found]]
            fresh, inverse = np.unique(chosen[~found], return_inverse=True)
            aux[~found] = count + inverse
            if fresh.size:
                pair_list.append(fresh)
                order = np.argsort(np.concatenate([known_keys, fresh]), kind="stable")
                known_keys = np.concatenate([known_keys, fresh])[order]
                known_aux = np.concatenate([known_aux, np.arange(count, count + fresh.size)])[order]
                count += fresh.size
            weight_parts.append((aux, np.abs(coefs)))
            # the term without its pair, its auxiliary in its place: rows stay ascending, so that
            # every pair is keyed (smaller slot, larger slot) in every round (a known pair's
            # auxiliary may be below an auxiliary already in the row)
            lo = (chosen >> _PAIR_SHIFT).astype(np.uint64)
            hi = (chosen & np.uint64(0xFFFFFFFF)).astype(np.uint64)
            keep = (rows != lo[:, None]) & (rows != hi[:, None])
            rest = rows[keep].reshape(n, d - 2)
            new_rows = np.sort(np.concatenate([rest, (aux + first).astype(np.uint64)[:, None]], axis=1), axis=1)
            if d - 1 > 2:
                next_high.append((new_rows, coefs))
            else:
                low.append((new_rows, coefs))
        high = next_high
    keys = np.concatenate(pair_list) if pair_list else np.zeros(0, dtype=np.uint64)
    i = (keys >> _PAIR_SHIFT).astype(np.intp)
    j = (keys & np.uint64(0xFFFFFFFF)).astype(np.intp)
    y = np.arange(first, first + count, dtype=np.intp)
    if strength is None:
        total = np.zeros(count)
        for aux, w in weight_parts:
            total += np.bincount(aux, w, count)
        strengths = 1.0 + total
    else:
        strengths = np.full(count, float(strength))
    # penalty M (3y + x_i x_j - 2 x_i y - 2 x_j y) on the coordinates (y, y), (i, j), (i, y), (j, y)
    pen_rows = np.concatenate([y, i, i, j]).astype(np.uint64)
    pen_cols = np.concatenate([y, j, y, y]).astype(np.uint64)
    pen_coefs = np.concatenate([3.0 * strengths, strengths, -2.0 * strengths, -2.0 * strengths])
    lin_rows: list[npt.NDArray[np.uint64]] = [pen_rows]
    lin_cols: list[npt.NDArray[np.uint64]] = [pen_cols]
    lin_coefs: list[npt.NDArray[np.float64]] = [pen_coefs]
    for rows, coefs in low:
        lin_rows.append(rows[:, 0])
        lin_cols.append(rows[:, -1])
        lin_coefs.append(coefs)
    return Reduction(np.concatenate(lin_rows), np.concatenate(lin_cols), np.concatenate(lin_coefs),
                     poly._const, np.stack([i, j, y], axis=1).reshape(count, 3), strengths)
