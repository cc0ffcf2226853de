"""Linear and quadratic expressions over a model's slots, with their constant as a Python float.

A linear expression holds a ``korvalixfunc.Lin`` with strictly ascending slots; a quadratic one a
``korvalixfunc.Quad`` whose rows ascend and whose entries have row <= column, linear terms sitting
on the diagonal (x * x = x for a binary). Coefficients are the kernels' float32; constants are
Python floats and are carried exactly.
"""

from __future__ import annotations

import copy
import math
import sys
from collections.abc import Iterable, Iterator
from types import EllipsisType
from typing import Any, Generic, Literal, NoReturn, SupportsIndex, TypeAlias, TypeVar, Union, cast, overload

import numpy as np
import numpy.typing as npt

import korvalixfunc as kf

from . import _arrays as _arrays_native
from ._records import Integer, Store
from .comparisons import Comparison, compare, refused
from .polynomial import PolynomialExpr, of_sorted_terms
from . import arrays as _arrays
from .validation import (
    check_coef_count,
    check_coef_shape,
    check_constant,
    check_factor,
    check_term,
    float64_array,
    is_real,
    lin_from_state,
    narrowed,
    quad_from_state,
    state_dict,
    state_fail,
)

_EMPTY_U64 = np.zeros(0, dtype=np.uint64)
_EMPTY_F32 = np.zeros(0, dtype=np.float32)


def new_lin(slots: npt.ArrayLike, coefs: npt.ArrayLike) -> kf.Lin:
    """A Lin from a uint64 and a float32 array (read through the kernels' buffer path)."""
    return kf.Lin(cast(Any, slots), cast(Any, coefs))


def _empty_quad() -> kf.Quad:
    return kf.Quad([], [], [])


def canonical_lin(slots: npt.ArrayLike, coefs: npt.ArrayLike, what: str = "coefs") -> kf.Lin:
    """A Lin with ascending, distinct slots; coefficients of a repeated slot are added in float64
    and narrowed once (ValueError naming ``what`` for one float32 cannot hold)."""
    s = np.asarray(slots, dtype=np.uint64).ravel()
    c = float64_array(coefs, what).ravel()
    check_coef_count(c.size, s.size)
    if s.size > 1 and not bool((s[1:] > s[:-1]).all()):
        top = int(s.max())
        if s.size > 4096 and top < 4 * s.size:
            # dense slots: one counting pass instead of a sort
            slots_ = s.astype(np.intp)
            counts = np.bincount(slots_, minlength=top + 1)
            sums = np.bincount(slots_, weights=c, minlength=top + 1)
            present = np.flatnonzero(counts)
            return new_lin(present.astype(np.uint64), narrowed(sums[present], what))
        order = np.argsort(s, kind="stable")
        s, c = s[order], c[order]
        if not bool((s[1:] > s[:-1]).all()):
            starts = np.flatnonzero(np.concatenate(([True], s[1:] != s[:-1])))
            s, c = s[starts], np.add.reduceat(c, starts)
    return new_lin(s, narrowed(c, what))


def canonical_quad(rows: npt.ArrayLike, cols: npt.ArrayLike, coefs: npt.ArrayLike, what: str = "coefs") -> kf.Quad:
    """A Quad from coordinates, each entry moved to row <= column (the order of a binary product
    does not matter)."""
    r = np.asarray(rows, dtype=np.uint64).ravel()
    c = np.asarray(cols, dtype=np.uint64).ravel()
    v = float64_array(coefs, what).ravel()
    if not (r.shape == c.shape == v.shape):
        raise ValueError(f"argument 'coefs': lengths differ (rows {r.size}, columns {c.size}, coefficients {v.size})")
    lo = np.minimum(r, c)
    hi = np.maximum(r, c)
    return _arrays.quad_from_coo(lo, hi, narrowed(v, what))


def copy_quad(quad: kf.Quad) -> kf.Quad:
    """A copy of a Quad (the kernels never change their operands, so a scaling by 1 is a copy)."""
    return kf.Quad(quad.index_list, quad.index_list_list, quad.coef_list_list)


def copy_lin(lin: kf.Lin) -> kf.Lin:
    idx, coef = _arrays.lin_to_arrays(lin)
    return new_lin(idx, coef)


def quad_slot_limit(quad: kf.Quad) -> int:
    """One more than the largest slot a Quad names (0 for none)."""
    r, c, _ = _arrays.quad_to_coo(quad)
    r, c = np.asarray(r), np.asarray(c)
    return max(int(r.max()), int(c.max())) + 1 if r.size else 0


def sum_of(quads: list[kf.Quad], factors: list[float]) -> kf.Quad:
    """``sum_k factors[k] * quads[k]`` in one pass (``korvalix.arrays.sum_quads``)."""
    return _arrays.sum_quads(quads, factors)


def diagonal_quad(lin: kf.Lin) -> kf.Quad:
    return _arrays_native.lin_to_diagonal_quad(lin)


def quad_state(quad: kf.Quad) -> tuple[Any, ...]:
    """A Quad's pickled form: the byte order of the machine that wrote it (``sys.byteorder``) and
    its storage as four bytes objects ``(order, rows, offsets, columns, coefs)`` (uint64, uint64,
    uint64, float32), or the lists ``(index_list, index_list_list, coef_list_list)`` for a Quad
    whose rows do not pair up, which has no flat form."""
    flat = _arrays_native.quad_to_flat(quad)
    if flat is None:
        return quad.index_list, quad.index_list_list, quad.coef_list_list
    return (sys.byteorder, *flat)


def _flat_part(part: object, format: str, order: str) -> Any:
    """A pickled bytes object as the array it holds (no copy when it was written in this machine's
    byte order, swapped otherwise); anything else as it is."""
    if not isinstance(part, bytes):
        return part
    if order == sys.byteorder:
        return cast(Any, memoryview(part)).cast(format)
    return np.frombuffer(part, dtype=np.dtype(format).newbyteorder("S")).astype(np.dtype(format))


def restored_quad(state: object, limit: int | None, what: str) -> kf.Quad:
    """A Quad from the form :func:`quad_state` writes (or four arrays in any numeric form), or from
    the three lists that earlier versions wrote; every slot below ``limit``."""
    order = sys.byteorder
    if isinstance(state, tuple) and len(state) == 5:
        order, *parts = state
        if order not in ("little", "big"):
            raise state_fail(what, f"the byte order of a Quad's flat arrays is {order!r}, not 'little' or 'big'")
        state = tuple(parts)
    elif not isinstance(state, tuple) or len(state) != 4:
        return quad_from_state(state, limit, what)
    try:
        rows, offsets, columns, coefs = state
        return _arrays_native.quad_from_flat(_flat_part(rows, "Q", order), _flat_part(offsets, "Q", order),
                                      _flat_part(columns, "Q", order), _flat_part(coefs, "f", order), limit)
    except (TypeError, ValueError, OverflowError) as exc:
        raise state_fail(what, f"the flat arrays of a Quad do not describe one ({exc})") from None


