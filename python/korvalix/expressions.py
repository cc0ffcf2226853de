"""Linear and quadratic expressions over a model's slots, with their constant as a Python float.

A linear expression holds a linear record with strictly ascending slots; a quadratic one a
quadratic record whose rows ascend and whose entries have row <= column, linear terms sitting on
the diagonal (x * x = x for a binary). The records are those of the model's coefficient type:
``korvalix._arrays.Lin64``/``Quad64`` for float64 (the default), ``korvalixfunc.Lin``/``Quad``
for float32; each expression computes with the kernels of its records' type
(``korvalix._kernels``). Constants are Python floats and are carried exactly.
"""

from __future__ import annotations

import copy
import math
import sys
from collections.abc import Iterable, Iterator
from types import EllipsisType
from typing import TYPE_CHECKING, Any, Generic, Literal, NoReturn, SupportsIndex, TypeAlias, TypeVar, Union, cast, overload

import numpy as np
import numpy.typing as npt

import korvalixfunc as kf

from . import _arrays as _arrays_native
from ._kernels import FLOAT32, FLOAT64, AnyLin, AnyQuad, Kernels, of_dtype, of_lin, of_quad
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
    lin_state_arrays,
    narrowed,
    quad_from_state,
    state_dict,
    state_fail,
    without_state,
)

_EMPTY_U64 = np.zeros(0, dtype=np.uint64)
_EMPTY_F32 = np.zeros(0, dtype=np.float32)


if TYPE_CHECKING:
    # coefficients of an expression: float32 or float64, as its model holds them
    _Coefs: TypeAlias = npt.NDArray[Union[np.float32, np.float64]]


def new_lin(slots: npt.ArrayLike, coefs: npt.ArrayLike, kernels: Kernels = FLOAT32) -> AnyLin:
    """A linear record of ``kernels``' type from a uint64 array and an array of that type (read
    through the kernels' buffer path)."""
    return kernels.new_lin(slots, coefs)


def _empty_quad(kernels: Kernels = FLOAT32) -> AnyQuad:
    return kernels.empty_quad()


def canonical_lin(slots: npt.ArrayLike, coefs: npt.ArrayLike, what: str = "coefs",
                  kernels: Kernels = FLOAT32) -> AnyLin:
    """A linear record of ``kernels``' type with ascending, distinct slots; coefficients of a
    repeated slot are added in float64 and converted once (ValueError naming ``what`` for one the
    type cannot hold)."""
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
            return new_lin(present.astype(np.uint64), narrowed(sums[present], what, kernels.dtype), kernels)
        order = np.argsort(s, kind="stable")
        s, c = s[order], c[order]
        if not bool((s[1:] > s[:-1]).all()):
            starts = np.flatnonzero(np.concatenate(([True], s[1:] != s[:-1])))
            s, c = s[starts], np.add.reduceat(c, starts)
    return new_lin(s, narrowed(c, what, kernels.dtype), kernels)


def canonical_quad(rows: npt.ArrayLike, cols: npt.ArrayLike, coefs: npt.ArrayLike, what: str = "coefs",
                   kernels: Kernels = FLOAT32) -> AnyQuad:
    """A quadratic record of ``kernels``' type from coordinates, each entry moved to row <= column
    (the order of a binary product does not matter)."""
    r = np.asarray(rows, dtype=np.uint64).ravel()
    c = np.asarray(cols, dtype=np.uint64).ravel()
    v = float64_array(coefs, what).ravel()
    if not (r.shape == c.shape == v.shape):
        raise ValueError(f"argument 'coefs': lengths differ (rows {r.size}, columns {c.size}, coefficients {v.size})")
    lo = np.minimum(r, c)
    hi = np.maximum(r, c)
    return kernels.quad_from_coo(lo, hi, narrowed(v, what, kernels.dtype))


def copy_quad(quad: AnyQuad) -> AnyQuad:
    """A copy of a quadratic record, of its type."""
    return of_quad(quad).copy_quad(quad)


def copy_lin(lin: AnyLin) -> AnyLin:
    kernels = of_lin(lin)
    idx, coef = kernels.lin_to_arrays(lin)
    return kernels.new_lin(idx, coef)


