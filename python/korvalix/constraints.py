"""Named constraints and the penalty block each one adds to a model's QUBO.

A constraint keeps its left-hand side and its unweighted penalty block (a Quad plus a constant),
so its weight can change after the model is built: the compiled QUBO is the objective plus
``weight * block`` summed over the constraints, recombined in one pass.
"""

from __future__ import annotations

import copy
import math
from typing import Any

import numpy as np
import numpy.typing as npt

from ._kernels import FLOAT32, AnyQuad, Kernels, of_lin, of_quad
from .expressions import (LinearExpr, QuadraticExpr, copy_quad, diagonal_quad, new_lin, quad_slot_limit, quad_state,
                          restored_quad, state_slot_limit, sum_of)
from .validation import bound_limit, check_real, check_weight, state_dict, state_fail, without_state
from ._records import Integer, Store

KINDS = ("==", "<=", ">=", "one-hot", "at-most-one", "order", "penalty")


class Constraint:
    """One named constraint (a value: it never changes; :meth:`with_weight` makes another).

    Made by ``Model.add_equality``, ``add_inequality``, ``add_constraint``, ``add_one_hot``,
    ``add_at_most_one``, ``add_penalty`` and by the rules of one-hot and order integers.

    Attributes
    ----------
    name : hashable
        The constraint's name, unique within its model.
    kind : str
        ``"=="``, ``"<="``, ``">="``, ``"one-hot"``, ``"at-most-one"``, ``"order"`` (the
        prefix rule of an ``order``-encoded integer) or ``"penalty"`` (an expression that is 0
        where the constraint holds and positive elsewhere, ``Model.add_penalty``).
    lhs : LinearExpr
        The left-hand side (without any slack; 0 for a penalty, whose expression is its block).
    rhs : float
        The right-hand side as given (1 for one-hot and at-most-one, 0 for order and penalty).
    weight : float
        The penalty weight.
    block : korvalix._arrays.Quad64 or korvalixfunc.Quad
        The unweighted penalty in the model's coefficient type, a new copy on each access;
        ``block_constant`` is its constant.
    slack : Integer or None
        The slack variable of an inequality.
    checked : bool
        False for a penalty whose promise (>= 0 everywhere, 0 somewhere) could not be checked
        cheaply; True for every other constraint.

    Examples
    --------
    >>> m = kx.Model()
    >>> con = m.add_equality("sum", m.binary_array("x", 2).sum(), 1, weight=3.0)
    >>> con.kind, con.rhs, con.weight, con.block_constant
    ('==', 1.0, 3.0, 1.0)
    """

    __slots__ = ("_name", "_kind", "_lhs", "_rhs", "_weight", "_block", "_block_constant", "_slack", "_checked",
                 "_block_limit")

    def __getattr__(self, name: str) -> Any:
        # reached only for a name that is missing: a field of an object loaded without its state
        without_state(self, name, Constraint.__slots__, "a constraint")

    def __init__(self, name: object, kind: str, lhs: LinearExpr, rhs: float, weight: float, block: AnyQuad,
                 block_constant: float, slack: Integer | None = None, checked: bool = True) -> None:
        self._name = name
        self._kind = kind
        self._lhs = lhs
        self._rhs = float(rhs)
        self._weight = float(weight)
        self._block = block
        self._block_constant = float(block_constant)
        self._slack = slack
        self._checked = bool(checked)
        self._block_limit: int | None = None  # one more than the block's largest slot, once known

    @property
    def name(self) -> object:
        """The constraint's name.
        """
        return self._name

    @property
    def kind(self) -> str:
        """``"=="``, ``"<="``, ``">="``, ``"one-hot"``, ``"at-most-one"`` or ``"order"``.
        """
        return self._kind

    @property
    def lhs(self) -> LinearExpr:
        """The left-hand side (without any slack).
        """
        return self._lhs

    @property
    def rhs(self) -> float:
        """The right-hand side as given.
        """
        return self._rhs

    @property
    def weight(self) -> float:
        """The penalty weight.
        """
        return self._weight

    @property
    def block_constant(self) -> float:
        """The constant of the unweighted penalty.
        """
        return self._block_constant

    @property
    def slack(self) -> Integer | None:
        """The slack variable of an inequality (None for other kinds).
        """
        return self._slack

    @property
    def checked(self) -> bool:
        """False for a penalty accepted without checking that it is >= 0 everywhere and 0
        somewhere (too many variables for a cheap check); True otherwise.
        """
        return self._checked

    @property
    def expression(self) -> QuadraticExpr:
        """The unweighted penalty as an expression: a penalty's own expression, the square (plus
        slack) of an equality or inequality, the pairs of an at-most-one.

        Examples
        --------
        >>> m = kx.Model()
        >>> x, y = m.binary("x"), m.binary("y")
        >>> m.add_penalty("not both", x * y, weight=2.0).expression
        QuadraticExpr(1 entries: 1*'x'*'y')
        """
        return QuadraticExpr(self._block, self._block_constant, self._lhs._reg)

    @property
    def block(self) -> AnyQuad:
        """The unweighted penalty in the model's coefficient type (a new copy on each access).
        """
        return copy_quad(self._block)

    @property
    def penalty(self) -> tuple[AnyQuad, float]:
        """The unweighted penalty block and its constant, as held (for the model's own use)."""
        return self._block, self._block_constant

    def with_weight(self, weight: float) -> Constraint:
        """The same constraint with another weight.

        Parameters
        ----------
        weight : float
            The new weight (checked by the model that stores it).

        Returns
        -------
        Constraint
            A new constraint; this one is unchanged.

        Examples
        --------
        >>> m = kx.Model()
        >>> con = m.add_one_hot("one", m.binary_array("x", 2), 1.0)
        >>> con.with_weight(4.0).weight, con.weight
        (4.0, 1.0)
        """
        return Constraint(self._name, self._kind, self._lhs, self._rhs, weight, self._block,
                          self._block_constant, self._slack, self._checked)

    def violations(self, samples: npt.NDArray[Any]) -> npt.NDArray[np.float64]:
        """How much each sample breaks the constraint; 0.0 where it holds.

        Parameters
        ----------
        samples : numpy.ndarray
            Rows of slot values (samples x slots).

        Returns
        -------
        numpy.ndarray
            float64 per sample: ``|lhs - rhs|`` for an equality or one-hot, the excess for an
            inequality or at-most-one, the number of out-of-order slots for an order rule, the
            expression's value for a penalty (0.0 where it is not positive).

        Examples
        --------
        >>> m = kx.Model()
        >>> con = m.add_at_most_one("few", m.binary_array("x", 3), 1.0)
        >>> con.violations(np.array([[1, 0, 0], [1, 1, 1]])).tolist()
        [0.0, 2.0]
        """
        if self._kind == "order":
            idx, _ = self._lhs.terms()
            bits = np.asarray(samples)[:, idx.astype(np.intp)].astype(np.int64)
            # a set slot after a clear one breaks the prefix: count such steps
            return np.sum(np.maximum(bits[:, 1:] - bits[:, :-1], 0), axis=1).astype(np.float64)
        if self._kind == "penalty":
            return np.maximum(self.expression.value(samples), 0.0)
        value = self._lhs.value(samples)
        if self._kind in ("==", "one-hot"):
            return np.abs(value - self._rhs)
        if self._kind in ("<=", "at-most-one"):
            return np.maximum(value - self._rhs, 0.0)
        return np.maximum(self._rhs - value, 0.0)

    def restored(self) -> bool:
        """Whether the constraint is filled in: False while unpickling has yet to fill it or
        its left-hand side (a cycle through the model's registry).

        Returns
        -------
        bool
            True once the constraint and its left-hand side are filled in.

        Examples
        --------
        >>> m = kx.Model()
        >>> m.add_one_hot("one", m.binary_array("x", 2), 1.0).restored()
        True
        """
        return hasattr(self, "_lhs") and hasattr(self._lhs, "_lin")

    def check_slots(self, size: int) -> None:
        """Refuses a restored constraint whose terms name slots at or past ``size``.

        Parameters
        ----------
        size : int
            The number of slots of the model it belongs to.

        Raises
        ------
        korvalix.validation.StateError
            A term names a slot at or past ``size`` (a ``ValueError``).

        Examples
        --------
        >>> m = kx.Model()
        >>> con = m.add_one_hot("one", m.binary_array("x", 2), 1.0)
        >>> con.check_slots(2)
        >>> con.check_slots(1)
        Traceback (most recent call last):
        korvalix.validation.StateError: cannot restore a constraint: 'one' names slot 1 of a model of 1 slots
        """
        limit = max(self._lhs.slot_limit(), self.block_slot_limit())
        if limit > size:
            raise state_fail("a constraint", f"{self._name!r} names slot {limit - 1} of a model of {size} slots")

    def block_slot_limit(self) -> int:
        """One more than the largest slot the penalty block names (0 for none).

        Returns
        -------
        int
            Read from the pickled block when the constraint was loaded, else from the block.

        Examples
        --------
        >>> m = kx.Model()
        >>> m.add_one_hot("one", m.binary_array("x", 3), 1.0).block_slot_limit()
        3
        """
        if self._block_limit is None:
            self._block_limit = quad_slot_limit(self._block)
        return self._block_limit

    def __getstate__(self) -> dict[str, Any]:
        q = self._block
        return {"name": self._name, "kind": self._kind, "lhs": self._lhs, "rhs": self._rhs, "weight": self._weight,
                "block": quad_state(q),
                "block_constant": self._block_constant, "slack": self._slack, "checked": self._checked}

    def __setstate__(self, state: object) -> None:
        what = "a constraint"
        st = state_dict(state, ("name", "kind", "lhs", "rhs", "weight", "block", "block_constant"), what)
        if not isinstance(st["kind"], str) or st["kind"] not in KINDS:
            raise state_fail(what, f"unknown kind {st['kind']!r}")
        if not isinstance(st["lhs"], LinearExpr):
            raise state_fail(what, "the left-hand side is not a linear expression")
        slack = st.get("slack")
        if slack is not None and not isinstance(slack, Integer):
            raise state_fail(what, "the slack is not an integer variable")
        block = restored_quad(st["block"], None, what)
        try:
            rhs = check_real(st["rhs"], "rhs")
            weight = check_weight(st["weight"], dtype=of_quad(block).dtype)
            block_constant = check_real(st["block_constant"], "block_constant")
        except (TypeError, ValueError) as exc:
            raise state_fail(what, str(exc)) from None
        checked = st.get("checked", True)
        if not isinstance(checked, bool):
            raise state_fail(what, f"'checked' is {checked!r}, not a bool")
        Constraint.__init__(self, st["name"], st["kind"], st["lhs"], rhs, weight, block, block_constant, slack,
                            checked)
        self._block_limit = state_slot_limit(st["block"])  # read in place: no copy of a large block
        reg = getattr(self._lhs, "_reg", None)
        if reg is not None and hasattr(reg, "_log") and self.restored():  # a model restored before it
            self.check_slots(len(reg))

    def __copy__(self) -> Constraint:
        return self

    def __deepcopy__(self, memo: dict[int, Any]) -> Constraint:
        return Constraint(copy.deepcopy(self._name, memo), self._kind, copy.deepcopy(self._lhs, memo), self._rhs,
                          self._weight, self._block, self._block_constant, self._slack, self._checked)

    def __repr__(self) -> str:
        if self._kind == "penalty":
            return (f"Constraint({self._name!r}, penalty, {self.expression.to_coo()[0].size} entries, "
                    f"{'checked' if self._checked else 'not checked'}, weight={self._weight:g})")
        return (f"Constraint({self._name!r}, {self._kind}, {len(self._lhs)} terms, rhs={self._rhs:g}, "
                f"weight={self._weight:g})")