def _lin_arrays(lin: kf.Lin) -> tuple[npt.NDArray[np.uint64], npt.NDArray[np.float32]]:
    idx, coef = _arrays.lin_to_arrays(lin)
    return np.asarray(idx, dtype=np.uint64), np.asarray(coef, dtype=np.float32)


def _check_same(a: Store | None, b: Store | None) -> Store | None:
    if a is not None and b is not None and a is not b:
        raise ValueError("expressions of different models cannot be combined")
    return a if a is not None else b


def _describe_terms(terms: list[tuple[str, float]], const: float, more: int) -> str:
    parts = [f"{c:+g}*{t}" for t, c in terms]
    if more:
        parts.append(f"... ({more} more)")
    if const or not parts:
        parts.append(f"{const:+g}")
    text = " ".join(parts)
    return text[1:] if text.startswith("+") else text


_new_expression = object.__new__  # an instance without __init__, for the hot paths of term-by-term code


class _Expression:
    """What linear and quadratic expressions share: the constant and the model they belong to
    (None for an expression that names no model's variables)."""

    __slots__ = ("_const", "_reg")

    _const: float
    _reg: Store | None

    @property
    def constant(self) -> float:
        """The constant term, a Python float."""
        return self._const

    def check_model(self, registry: Store) -> None:
        if self._reg is not None and self._reg is not registry:
            raise ValueError("the expression belongs to another model")

    def __copy__(self) -> _Expression:
        return self  # a value: nothing in it changes

    def _restored_registry(self, state: dict[str, Any], what: str) -> Store | None:
        reg = state.get("registry")
        if reg is not None and not isinstance(reg, Store):
            raise state_fail(what, "the registry is not a model's")
        return reg

    def _check_restored(self, limit: int, what: str) -> None:
        # A registry restored before this expression is checked here; one still being restored
        # (the expression is part of it) checks its constraints itself.
        if self._reg is not None and hasattr(self._reg, "_log") and limit > len(self._reg):
            raise state_fail(what, f"slot {limit - 1} is not in a model of {len(self._reg)} slots")

    # -- comparisons: constraints for Model.add_constraint, not truth values ----------------------
    # ``==`` builds a Comparison, so no hash can agree with it: expressions are unhashable, as
    # NumPy arrays are (labels, not expressions, are the keys of a model's dictionaries).
    __hash__ = None  # type: ignore[assignment]

    def _compared(self, other: object, sense: str) -> Any:
        if is_real(other) or isinstance(other, _Expression):
            return compare(cast(Any, self) - other, sense)
        return NotImplemented

    def __ne__(self, other: object) -> NoReturn:
        refused("!=")

    def __lt__(self, other: object) -> NoReturn:
        refused("<")

    def __gt__(self, other: object) -> NoReturn:
        refused(">")