def converted_lin(lin: AnyLin, kernels: Kernels, what: str = "coefs") -> AnyLin:
    """A linear record as one of ``kernels``' type (itself when it is one)."""
    if of_lin(lin) is kernels:
        return lin
    idx, coef = of_lin(lin).lin_to_arrays(lin)
    return kernels.new_lin(idx, narrowed(coef.astype(np.float64), what, kernels.dtype))


def converted_quad(quad: AnyQuad, kernels: Kernels, what: str = "coefs") -> AnyQuad:
    """A quadratic record as one of ``kernels``' type (itself when it is one)."""
    if of_quad(quad) is kernels:
        return quad
    r, c, v = of_quad(quad).quad_to_coo(quad)
    return kernels.quad_from_coo(r, c, narrowed(v.astype(np.float64), what, kernels.dtype))


def quad_slot_limit(quad: AnyQuad) -> int:
    """One more than the largest slot a quadratic record names (0 for none)."""
    r, c, _ = of_quad(quad).quad_to_coo(quad)
    return max(int(r.max()), int(c.max())) + 1 if r.size else 0


def sum_of(quads: list[AnyQuad], factors: list[float]) -> AnyQuad:
    """``sum_k factors[k] * quads[k]`` in one pass (``korvalix.arrays.sum_quads``), in the type of
    the records (all of one type)."""
    return (of_quad(quads[0]) if quads else FLOAT32).sum_quads(quads, factors)


def diagonal_quad(lin: AnyLin) -> AnyQuad:
    return of_lin(lin).diagonal_quad(lin)


def quad_state(quad: AnyQuad) -> tuple[Any, ...]:
    """A quadratic record's pickled form: the byte order of the machine that wrote it
    (``sys.byteorder``) and its storage as four bytes objects ``(order, rows, offsets, columns,
    coefs)`` (uint64, uint64, uint64, float32), or the lists ``(index_list, index_list_list,
    coef_list_list)`` for a Quad whose rows do not pair up, which has no flat form. A float64
    record's form is ``("float64", form)``, its coefficients float64."""
    kernels = of_quad(quad)
    flat = kernels.quad_to_flat(quad)
    state: tuple[Any, ...]
    if flat is None:
        state = quad.index_list, quad.index_list_list, quad.coef_list_list
    else:
        state = (sys.byteorder, *flat)
    return ("float64", state) if kernels is FLOAT64 else state


def _flat_part(part: object, format: str, order: str) -> Any:
    """A pickled bytes object as the array it holds (no copy when it was written in this machine's
    byte order, swapped otherwise); anything else as it is."""
    if not isinstance(part, bytes):
        return part
    if order == sys.byteorder:
        return cast(Any, memoryview(part)).cast(format)
    return np.frombuffer(part, dtype=np.dtype(format).newbyteorder("S")).astype(np.dtype(format))


def state_slot_limit(state: object) -> int | None:
    """One more than the largest slot of a record's pickled flat form (:func:`quad_state`), read
    from its bytes in place; None for the lists form. For a state :func:`restored_quad` accepted."""
    if isinstance(state, tuple) and len(state) == 2 and state[0] == "float64":
        state = state[1]
    if not isinstance(state, tuple) or len(state) != 5 or state[0] not in ("little", "big"):
        return None
    order, rows, _, columns, _ = state
    if not isinstance(rows, bytes) or not isinstance(columns, bytes):
        return None
    slot = np.dtype(np.uint64).newbyteorder("<" if order == "little" else ">")
    r, c = np.frombuffer(rows, dtype=slot), np.frombuffer(columns, dtype=slot)
    return max(int(r.max()) + 1 if r.size else 0, int(c.max()) + 1 if c.size else 0)