def square_block(lhs: LinearExpr, rhs: float) -> tuple[AnyQuad, float]:
    """``(lhs - rhs)**2`` as a quadratic record of the type of ``lhs`` and its constant."""
    shift = lhs.constant - rhs
    lin = lhs.lin_ref
    if shift == 0.0:
        return of_lin(lin).pow_lin(lin), 0.0
    return of_lin(lin).pow_cond_bin(lin, shift), shift * shift


def at_most_one_block(slots: npt.NDArray[np.uint64], kernels: Kernels = FLOAT32) -> tuple[AnyQuad, float]:
    """``sum_{i<j} x_i x_j``: half of ``(sum x)**2 - sum x``, whose diagonal cancels."""
    lin = new_lin(slots, np.ones(slots.size, dtype=kernels.dtype), kernels)
    return sum_of([kernels.pow_lin(lin), diagonal_quad(lin)], [0.5, -0.5]), 0.0


def order_block(slots: npt.NDArray[np.uint64], kernels: Kernels = FLOAT32) -> tuple[AnyQuad, float]:
    """``sum_b x_{b+1} (1 - x_b)``: zero exactly when the set slots form a prefix."""
    if slots.size < 2:
        return kernels.empty_quad(), 0.0
    lo, hi = slots[:-1], slots[1:]
    rows = np.concatenate([hi, lo])
    cols = np.concatenate([hi, hi])
    coefs = np.concatenate([np.ones(hi.size), -np.ones(hi.size)])
    lo_r = np.minimum(rows, cols)
    hi_c = np.maximum(rows, cols)
    return kernels.quad_from_coo(lo_r, hi_c, coefs.astype(kernels.dtype)), 0.0