class LinearExpr(_Expression):
    """A linear expression ``sum_k c_k * x_k + constant`` over a model's binary slots.

    Built from a model's variables (``Model.binary``, ``Model.binary_array``, ``Model.integer``) or
    from arrays (``Model.linear``); combined with ``+``, ``-``, scalar ``*`` and ``/`` (linear
    results), ``*`` of two linear expressions (a :class:`QuadraticExpr`) and ``** 2``. Instances
    are values: operations return new expressions and never change their operands.

    Parameters
    ----------
    lin : korvalixfunc.Lin
        The linear part over slot numbers (ascending, distinct), kept as given.
    const : float
        The constant term.
    registry : Store or None
        The model's store the slots belong to (None for an expression without a model).

    Examples
    --------
    >>> m = kx.Model()
    >>> x, y = m.binary("x"), m.binary("y")
    >>> 2 * x - y + 1
    LinearExpr(2 terms: 2*'x' -1*'y' +1)
    >>> x * y
    QuadraticExpr(1 entries: 1*'x'*'y')
    """

    __slots__ = ("_lin",)

    def __init__(self, lin: kf.Lin, const: float = 0.0, registry: Store | None = None) -> None:
        self._lin = lin
        self._const = float(const)
        self._reg = registry

    # -- views ------------------------------------------------------------------------------------
    @property
    def lin(self) -> kf.Lin:
        """The linear part as a ``korvalixfunc.Lin`` over slot numbers (ascending, distinct): a new
        copy on each access."""
        return copy_lin(self._lin)

    @property
    def lin_ref(self) -> kf.Lin:
        """The linear part as held, for the model's own kernels (never changed in place)."""
        return self._lin

    def slot_limit(self) -> int:
        """One more than the largest slot of the expression.

        Returns
        -------
        int
            0 for an expression without terms.

        Examples
        --------
        >>> m = kx.Model()
        >>> x = m.binary_array("x", 4)
        >>> (x[1] + x[2]).slot_limit()
        3
        """
        idx, _ = self.terms()
        return int(idx[-1]) + 1 if idx.size else 0

    def integral(self) -> bool:
        """Whether every coefficient and the constant are integers.

        Returns
        -------
        bool
            True when the expression takes integer values only.

        Examples
        --------
        >>> m = kx.Model()
        >>> x = m.binary("x")
        >>> (2 * x + 1).integral(), (x / 2).integral()
        (True, False)
        """
        _, coef = self.terms()
        return float(self._const).is_integer() and bool(np.all(np.mod(coef, 1.0) == 0.0))

    def terms(self) -> tuple[npt.NDArray[np.uint64], npt.NDArray[np.float32]]:
        """Slot numbers and float32 coefficients of the linear part.

        Returns
        -------
        (numpy.ndarray, numpy.ndarray)
            uint64 slots (ascending) and float32 coefficients.

        Examples
        --------
        >>> m = kx.Model()
        >>> x = m.binary_array("x", 3)
        >>> slots, coefs = (3 * x[2] + x[0]).terms()
        >>> slots.tolist(), coefs.tolist()
        ([0, 2], [1.0, 3.0])
        """
        return _lin_arrays(self._lin)

    def __len__(self) -> int:
        return _arrays_native.lin_size(self._lin)

    def single_slots(self, name: str) -> npt.NDArray[np.uint64]:
        """The slots of a plain sum of binaries (every coefficient 1, no constant).

        Parameters
        ----------
        name : str
            The argument named in the error.

        Returns
        -------
        numpy.ndarray
            uint64 slot numbers.

        Raises
        ------
        ValueError
            Any other expression.

        Examples
        --------
        >>> m = kx.Model()
        >>> x = m.binary_array("x", 3)
        >>> (x[0] + x[2]).single_slots("variables").tolist()
        [0, 2]
        """
        idx, coef = self.terms()
        if self._const != 0.0 or not bool(np.all(coef == 1.0)) or idx.size == 0:
            raise ValueError(f"argument '{name}': expected binary variables (a sum with coefficients 1 and no constant)")
        return idx.copy()

    def single_slot(self, name: str, position: int) -> int:
        """The slot of a single binary variable (one term, coefficient 1, no constant).

        Parameters
        ----------
        name : str
            The argument named in the error.
        position : int
            The item's position in that argument, named in the error.

        Returns
        -------
        int

        Raises
        ------
        ValueError
            Any other expression.

        Examples
        --------
        >>> m = kx.Model()
        >>> x = m.binary_array("x", 3)
        >>> x[2].single_slot("variables", 0)
        2
        """
        idx, coef = self.terms()
        if self._const != 0.0 or idx.size != 1 or coef[0] != 1.0:
            raise ValueError(f"argument '{name}': item {position} is not a single binary variable "
                             f"(got {self!r}); pass the sum itself, or its variables one by one")
        return int(idx[0])

    def value(self, samples: npt.ArrayLike) -> npt.NDArray[np.float64]:
        """The expression's value for each sample.

        Parameters
        ----------
        samples : array_like
            A 2-D array of slot values (samples x slots).

        Returns
        -------
        numpy.ndarray
            float64, one value per sample.

        Examples
        --------
        >>> m = kx.Model()
        >>> x = m.binary_array("x", 2)
        >>> (x[0] + 2 * x[1] + 1).value([[0, 0], [1, 1]]).tolist()
        [1.0, 4.0]
        """
        s = np.asarray(samples)
        idx, coef = self.terms()
        return s[:, idx.astype(np.intp)].astype(np.float64) @ coef.astype(np.float64) + self._const

    # -- arithmetic -------------------------------------------------------------------------------
    @overload
    def __add__(self, other: LinearExpr | float) -> LinearExpr: ...
    @overload
    def __add__(self, other: QuadraticExpr) -> QuadraticExpr: ...
    def __add__(self, other: object) -> LinearExpr | QuadraticExpr:
        if is_real(other):
            return LinearExpr(self._lin, check_constant(self._const + check_term(other)), self._reg)
        if isinstance(other, LinearExpr):
            reg = _check_same(self._reg, other._reg)
            return LinearExpr(kf.add_lin(self._lin, other._lin, 1.0, 1.0), check_constant(self._const + other._const), reg)
        if isinstance(other, QuadraticExpr):
            return other.__add__(self)
        return NotImplemented

    __radd__ = __add__

    def __neg__(self) -> LinearExpr:
        return LinearExpr(kf.times_lin(-1.0, self._lin), -self._const, self._reg)

    def __pos__(self) -> LinearExpr:
        return self

    @overload
    def __sub__(self, other: LinearExpr | float) -> LinearExpr: ...
    @overload
    def __sub__(self, other: QuadraticExpr) -> QuadraticExpr: ...
    def __sub__(self, other: object) -> LinearExpr | QuadraticExpr:
        if is_real(other):
            return LinearExpr(self._lin, check_constant(self._const - check_term(other)), self._reg)
        if isinstance(other, LinearExpr):
            reg = _check_same(self._reg, other._reg)
            return LinearExpr(kf.add_lin(self._lin, other._lin, 1.0, -1.0), check_constant(self._const - other._const), reg)
        if isinstance(other, QuadraticExpr):
            return (-other).__add__(self)
        return NotImplemented

    def __rsub__(self, other: float) -> LinearExpr:
        if is_real(other):
            return LinearExpr(kf.times_lin(-1.0, self._lin), check_constant(check_term(other) - self._const), self._reg)
        return NotImplemented

    @overload
    def __mul__(self, other: LinearExpr) -> QuadraticExpr: ...
    @overload
    def __mul__(self, other: float) -> LinearExpr: ...
    @overload
    def __mul__(self, other: QuadraticExpr | PolynomialExpr) -> PolynomialExpr: ...
    def __mul__(self, other: object) -> LinearExpr | QuadraticExpr | PolynomialExpr:
        if isinstance(other, LinearExpr):
            if self._const == 0.0 and other._const == 0.0 and self._reg is other._reg:
                # x * y of plain sums: the product alone (the hot path of term-by-term code)
                out = _new_expression(QuadraticExpr)
                out._quad, out._const, out._reg = _arrays_native.prod_lin(self._lin, other._lin), 0.0, self._reg
                return out
            return self._product(other)
        if is_real(other):
            a = check_factor(other)
            scaled: LinearExpr = _new_expression(LinearExpr)
            scaled._lin, scaled._const, scaled._reg = kf.times_lin(a, self._lin), check_constant(self._const * a), self._reg
            return scaled
        if isinstance(other, (QuadraticExpr, PolynomialExpr)):
            return self.to_polynomial() * other
        return NotImplemented

    __rmul__ = __mul__

    def __truediv__(self, other: float) -> LinearExpr:
        if is_real(other):
            a = check_factor(1.0 / check_term(other))
            return LinearExpr(kf.times_lin(a, self._lin), check_constant(self._const * a), self._reg)
        return NotImplemented

    def _product(self, other: LinearExpr) -> QuadraticExpr:
        reg = self._reg if self._reg is other._reg else _check_same(self._reg, other._reg)
        # (L + c)(M + d) = L*M + d*L + c*M + c*d; the linear parts go on the diagonal.
        product = _arrays_native.prod_lin(self._lin, other._lin)  # korvalixfunc's prod_lin, on this thread
        c, d = self._const, other._const
        if c == 0.0 and d == 0.0:
            out = _new_expression(QuadraticExpr)
            out._quad, out._const, out._reg = product, 0.0, reg
            return out
        linear = kf.add_lin(self._lin, other._lin, d, c)
        return QuadraticExpr(sum_of([product, diagonal_quad(linear)], [1.0, 1.0]), check_constant(c * d), reg)

    @overload
    def __pow__(self, power: Literal[2]) -> QuadraticExpr: ...
    @overload
    def __pow__(self, power: int) -> QuadraticExpr | PolynomialExpr: ...
    def __pow__(self, power: int) -> QuadraticExpr | PolynomialExpr:
        if power != 2:
            if type(power) is int and power > 2:
                return self.to_polynomial() ** power
            raise ValueError(f"the power of a linear expression is an integer >= 2, not {power!r}")
        c = self._const
        if c == 0.0:
            return QuadraticExpr(kf.pow_lin(self._lin), 0.0, self._reg)
        return QuadraticExpr(kf.pow_cond_bin(self._lin, c), check_constant(c * c), self._reg)

    # -- comparisons (constraints for Model.add_constraint) ---------------------------------------
    @overload  # type: ignore[override]
    def __eq__(self, other: LinearExpr | float) -> Comparison[LinearExpr]: ...
    @overload
    def __eq__(self, other: QuadraticExpr) -> Comparison[QuadraticExpr]: ...
    def __eq__(self, other: object) -> Any:
        return self._compared(other, "==")

    @overload
    def __le__(self, other: LinearExpr | float) -> Comparison[LinearExpr]: ...
    @overload
    def __le__(self, other: QuadraticExpr) -> Comparison[QuadraticExpr]: ...
    def __le__(self, other: object) -> Any:
        return self._compared(other, "<=")

    @overload
    def __ge__(self, other: LinearExpr | float) -> Comparison[LinearExpr]: ...
    @overload
    def __ge__(self, other: QuadraticExpr) -> Comparison[QuadraticExpr]: ...
    def __ge__(self, other: object) -> Any:
        return self._compared(other, ">=")

    def to_quadratic(self) -> QuadraticExpr:
        """The same expression as a :class:`QuadraticExpr` (linear terms on the diagonal).

        Returns
        -------
        QuadraticExpr
            The same terms and constant, over the same model.

        Examples
        --------
        >>> m = kx.Model()
        >>> (2 * m.binary("x") + 1).to_quadratic()
        QuadraticExpr(1 entries: 2*'x' +1)
        """
        return QuadraticExpr(diagonal_quad(self._lin), self._const, self._reg)

    def to_polynomial(self) -> PolynomialExpr:
        """The same expression as a :class:`~korvalix.PolynomialExpr` (float64 coefficients).

        Returns
        -------
        PolynomialExpr
            The same terms and constant, over the same model.

        Examples
        --------
        >>> m = kx.Model()
        >>> (2 * m.binary("x") + 1).to_polynomial()
        PolynomialExpr(degree 1, 1 terms: 2*'x' +1)
        """
        idx, coef = self.terms()
        return of_sorted_terms(idx, None, coef, self._const, self._reg)

    # -- objects ----------------------------------------------------------------------------------
    def __getstate__(self) -> dict[str, Any]:
        idx, coef = self.terms()
        return {"slots": idx.copy(), "coefs": coef.copy(), "const": self._const, "registry": self._reg}

    def __setstate__(self, state: object) -> None:
        what = "a linear expression"
        st = state_dict(state, ("slots", "coefs", "const"), what)
        const = st["const"]
        if not is_real(const) or not math.isfinite(float(const)):
            raise state_fail(what, f"the constant {const!r} is not a finite number")
        self._lin = lin_from_state(st["slots"], st["coefs"], None, what)
        self._const = float(const)
        self._reg = self._restored_registry(st, what)
        self._check_restored(self.slot_limit(), what)

    def __deepcopy__(self, memo: dict[int, Any]) -> LinearExpr:
        # the Lin is shared (never changed in place); the model's store is copied once per copy
        new = object.__new__(type(self))
        for cls in type(self).__mro__:
            for name in getattr(cls, "__slots__", ()):
                if hasattr(self, name):
                    setattr(new, name, getattr(self, name))
        new._reg = copy.deepcopy(self._reg, memo)
        return new

    def __repr__(self) -> str:
        idx, coef = self.terms()
        shown = [(repr(self._label(int(s))), float(c)) for s, c in zip(idx[:4], coef[:4])]
        body = _describe_terms(shown, self._const, max(0, idx.size - 4))
        return f"LinearExpr({idx.size} terms: {body})"

    def _label(self, slot: int) -> object:
        return self._reg.label(slot) if self._reg is not None else slot