def restored_quad(state: object, limit: int | None, what: str) -> AnyQuad:
    """A quadratic record from the form :func:`quad_state` writes (or four arrays in any numeric
    form), or from the three lists that earlier versions wrote; every slot below ``limit``."""
    order = sys.byteorder
    kernels: Kernels = FLOAT32
    if isinstance(state, tuple) and len(state) == 2 and state[0] == "float64":
        kernels, state = FLOAT64, state[1]
    if isinstance(state, tuple) and len(state) == 5:
        order, *parts = state
        if order not in ("little", "big"):
            raise state_fail(what, f"the byte order of a Quad's flat arrays is {order!r}, not 'little' or 'big'")
        state = tuple(parts)
    elif not isinstance(state, tuple) or len(state) != 4:
        quad: AnyQuad = quad_from_state(state, limit, what, kernels.Quad)
        return quad
    try:
        rows, offsets, columns, coefs = state
        return kernels.quad_from_flat(_flat_part(rows, "Q", order), _flat_part(offsets, "Q", order),
                                      _flat_part(columns, "Q", order),
                                      _flat_part(coefs, "d" if kernels is FLOAT64 else "f", order), limit)
    except (TypeError, ValueError, OverflowError) as exc:
        raise state_fail(what, f"the flat arrays of a Quad do not describe one ({exc})") from None


def _lin_arrays(lin: AnyLin) -> tuple[npt.NDArray[np.uint64], _Coefs]:
    return of_lin(lin).lin_to_arrays(lin)


def _check_same(a: Store | None, b: Store | None) -> Store | None:
    if a is not None and b is not None and a is not b:
        raise ValueError("expressions of different models cannot be combined")
    return a if a is not None else b


def _joined(a: _Expression, b: _Expression) -> tuple[Store | None, Kernels]:
    """The model and the coefficient type of a result of ``a`` and ``b``: the model's type, or
    float64 when neither names a model and one is float64."""
    reg = a._reg if a._reg is b._reg else _check_same(a._reg, b._reg)
    if reg is not None:
        return reg, reg.kernels
    return None, FLOAT64 if FLOAT64 in (a._kernels(), b._kernels()) else FLOAT32


def _lin_in(expr: LinearExpr, kernels: Kernels) -> AnyLin:
    return expr._lin if type(expr._lin) is kernels.Lin else converted_lin(expr._lin, kernels)


def _quad_in(expr: QuadraticExpr, kernels: Kernels) -> AnyQuad:
    return expr._quad if type(expr._quad) is kernels.Quad else converted_quad(expr._quad, kernels)


def _describe_terms(terms: list[tuple[str, float]], const: float, more: int) -> str:
    parts = [f"{c:+g}*{t}" for t, c in terms]
    if more:
        parts.append(f"... ({more} more)")
    if const or not parts:
        parts.append(f"{const:+g}")
    text = " ".join(parts)
    return text[1:] if text.startswith("+") else text


_new_expression = object.__new__  # an instance without __init__, for the hot paths of term-by-term code