def integer_bound(lhs: LinearExpr, rhs: float, sense: str) -> float:
    """The right-hand side to penalise against: with integer coefficients and constant, ``lhs``
    takes integer values only, so ``<= rhs`` is ``<= floor(rhs)`` and ``>= rhs`` is ``>= ceil(rhs)``."""
    if not lhs.integral():
        return rhs
    if sense == "<=":
        return float(math.floor(rhs))
    if sense == ">=":
        return float(math.ceil(rhs))
    return rhs


def slack_upper(name: object, sense: str, rhs: float, bound: float, low: float, high: float,
                dtype: np.dtype[Any]) -> int:
    """The upper bound of the slack of ``lhs <= rhs`` (``>=``), ``lhs`` in ``[low, high]`` and
    ``bound`` the tightened ``rhs``: the distance from the bound to the extreme value of ``lhs``,
    rounded down. ValueError naming the constraint and its bound when no assignment meets it, or
    when that distance is beyond what the slack's slot weights hold."""
    if not (math.isfinite(low) and math.isfinite(high)):
        raise ValueError(f"constraint {name!r}: the left-hand side's values [{low:g}, {high:g}] are beyond "
                         f"float64: its coefficients add up to more than {float(np.finfo(np.float64).max):.3g}")
    span = bound - low if sense == "<=" else high - bound
    if span < 0:
        raise ValueError(f"constraint {name!r}: {sense} {rhs:g} cannot hold (the left-hand side lies in [{low:g}, {high:g}])")
    limit, type_name, power = bound_limit(dtype)
    if not span < limit:  # an infinity too
        extreme, value = ("lowest", low) if sense == "<=" else ("highest", high)
        raise ValueError(f"constraint {name!r}: {sense} {rhs:g} needs a slack up to {span:g} (the distance from "
                         f"the bound to the left-hand side's {extreme} value, {value:g}), beyond what {type_name} "
                         f"slot weights hold (< {power}); divide both sides by a common factor")
    return int(math.floor(span + 1e-9))