class QuadraticExpr(_Expression):
    """A quadratic expression over a model's binary slots plus a constant.

    The QUBO part is a ``korvalixfunc.Quad`` (entries with row <= column; linear terms on the
    diagonal); the constant is a Python float. Combine with ``+``, ``-``, scalar ``*`` and ``/``;
    sum many at once with :func:`quicksum`, which merges all of them in one pass.

    Parameters
    ----------
    quad : korvalixfunc.Quad
        The QUBO part over slot numbers, kept as given.
    const : float
        The constant term.
    registry : Store or None
        The model's store the slots belong to.

    Examples
    --------
    >>> m = kx.Model()
    >>> x, y = m.binary("x"), m.binary("y")
    >>> (x + y) ** 2 - 1
    QuadraticExpr(3 entries: 1*'x' +2*'x'*'y' +1*'y' -1)
    """

    __slots__ = ("_quad",)

    def __init__(self, quad: kf.Quad, const: float = 0.0, registry: Store | None = None) -> None:
        self._quad = quad
        self._const = float(const)
        self._reg = registry

    @property
    def quad(self) -> kf.Quad:
        """The QUBO part as a ``korvalixfunc.Quad`` over slot numbers: a new copy on each access."""
        return copy_quad(self._quad)

    @property
    def quad_ref(self) -> kf.Quad:
        """The QUBO part as held, for the model's own kernels (never changed in place)."""
        return self._quad

    def to_coo(self) -> tuple[npt.NDArray[np.uint64], npt.NDArray[np.uint64], npt.NDArray[np.float32]]:
        """Rows, columns and coefficients, one entry per pair of slots (summed), ascending.

        Returns
        -------
        (numpy.ndarray, numpy.ndarray, numpy.ndarray)
            uint64 rows and columns (row <= column) and float32 coefficients.

        Examples
        --------
        >>> m = kx.Model()
        >>> x = m.binary_array("x", 2)
        >>> r, c, v = (x[0] * x[1] + x[1] * x[0]).to_coo()
        >>> r.tolist(), c.tolist(), v.tolist()
        ([0], [1], [2.0])
        """
        r, c, v = _arrays.quad_to_coo(self._quad)
        return np.asarray(r, dtype=np.uint64), np.asarray(c, dtype=np.uint64), np.asarray(v, dtype=np.float32)

    def value(self, samples: npt.ArrayLike) -> npt.NDArray[np.float64]:
        """The expression's value for each sample.

        Parameters
        ----------
        samples : array_like
            A 2-D array of 0/1 slot values (samples x slots).

        Returns
        -------
        numpy.ndarray
            float64, one value per sample.

        Examples
        --------
        >>> m = kx.Model()
        >>> x = m.binary_array("x", 2)
        >>> (x[0] * x[1] + 0.5).value([[1, 0], [1, 1]]).tolist()
        [0.5, 1.5]
        """
        return np.asarray(_arrays.energies(self._quad, samples, offset=self._const), dtype=np.float64)

    def __add__(self, other: LinearExpr | QuadraticExpr | float) -> QuadraticExpr:
        if is_real(other):
            return QuadraticExpr(self._quad, check_constant(self._const + check_term(other)), self._reg)
        if isinstance(other, LinearExpr):
            reg = _check_same(self._reg, other._reg)
            quad = sum_of([self._quad, diagonal_quad(other._lin)], [1.0, 1.0])
            return QuadraticExpr(quad, check_constant(self._const + other._const), reg)
        if isinstance(other, QuadraticExpr):
            reg = _check_same(self._reg, other._reg)
            return QuadraticExpr(sum_of([self._quad, other._quad], [1.0, 1.0]), check_constant(self._const + other._const), reg)
        return NotImplemented

    __radd__ = __add__

    def __neg__(self) -> QuadraticExpr:
        return self * -1.0

    def __pos__(self) -> QuadraticExpr:
        return self

    def __sub__(self, other: LinearExpr | QuadraticExpr | float) -> QuadraticExpr:
        if is_real(other):
            return QuadraticExpr(self._quad, check_constant(self._const - check_term(other)), self._reg)
        if isinstance(other, (LinearExpr, QuadraticExpr)):
            return self + (-other)
        return NotImplemented

    def __rsub__(self, other: LinearExpr | float) -> QuadraticExpr:
        if is_real(other) or isinstance(other, LinearExpr):
            return (-self) + other
        return NotImplemented

    @overload
    def __mul__(self, other: float) -> QuadraticExpr: ...
    @overload
    def __mul__(self, other: LinearExpr | QuadraticExpr | PolynomialExpr) -> PolynomialExpr: ...
    def __mul__(self, other: object) -> QuadraticExpr | PolynomialExpr:
        if is_real(other):
            a = check_factor(other)
            return QuadraticExpr(kf.times_quad(a, self._quad), check_constant(self._const * a), self._reg)
        if isinstance(other, (LinearExpr, QuadraticExpr, PolynomialExpr)):
            return self.to_polynomial() * other
        return NotImplemented

    __rmul__ = __mul__

    def __pow__(self, power: int) -> PolynomialExpr:
        if type(power) is not int or power < 1:
            raise ValueError(f"the power of a quadratic expression is an integer >= 1, not {power!r}")
        return self.to_polynomial() ** power

    def to_polynomial(self) -> PolynomialExpr:
        """The same expression as a :class:`~korvalix.PolynomialExpr` (float64 coefficients).

        Returns
        -------
        PolynomialExpr
            The same terms and constant, over the same model.

        Examples
        --------
        >>> m = kx.Model()
        >>> x, y = m.binary("x"), m.binary("y")
        >>> (x * y - x).to_polynomial()
        PolynomialExpr(degree 2, 2 terms: 1*'x'*'y' -1*'x')
        """
        r, c, v = self.to_coo()
        return of_sorted_terms(r, c, v, self._const, self._reg)

    def __truediv__(self, other: float) -> QuadraticExpr:
        if is_real(other):
            return self * (1.0 / check_term(other))
        return NotImplemented

    # -- comparisons (Model.add_constraint refuses them: their squared penalty is quartic) --------
    def __eq__(self, other: LinearExpr | QuadraticExpr | float) -> Comparison[QuadraticExpr]:  # type: ignore[override]
        return cast(Comparison[QuadraticExpr], self._compared(other, "=="))

    def __le__(self, other: LinearExpr | QuadraticExpr | float) -> Comparison[QuadraticExpr]:
        return cast(Comparison[QuadraticExpr], self._compared(other, "<="))

    def __ge__(self, other: LinearExpr | QuadraticExpr | float) -> Comparison[QuadraticExpr]:
        return cast(Comparison[QuadraticExpr], self._compared(other, ">="))

    def __getstate__(self) -> dict[str, Any]:
        q = self._quad
        return {"quad": quad_state(q), "const": self._const, "registry": self._reg}

    def __setstate__(self, state: object) -> None:
        what = "a quadratic expression"
        st = state_dict(state, ("quad", "const"), what)
        const = st["const"]
        if not is_real(const) or not math.isfinite(float(const)):
            raise state_fail(what, f"the constant {const!r} is not a finite number")
        self._quad = restored_quad(st["quad"], None, what)
        self._const = float(const)
        self._reg = self._restored_registry(st, what)
        self._check_restored(quad_slot_limit(self._quad), what)

    def __deepcopy__(self, memo: dict[int, Any]) -> QuadraticExpr:
        return QuadraticExpr(self._quad, self._const, copy.deepcopy(self._reg, memo))

    def __repr__(self) -> str:
        r, c, v = self.to_coo()
        def name(s: int) -> str:
            return repr(self._reg.label(s)) if self._reg is not None else str(s)
        shown = [(name(int(a)) if a == b else f"{name(int(a))}*{name(int(b))}", float(x))
                 for a, b, x in zip(r[:4], c[:4], v[:4])]
        body = _describe_terms(shown, self._const, max(0, r.size - 4))
        return f"QuadraticExpr({r.size} entries: {body})"


