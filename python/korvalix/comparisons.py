"""A comparison of expressions: what ``==``, ``<=`` and ``>=`` on an expression give.

``expr == 3``, ``expr <= other`` and ``3 <= expr`` build a :class:`Comparison` that
``Model.add_constraint`` takes as a constraint. It is not a truth value: ``bool()`` of it raises,
so that ``if x.sum() == 3:`` fails loudly instead of testing identity.
"""

from __future__ import annotations

import copy
from typing import Any, Generic, NoReturn, TypeVar

from .validation import is_real, state_dict, state_fail, without_state

E = TypeVar("E", covariant=True)

SENSES = ("==", "<=", ">=")

_NOT_A_BOOL = ("a comparison of expressions is a constraint, not a truth value: pass it to "
               "Model.add_constraint(comparison, name, weight)")


class Comparison(Generic[E]):
    """A constraint written as a comparison: ``lhs sense rhs`` with a number on the right.

    Made by ``==``, ``<=`` and ``>=`` between an expression and a number or another expression
    of the same model; both sides are moved to the left and the constant to the right, so
    ``x + 1 <= y`` is ``x - y <= -1`` and ``3 <= x.sum()`` is ``x.sum() >= 3``. ``<``, ``>`` and
    ``!=`` are refused (a QUBO penalty cannot express them), and so is ``bool()``: a comparison
    is not a truth value. Instances are values.

    Parameters
    ----------
    lhs : LinearExpr or QuadraticExpr
        The left-hand side, kept as given (the operators give it without constant).
    sense : {"==", "<=", ">="}
        The direction.
    rhs : float
        The right-hand side.

    Attributes
    ----------
    lhs : LinearExpr or QuadraticExpr
        The left-hand side (without constant when made by an operator).
    sense : str
        ``"=="``, ``"<="`` or ``">="``.
    rhs : float
        The right-hand side.

    Examples
    --------
    >>> m = kx.Model()
    >>> x = m.binary_array("x", 3)
    >>> c = x.sum() + 1 <= 2
    >>> c
    Comparison(LinearExpr(3 terms: 1*('x', 0) +1*('x', 1) +1*('x', 2)) <= 1)
    >>> c.sense, c.rhs
    ('<=', 1.0)
    >>> 2 <= x[0] + x[1]
    Comparison(LinearExpr(2 terms: 1*('x', 0) +1*('x', 1)) >= 2)
    >>> m.add_constraint(x.sum() == 1, "one", weight=4.0)
    Constraint('one', ==, 3 terms, rhs=1, weight=4)
    >>> bool(x[0] == 1)
    Traceback (most recent call last):
    TypeError: a comparison of expressions is a constraint, not a truth value: pass it to Model.add_constraint(comparison, name, weight)
    """

    __slots__ = ("_lhs", "_sense", "_rhs")

    def __getattr__(self, name: str) -> Any:
        # reached only for a name that is missing: a field of an object loaded without its state
        without_state(self, name, Comparison.__slots__, "a comparison")

    def __init__(self, lhs: E, sense: str, rhs: float) -> None:
        if sense not in SENSES:
            raise ValueError(f"argument 'sense': expected '==', '<=' or '>=', got {sense!r}")
        self._lhs = lhs
        self._sense = sense
        self._rhs = float(rhs)

    @property
    def lhs(self) -> E:
        """The left-hand side."""
        return self._lhs

    @property
    def sense(self) -> str:
        """``"=="``, ``"<="`` or ``">="``."""
        return self._sense

    @property
    def rhs(self) -> float:
        """The right-hand side, a Python float."""
        return self._rhs

    def __bool__(self) -> NoReturn:
        raise TypeError(_NOT_A_BOOL)

    def __copy__(self) -> Comparison[E]:
        return self

    def __deepcopy__(self, memo: dict[int, Any]) -> Comparison[E]:
        return Comparison(copy.deepcopy(self._lhs, memo), self._sense, self._rhs)

    def __getstate__(self) -> dict[str, Any]:
        return {"lhs": self._lhs, "sense": self._sense, "rhs": self._rhs}

    def __setstate__(self, state: object) -> None:
        what = "a comparison"
        st = state_dict(state, ("lhs", "sense", "rhs"), what)
        if st["sense"] not in SENSES or not is_real(st["rhs"]):
            raise state_fail(what, f"expected a sense and a number, got {st['sense']!r} and {st['rhs']!r}")
        Comparison.__init__(self, st["lhs"], st["sense"], st["rhs"])

    def __repr__(self) -> str:
        return f"Comparison({self._lhs!r} {self._sense} {self._rhs:g})"


def refused(operator: str) -> NoReturn:
    """The TypeError of ``<``, ``>`` and ``!=`` on an expression."""
    raise TypeError(f"'{operator}' is not supported on expressions: a constraint is written with '==', "
                    f"'<=' or '>=' (see Model.add_constraint)")


def compare(diff: Any, sense: str) -> Comparison[Any]:
    """``diff sense 0`` as a Comparison: the constant of ``diff`` moved to the right."""
    const = diff.constant
    return Comparison(diff - const, sense, 0.0 - const)