EXHAUSTIVE_SLOTS = 20
"""A quadratic penalty over at most this many variables is checked on every assignment of them."""


def _assignments(k: int) -> npt.NDArray[np.float64]:
    """Every assignment of ``k`` binaries, one per row (2**k x k)."""
    return ((np.arange(1 << k)[:, None] >> np.arange(k)) & 1).astype(np.float64)


def _assignment(store: Store, slots: npt.NDArray[np.uint64], bits: npt.NDArray[Any]) -> str:
    """An assignment as the labels set to 1, for a message."""
    ones = [store.label(int(s)) for s, b in zip(slots, bits) if b]
    if not ones:
        return "the assignment where every variable is 0"
    shown = ", ".join(f"{label!r}: 1" for label in ones[:8]) + (", ..." if len(ones) > 8 else "")
    return f"{{{shown}}} (every other variable 0)"


def _exhaustive_minimum(slots: npt.NDArray[np.uint64], rows: npt.NDArray[np.uint64], cols: npt.NDArray[np.uint64],
                        coefs: npt.NDArray[np.float64], const: float) -> tuple[float, npt.NDArray[np.bool_]]:
    """The least value of ``const + sum coefs * x_rows * x_cols`` (rows <= cols) over every
    assignment of ``slots``, and an assignment where it is reached.

    The slots are split in two halves A and B: the value of ``(a, b)`` is ``f(a) + g(b) + a Q b``,
    so every assignment is one entry of a 2**|A| x 2**|B| matrix, whose columns are made by
    doubling (the columns with B's variable t set are those without it plus its couplings to A)."""
    k = slots.size
    q = np.zeros((k, k))
    np.add.at(q, (np.searchsorted(slots, rows), np.searchsorted(slots, cols)), coefs)  # upper triangle
    h = k // 2
    a, b = _assignments(h), _assignments(k - h)
    own_a = ((a @ q[:h, :h]) * a).sum(axis=1)
    own_b = ((b @ q[h:, h:]) * b).sum(axis=1)
    cross = a @ q[:h, h:]  # each assignment of A coupled to each variable of B
    values = own_a[:, None]
    for t in range(k - h):
        values = np.concatenate([values, values + cross[:, t:t + 1]], axis=1)
    values += own_b[None, :]
    i, j = divmod(int(np.argmin(values)), b.shape[0])
    return float(values[i, j]) + const, np.concatenate([a[i], b[j]]).astype(bool)