Expr = Union[LinearExpr, QuadraticExpr]


_SINGLE_CACHE = 1 << 20  # variables a VarArray keeps for repeated x[i]

# The static shape of an array of variables: tuple[int] for one dimension, tuple[int, int] for
# two, ...; so that x[i] of a vector and x[i, j] of a matrix type as one variable, x[i] of a
# matrix as a vector, and slices and index arrays as arrays.
_Shape = TypeVar("_Shape", bound=tuple[int, ...], default=tuple[int, ...])
_Array = TypeVar("_Array", bound="VarArray[Any]")  # a slice of a spin array is a spin array
# keys that pick several elements along an axis
_Picks: TypeAlias = slice | EllipsisType | list[int] | npt.NDArray[np.integer[Any]] | npt.NDArray[np.bool_]


class VarArray(Generic[_Shape]):
    """An n-dimensional array of a model's binary variables (``x[i, j]`` is a LinearExpr).

    Indexing with integers gives one variable as a :class:`LinearExpr`; slices and NumPy index
    arrays give a smaller :class:`VarArray`. ``sum()`` and ``dot(coefs)`` build linear expressions
    over all of its variables in one vectorised step.

    Parameters
    ----------
    slots : numpy.ndarray
        The uint64 slot numbers of the variables, in the array's shape (kept read-only).
    registry : Store
        The model's store.
    name : hashable, optional
        The array's name (the attribute ``name``).

    Examples
    --------
    >>> m = kx.Model()
    >>> x = m.binary_array("x", (2, 2))
    >>> x[0]
    VarArray('x', shape=(2,))
    >>> x[:, 1].sum()
    LinearExpr(2 terms: 1*('x', 0, 1) +1*('x', 1, 1))
    """

    __slots__ = ("_slots", "_reg", "name", "_single")

    def __init__(self, slots: npt.NDArray[np.uint64], registry: Store, name: object = None) -> None:
        slots = slots.view()
        slots.flags.writeable = False
        self._slots = slots
        self._reg = registry
        self.name = name
        self._single: dict[int, LinearExpr] = {}  # variables picked by one int, made once each

    @property
    def slots(self) -> npt.NDArray[np.uint64]:
        """The slot numbers of the variables, in the array's shape (read-only)."""
        return self._slots

    @property
    def shape(self) -> tuple[int, ...]:
        """The array's shape.
        """
        return tuple(self._slots.shape)

    def __len__(self) -> int:
        return len(self._slots)

    def check_model(self, registry: Store) -> None:
        """Refuses a model other than the array's own.

        Parameters
        ----------
        registry : Store
            The model's store the array is used with.

        Raises
        ------
        ValueError
            The variables belong to another model.

        Examples
        --------
        >>> m, other = kx.Model(), kx.Model()
        >>> x = m.binary_array("x", 2)
        >>> x.check_model(m.registry)
        >>> x.check_model(other.registry)
        Traceback (most recent call last):
        ValueError: the variables belong to another model
        """
        if self._reg is not registry:
            raise ValueError("the variables belong to another model")

    @overload
    def __getitem__(self: _Array, key: _Picks) -> _Array: ...
    @overload
    def __getitem__(self: VarArray[tuple[int]], key: SupportsIndex) -> LinearExpr: ...
    @overload
    def __getitem__(self: VarArray[tuple[int, int]], key: tuple[SupportsIndex, SupportsIndex]) -> LinearExpr: ...  # type: ignore[overload-overlap]  # an array is an index too
    @overload
    def __getitem__(self: VarArray[tuple[int, int, int]],
                    key: tuple[SupportsIndex, SupportsIndex, SupportsIndex]) -> LinearExpr: ...
    @overload
    def __getitem__(self: VarArray[tuple[int, int]],
                    key: SupportsIndex | tuple[SupportsIndex, _Picks] | tuple[_Picks, SupportsIndex]) -> VarArray[tuple[int]]: ...
    @overload
    def __getitem__(self, key: Any) -> LinearExpr | VarArray: ...
    def __getitem__(self, key: Any) -> LinearExpr | VarArray[Any]:
        if type(key) is int:
            var = self._single.get(key)
            if var is not None:
                return var
        try:
            picked = self._slots[key]
        except IndexError as exc:
            raise IndexError(f"variable array {self.name!r}: {exc}") from None
        if isinstance(picked, np.ndarray):
            return self._array_of(picked)
        var = self._variable(int(picked))
        if type(key) is int and len(self._single) < _SINGLE_CACHE:
            self._single[key] = var  # a value: sharing it is safe
        return var

    def _array_of(self, slots: npt.NDArray[np.uint64]) -> VarArray[Any]:
        """The array of some of the variables (what slices and index arrays pick)."""
        return VarArray(slots, self._reg, self.name)

    def _variable(self, slot: int) -> LinearExpr:
        """The variable on ``slot`` as an expression."""
        return LinearExpr(kf.Lin([slot], [1.0]), 0.0, self._reg)

    def __iter__(self) -> Iterator[LinearExpr | VarArray]:
        for k in range(len(self)):
            yield self[k]

    def sum(self) -> LinearExpr:
        """The sum of all variables of the array.

        Returns
        -------
        LinearExpr
            Every variable with coefficient 1.

        Examples
        --------
        >>> m = kx.Model()
        >>> m.binary_array("x", 3).sum()
        LinearExpr(3 terms: 1*('x', 0) +1*('x', 1) +1*('x', 2))
        """
        flat = self._slots.ravel()
        return LinearExpr(canonical_lin(flat, np.ones(flat.size)), 0.0, self._reg)

    def dot(self, coefs: npt.ArrayLike) -> LinearExpr:
        """``sum(coefs[k] * x[k])`` over the array.

        Parameters
        ----------
        coefs : array_like
            One coefficient per variable, in the array's shape.

        Returns
        -------
        LinearExpr
            Over the array's slots, without constant.

        Raises
        ------
        ValueError
            Coefficients of another shape, or beyond float32.

        Examples
        --------
        >>> m = kx.Model()
        >>> m.binary_array("x", 2).dot([1.5, -1.0])
        LinearExpr(2 terms: 1.5*('x', 0) -1*('x', 1))
        """
        c = float64_array(coefs, "coefs")
        check_coef_shape(c.shape, self._slots.shape)
        return LinearExpr(canonical_lin(self._slots.ravel(), c.ravel()), 0.0, self._reg)

    def __getstate__(self) -> dict[str, Any]:
        return {"slots": np.array(self._slots), "registry": self._reg, "name": self.name}

    def __setstate__(self, state: object) -> None:
        what = "a variable array"
        st = state_dict(state, ("slots", "registry"), what)
        slots, reg = st["slots"], st["registry"]
        if not isinstance(reg, Store) or not isinstance(slots, np.ndarray) or slots.dtype != np.uint64:
            raise state_fail(what, "expected uint64 slots of a model")
        if slots.size and hasattr(reg, "_log") and int(slots.max()) >= len(reg):
            raise state_fail(what, f"slot {int(slots.max())} is not in a model of {len(reg)} slots")
        VarArray.__init__(self, slots, reg, st.get("name"))

    def __deepcopy__(self, memo: dict[int, Any]) -> VarArray:
        return VarArray(self._slots, copy.deepcopy(self._reg, memo), copy.deepcopy(self.name, memo))

    def __repr__(self) -> str:
        return f"VarArray({self.name!r}, shape={self.shape})"