_EXPRESSION_FIELDS = frozenset({"_const", "_reg", "_lin", "_quad", "info"})  # the slots of the expressions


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

    def __getattr__(self, name: str) -> Any:
        # reached only for a name that is missing: a field of an expression loaded without its state
        without_state(self, name, _EXPRESSION_FIELDS, type(self).__name__)

    def _kernels(self) -> Kernels:
        raise NotImplementedError

    @property
    def dtype(self) -> np.dtype[Any]:
        """The coefficient type of the expression (its model's: float32 or float64)."""
        return self._kernels().dtype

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
        if self._reg is not None and hasattr(self._reg, "_kernels") and self._reg.kernels is not self._kernels():
            raise state_fail(what, f"its {self._kernels().name} coefficients are not its model's "
                             f"{self._reg.kernels.name}")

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
    lin : korvalix._arrays.Lin64 or korvalixfunc.Lin
        The linear part over slot numbers (ascending, distinct), kept as given; its type is the
        coefficient type (float64 or float32) of the model.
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

    def __init__(self, lin: AnyLin, const: float = 0.0, registry: Store | None = None) -> None:
        self._lin = lin
        self._const = float(const)
        self._reg = registry

    def _kernels(self) -> Kernels:
        return of_lin(self._lin)

    # -- views ------------------------------------------------------------------------------------
    @property
    def lin(self) -> AnyLin:
        """The linear part over slot numbers (ascending, distinct), a ``korvalix._arrays.Lin64``
        for a float64 model and a ``korvalixfunc.Lin`` for a float32 one: a new copy on each
        access."""
        return copy_lin(self._lin)

    @property
    def lin_ref(self) -> AnyLin:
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

    def terms(self) -> tuple[npt.NDArray[np.uint64], _Coefs]:
        """Slot numbers and coefficients of the linear part.

        Returns
        -------
        (numpy.ndarray, numpy.ndarray)
            uint64 slots (ascending) and the coefficients in the model's type (:attr:`dtype`).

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
        return of_lin(self._lin).lin_size(self._lin)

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
        values: npt.NDArray[np.float64] = s[:, idx.astype(np.intp)].astype(np.float64) @ coef.astype(np.float64)
        return values + self._const

    # -- arithmetic -------------------------------------------------------------------------------
    @overload
    def __add__(self, other: LinearExpr | float) -> LinearExpr: ...
    @overload
    def __add__(self, other: QuadraticExpr) -> QuadraticExpr: ...
    def __add__(self, other: object) -> LinearExpr | QuadraticExpr:
        if is_real(other):
            return LinearExpr(self._lin, check_constant(self._const + check_term(other)), self._reg)
        if isinstance(other, LinearExpr):
            reg, k = _joined(self, other)
            return LinearExpr(k.add_lin(_lin_in(self, k), _lin_in(other, k), 1.0, 1.0),
                              check_constant(self._const + other._const), reg)
        if isinstance(other, QuadraticExpr):
            return other.__add__(self)
        return NotImplemented

    __radd__ = __add__

    def __neg__(self) -> LinearExpr:
        return LinearExpr(of_lin(self._lin).times_lin(-1.0, self._lin), -self._const, self._reg)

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
            reg, k = _joined(self, other)
            return LinearExpr(k.add_lin(_lin_in(self, k), _lin_in(other, k), 1.0, -1.0),
                              check_constant(self._const - other._const), reg)
        if isinstance(other, QuadraticExpr):
            return (-other).__add__(self)
        return NotImplemented

    def __rsub__(self, other: float) -> LinearExpr:
        if is_real(other):
            return LinearExpr(of_lin(self._lin).times_lin(-1.0, self._lin), check_constant(check_term(other) - self._const),
                              self._reg)
        return NotImplemented

    @overload
    def __mul__(self, other: LinearExpr) -> QuadraticExpr: ...
    @overload
    def __mul__(self, other: float) -> LinearExpr: ...
    @overload
    def __mul__(self, other: QuadraticExpr | PolynomialExpr) -> PolynomialExpr: ...
    def __mul__(self, other: object) -> LinearExpr | QuadraticExpr | PolynomialExpr:
        if isinstance(other, LinearExpr):
            if self._const == 0.0 and other._const == 0.0 and self._reg is other._reg and self._reg is not None:
                # x * y of plain sums: the product alone (the hot path of term-by-term code)
                out = _new_expression(QuadraticExpr)
                out._quad, out._const, out._reg = self._reg.kernels.prod_lin(self._lin, other._lin), 0.0, self._reg
                return out
            return self._product(other)
        if is_real(other):
            k = of_lin(self._lin)
            a = check_factor(other, k.dtype)
            scaled: LinearExpr = _new_expression(LinearExpr)
            scaled._lin, scaled._const, scaled._reg = k.times_lin(a, self._lin), check_constant(self._const * a), self._reg
            return scaled
        if isinstance(other, (QuadraticExpr, PolynomialExpr)):
            return self.to_polynomial() * other
        return NotImplemented

    __rmul__ = __mul__

    def __truediv__(self, other: float) -> LinearExpr:
        if is_real(other):
            k = of_lin(self._lin)
            a = check_factor(1.0 / check_term(other), k.dtype)
            return LinearExpr(k.times_lin(a, self._lin), check_constant(self._const * a), self._reg)
        return NotImplemented

    def _product(self, other: LinearExpr) -> QuadraticExpr:
        reg, k = _joined(self, other)
        lin, lin_ = _lin_in(self, k), _lin_in(other, k)
        # (L + c)(M + d) = L*M + d*L + c*M + c*d; the linear parts go on the diagonal.
        product = k.prod_lin(lin, lin_)  # on this thread
        c, d = self._const, other._const
        if c == 0.0 and d == 0.0:
            out = _new_expression(QuadraticExpr)
            out._quad, out._const, out._reg = product, 0.0, reg
            return out
        linear = k.add_lin(lin, lin_, d, c)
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
        k = of_lin(self._lin)
        if c == 0.0:
            return QuadraticExpr(k.pow_lin(self._lin), 0.0, self._reg)
        return QuadraticExpr(k.pow_cond_bin(self._lin, c), check_constant(c * c), self._reg)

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
        state = {"slots": idx.copy(), "coefs": coef.copy(), "const": self._const, "registry": self._reg}
        if self._kernels() is FLOAT64:
            state["dtype"] = "float64"  # without it, a state holds float32 coefficients
        return state

    def __setstate__(self, state: object) -> None:
        what = "a linear expression"
        st = state_dict(state, ("slots", "coefs", "const"), what)
        const = st["const"]
        if not is_real(const) or not math.isfinite(float(const)):
            raise state_fail(what, f"the constant {const!r} is not a finite number")
        try:
            kernels = of_dtype(st.get("dtype", "float32"))
        except (TypeError, ValueError):
            raise state_fail(what, f"the coefficient type is {st.get('dtype')!r}") from None
        self._lin = kernels.new_lin(*lin_state_arrays(st["slots"], st["coefs"], None, what, kernels.dtype))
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

    The QUBO part is a quadratic record of the model's coefficient type (``Quad64`` for float64,
    ``korvalixfunc.Quad`` for float32; entries with row <= column; linear terms on the diagonal);
    the constant is a Python float. Combine with ``+``, ``-``, scalar ``*`` and ``/``;
    sum many at once with :func:`quicksum`, which merges all of them in one pass.

    Parameters
    ----------
    quad : korvalix._arrays.Quad64 or korvalixfunc.Quad
        The QUBO part over slot numbers, kept as given; its type is the coefficient type
        (float64 or float32) of the model.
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

    def __init__(self, quad: AnyQuad, const: float = 0.0, registry: Store | None = None) -> None:
        self._quad = quad
        self._const = float(const)
        self._reg = registry

    def _kernels(self) -> Kernels:
        return of_quad(self._quad)

    @property
    def quad(self) -> AnyQuad:
        """The QUBO part over slot numbers (a ``Quad64`` for a float64 model, a
        ``korvalixfunc.Quad`` for a float32 one): a new copy on each access."""
        return copy_quad(self._quad)

    @property
    def quad_ref(self) -> AnyQuad:
        """The QUBO part as held, for the model's own kernels (never changed in place)."""
        return self._quad

    def to_coo(self) -> tuple[npt.NDArray[np.uint64], npt.NDArray[np.uint64], _Coefs]:
        """Rows, columns and coefficients, one entry per pair of slots (summed), ascending.

        Returns
        -------
        (numpy.ndarray, numpy.ndarray, numpy.ndarray)
            uint64 rows and columns (row <= column) and the coefficients in the model's type.

        Examples
        --------
        >>> m = kx.Model()
        >>> x = m.binary_array("x", 2)
        >>> r, c, v = (x[0] * x[1] + x[1] * x[0]).to_coo()
        >>> r.tolist(), c.tolist(), v.tolist()
        ([0], [1], [2.0])
        """
        return of_quad(self._quad).quad_to_coo(self._quad)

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
            reg, k = _joined(self, other)
            quad = sum_of([_quad_in(self, k), diagonal_quad(_lin_in(other, k))], [1.0, 1.0])
            return QuadraticExpr(quad, check_constant(self._const + other._const), reg)
        if isinstance(other, QuadraticExpr):
            reg, k = _joined(self, other)
            return QuadraticExpr(sum_of([_quad_in(self, k), _quad_in(other, k)], [1.0, 1.0]),
                                 check_constant(self._const + other._const), reg)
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
            k = of_quad(self._quad)
            a = check_factor(other, k.dtype)
            return QuadraticExpr(k.times_quad(a, self._quad), check_constant(self._const * a), self._reg)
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

    def __getattr__(self, name: str) -> Any:
        # reached only for a name that is missing: a field of an object loaded without its state
        without_state(self, name, VarArray.__slots__, "a variable array")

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
        return LinearExpr(self._reg.kernels.Lin([slot], [1.0]), 0.0, self._reg)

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
        return LinearExpr(canonical_lin(flat, np.ones(flat.size), kernels=self._reg.kernels), 0.0, self._reg)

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
            Coefficients of another shape, or not finite (beyond float32 in a float32 model).

        Examples
        --------
        >>> m = kx.Model()
        >>> m.binary_array("x", 2).dot([1.5, -1.0])
        LinearExpr(2 terms: 1.5*('x', 0) -1*('x', 1))
        """
        c = float64_array(coefs, "coefs")
        check_coef_shape(c.shape, self._slots.shape)
        return LinearExpr(canonical_lin(self._slots.ravel(), c.ravel(), kernels=self._reg.kernels), 0.0, self._reg)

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

    def __getattr__(self, name: str) -> Any:
        # reached only for a name that is missing: a field of an object loaded without its state
        without_state(self, name, IntArray.__slots__, "an integer array")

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
        kernels = self._reg.kernels
        return IntVar(new_lin(slots, self._weights.astype(kernels.dtype), kernels), info.offset, self._reg, info)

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
            Coefficients of another shape, not finite (or beyond float32 in a float32 model), or a
            constant that overflows.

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
        kernels = self._reg.kernels
        narrowed(flat, "coefs", kernels.dtype)
        size = self._weights.size
        slots = np.arange(self._first, self._first + flat.size * size, dtype=np.uint64)
        coef = (flat[:, None] * self._weights[None, :]).ravel()
        offset = float(flat.sum()) * self._offset if self._offset else 0.0
        if not math.isfinite(offset):
            raise ValueError("argument 'coefs': the constant of the result is not finite")
        return LinearExpr(new_lin(slots, narrowed(coef, "coefs", kernels.dtype), kernels), offset, self._reg)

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
    lin_coefs: list[_Coefs] = []
    quads: list[AnyQuad] = []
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
    if reg is not None:
        kernels = reg.kernels
    else:  # expressions without a model: float64 when any of them is
        wide = any(c.dtype == np.float64 for c in lin_coefs) or any(of_quad(q) is FLOAT64 for q in quads)
        kernels = FLOAT64 if wide else FLOAT32
    lin = canonical_lin(np.concatenate(lin_slots + [_EMPTY_U64]),
                        np.concatenate([c.astype(np.float64) for c in lin_coefs] + [np.zeros(0)]), kernels=kernels)
    if polys:
        return _polynomial_sum(polys, lin, quads, const, reg)
    if not quads:
        return LinearExpr(lin, const, reg)
    if kernels.lin_size(lin):
        quads.append(diagonal_quad(lin))
    if any(type(q) is not kernels.Quad for q in quads):  # expressions without a model, of another type
        quads = [converted_quad(q, kernels) for q in quads]
    return QuadraticExpr(sum_of(quads, [1.0] * len(quads)), const, reg)


def _polynomial_sum(polys: list[PolynomialExpr], lin: AnyLin, quads: list[AnyQuad], const: float,
                    reg: Store | None) -> PolynomialExpr:
    """quicksum's result when a term is a polynomial: every term merged once."""
    rest: LinearExpr | QuadraticExpr = LinearExpr(lin, const, reg)
    if quads:
        kernels = of_lin(lin)
        rest = QuadraticExpr(sum_of([converted_quad(q, kernels) for q in quads], [1.0] * len(quads)), 0.0, reg) + rest
    return PolynomialExpr.sum([rest.to_polynomial(), *polys])


class IntVar(LinearExpr):
    """An integer variable as the linear expression ``offset + sum_b w_b * slot_b`` of its slots.

    Arithmetic on it gives plain :class:`LinearExpr` results.

    Parameters
    ----------
    lin : korvalix._arrays.Lin64 or korvalixfunc.Lin
        Its slots and their weights, in the model's coefficient type.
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

    def __init__(self, lin: AnyLin, const: float, registry: Store, info: Integer) -> None:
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
