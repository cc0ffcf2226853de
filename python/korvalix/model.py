"""The model: variables, an objective and named constraints, compiled into a QUBO."""

from __future__ import annotations

import copy
import math
import numbers
import warnings
from collections.abc import Hashable, Mapping, Sequence
from types import MappingProxyType
from typing import TYPE_CHECKING, Any, NoReturn, overload

import numpy as np
import numpy.typing as npt

from ._kernels import of_dtype
from .comparisons import Comparison
from .constraints import Constraint, at_most_one_block, integer_bound, order_block, penalty_checked, slack_upper, square_block
from .expressions import (
    IntArray,
    IntVar,
    LinearExpr,
    QuadraticExpr,
    SpinArray,
    VarArray,
    canonical_lin,
    canonical_quad,
    converted_lin,
    converted_quad,
    new_lin,
    quad_slot_limit,
)
from .validation import (
    check_below,
    check_coef_count,
    check_constant,
    check_encoding,
    check_hashable,
    check_real,
    check_sense,
    check_weight,
    float64_array,
    narrowed,
    state_dict,
    state_fail,
    without_state,
)
from ._records import Block, Integer
from .compiled import CompiledQubo, PrecisionWarning, _fixed_from_state
from .cqm import model_to_cqm
from .parameters import Parameter, ParameterTable, ParametricExpr
from .polynomial import PolynomialExpr
from .summary import Summary
from .variables import Registry, as_slots, as_variables, fits_in_memory, fixed_bits

if TYPE_CHECKING:
    import dimod  # optional: loaded by to_cqm on first use

# Names a user may look for on a model that belong to its compiled QUBO.
_MODEL_FIELDS = frozenset({"_reg", "_objective", "_params", "_fixed"})

_COMPILED_ONLY = frozenset({"to_bqm", "to_dict", "to_coo", "to_dense", "to_ising", "to_numpy_vectors", "energies",
                            "energy", "decode", "decode_many", "reweighted", "offset", "labels", "quad",
                            "with_parameters"})


def _encoding_rule(encoding: str, penalty: float | None, what: str, dtype: np.dtype[Any]) -> tuple[bool, float]:
    """Whether ``encoding`` adds a rule constraint, and its checked weight (0.0 when it adds none)."""
    check_encoding(encoding)
    if encoding not in ("one-hot", "order"):
        return False, 0.0
    if penalty is None:
        raise ValueError(f"{what}: encoding {encoding!r} needs a penalty weight")
    return True, check_weight(penalty, "penalty", dtype)


def _summed(a: npt.NDArray[np.uint64], a_coefs: npt.NDArray[np.float64], b: npt.NDArray[np.uint64],
            b_coefs: npt.NDArray[np.float64]) -> tuple[npt.NDArray[np.uint64], npt.NDArray[np.float64]]:
    """The distinct slots of ``a`` and ``b`` (ascending) with their coefficients summed in
    float64; slots whose sum is 0 are left out."""
    if not a.size:
        return a, a_coefs
    low, top = int(min(a.min(), b.min())), int(max(a.max(), b.max()))
    if top - low < 8 * a.size:  # dense slots: counting passes instead of a sort
        span = top - low + 1
        sums = np.bincount(a.astype(np.intp) - low, weights=a_coefs, minlength=span)
        sums += np.bincount(b.astype(np.intp) - low, weights=b_coefs, minlength=span)
        present = np.flatnonzero(sums)
        return present.astype(np.uint64) + np.uint64(low), sums[present]
    distinct, where = np.unique(np.concatenate((a, b)), return_inverse=True)
    sums = np.bincount(where.ravel(), weights=np.concatenate((a_coefs, b_coefs)), minlength=distinct.size)
    keep = sums != 0.0
    return distinct[keep], sums[keep]


def _block_slots(block: Block, what: str) -> npt.NDArray[np.uint64]:
    """The slot numbers of a planned array block, in its shape; MemoryError (naming ``what``)
    when they cannot be allocated."""
    too_large = MemoryError(f"{what} {block.name!r}: {block.size} slots need {8 * block.size} bytes of "
                            f"slot numbers, more than can be allocated")
    if not fits_in_memory(block.size, 8):  # refused before asking for it
        raise too_large
    try:
        return np.arange(block.first, block.first + block.size, dtype=np.uint64).reshape(block.shape)
    except (MemoryError, ValueError) as exc:  # NumPy refuses sizes past its index range with ValueError
        raise too_large from exc