class IntArray(Generic[_Shape]):
    """An n-dimensional array of integer variables with the same bounds and encoding.

    ``a[i, j]`` is an :class:`IntVar` (NumPy-style keys that pick several give an object array
    of them); ``sum()`` and ``dot(coefs)`` build linear expressions over all of them in one
    vectorised step; ``numbers`` are their positions for ``Model.integer_objective``.

    Parameters
    ----------
    infos : list of Integer
        The integers, in row-major order, on one contiguous run of slots.
    shape : tuple of int
        The array's shape.
    registry : Store
        The model's store.
    name : hashable
        The array's name (the attribute ``name``).

    Examples
    --------
    >>> m = kx.Model()
    >>> a = m.integer_array("a", (2, 2), 0, 3)
    >>> a[1, 0]
    IntVar(('a', 1, 0), 0..3, log, 2 slots)
    >>> a.numbers.tolist()
    [[0, 1], [2, 3]]
    """

    __slots__ = ("_infos", "_shape", "_first", "_weights", "_offset", "_reg", "name")

    def __init__(self, infos: list[Integer], shape: tuple[int, ...], registry: Store, name: object) -> None:
        # the integers of an array own one contiguous run of slots, the same weights each
        self._infos = infos
        self._shape = shape
        self._first = infos[0].first if infos else 0
        self._weights = np.asarray(infos[0].weights if infos else (), dtype=np.float64)
        self._offset = float(infos[0].offset) if infos else 0.0
        self._reg = registry
        self.name = name

    @property
    def shape(self) -> tuple[int, ...]:
        """The array's shape.
        """
        return self._shape

    def check_model(self, registry: Store) -> None:
        """Refuses to use the integers in any model but the one that made them.

        Parameters
        ----------
        registry : Store
            The store (``Model.registry``) of the model they are about to be used in.

        Raises
        ------
        ValueError
            The integer variables belong to another model.

        Examples
        --------
        >>> m = kx.Model()
        >>> a = m.integer_array("a", 2, 0, 3)
        >>> a.check_model(kx.Model().registry)
        Traceback (most recent call last):
        ValueError: the integer variables belong to another model
        """
        if self._reg is not registry:
            raise ValueError("the integer variables belong to another model")

    @property
    def numbers(self) -> npt.NDArray[np.int64]:
        """Each variable's position among the model's integers, in the array's shape."""
        start = self._infos[0].number if self._infos else 0
        return np.arange(start, start + len(self._infos), dtype=np.int64).reshape(self._shape)

    def __len__(self) -> int:
        return self._shape[0]

    def _var(self, k: int) -> IntVar:
        info = self._infos[k]
        slots = np.arange(info.first, info.first + info.size, dtype=np.uint64)
        return IntVar(new_lin(slots, self._weights.astype(np.float32)), info.offset, self._reg, info)

    @overload
    def __getitem__(self, key: _Picks) -> npt.NDArray[np.object_]: ...  # type: ignore[overload-overlap]  # an array is an index too
    @overload
    def __getitem__(self: IntArray[tuple[int]], key: SupportsIndex) -> IntVar: ...
    @overload
    def __getitem__(self: IntArray[tuple[int, int]], key: tuple[SupportsIndex, SupportsIndex]) -> IntVar: ...
    @overload
    def __getitem__(self: IntArray[tuple[int, int, int]],
                    key: tuple[SupportsIndex, SupportsIndex, SupportsIndex]) -> IntVar: ...
    @overload
    def __getitem__(self, key: Any) -> IntVar | npt.NDArray[np.object_]: ...
    def __getitem__(self, key: Any) -> IntVar | npt.NDArray[np.object_]:
        picked = np.arange(len(self._infos)).reshape(self._shape)[key]
        if isinstance(picked, np.ndarray):
            out = np.empty(picked.shape, dtype=object)
            for pos, k in np.ndenumerate(picked):
                out[pos] = self._var(int(k))
            return out
        return self._var(int(picked))

    def dot(self, coefs: npt.ArrayLike) -> LinearExpr:
        """``sum(coefs[k] * a[k])`` over the array.

        Parameters
        ----------
        coefs : array_like
            One coefficient per integer, in the array's shape; each multiplies the weights of
            the integer's slots and its offset.

        Returns
        -------
        LinearExpr
            The weighted slots, with the weighted offsets as its constant.

        Raises
        ------
        ValueError
            Coefficients of another shape or beyond float32, or a constant that overflows.

        Examples
        --------
        >>> m = kx.Model()
        >>> a = m.integer_array("a", 2, 1, 2)
        >>> a.dot([2.0, 3.0]).value([[1, 0]]).tolist()  # a = (2, 1)
        [7.0]
        """
        c = float64_array(coefs, "coefs")
        check_coef_shape(c.shape, self._shape)
        flat = c.ravel()
        narrowed(flat, "coefs")
        size = self._weights.size
        slots = np.arange(self._first, self._first + flat.size * size, dtype=np.uint64)
        coef = (flat[:, None] * self._weights[None, :]).ravel()
        offset = float(flat.sum()) * self._offset if self._offset else 0.0
        if not math.isfinite(offset):
            raise ValueError("argument 'coefs': the constant of the result is not finite")
        return LinearExpr(new_lin(slots, narrowed(coef, "coefs")), offset, self._reg)

    def sum(self) -> LinearExpr:
        """The sum of all variables of the array.

        Returns
        -------
        LinearExpr
            Every variable with coefficient 1.

        Examples
        --------
        >>> m = kx.Model()
        >>> m.integer_array("a", 3, 1, 2).sum().constant
        3.0
        """
        return self.dot(np.ones(self._shape))

    def __repr__(self) -> str:
        return f"IntArray({self.name!r}, shape={self.shape})"