def penalty_checked(store: Store, name: object, expr: LinearExpr | QuadraticExpr) -> bool:
    """Whether ``expr`` was proved to be >= 0 everywhere and 0 somewhere (True), or could not be
    checked cheaply (False).

    Raises
    ------
    ValueError
        ``expr`` is proved to go below 0 or to stay above 0: the message names the least value
        found and an assignment where it is reached.
    """
    const = expr.constant
    if isinstance(expr, LinearExpr):
        slots, lin = expr.terms()
        rows = cols = slots
    else:
        rows, cols, lin = expr.to_coo()
    coefs = lin.astype(np.float64)
    keep = coefs != 0.0
    rows, cols, coefs = rows[keep], cols[keep], coefs[keep]
    tol = 1e-9 * max(1.0, abs(const) + float(np.abs(coefs).sum()))
    slots = np.unique(np.concatenate([rows, cols]))
    if bool((rows == cols).all()):
        # linear: least where exactly the variables of negative coefficients are 1
        bits = coefs < 0.0
        least = const + float(coefs[bits].sum())
    elif slots.size <= EXHAUSTIVE_SLOTS:
        least, bits = _exhaustive_minimum(slots, rows, cols, coefs, const)
        rows = slots  # the assignment is over the distinct slots
    else:
        low = const + float(coefs[coefs < 0.0].sum())  # a lower bound: every negative term taken
        if low > tol:
            raise ValueError(f"constraint {name!r}: a penalty must be 0 where the constraint holds, but it is at "
                             f"least {low:g} everywhere, so the constraint can never hold")
        if low >= -tol and abs(const) <= tol:
            return True  # at least 0 everywhere, and 0 where every variable is 0
        # the assignments with at most one variable set are the cheap witnesses of a negative value
        diag = rows == cols
        single = const + coefs[diag]
        if single.size and float(single.min()) < min(const, -tol):
            i = int(np.argmin(single))
            value, rows, bits = float(single[i]), rows[diag][i:i + 1], np.ones(1, dtype=bool)
        elif const < -tol:
            value, bits = const, np.zeros(0, dtype=bool)
        else:
            return False
        raise ValueError(f"constraint {name!r}: a penalty must be >= 0 everywhere, but it is {value:g} at "
                         f"{_assignment(store, rows, bits)}")
    if least < -tol:
        raise ValueError(f"constraint {name!r}: a penalty must be >= 0 everywhere, but its minimum is {least:g}, "
                         f"at {_assignment(store, rows, bits)}")
    if least > tol:
        raise ValueError(f"constraint {name!r}: a penalty must be 0 where the constraint holds, but its minimum is "
                         f"{least:g}, at {_assignment(store, rows, bits)}, so the constraint can never hold")
    return True