class Model:
    """A QUBO model: binary, spin and integer variables, an objective and named, weighted constraints.

    Variables carry the user's labels; the slot numbers behind them are dense and appear only
    where asked for (``VarArray.slots``, ``CompiledQubo.to_coo``). QUBO coefficients are float64
    by default; ``dtype=numpy.float32`` keeps them in float32 and computes with ``korvalixfunc``'s
    kernels (half the memory, and integers exact only below 2**24). Constants, offsets and
    energies are Python floats.

    Labels are unique under ``==``: a label, and every label an array, an integer, a slack or an
    encoding rule will generate, is either free or refused with ``ValueError`` naming the clash.
    Every call that changes the model is all or nothing: it checks and builds first and commits
    in one step, so an exception (``KeyboardInterrupt`` and ``MemoryError`` included) leaves the
    model as it was. ``copy.copy`` and ``copy.deepcopy`` give independent models.

    Parameters
    ----------
    dtype : numpy.float64 or numpy.float32
        The coefficient type (``numpy.dtype`` objects and the names ``"float64"``, ``"float32"``
        too); float64 by default.

    Raises
    ------
    ValueError, TypeError
        Another ``dtype``.

    Examples
    --------
    >>> m = kx.Model()
    >>> x = m.binary_array("x", 3)
    >>> m.minimize(x.dot([1.0, 2.0, 3.0]))
    >>> m.add_one_hot("pick one", x, weight=10.0)
    Constraint('pick one', one-hot, 3 terms, rhs=1, weight=10)
    >>> q = m.compile()
    >>> q.decode([1, 0, 0]).energy
    1.0
    """

    def __init__(self, dtype: npt.DTypeLike = np.float64) -> None:
        self._reg = Registry(of_dtype(dtype))
        self._objective: LinearExpr | QuadraticExpr | PolynomialExpr | ParametricExpr = LinearExpr(
            self._reg.kernels.empty_lin(), 0.0, self._reg)
        self._params = ParameterTable(self._reg)
        self._fixed: dict[int, int] = {}  # slot -> value; replaced whole by each change

    @property
    def dtype(self) -> np.dtype[Any]:
        """The coefficient type of the model's expressions and QUBO (float64 or float32).

        Examples
        --------
        >>> kx.Model().dtype, kx.Model(dtype="float32").dtype
        (dtype('float64'), dtype('float32'))
        """
        return self._reg.kernels.dtype

    # -- variables --------------------------------------------------------------------------------
    @property
    def registry(self) -> Registry:
        """The model's store of variables and constraints (changed only through the model)."""
        return self._reg

    @property
    def num_variables(self) -> int:
        """The number of binary slots."""
        return len(self._reg)

    def binary(self, label: Hashable) -> LinearExpr:
        """A new binary variable.

        Parameters
        ----------
        label : hashable
            Its label, not yet in the model.

        Returns
        -------
        LinearExpr
            The variable as the expression ``1 * x``.

        Raises
        ------
        ValueError
            A label already in the model (or one an array or an integer generates).
        TypeError
            A label that is not hashable.

        Examples
        --------
        >>> m = kx.Model()
        >>> m.binary("b")
        LinearExpr(1 terms: 1*'b')
        """
        block = self._reg.plan_binary(label)
        var = LinearExpr(self._reg.kernels.Lin([block.first], [1.0]), 0.0, self._reg)
        self._reg.commit([block])
        return var

    @overload
    def binary_array(self, name: Hashable, shape: int | tuple[int]) -> VarArray[tuple[int]]: ...
    @overload
    def binary_array(self, name: Hashable, shape: tuple[int, int]) -> VarArray[tuple[int, int]]: ...
    @overload
    def binary_array(self, name: Hashable, shape: tuple[int, int, int]) -> VarArray[tuple[int, int, int]]: ...
    @overload
    def binary_array(self, name: Hashable, shape: int | Sequence[int]) -> VarArray: ...
    def binary_array(self, name: Hashable, shape: int | Sequence[int]) -> VarArray[Any]:
        """An array of new binaries; element ``idx`` is labelled ``(name, *idx)``.

        Parameters
        ----------
        name : hashable
            The array's name, not yet in the model.
        shape : int or sequence of int
            The array's shape (sizes >= 0).

        Returns
        -------
        VarArray
            The variables, in the array's shape.

        Raises
        ------
        MemoryError
            More slots than can be allocated (refused before any is made).
        ValueError, TypeError
            A name or a generated label already in the model; a bad shape.

        Examples
        --------
        >>> m = kx.Model()
        >>> x = m.binary_array("x", (2, 3))
        >>> x.shape, x[1, 2]
        ((2, 3), LinearExpr(1 terms: 1*('x', 1, 2)))
        """
        block = self._reg.plan_array(name, shape)
        array = VarArray(_block_slots(block, "binary_array"), self._reg, name)
        self._reg.commit([block])
        return array

    def spin(self, label: Hashable) -> LinearExpr:
        """A new spin variable ``s``, valued -1 or +1.

        It is held as ``s = 2x - 1`` over a new binary slot ``x`` labelled ``label`` (an exact
        substitution); decoding reports its value as -1 or +1.

        Parameters
        ----------
        label : hashable
            Its label, not yet in the model (spins and binaries share one namespace).

        Returns
        -------
        LinearExpr
            The spin as the expression ``2x - 1``.

        Raises
        ------
        ValueError, TypeError
            As for :meth:`binary`: a label that is taken or not hashable.

        Examples
        --------
        >>> m = kx.Model()
        >>> s, t = m.spin("s"), m.spin("t")
        >>> s
        LinearExpr(1 terms: 2*'s' -1)
        >>> m.minimize(s * t)
        >>> m.compile().decode({"s": 1, "t": 0}).values
        {'s': 1, 't': -1}
        """
        block = self._reg.plan_spin(label)
        var = LinearExpr(canonical_lin(np.array([block.first], dtype=np.uint64), np.array([2.0]),
                                       kernels=self._reg.kernels), -1.0, self._reg)
        self._reg.commit([block])
        return var

    @overload
    def spin_array(self, name: Hashable, shape: int | tuple[int]) -> SpinArray[tuple[int]]: ...
    @overload
    def spin_array(self, name: Hashable, shape: tuple[int, int]) -> SpinArray[tuple[int, int]]: ...
    @overload
    def spin_array(self, name: Hashable, shape: tuple[int, int, int]) -> SpinArray[tuple[int, int, int]]: ...
    @overload
    def spin_array(self, name: Hashable, shape: int | Sequence[int]) -> SpinArray: ...
    def spin_array(self, name: Hashable, shape: int | Sequence[int]) -> SpinArray[Any]:
        """An array of new spins; element ``idx`` is labelled ``(name, *idx)``.

        Parameters
        ----------
        name, shape
            As for :meth:`binary_array` (spins and binaries share one namespace).

        Returns
        -------
        SpinArray
            The spins, in the array's shape; each is ``2x - 1`` over its slot ``x``.

        Raises
        ------
        MemoryError, ValueError, TypeError
            As for :meth:`binary_array`.

        Examples
        --------
        >>> m = kx.Model()
        >>> s = m.spin_array("s", (2, 2))
        >>> s.shape, s[1, 0]
        ((2, 2), LinearExpr(1 terms: 2*('s', 1, 0) -1))
        """
        block = self._reg.plan_spin_array(name, shape)
        array = SpinArray(_block_slots(block, "spin_array"), self._reg, name)
        self._reg.commit([block])
        return array

    def integer(self, label: Hashable, lower: int, upper: int, encoding: str = "log",
                penalty: float | None = None) -> IntVar:
        """A new integer variable in ``[lower, upper]`` on weighted binary slots.

        Parameters
        ----------
        label : hashable
            The variable's label; its slots are labelled ``(label, b)``.
        lower, upper : int
            The bounds, ``lower <= upper``, each of magnitude below 2**1023 (2**127 in a float32
            model, whose slot weights are float32).
        encoding : {"log", "unary", "one-hot", "order"}
            ``log`` needs ceil(log2(span + 1)) slots and represents every value exactly once;
            ``unary`` and ``order`` need ``span`` slots; ``one-hot`` needs ``span + 1``.
        penalty : float, optional
            Weight of the rule that ``one-hot`` (exactly one slot set) and ``order`` (set slots
            form a prefix) add as a constraint named ``("encoding", label)``; required for them.

        Returns
        -------
        IntVar
            The variable as the linear expression of its slots.

        Raises
        ------
        TypeError
            A bound that is not an integer.
        ValueError
            ``upper < lower``, a bound or span beyond the model's type, an unknown encoding, a label
            (or a slot label, or the rule's constraint name) already in the model, or a missing
            penalty.

        Examples
        --------
        >>> m = kx.Model()
        >>> m.integer("k", -2, 5)
        IntVar('k', -2..5, log, 3 slots)
        >>> m.integer("h", 0, 2, "one-hot", penalty=4.0)
        IntVar('h', 0..2, one-hot, 3 slots)
        >>> list(m.constraints)
        [('encoding', 'h')]
        """
        rule, weight = _encoding_rule(encoding, penalty, f"integer {label!r}", self.dtype)
        block = self._reg.plan_integer(label, lower, upper, encoding)
        if rule:
            self._free_constraint_name(("encoding", label))
        var, rules = self._integer_parts(block, weight if rule else None)
        self._reg.commit([block], rules)
        return var

    @overload
    def integer_array(self, name: Hashable, shape: int | tuple[int], lower: int, upper: int,
                      encoding: str = ..., penalty: float | None = ...) -> IntArray[tuple[int]]: ...
    @overload
    def integer_array(self, name: Hashable, shape: tuple[int, int], lower: int, upper: int,
                      encoding: str = ..., penalty: float | None = ...) -> IntArray[tuple[int, int]]: ...
    @overload
    def integer_array(self, name: Hashable, shape: tuple[int, int, int], lower: int, upper: int,
                      encoding: str = ..., penalty: float | None = ...) -> IntArray[tuple[int, int, int]]: ...
    @overload
    def integer_array(self, name: Hashable, shape: int | Sequence[int], lower: int, upper: int,
                      encoding: str = ..., penalty: float | None = ...) -> IntArray: ...
    def integer_array(self, name: Hashable, shape: int | Sequence[int], lower: int, upper: int,
                      encoding: str = "log", penalty: float | None = None) -> IntArray[Any]:
        """An array of new integers with the same bounds and encoding.

        Element ``idx`` is labelled ``(name, *idx)`` and its slots ``((name, *idx), b)``; the rules
        of ``one-hot`` and ``order`` are named ``("encoding", (name, *idx))``.

        Parameters
        ----------
        name : hashable
            The array's name.
        shape : int or sequence of int
            The array's shape.
        lower, upper, encoding, penalty
            As for :meth:`integer`.

        Returns
        -------
        IntArray
            The variables, in the array's shape.

        Raises
        ------
        ValueError, TypeError, MemoryError
            As for :meth:`integer`, and more integers than fit in memory.

        Examples
        --------
        >>> m = kx.Model()
        >>> a = m.integer_array("a", 3, 0, 4)
        >>> a, a[2]
        (IntArray('a', shape=(3,)), IntVar(('a', 2), 0..4, log, 3 slots))
        """
        rule, weight = _encoding_rule(encoding, penalty, f"integer array {name!r}", self.dtype)
        dims, blocks = self._reg.plan_integers(name, shape, lower, upper, encoding)
        rules: list[Constraint] = []
        if rule:
            for block in blocks:
                self._free_constraint_name(("encoding", block.name))
            for block in blocks:
                assert block.integer is not None
                rules.append(self._rule(block.integer, weight))
        infos = [block.integer for block in blocks if block.integer is not None]
        array = IntArray(infos, dims, self._reg, name)
        self._reg.commit(blocks, rules, groups=[name])
        return array

    def _integer_parts(self, block: Block, weight: float | None) -> tuple[IntVar, list[Constraint]]:
        info = block.integer
        assert info is not None
        kernels = self._reg.kernels
        lin = new_lin(np.arange(info.first, info.first + info.size, dtype=np.uint64),
                      np.asarray(info.weights, dtype=kernels.dtype), kernels)
        var = IntVar(lin, info.offset, self._reg, info)
        return var, ([] if weight is None else [self._rule(info, weight)])

    def _rule(self, info: Integer, weight: float) -> Constraint:
        slots = np.arange(info.first, info.first + info.size, dtype=np.uint64)
        kernels = self._reg.kernels
        ones = LinearExpr(new_lin(slots, np.ones(slots.size, kernels.dtype), kernels), 0.0, self._reg)
        name = ("encoding", info.label)
        if info.encoding == "one-hot":
            block, const = square_block(ones, 1.0)
            return Constraint(name, "one-hot", ones, 1.0, weight, block, const)
        block, const = order_block(slots, kernels)
        return Constraint(name, "order", ones, 0.0, weight, block, const)

    # -- vectorised constructors ------------------------------------------------------------------
    def linear(self, variables: Any, coefs: npt.ArrayLike, constant: float = 0.0) -> LinearExpr:
        """``sum_k coefs[k] * variables[k] + constant`` in one vectorised step.

        Parameters
        ----------
        variables : VarArray, SpinArray, integer array of slots, LinearExpr or sequence
            A :class:`VarArray` or :class:`SpinArray`, an integer NumPy array of slot numbers, a plain
            sum of variables, or a sequence of single variables or labels; repeated variables have
            their coefficients added. A spin (its label, its slot or ``2x - 1``) counts as ``s``.
        coefs : array_like
            One finite coefficient per variable (within float32's range in a float32 model).
        constant : float
            The constant term.

        Returns
        -------
        LinearExpr

        Raises
        ------
        ValueError, TypeError
            Unknown labels, a count of coefficients that differs, a coefficient that is not finite
            (or beyond float32 in a float32 model).

        Examples
        --------
        >>> m = kx.Model()
        >>> x = m.binary_array("x", 3)
        >>> m.linear(x, [1.0, 0.0, 2.0], constant=1.5)
        LinearExpr(3 terms: 1*('x', 0) +0*('x', 1) +2*('x', 2) +1.5)
        """
        slots, spins = as_variables(self._reg, variables, "variables")
        c = float64_array(coefs, "coefs").ravel()
        check_coef_count(c.size, slots.size)
        const = check_real(constant, "constant")
        kernels = self._reg.kernels
        if spins is not None:  # c * s = 2c * x - c
            return LinearExpr(canonical_lin(slots, np.where(spins, 2.0 * c, c), kernels=kernels),
                              check_constant(const - float(c[spins].sum())), self._reg)
        return LinearExpr(canonical_lin(slots, c, kernels=kernels), const, self._reg)

    def quadratic(self, u: Any, v: Any, coefs: npt.ArrayLike, constant: float = 0.0) -> QuadraticExpr:
        """``sum_k coefs[k] * u[k] * v[k] + constant`` in one vectorised step.

        Parameters
        ----------
        u, v : variables
            As the ``variables`` of :meth:`linear` (binaries or spins), equally many; ``u[k] == v[k]``
            gives a linear term for a binary and a constant for a spin (``s * s == 1``).
        coefs : array_like
            One coefficient per pair.
        constant : float
            The constant term.

        Returns
        -------
        QuadraticExpr

        Raises
        ------
        ValueError, TypeError
            Lengths that differ, unknown labels, a coefficient that is not finite (or beyond float32).

        Examples
        --------
        >>> m = kx.Model()
        >>> x = m.binary_array("x", 2)
        >>> m.quadratic(x, [("x", 1), ("x", 1)], [3.0, 1.0])
        QuadraticExpr(2 entries: 3*('x', 0)*('x', 1) +1*('x', 1))
        """
        a, a_spins = as_variables(self._reg, u, "u")
        b, b_spins = as_variables(self._reg, v, "v")
        c = float64_array(coefs, "coefs").ravel()
        if not (a.size == b.size == c.size):
            raise ValueError(f"argument 'coefs': lengths differ (u {a.size}, v {b.size}, coefs {c.size})")
        const = check_real(constant, "constant")
        if a_spins is not None or b_spins is not None:
            return self._spin_products(a, a_spins, b, b_spins, c, const)
        return QuadraticExpr(canonical_quad(a, b, c, kernels=self._reg.kernels), const, self._reg)

    def _spin_products(self, a: npt.NDArray[np.uint64], a_spins: npt.NDArray[np.bool_] | None,
                       b: npt.NDArray[np.uint64], b_spins: npt.NDArray[np.bool_] | None,
                       c: npt.NDArray[np.float64], const: float) -> QuadraticExpr:
        """``sum_k c[k] * u[k] * v[k] + const`` where some of the variables are spins ``2x - 1``:
        ``c (p x + q)(r y + t) = c p r x y + c p t x + c q r y + c q t`` (``p, q = 2, -1`` for a
        spin, ``1, 0`` for a binary). The linear terms are summed slot by slot in float64 and
        enter the one coordinate list with the products."""
        if a_spins is not None and b_spins is not None and bool(a_spins.all()) and bool(b_spins.all()):
            pair = 4.0 * c  # two spins: the common case
            on_a = on_b = -2.0 * c
            both = c
        else:
            none = np.zeros(c.size, dtype=np.bool_)
            sa = none if a_spins is None else a_spins
            sb = none if b_spins is None else b_spins
            p, r = np.where(sa, 2.0, 1.0), np.where(sb, 2.0, 1.0)
            pair = c * p * r
            on_a = np.where(sb, -c * p, 0.0)
            on_b = np.where(sa, -c * r, 0.0)
            both = c[sa & sb]
        slots, coefs = _summed(a, on_a, b, on_b)
        # the diagonal first: in each row it comes before the row's other columns, as the rows' sort wants
        quad = canonical_quad(np.concatenate((slots, a)), np.concatenate((slots, b)), np.concatenate((coefs, pair)),
                             kernels=self._reg.kernels)
        return QuadraticExpr(quad, check_constant(const + float(both.sum())), self._reg)

    def polynomial(self, factors: Sequence[Any], coefs: npt.ArrayLike, constant: float = 0.0) -> PolynomialExpr:
        """``sum_k coefs[k] * factors[0][k] * factors[1][k] * ... + constant`` in one vectorised step.

        Parameters
        ----------
        factors : sequence of variables
            One entry per factor of a term, each as the ``variables`` of :meth:`linear`, all
            equally many; a variable repeated in a term counts once (``x * x = x``).
        coefs : array_like
            One coefficient per term.
        constant : float
            The constant term.

        Returns
        -------
        PolynomialExpr

        Raises
        ------
        ValueError, TypeError
            No factor, lengths that differ, unknown labels, a coefficient that is not finite.

        Examples
        --------
        >>> m = kx.Model()
        >>> x = m.binary_array("x", 3)
        >>> m.polynomial([x[:2], x[1:], [("x", 0), ("x", 0)]], [2.0, 1.0])
        PolynomialExpr(degree 3, 2 terms: 1*('x', 0)*('x', 1)*('x', 2) +2*('x', 0)*('x', 1))
        """
        if isinstance(factors, (str, bytes)) or not isinstance(factors, Sequence) or not factors:
            raise TypeError("argument 'factors': expected a non-empty sequence of variables, one per factor")
        columns = [as_slots(self._reg, f, f"factors[{k}]") for k, f in enumerate(factors)]
        c = float64_array(coefs, "coefs").ravel()
        sizes = {col.size for col in columns} | {c.size}
        if len(sizes) != 1:
            raise ValueError(f"argument 'coefs': lengths differ (factors {[col.size for col in columns]}, "
                             f"coefs {c.size})")
        return PolynomialExpr.from_arrays(np.stack(columns, axis=1), c, check_real(constant, "constant"), self._reg)

    def _integer_numbers(self, items: Any, name: str) -> npt.NDArray[np.int64]:
        count = len(self._reg.integers)
        if isinstance(items, IntArray):
            items.check_model(self._reg)
            items = items.numbers.ravel()
        if isinstance(items, np.ndarray) and items.dtype.kind in "ui":
            numbers_ = items.astype(np.int64).ravel()
            check_below(numbers_, count, name, "integer")
            return numbers_
        if isinstance(items, (str, bytes)) or not isinstance(items, Sequence):
            raise TypeError(f"argument '{name}': expected integer variables, got {type(items).__name__}")
        out = np.empty(len(items), dtype=np.int64)
        for k, item in enumerate(items):
            if isinstance(item, IntVar):
                item.check_model(self._reg)
                out[k] = item.info.number
            else:
                out[k] = self._reg.integer(item).number
        return out

    def integer_objective(self, quadratic: tuple[Any, Any, npt.ArrayLike] | None = None,
                          linear: tuple[Any, npt.ArrayLike] | None = None) -> QuadraticExpr:
        """An objective over integer variables, rewritten over their slots by ``obj_bin`` in one pass.

        The expression is ``sum_k c_k * u_k * v_k + sum_k l_k * w_k``.

        Parameters
        ----------
        quadratic : (u, v, coefs), optional
            Integer variables of this model (IntVar objects, an IntArray, labels, or
            ``IntVar.info.number`` arrays) and the coefficient of each product; ``u[k] == v[k]``
            is a square.
        linear : (w, coefs), optional
            Integer variables and their linear coefficients.

        Returns
        -------
        QuadraticExpr

        Raises
        ------
        ValueError
            Lengths that differ, a coefficient that is not finite (or beyond float32), or a constant that overflows.

        Examples
        --------
        >>> m = kx.Model()
        >>> k = m.integer("k", 1, 2)
        >>> e = m.integer_objective(quadratic=([k], [k], [1.0]), linear=([k], [-3.0]))
        >>> [float(v) for v in e.value(np.array([[0], [1]]))]  # k = 1, k = 2
        [-2.0, -2.0]
        """
        ints = self._reg.integers
        kernels = self._reg.kernels
        dtype = kernels.dtype
        if quadratic is not None:
            qu = self._integer_numbers(quadratic[0], "quadratic")
            qv = self._integer_numbers(quadratic[1], "quadratic")
            qc = narrowed(float64_array(quadratic[2], "quadratic").ravel(), "quadratic", dtype).astype(np.float64)
            if not (qu.size == qv.size == qc.size):
                raise ValueError("argument 'quadratic': lengths differ")
        else:
            qu = qv = np.zeros(0, np.int64)
            qc = np.zeros(0)
        if linear is not None:
            lw = self._integer_numbers(linear[0], "linear")
            lc = narrowed(float64_array(linear[1], "linear").ravel(), "linear", dtype).astype(np.float64)
            if lw.size != lc.size:
                raise ValueError("argument 'linear': lengths differ")
        else:
            lw = np.zeros(0, np.int64)
            lc = np.zeros(0)
        k = len(ints)
        offsets = np.asarray([i.offset for i in ints], dtype=np.float64)
        # one term per unordered pair, one per linear variable
        lo, hi = np.minimum(qu, qv), np.maximum(qu, qv)
        keys, inv = np.unique(lo * k + hi, return_inverse=True)
        qc = np.bincount(inv, weights=qc, minlength=keys.size)
        lo, hi = keys // k if k else keys, keys % k if k else keys
        lin_vars, inv = np.unique(lw, return_inverse=True)
        lin_c = np.bincount(inv, weights=lc, minlength=lin_vars.size)
        constant = float(np.sum(qc * offsets[lo] * offsets[hi]) + np.sum(lin_c * offsets[lin_vars]))
        if not math.isfinite(constant):
            raise ValueError("integer_objective: the constant of the result is not finite (the bounds times the "
                             "coefficients overflow)")
        # The kernel (obj_bin, obj_bin64) leaves the offset out of the square of a variable that
        # also has a linear term: give it to the linear coefficient (2 c r).
        diag = lo == hi
        extra = np.zeros(k)
        np.add.at(extra, lo[diag], 2.0 * qc[diag] * offsets[lo[diag]])
        shared = np.isin(lin_vars, lo[diag])
        lin_c = lin_c + np.where(shared, extra[lin_vars], 0.0)
        quad = kernels.quad_from_coo(lo.astype(np.uint64), hi.astype(np.uint64), narrowed(qc, "quadratic", dtype))
        lin = new_lin(lin_vars.astype(np.uint64), narrowed(lin_c, "linear", dtype), kernels)
        firsts = [i.first for i in ints]
        weights = [list(i.weights) for i in ints]
        raw = kernels.obj_bin(quad, lin, firsts, weights, [i.offset for i in ints])
        r, c, v = kernels.quad_to_coo(raw)
        return QuadraticExpr(canonical_quad(r, c, v, kernels=kernels), constant, self._reg)

    # -- objective and constraints ----------------------------------------------------------------
    @property
    def objective(self) -> LinearExpr | QuadraticExpr | PolynomialExpr | ParametricExpr:
        """The objective to minimise (a linear expression 0 until one is set).
        """
        return self._objective

    def minimize(self, expr: LinearExpr | QuadraticExpr | PolynomialExpr | ParametricExpr | float) -> None:
        """Set the objective to minimise.

        Parameters
        ----------
        expr : LinearExpr, QuadraticExpr, PolynomialExpr, ParametricExpr or float
            An expression of this model (one with parameters too), or a constant. A polynomial's
            terms above degree 2 are reduced with auxiliary binaries by :meth:`compile`.

        Raises
        ------
        TypeError
            Anything else.
        ValueError
            An expression of another model, or a constant that is not finite.

        Examples
        --------
        >>> m = kx.Model()
        >>> x = m.binary("x")
        >>> m.minimize(3 * x - 1)
        >>> m.objective
        LinearExpr(1 terms: 3*'x' -1)
        """
        if isinstance(expr, numbers.Real) and not isinstance(expr, bool):
            expr = LinearExpr(self._reg.kernels.empty_lin(), check_real(expr, "expr"), self._reg)
        if isinstance(expr, ParametricExpr):
            self._objective = self._parametric(expr)
            return
        if not isinstance(expr, (LinearExpr, QuadraticExpr, PolynomialExpr)):
            raise TypeError(f"argument 'expr': expected an expression, got {type(expr).__name__}")
        expr.check_model(self._reg)
        self._objective = expr if isinstance(expr, PolynomialExpr) else self._own(expr, "expr")

    def _own(self, expr: LinearExpr | QuadraticExpr, what: str) -> LinearExpr | QuadraticExpr:
        """An expression of this model, or one without a model in this model's coefficient type."""
        kernels = self._reg.kernels
        if expr.dtype == kernels.dtype:
            return expr
        if isinstance(expr, LinearExpr):
            return LinearExpr(converted_lin(expr.lin_ref, kernels, what), expr.constant, expr._reg)
        return QuadraticExpr(converted_quad(expr.quad_ref, kernels, what), expr.constant, expr._reg)

    def _parametric(self, expr: ParametricExpr) -> ParametricExpr:
        """A parametric objective of this model with every part an expression (a number part
        becomes a constant expression, which compiling reads as an empty block and a constant)."""
        unknown = [name for name in expr.blocks if name not in self._params]
        if unknown:
            raise ValueError(f"argument 'expr': {unknown[0]!r} is not a parameter of the model")
        for p in (expr.base, *expr.blocks.values()):
            if not isinstance(p, (LinearExpr, QuadraticExpr, float)):
                raise TypeError(f"argument 'expr': a part of the expression is a {type(p).__name__}")
        expr.check_model(self._reg)

        def part(p: LinearExpr | QuadraticExpr | float) -> LinearExpr | QuadraticExpr:
            return self.linear([], [], p) if isinstance(p, float) else p

        return ParametricExpr(part(expr.base), {name: part(block) for name, block in expr.blocks.items()},
                              self._params)

    def maximize(self, expr: LinearExpr | QuadraticExpr | PolynomialExpr | ParametricExpr | float) -> None:
        """Set the objective to maximise (its negative is minimised).

        Parameters
        ----------
        expr : LinearExpr, QuadraticExpr, PolynomialExpr, ParametricExpr or float
            As for :meth:`minimize`.

        Raises
        ------
        TypeError
            Anything but an expression or a number.

        Examples
        --------
        >>> m = kx.Model()
        >>> x = m.binary("x")
        >>> m.maximize(2 * x)
        >>> m.objective
        LinearExpr(1 terms: -2*'x')
        """
        if isinstance(expr, numbers.Real) and not isinstance(expr, bool):
            expr = check_real(expr, "expr")
        if not isinstance(expr, (LinearExpr, QuadraticExpr, PolynomialExpr, ParametricExpr, float)):
            raise TypeError(f"argument 'expr': expected an expression, got {type(expr).__name__}")
        self.minimize(-expr)

    @property
    def constraints(self) -> Mapping[Hashable, Constraint]:
        """The constraints by name, in the order they were added (a new dict)."""
        return self._reg.constraints

    def _free_constraint_name(self, name: Hashable) -> None:
        check_hashable(name, "name")
        if self._reg.has_constraint(name):
            raise ValueError(f"constraint name {name!r} is already in the model")
        if name in self._params:
            raise ValueError(f"constraint name {name!r} is already a parameter of the model (parameters and "
                             f"constraints share one namespace)")

    def _lhs(self, lhs: object) -> LinearExpr:
        if isinstance(lhs, VarArray):  # a SpinArray sums its spins
            lhs = lhs.sum()
        if not isinstance(lhs, LinearExpr):
            raise TypeError(f"argument 'lhs': expected a linear expression, got {type(lhs).__name__}")
        lhs.check_model(self._reg)
        own = self._own(lhs, "lhs")
        assert isinstance(own, LinearExpr)
        return own

    @staticmethod
    def _lhs_range(lhs: LinearExpr) -> tuple[float, float]:
        """The least and greatest value of ``lhs`` over all assignments."""
        _, coef = lhs.terms()
        c64 = coef.astype(np.float64)
        with np.errstate(over="ignore"):  # a range beyond float64 is an infinity, refused by the caller
            return lhs.constant + float(c64[c64 < 0].sum()), lhs.constant + float(c64[c64 > 0].sum())

    def add_equality(self, name: Hashable, lhs: LinearExpr, rhs: float, weight: float) -> Constraint:
        """``lhs == rhs``, penalised by ``weight * (lhs - rhs)**2``.

        Parameters
        ----------
        name : hashable
            The constraint's name, not yet in the model.
        lhs : LinearExpr or VarArray
            The left-hand side (an array stands for the sum of its variables).
        rhs : float
            The right-hand side.
        weight : float
            The penalty weight, finite and >= 0.

        Returns
        -------
        Constraint

        Raises
        ------
        ValueError
            A right-hand side that no assignment reaches: outside the range of ``lhs``, or not
            an integer when every coefficient and the constant of ``lhs`` are integers; a name
            already in the model.

        Examples
        --------
        >>> m = kx.Model()
        >>> x = m.binary_array("x", 3)
        >>> m.add_equality("two", x.sum(), 2, weight=5.0)
        Constraint('two', ==, 3 terms, rhs=2, weight=5)
        >>> m.compile().decode([1, 1, 0]).feasible
        True
        """
        self._free_constraint_name(name)
        lhs = self._lhs(lhs)
        b = check_real(rhs, "rhs")
        w = check_weight(weight, dtype=self.dtype)
        low, high = self._lhs_range(lhs)
        tol = 1e-9 * max(1.0, abs(low), abs(high))
        if b < low - tol or b > high + tol:
            raise ValueError(f"constraint {name!r}: == {b:g} cannot hold (the left-hand side lies in [{low:g}, {high:g}])")
        if lhs.integral() and not b.is_integer():
            raise ValueError(f"constraint {name!r}: == {b:g} cannot hold (the left-hand side takes integer values only)")
        block, const = square_block(lhs, b)
        con = Constraint(name, "==", lhs, b, w, block, const)
        self._reg.commit(constraints=[con])
        return con

    def add_inequality(self, name: Hashable, lhs: LinearExpr, sense: str, rhs: float, weight: float,
                       encoding: str = "log") -> Constraint:
        """``lhs <= rhs`` or ``lhs >= rhs`` with an integer slack variable.

        The slack ``s`` (labelled ``("slack", name)``, encoded by ``encoding``) turns it into
        ``lhs + s == rhs`` (``lhs - s == rhs`` for ``>=``), penalised by
        ``weight * (lhs +- s - rhs)**2``. When every coefficient and the constant of ``lhs`` are
        integers, ``lhs`` takes integer values only and the bound is first tightened to an integer
        (``<= floor(rhs)``, ``>= ceil(rhs)``), so that feasible assignments have no penalty left.
        The slack's range is the whole distance from the bound to the extreme value of ``lhs``
        over the binaries, rounded down to an integer (exact for integer coefficients).

        Parameters
        ----------
        name : hashable
            The constraint's name.
        lhs : LinearExpr or VarArray
            The left-hand side.
        sense : {"<=", ">="}
            The direction.
        rhs : float
            The bound.
        weight : float
            The penalty weight, finite and >= 0.
        encoding : str
            The slack's encoding (see :meth:`integer`).

        Returns
        -------
        Constraint

        Raises
        ------
        ValueError
            An unknown sense or encoding, a right-hand side that no assignment can reach, a
            slack range beyond what the model's slot weights hold (2**1023, 2**127 for float32),
            or a slack label (or its rule's name) already in the model.

        Examples
        --------
        >>> m = kx.Model()
        >>> x = m.binary_array("x", 3)
        >>> m.add_inequality("cap", x.sum(), "<=", 1, weight=2.0)
        Constraint('cap', <=, 3 terms, rhs=1, weight=2)
        >>> m.registry.integer(("slack", "cap")).upper
        1
        """
        self._free_constraint_name(name)
        lhs = self._lhs(lhs)
        check_sense(sense)
        b = check_real(rhs, "rhs")
        w = check_weight(weight, dtype=self.dtype)
        check_encoding(encoding)
        low, high = self._lhs_range(lhs)
        bound = integer_bound(lhs, b, sense)
        upper = slack_upper(name, sense, b, bound, low, high, self.dtype)
        slack_label = ("slack", name)
        rule = encoding in ("one-hot", "order")
        block = self._reg.plan_integer(slack_label, 0, upper, encoding, kind=f"the slack of constraint {name!r}:")
        if rule:
            self._free_constraint_name(("encoding", slack_label))
        slack, rules = self._integer_parts(block, w if rule else None)
        shifted = lhs + slack if sense == "<=" else lhs - slack
        assert isinstance(shifted, LinearExpr)
        quad, const = square_block(shifted, bound)
        con = Constraint(name, sense, lhs, b, w, quad, const, slack.info)
        self._reg.commit([block], [*rules, con])
        return con

    def add_one_hot(self, name: Hashable, variables: Any, weight: float) -> Constraint:
        """Exactly one of ``variables`` is 1, penalised by ``weight * (sum x - 1)**2``.

        Parameters
        ----------
        name : hashable
            The constraint's name.
        variables : variables
            As the ``variables`` of :meth:`linear`; at least one (over none it cannot hold).
        weight : float
            The penalty weight.

        Returns
        -------
        Constraint
            The new constraint, of kind ``one-hot``.

        Examples
        --------
        >>> m = kx.Model()
        >>> x = m.binary_array("x", 3)
        >>> m.add_one_hot("one", x, 4.0)
        Constraint('one', one-hot, 3 terms, rhs=1, weight=4)
        """
        return self._add_choice(name, variables, weight, "one-hot")

    def add_at_most_one(self, name: Hashable, variables: Any, weight: float) -> Constraint:
        """At most one of ``variables`` is 1, penalised by ``weight * sum_{i<j} x_i x_j``.

        Parameters
        ----------
        name : hashable
            The constraint's name.
        variables : variables
            As the ``variables`` of :meth:`linear`.
        weight : float
            The penalty weight.

        Returns
        -------
        Constraint
            The new constraint, of kind ``at-most-one``.

        Examples
        --------
        >>> m = kx.Model()
        >>> x = m.binary_array("x", 3)
        >>> m.add_at_most_one("few", x, 1.0)
        Constraint('few', at-most-one, 3 terms, rhs=1, weight=1)
        >>> m.compile().energy([1, 1, 0])
        1.0
        """
        return self._add_choice(name, variables, weight, "at-most-one")

    def _add_choice(self, name: Hashable, variables: Any, weight: float, sense: str) -> Constraint:
        """A one-hot or at-most-one constraint: ``sum x`` over the distinct slots of ``variables``
        compared with 1."""
        self._free_constraint_name(name)
        slots = np.unique(as_slots(self._reg, variables, "variables"))
        w = check_weight(weight, dtype=self.dtype)
        if sense == "one-hot" and slots.size == 0:
            raise ValueError(f"constraint {name!r}: a one-hot constraint over no variables cannot hold")
        kernels = self._reg.kernels
        lhs = LinearExpr(new_lin(slots, np.ones(slots.size, kernels.dtype), kernels), 0.0, self._reg)
        block, const = square_block(lhs, 1.0) if sense == "one-hot" else at_most_one_block(slots, kernels)
        con = Constraint(name, sense, lhs, 1.0, w, block, const)
        self._reg.commit(constraints=[con])
        return con

    def add_constraint(self, comparison: Comparison[LinearExpr | QuadraticExpr], name: Hashable, weight: float,
                       encoding: str = "log") -> Constraint:
        """A constraint written as a comparison: ``x.sum() == 2``, ``a - b <= 1``, ``3 <= k``.

        An equality is what :meth:`add_equality` builds and an inequality what
        :meth:`add_inequality` builds (same slack, same checks), over the comparison's left-hand
        side and right-hand side.

        Parameters
        ----------
        comparison : Comparison
            ``lhs == rhs``, ``lhs <= rhs`` or ``lhs >= rhs`` of linear expressions of this model.
        name : hashable
            The constraint's name, not yet in the model.
        weight : float
            The penalty weight, finite and >= 0.
        encoding : str
            The slack's encoding for an inequality (see :meth:`integer`).

        Returns
        -------
        Constraint

        Raises
        ------
        TypeError
            Anything but a comparison, or a comparison of a quadratic expression (its squared
            penalty would be quartic; write a penalty for :meth:`add_penalty` instead).
        ValueError
            As :meth:`add_equality` and :meth:`add_inequality`.

        Examples
        --------
        >>> m = kx.Model()
        >>> x = m.binary_array("x", 3)
        >>> m.add_constraint(x.sum() == 2, "two", weight=5.0)
        Constraint('two', ==, 3 terms, rhs=2, weight=5)
        >>> m.add_constraint(x[0] + 1 >= x[1], "order", weight=1.0)
        Constraint('order', >=, 2 terms, rhs=-1, weight=1)
        """
        if not isinstance(comparison, Comparison):
            hint = ("; == gives a bool unless it compares an expression with a number or an expression (for a "
                    "VarArray, compare its sum())" if isinstance(comparison, bool) else "")
            raise TypeError(f"argument 'comparison': expected a comparison such as 'x.sum() == 1' or 'expr <= 3', "
                            f"got {type(comparison).__name__}{hint}")
        lhs = comparison.lhs
        if isinstance(lhs, PolynomialExpr):
            raise TypeError(f"argument 'comparison': constraint {name!r} compares a polynomial of degree "
                            f"{lhs.degree}; a constraint is linear (or, as a penalty, quadratic: "
                            f"Model.add_penalty(name, expr, weight))")
        if isinstance(lhs, QuadraticExpr):
            raise TypeError(f"argument 'comparison': constraint {name!r} compares a quadratic expression, whose "
                            f"squared penalty would be quartic, beyond a QUBO; pass a quadratic penalty that is 0 "
                            f"exactly where the constraint holds to Model.add_penalty(name, expr, weight)")
        if comparison.sense == "==":
            return self.add_equality(name, lhs, comparison.rhs, weight)
        return self.add_inequality(name, lhs, comparison.sense, comparison.rhs, weight, encoding)

    def add_penalty(self, name: Hashable, expr: LinearExpr | QuadraticExpr, weight: float) -> Constraint:
        """A constraint given by its penalty: ``expr`` is >= 0 everywhere and 0 exactly where the
        constraint holds; ``weight * expr`` is added to the QUBO.

        The promise is checked where that is cheap: exactly for a linear expression (its minimum
        is its constant plus its negative coefficients), over every assignment of the variables
        of a quadratic one that touches at most 20 of them, and otherwise by a lower bound (the
        constant plus the negative coefficients) together with the value where every variable is
        0. A quadratic penalty that none of these decides is accepted with ``checked`` False
        (shown in the constraint's repr). ``set_weight``, ``CompiledQubo.reweighted`` and
        decoding treat it like any other constraint; it is broken where its value is above 0.

        Parameters
        ----------
        name : hashable
            The constraint's name, not yet in the model.
        expr : LinearExpr or QuadraticExpr
            The penalty, an expression of this model.
        weight : float
            The penalty weight, finite and >= 0.

        Returns
        -------
        Constraint
            The new constraint, of kind ``penalty``.

        Raises
        ------
        TypeError
            Anything but an expression.
        ValueError
            A penalty proved to go below 0, or to be above 0 everywhere (the constraint could never
            hold): the message names its minimum and an assignment where it is reached; an
            expression of another model, a name already in the model, a bad weight.

        Examples
        --------
        >>> m = kx.Model()
        >>> x, y = m.binary("x"), m.binary("y")
        >>> m.add_penalty("not both", x * y, weight=3.0)
        Constraint('not both', penalty, 1 entries, checked, weight=3)
        >>> m.compile().decode({"x": 1, "y": 1}).penalties
        {'not both': 3.0}
        >>> m.add_penalty("bad", x - y, weight=1.0)
        Traceback (most recent call last):
        ValueError: constraint 'bad': a penalty must be >= 0 everywhere, but its minimum is -1, at {'y': 1} (every other variable 0)
        """
        self._free_constraint_name(name)
        if not isinstance(expr, (LinearExpr, QuadraticExpr)):
            raise TypeError(f"argument 'expr': expected a linear or quadratic expression, got {type(expr).__name__}")
        expr.check_model(self._reg)
        expr = self._own(expr, "expr")
        w = check_weight(weight, dtype=self.dtype)
        checked = penalty_checked(self._reg, name, expr)
        quad = expr.to_quadratic() if isinstance(expr, LinearExpr) else expr
        con = Constraint(name, "penalty", self.linear([], []), 0.0, w, quad.quad_ref, quad.constant, None, checked)
        self._reg.commit(constraints=[con])
        return con

    def set_weight(self, name: Hashable, weight: float) -> None:
        """Change a constraint's weight; the next ``compile`` uses it (no expression is rebuilt).

        Parameters
        ----------
        name : hashable
            The constraint's name.
        weight : float
            The new weight, finite and >= 0.

        Raises
        ------
        ValueError
            An unknown constraint or a bad weight.

        Examples
        --------
        >>> m = kx.Model()
        >>> m.add_one_hot("one", m.binary_array("x", 2), 1.0).weight
        1.0
        >>> m.set_weight("one", 3.0)
        >>> m.constraints["one"].weight
        3.0
        """
        constraints = self._reg.constraints
        try:
            con = constraints.get(name)
        except TypeError:
            con = None
        if con is None:
            raise ValueError(f"unknown constraint {name!r}")
        w = check_weight(weight, dtype=self.dtype)
        self._reg.replace_constraint(con.with_weight(w))

    # -- parameters -------------------------------------------------------------------------------
    def parameter(self, name: Hashable, value: float) -> Parameter:
        """A new parameter: a coefficient whose value can change after compiling.

        Use it wherever a number multiplies or is added to an expression (``p * x``,
        ``p * x * y``, ``(p + 1) * x``, ``x + p``); the objective it appears in stays linear in
        the parameters. Parameters and constraints share one namespace: a constraint's name (its
        weight is the same kind of coefficient, see :meth:`set_parameter`) cannot name a
        parameter, nor the other way round.

        Parameters
        ----------
        name : hashable
            The parameter's name, not yet a parameter or a constraint of the model.
        value : float
            Its value, a finite real number.

        Returns
        -------
        Parameter

        Raises
        ------
        ValueError
            A name already in use, or a value that is not finite.
        TypeError
            A name that is not hashable, or a value that is not a real number.

        Examples
        --------
        >>> m = kx.Model()
        >>> x = m.binary_array("x", 2)
        >>> p = m.parameter("p", 2.0)
        >>> m.minimize(p * x[0] - x[1])
        >>> q = m.compile()
        >>> q.to_dict()
        {(('x', 0), ('x', 0)): 2.0, (('x', 1), ('x', 1)): -1.0}
        >>> q.with_parameters(p=-3.0).to_dict()
        {(('x', 0), ('x', 0)): -3.0, (('x', 1), ('x', 1)): -1.0}
        """
        check_hashable(name, "name")
        if name in self._params:
            raise ValueError(f"parameter name {name!r} is already in the model")
        if self._reg.has_constraint(name):
            raise ValueError(f"parameter name {name!r} is already a constraint of the model (parameters and "
                             f"constraints share one namespace)")
        v = check_real(value, "value")
        parameter = Parameter(name, self._params)
        self._params.store(name, v)
        return parameter

    @property
    def parameters(self) -> Mapping[Hashable, float]:
        """The current value of each parameter, by name, in the order they were made (a read-only
        copy; constraint weights are in :attr:`constraints`)."""
        return MappingProxyType(self._params.values())

    def set_parameter(self, name: Hashable, value: float) -> None:
        """Change a parameter's value (or a constraint's weight); the next ``compile`` uses it.

        Parameters
        ----------
        name : hashable
            A parameter's name, or a constraint's (then as :meth:`set_weight`).
        value : float
            The new value: finite; for a weight, also >= 0.

        Raises
        ------
        ValueError
            An unknown name or a bad value.

        Examples
        --------
        >>> m = kx.Model()
        >>> p = m.parameter("p", 1.0)
        >>> m.set_parameter("p", 2.5)
        >>> dict(m.parameters)
        {'p': 2.5}
        """
        if name in self._params:
            self._params.store(name, check_real(value, "value"))
            return
        try:
            is_constraint = self._reg.has_constraint(name)
        except TypeError:
            is_constraint = False
        if not is_constraint:
            raise ValueError(f"unknown parameter or constraint {name!r}")
        self.set_weight(name, check_weight(value, "value", self.dtype))

    # -- compile ----------------------------------------------------------------------------------
    def fix(self, variables: Any, value: Any) -> None:
        """Fixes variables to values: the samplers never move them, start every read at them and
        report them in every sample; their couplings act on the others as linear terms.

        A binary takes 0 or 1, a spin -1 or +1, an integer a whole number in its range (which fixes
        every slot of its encoding); an array of them takes one value or an array of its shape.
        A variable fixed before gets the new value. The QUBO stays whole: energies and decoding are
        the full model's; fixing a member of a one-hot or cardinality group that the samplers keep
        by their moves fixes the others where the group leaves no choice (see ``sample``).

        Parameters
        ----------
        variables : variable, array or list of variables, IntVar, IntArray or label
            What to fix.
        value : int or array of int
            Its value (or one per variable).

        Raises
        ------
        ValueError
            A value out of range, a variable not in the model, or one variable given two values.

        Examples
        --------
        >>> m = kx.Model()
        >>> x = m.binary_array("x", 3)
        >>> k = m.integer("k", 0, 5)
        >>> m.minimize(x.sum() - k)
        >>> m.fix(x[0], 1)
        >>> m.fix(k, 2)
        >>> best = m.compile().sample(num_reads=2, seed=1).best()
        >>> best.values[("x", 0)], best.values["k"]
        (1, 2)
        """
        slots, bits = fixed_bits(self._reg, variables, value)
        fixed = dict(self._fixed)
        given: dict[int, int] = {}
        for s, b in zip(slots.tolist(), bits.tolist()):
            if given.setdefault(s, b) != b:
                raise ValueError(f"argument 'value': {self._reg.label(s)!r} is given both 0 and 1")
            fixed[s] = b
        self._fixed = fixed  # the commit: one step

    def unfix(self, variables: Any) -> None:
        """Lets variables fixed by :meth:`fix` move again (those not fixed are left as they are).

        Parameters
        ----------
        variables : variable, array of variables, IntVar, IntArray or label
            What to release.

        Examples
        --------
        >>> m = kx.Model()
        >>> x = m.binary_array("x", 2)
        >>> m.fix(x, 0)
        >>> m.unfix(x[1])
        >>> m.compile().fixed
        {('x', 0): 0}
        """
        slots = self._slots_of(variables)
        fixed = dict(self._fixed)
        for s in slots.tolist():
            fixed.pop(s, None)
        self._fixed = fixed

    def _slots_of(self, variables: Any) -> npt.NDArray[np.uint64]:
        """Every slot of the variables (an integer's encoding whole)."""
        if isinstance(variables, IntVar):
            variables.check_model(self._reg)
            info = variables.info
            return np.arange(info.first, info.first + info.size, dtype=np.uint64)
        if isinstance(variables, IntArray):
            return np.concatenate([np.arange(i.first, i.first + i.size, dtype=np.uint64) for i in variables._infos]
                                  ) if variables._infos else np.zeros(0, np.uint64)
        if isinstance(variables, (VarArray, LinearExpr, list)):
            return as_variables(self._reg, variables, "variables")[0]
        try:
            info = self._reg.integer(variables)
        except (ValueError, TypeError):
            return np.array([self._reg.slot(variables)], dtype=np.uint64)
        return np.arange(info.first, info.first + info.size, dtype=np.uint64)

    @property
    def fixed_slots(self) -> dict[int, int]:
        """The slots fixed by :meth:`fix`, with their values (a new dict, by slot number).

        Examples
        --------
        >>> m = kx.Model()
        >>> m.fix(m.binary_array("x", 2)[1], 1)
        >>> m.fixed_slots
        {1: 1}
        """
        return dict(self._fixed)

    def compile(self, reduction_strength: float | None = None) -> CompiledQubo:
        """The QUBO of the objective plus every weighted penalty.

        A polynomial objective's terms above degree 2 are reduced with auxiliary binaries
        (labelled ``_aux(0)``, ``_aux(1)``, ... after the model's slots): each term replaces the
        pair of its slots that the most such terms share by the pair's auxiliary ``y``, which
        adds ``M * (3 y + x_i x_j - 2 x_i y - 2 x_j y)`` (0 when ``y = x_i x_j``, at least ``M``
        otherwise). Decoding counts the auxiliaries that are not the product of their pair under
        ``korvalix.polynomial.REDUCTIONS``. The model is not changed.

        Parameters
        ----------
        reduction_strength : float, optional
            ``M`` for every auxiliary. By default each auxiliary's ``M`` is 1 plus the sum of the
            magnitudes of the coefficients of the terms its pair is replaced in, which keeps the
            reduction exact: for every value of the model's variables the lowest energy over the
            auxiliaries is the objective's value.

        Returns
        -------
        CompiledQubo

        Raises
        ------
        ValueError
            A QUBO coefficient that is not finite: a product, a sum or a weight overflowed
            the model's coefficient type (the message names the pair of labels); a strength that is
            not a finite number > 0.

        Examples
        --------
        >>> m = kx.Model()
        >>> x, y = m.binary("x"), m.binary("y")
        >>> m.minimize(x * y - x)
        >>> m.compile().to_dict()
        {('x', 'x'): -1.0, ('x', 'y'): 1.0}
        >>> z = m.binary("z")
        >>> m.minimize(-x * y * z)
        >>> q = m.compile()
        >>> q.labels
        ['x', 'y', 'z', _aux(0)]
        >>> q.energy([1, 1, 1, 1]), q.decode([1, 1, 1, 0]).broken
        (-1.0, {REDUCTIONS: 1.0})
        """
        return CompiledQubo.build(self, reduction_strength)

    def summary(self) -> Summary:
        """Variables, sizes, coefficient range, constraints and precision margin of the model's QUBO.

        The QUBO is compiled for it (what :meth:`compile` costs: one sum of the objective and the
        weighted penalty blocks), without a ``PrecisionWarning``: the summary's
        ``precision_margin`` says it. Then as :meth:`CompiledQubo.summary`.

        Returns
        -------
        korvalix.Summary

        Raises
        ------
        ValueError
            As for :meth:`compile`: a coefficient that is not finite.

        Examples
        --------
        >>> m = kx.Model()
        >>> k = m.integer("k", 0, 5)
        >>> m.add_inequality("cap", k + m.binary("b"), "<=", 4, weight=1.0)
        Constraint('cap', <=, 4 terms, rhs=4, weight=1)
        >>> [(v.kind, v.encoding, v.count, v.slots) for v in m.summary().variables]
        [('integer', 'log', 1, 3), ('binary', None, 1, 1), ('slack', 'log', 1, 3)]
        """
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", PrecisionWarning)
            compiled = self.compile()
        return compiled.summary()

    def _repr_html_(self) -> str | None:
        try:
            return self.summary()._repr_html_()
        except ValueError:  # a QUBO that does not compile: the notebook falls back to repr
            return None

    def to_cqm(self) -> dimod.ConstrainedQuadraticModel:
        """The model as a ``dimod.ConstrainedQuadraticModel``: integers and constraints kept as such.

        Binaries become dimod Binary variables, spins dimod Spin variables and integers dimod
        Integer variables with the model's labels and bounds; the objective and each constraint's
        left-hand side are rewritten over the spins (``x = (s + 1) / 2``) and the integers' values,
        so that the CQM's energy of an assignment is the model's objective there. Each constraint keeps its name, sense and
        right-hand side (one-hot as ``sum == 1``, at-most-one as ``sum <= 1``); weights, slack
        variables and the rules of one-hot and order encodings are not exported (the CQM holds
        the constraints themselves and the integers' bounds).

        Returns
        -------
        dimod.ConstrainedQuadraticModel

        Raises
        ------
        ValueError
            An integer's slots used on their own, not through its value (the coefficients of
            its slots are not proportional to its slot weights), or a slack's slots used in an
            expression: the message names the integer and where it is used.
        ImportError
            dimod is not installed.

        Examples
        --------
        >>> m = kx.Model()
        >>> k, b = m.integer("k", 0, 5), m.binary("b")
        >>> m.minimize(3 * k - 2 * b * k)
        >>> m.add_inequality("cap", k + b, "<=", 4, weight=1.0)
        Constraint('cap', <=, 4 terms, rhs=4, weight=1)
        >>> cqm = m.to_cqm()
        >>> cqm.vartype("k").name, float(cqm.lower_bound("k")), float(cqm.upper_bound("k"))
        ('INTEGER', 0.0, 5.0)
        >>> float(cqm.objective.energy({"k": 2, "b": 1})), bool(cqm.check_feasible({"k": 4, "b": 1}))
        (2.0, False)
        """
        return model_to_cqm(self)

    def __getattr__(self, name: str) -> NoReturn:
        if name in _MODEL_FIELDS:  # only when it is missing: a model loaded without its state
            without_state(self, name, _MODEL_FIELDS, "a model")
        if name in _COMPILED_ONLY:
            raise AttributeError(f"'Model' object has no attribute {name!r}: it belongs to the compiled QUBO; "
                                 f"call compile() first (model.compile().{name})")
        raise AttributeError(f"'Model' object has no attribute {name!r}")

    # -- objects ----------------------------------------------------------------------------------
    def __getstate__(self) -> dict[str, Any]:
        return {"registry": self._reg, "objective": self._objective, "parameters": self._params,
                "fixed": sorted(self._fixed.items())}

    def __setstate__(self, state: object) -> None:
        what = "a model"
        st = state_dict(state, ("registry", "objective"), what)
        reg, objective = st["registry"], st["objective"]
        if not isinstance(reg, Registry):
            raise state_fail(what, "the registry is not a model's")
        if not isinstance(objective, (LinearExpr, QuadraticExpr, PolynomialExpr, ParametricExpr)):
            raise state_fail(what, "the objective is not an expression")
        params = st.get("parameters")  # written before parameters: none
        if params is None:
            params = ParameterTable(reg)
        if not isinstance(params, ParameterTable) or params.registry is not reg:
            raise state_fail(what, "the parameters are not the model's")
        clash = next((name for name in params if reg.has_constraint(name)), None)
        if clash is not None:
            raise state_fail(what, f"{clash!r} is both a parameter and a constraint")
        parts: list[object] = [objective]
        if isinstance(objective, ParametricExpr):
            if objective.table is not params:
                raise state_fail(what, "the objective's parameters are not the model's")
            missing = [name for name in objective.blocks if name not in params]
            if missing:
                raise state_fail(what, f"the objective names the unknown parameter {missing[0]!r}")
            parts = [objective.base, *objective.blocks.values()]
        old = st.get("constraints")  # written before constraints moved into the registry
        if old is not None and not reg.constraints:
            if not isinstance(old, dict) or not all(isinstance(c, Constraint) for c in old.values()):
                raise state_fail(what, "the constraints are not Constraints")
            for con in old.values():
                con.check_slots(len(reg))
            reg.commit(constraints=list(old.values()))
        for part in parts:
            if not isinstance(part, (LinearExpr, QuadraticExpr, PolynomialExpr)):
                raise state_fail(what, "a part of the objective is not an expression")
            _check_objective_part(part, reg, what)
        fixed = _fixed_from_state(st.get("fixed", []), len(reg), what)  # written before fixings: none
        self._reg = reg
        self._params = params
        self._objective = objective
        self._fixed = fixed

    def __copy__(self) -> Model:
        return copy.deepcopy(self)

    def __deepcopy__(self, memo: dict[int, Any]) -> Model:
        new = Model.__new__(Model)
        memo[id(self)] = new
        new._reg = copy.deepcopy(self._reg, memo)
        new._objective = copy.deepcopy(self._objective, memo)
        new._params = copy.deepcopy(self._params, memo)
        new._fixed = dict(self._fixed)
        return new

    def __repr__(self) -> str:
        kinds: dict[str, int] = {}
        for con in self._reg.constraints.values():
            kinds[con.kind] = kinds.get(con.kind, 0) + 1
        shown = ", ".join(f"{n} {k}" for k, n in kinds.items()) or "none"
        return (f"Model({len(self._reg)} binary slots, {len(self._reg.integers)} integers, "
                f"constraints: {shown}; objective {self._objective!r})")



def _check_objective_part(expr: LinearExpr | QuadraticExpr | PolynomialExpr, reg: Registry, what: str) -> None:
    """A restored objective (or a part of a parametric one) belongs to the model and names its slots only."""
    if expr._reg is not None and expr._reg is not reg:
        raise state_fail(what, "the objective belongs to another model")
    limit = quad_slot_limit(expr.quad_ref) if isinstance(expr, QuadraticExpr) else expr.slot_limit()
    if limit > len(reg):
        raise state_fail(what, f"the objective names slot {limit - 1} of a model of {len(reg)} slots")