@overload
def quicksum(exprs: Iterable[LinearExpr | QuadraticExpr | float]) -> LinearExpr | QuadraticExpr: ...
@overload
def quicksum(exprs: Iterable[object]) -> LinearExpr | QuadraticExpr | PolynomialExpr: ...
def quicksum(exprs: Iterable[object]) -> LinearExpr | QuadraticExpr | PolynomialExpr:
    """The sum of many expressions and numbers in one pass.

    Quadratic parts are merged by one k-way sum (``korvalix.arrays.sum_quads``) and linear parts
    by one vectorised gather, so the cost grows with the total size, not with the number of terms
    times the size of the sum.

    Parameters
    ----------
    exprs : iterable
        Linear, quadratic and polynomial expressions (of one model) and numbers.

    Returns
    -------
    LinearExpr, QuadraticExpr or PolynomialExpr
        A LinearExpr when no term is quadratic, a PolynomialExpr when one is a polynomial.

    Raises
    ------
    TypeError
        A term that is neither an expression nor a number.
    ValueError
        Expressions of different models.

    Examples
    --------
    >>> m = kx.Model()
    >>> x = m.binary_array("x", 3)
    >>> kx.quicksum(x[i] * x[i + 1] for i in range(2))
    QuadraticExpr(2 entries: 1*('x', 0)*('x', 1) +1*('x', 1)*('x', 2))
    >>> kx.quicksum([x[0], 2, x[0]])
    LinearExpr(1 terms: 2*('x', 0) +2)
    """
    const = 0.0
    reg: Store | None = None
    lin_slots: list[npt.NDArray[np.uint64]] = []
    lin_coefs: list[npt.NDArray[np.float32]] = []
    quads: list[kf.Quad] = []
    polys: list[PolynomialExpr] = []
    add_quad = quads.append
    for expr in exprs:
        if type(expr) is QuadraticExpr:  # the common case first, with the model checked by identity
            if expr._reg is not reg:
                reg = _check_same(reg, expr._reg)
            const += expr._const
            add_quad(expr._quad)
        elif is_real(expr):
            const += check_term(expr)
        elif isinstance(expr, LinearExpr):
            reg = _check_same(reg, expr._reg)
            const += expr._const
            idx, coef = expr.terms()
            lin_slots.append(idx)
            lin_coefs.append(coef)
        elif isinstance(expr, QuadraticExpr):
            reg = _check_same(reg, expr._reg)
            const += expr._const
            quads.append(expr._quad)
        elif isinstance(expr, PolynomialExpr):
            reg = _check_same(reg, expr._reg)
            polys.append(expr)
        else:
            raise TypeError(f"quicksum: cannot add {type(expr).__name__}")
    lin = canonical_lin(np.concatenate(lin_slots + [_EMPTY_U64]),
                        np.concatenate([c.astype(np.float64) for c in lin_coefs] + [np.zeros(0)]))
    if polys:
        return _polynomial_sum(polys, lin, quads, const, reg)
    if not quads:
        return LinearExpr(lin, const, reg)
    if _arrays_native.lin_size(lin):
        quads.append(diagonal_quad(lin))
    return QuadraticExpr(sum_of(quads, [1.0] * len(quads)), const, reg)


def _polynomial_sum(polys: list[PolynomialExpr], lin: kf.Lin, quads: list[kf.Quad], const: float,
                    reg: Store | None) -> PolynomialExpr:
    """quicksum's result when a term is a polynomial: every term merged once."""
    rest: LinearExpr | QuadraticExpr = LinearExpr(lin, const, reg)
    if quads:
        rest = QuadraticExpr(sum_of(quads, [1.0] * len(quads)), 0.0, reg) + rest
    return PolynomialExpr.sum([rest.to_polynomial(), *polys])


class IntVar(LinearExpr):
    """An integer variable as the linear expression ``offset + sum_b w_b * slot_b`` of its slots.

    Arithmetic on it gives plain :class:`LinearExpr` results.

    Parameters
    ----------
    lin : korvalixfunc.Lin
        Its slots and their weights.
    const : float
        Its offset.
    registry : Store
        The model's store.
    info : Integer
        Its label, bounds, encoding and slot weights (the attribute ``info``).

    Examples
    --------
    >>> m = kx.Model()
    >>> k = m.integer("k", 3, 6)
    >>> k.info.weights, k.constant
    ((1.0, 2.0), 3.0)
    >>> k + 1
    LinearExpr(2 terms: 1*('k', 0) +2*('k', 1) +4)
    """

    __slots__ = ("info",)

    def __init__(self, lin: kf.Lin, const: float, registry: Store, info: Integer) -> None:
        super().__init__(lin, const, registry)
        self.info = info

    def __getstate__(self) -> dict[str, Any]:
        state = super().__getstate__()
        state["info"] = self.info
        return state

    def __setstate__(self, state: object) -> None:
        super().__setstate__(state)
        info = state.get("info") if isinstance(state, dict) else None
        if not isinstance(info, Integer):
            raise state_fail("an integer variable", "its description is missing")
        self.info = info

    def __repr__(self) -> str:
        i = self.info
        return f"IntVar({i.label!r}, {i.lower}..{i.upper}, {i.encoding}, {i.size} slots)"


class SpinArray(VarArray[_Shape]):
    """An n-dimensional array of a model's spin variables (``s[i, j]`` is a LinearExpr).

    A spin ``s`` takes the values -1 and +1; it is held as ``s = 2x - 1`` over a binary slot
    ``x`` of the QUBO, so that ``s[i]`` is the expression ``2x - 1`` and mixes freely with
    binaries. Indexing, ``len``, ``shape`` and iteration are those of :class:`VarArray` (slices
    give a smaller SpinArray); ``slots`` are the slots ``x`` behind the spins. ``sum()`` and
    ``dot(coefs)`` build the linear expressions over the spins in one vectorised step.

    Parameters
    ----------
    slots, registry, name
        As for :class:`VarArray`: the slots behind the spins, the model's store, the array's name.

    Examples
    --------
    >>> m = kx.Model()
    >>> s = m.spin_array("s", 3)
    >>> s[0]
    LinearExpr(1 terms: 2*('s', 0) -1)
    >>> s[1:].sum()
    LinearExpr(2 terms: 2*('s', 1) +2*('s', 2) -2)
    >>> s[0] * s[1]
    QuadraticExpr(3 entries: -2*('s', 0) +4*('s', 0)*('s', 1) -2*('s', 1) +1)
    """

    __slots__ = ()

    def _array_of(self, slots: npt.NDArray[np.uint64]) -> SpinArray[Any]:
        return SpinArray(slots, self._reg, self.name)

    def _variable(self, slot: int) -> LinearExpr:
        return 2 * VarArray._variable(self, slot) - 1

    def sum(self) -> LinearExpr:
        """The sum of all spins of the array.

        Returns
        -------
        LinearExpr
            ``2 * sum(x) - size`` over the slots behind the spins.

        Examples
        --------
        >>> m = kx.Model()
        >>> m.spin_array("s", 2).sum()
        LinearExpr(2 terms: 2*('s', 0) +2*('s', 1) -2)
        """
        return 2 * VarArray.sum(self) - float(self._slots.size)

    def dot(self, coefs: npt.ArrayLike) -> LinearExpr:
        """``sum(coefs[k] * s[k])`` over the array.

        Parameters
        ----------
        coefs : array_like
            One coefficient per spin, in the array's shape.

        Returns
        -------
        LinearExpr
            ``sum(2 * coefs[k] * x[k]) - sum(coefs)``.

        Raises
        ------
        ValueError
            Coefficients of another shape, or beyond the coefficient type.

        Examples
        --------
        >>> m = kx.Model()
        >>> m.spin_array("s", 2).dot([1.5, -1.0])
        LinearExpr(2 terms: 3*('s', 0) -2*('s', 1) -0.5)
        """
        binary = VarArray.dot(self, coefs)  # checks the coefficients
        return 2 * binary - float(float64_array(coefs, "coefs").sum())

    def __deepcopy__(self, memo: dict[int, Any]) -> SpinArray:
        return SpinArray(self._slots, copy.deepcopy(self._reg, memo), copy.deepcopy(self.name, memo))

    def __repr__(self) -> str:
        return f"SpinArray({self.name!r}, shape={self.shape})"
