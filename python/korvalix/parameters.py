"""Parameters: named coefficients whose values can change after a model is compiled.

A parametric expression is ``base + sum_p value_p * block_p``: a part without parameters and one
coefficient block per parameter, each a linear or quadratic expression (or a plain number).
Expressions stay linear in the parameters, so the compiled QUBO keeps one block per parameter and
a new set of values costs one sum of the blocks. The values themselves live in the model's
:class:`ParameterTable`; an expression reads them only when it is evaluated or compiled.
"""

from __future__ import annotations

import copy
import math
from collections.abc import Hashable, Iterator, Mapping
from typing import Any, NoReturn, Union

import numpy as np
import numpy.typing as npt

from ._records import Store
from .expressions import LinearExpr, QuadraticExpr, _check_same
from .validation import (check_constant, check_factor, check_hashable, check_real, check_term, is_real, state_dict,
                         state_fail, without_state)

Part = Union[LinearExpr, QuadraticExpr, float]
"""One part of a parametric expression: an expression, or a number for a constant part."""

_LINEARITY = "is not linear in the parameters"


class ParameterTable:
    """The current values of a model's parameters, by name (owned by the model; changed only
    through ``Model.parameter`` and ``Model.set_parameter``, one store each).

    Parameters
    ----------
    registry : Store
        The model's store the parameters' expressions belong to.

    Examples
    --------
    >>> m = kx.Model()
    >>> p = m.parameter("p", 2.0)
    >>> p.table.value("p"), "p" in p.table
    (2.0, True)
    """

    __slots__ = ("_reg", "_values")

    def __getattr__(self, name: str) -> Any:
        # reached only for a name that is missing: a field of an object loaded without its state
        without_state(self, name, ParameterTable.__slots__, "a parameter table")

    def __init__(self, registry: Store) -> None:
        self._reg = registry
        self._values: dict[Hashable, float] = {}

    @property
    def registry(self) -> Store:
        """The model's store."""
        return self._reg

    def value(self, name: Hashable) -> float:
        """The current value of a parameter.

        Parameters
        ----------
        name : hashable
            The parameter's name.

        Returns
        -------
        float

        Raises
        ------
        ValueError
            An unknown name.

        Examples
        --------
        >>> m = kx.Model()
        >>> m.parameter("p", 1.5).table.value("p")
        1.5
        """
        try:
            return self._values[name]
        except (KeyError, TypeError):
            raise ValueError(f"unknown parameter {name!r}") from None

    def values(self) -> dict[Hashable, float]:
        """Every parameter's value, in the order they were made (a new dict)."""
        return dict(self._values)

    def store(self, name: Hashable, value: float) -> None:
        """Sets a checked value (one store: a change is all or nothing)."""
        self._values[name] = value

    def __contains__(self, name: object) -> bool:
        try:
            return name in self._values
        except TypeError:
            return False

    def __len__(self) -> int:
        return len(self._values)

    def __iter__(self) -> Iterator[Hashable]:
        return iter(list(self._values))

    def __getstate__(self) -> dict[str, Any]:
        return {"registry": self._reg, "values": list(self._values.items())}

    def __setstate__(self, state: object) -> None:
        what = "the model's parameters"
        st = state_dict(state, ("registry", "values"), what)
        reg, pairs = st["registry"], st["values"]
        if not isinstance(reg, Store):
            raise state_fail(what, "the registry is not a model's")
        if not isinstance(pairs, list) or not all(isinstance(p, tuple) and len(p) == 2 for p in pairs):
            raise state_fail(what, "expected a list of (name, value) pairs")
        values: dict[Hashable, float] = {}
        for name, value in pairs:
            try:
                check_hashable(name, "name")
                values[name] = check_real(value, f"value of parameter {name!r}")
            except (TypeError, ValueError) as exc:
                raise state_fail(what, str(exc)) from None
        if len(values) != len(pairs):
            raise state_fail(what, "two parameters have one name")
        self._reg = reg
        self._values = values

    def __repr__(self) -> str:
        return f"ParameterTable({self._values!r})"


def _is_zero(part: Part) -> bool:
    return isinstance(part, float) and part == 0.0


def _plus(a: Part, b: Part) -> Part:
    if isinstance(a, float):
        if isinstance(b, float):
            return check_constant(a + b)
        return b + a if a else b
    return a + b


def _times(a: Part, b: Part) -> Part:
    """The product of two parts; the expression operators refuse what is not quadratic."""
    if isinstance(a, float):
        if isinstance(b, float):
            return check_constant(a * b)
        a, b = b, a
    if isinstance(b, float):
        if b == 0.0:
            return 0.0  # a parameter's block times nothing: no terms, not terms with coefficient 0
        return a if b == 1.0 else a * b
    product = a * b
    if not isinstance(product, (LinearExpr, QuadraticExpr)):
        raise TypeError("the product of a parameter's block and an expression is not quadratic: the blocks of a "
                        "parametric expression stay quadratic")
    return product


def _scaled(a: Part, k: float) -> Part:
    if isinstance(a, float):
        return check_constant(a * k)
    return a if k == 1.0 else a * k


def _part_value(part: Part, samples: npt.NDArray[Any]) -> npt.NDArray[np.float64]:
    if isinstance(part, float):
        return np.full(samples.shape[0], part)
    return part.value(samples)


def _part_registry(part: Part) -> Store | None:
    return None if isinstance(part, float) else part._reg


def _no_comparison(operator: str) -> NoReturn:
    raise TypeError(f"'{operator}' is not supported on an expression with parameters: constraints are written "
                    f"without them (a parameter changes the objective; a constraint's weight changes with "
                    f"with_parameters or set_weight)")


class ParametricExpr:
    """An expression whose coefficients depend linearly on a model's parameters.

    ``base + sum_p value_p * block_p``, where ``base`` and each ``block_p`` are linear or
    quadratic expressions (or numbers) without parameters. Made by arithmetic on a
    :class:`Parameter`: ``p * x``, ``x * p``, ``p * (x + 2 * y)``, ``p * x * y``,
    ``p * (x + y) ** 2``, ``expr + p``, ``(p + 1) * x``, and sums of those with ordinary
    expressions and numbers. ``+``, ``-``, ``*`` by numbers and expressions and ``/`` by numbers
    give new parametric expressions (instances are values); a product of two parametric
    expressions, or a square of one, is a ``TypeError`` (it is not linear in the parameters).
    ``Model.minimize`` and ``Model.maximize`` take one as the objective; the compiled QUBO then
    keeps one block per parameter (``CompiledQubo.with_parameters``).

    Parameters
    ----------
    base : LinearExpr, QuadraticExpr or float
        The part without parameters.
    blocks : dict
        The coefficient block of each parameter, by name.
    table : ParameterTable
        The values of the model's parameters.

    Examples
    --------
    >>> m = kx.Model()
    >>> x, y = m.binary("x"), m.binary("y")
    >>> p = m.parameter("p", 2.0)
    >>> e = p * x + (p + 1) * y - 3
    >>> e.value([[1, 0], [1, 1]]).tolist()
    [-1.0, 2.0]
    >>> e.value([[1, 1]], parameters={"p": 0.5}).tolist()
    [-1.0]
    """

    __slots__ = ("_base", "_blocks", "_table")

    def __getattr__(self, name: str) -> Any:
        # reached only for a name that is missing: a field of an object loaded without its state
        without_state(self, name, ParametricExpr.__slots__, "a parametric expression")
    __array_ufunc__ = None  # NumPy scalars and arrays defer to this class's reflected operators

    _base: Part
    _blocks: dict[Hashable, Part]
    _table: ParameterTable

    def __init__(self, base: Part, blocks: Mapping[Hashable, Part], table: ParameterTable) -> None:
        self._base = base
        self._blocks = dict(blocks)
        self._table = table

    # -- views ------------------------------------------------------------------------------------
    @property
    def base(self) -> LinearExpr | QuadraticExpr | float:
        """The part without parameters (an expression, or a number)."""
        return self._base

    @property
    def blocks(self) -> dict[Hashable, LinearExpr | QuadraticExpr | float]:
        """The coefficient block of each parameter, by name (a new dict of values)."""
        return dict(self._blocks)

    @property
    def table(self) -> ParameterTable:
        """The values of the model's parameters (read them; change them through the model)."""
        return self._table

    def check_model(self, registry: Store) -> None:
        """Refuses a model other than the expression's own.

        Parameters
        ----------
        registry : Store
            The model's store the expression is used with.

        Raises
        ------
        ValueError
            The expression or its parameters belong to another model.

        Examples
        --------
        >>> m = kx.Model()
        >>> p = m.parameter("p", 1.0)
        >>> p.check_model(kx.Model().registry)
        Traceback (most recent call last):
        ValueError: the parameters belong to another model
        """
        if self._table._reg is not registry:
            raise ValueError("the parameters belong to another model")
        for part in (self._base, *self._blocks.values()):
            if not isinstance(part, float):
                part.check_model(registry)

    def value(self, samples: npt.ArrayLike, parameters: Mapping[Hashable, float] | None = None) -> npt.NDArray[np.float64]:
        """The expression's value for each sample, with the parameters' current values.

        Parameters
        ----------
        samples : array_like
            A 2-D array of 0/1 slot values (samples x slots).
        parameters : mapping, optional
            Values to use instead of the current ones, by parameter name.

        Returns
        -------
        numpy.ndarray
            float64, one value per sample.

        Raises
        ------
        ValueError
            An unknown parameter name or a value that is not finite.

        Examples
        --------
        >>> m = kx.Model()
        >>> x = m.binary("x")
        >>> p = m.parameter("p", 3.0)
        >>> (p * x + 1).value([[0], [1]]).tolist()
        [1.0, 4.0]
        """
        given = {} if parameters is None else dict(parameters)
        for name in given:
            if name not in self._table:
                raise ValueError(f"argument 'parameters': unknown parameter {name!r}")
            given[name] = check_real(given[name], "parameters")
        s = np.asarray(samples)
        if s.ndim != 2:
            raise ValueError(f"argument 'samples': expected a 2-D array (samples x slots), got shape {s.shape}")
        total = _part_value(self._base, s)
        for name, block in self._blocks.items():
            v = given[name] if name in given else self._table.value(name)
            if v != 0.0:
                total = total + v * _part_value(block, s)
        return np.asarray(total, dtype=np.float64)

    # -- arithmetic -------------------------------------------------------------------------------
    # A parametric expression is not a constraint's side (its weight is the parameter's job), and
    # no hash can agree with the other expressions' ``==``.
    __hash__ = None  # type: ignore[assignment]

    def __eq__(self, other: object) -> NoReturn:
        _no_comparison("==")

    def __ne__(self, other: object) -> NoReturn:
        _no_comparison("!=")

    def __le__(self, other: object) -> NoReturn:
        _no_comparison("<=")

    def __ge__(self, other: object) -> NoReturn:
        _no_comparison(">=")

    def __lt__(self, other: object) -> NoReturn:
        _no_comparison("<")

    def __gt__(self, other: object) -> NoReturn:
        _no_comparison(">")

    def _same_table(self, other: ParametricExpr) -> ParameterTable:
        if other._table is not self._table:
            raise ValueError("expressions of different models cannot be combined")
        return self._table

    def _with(self, base: Part, blocks: dict[Hashable, Part]) -> ParametricExpr:
        regs = [_part_registry(p) for p in (base, *blocks.values())]
        reg: Store | None = self._table._reg
        for r in regs:
            reg = _check_same(reg, r)
        return ParametricExpr(base, blocks, self._table)

    def __add__(self, other: ParametricExpr | LinearExpr | QuadraticExpr | float) -> ParametricExpr:
        if isinstance(other, ParametricExpr):
            self._same_table(other)
            blocks = dict(self._blocks)
            for name, block in other._blocks.items():
                blocks[name] = _plus(blocks[name], block) if name in blocks else block
            return self._with(_plus(self._base, other._base), blocks)
        if is_real(other):
            return self._with(_plus(self._base, check_term(other)), dict(self._blocks))
        if isinstance(other, (LinearExpr, QuadraticExpr)):
            return self._with(_plus(self._base, other), dict(self._blocks))
        return NotImplemented

    __radd__ = __add__

    def __neg__(self) -> ParametricExpr:
        return self * -1.0

    def __pos__(self) -> ParametricExpr:
        return self

    def __sub__(self, other: ParametricExpr | LinearExpr | QuadraticExpr | float) -> ParametricExpr:
        if isinstance(other, (ParametricExpr, LinearExpr, QuadraticExpr)) or is_real(other):
            return self + (-other)
        return NotImplemented

    def __rsub__(self, other: LinearExpr | QuadraticExpr | float) -> ParametricExpr:
        if isinstance(other, (LinearExpr, QuadraticExpr)) or is_real(other):
            return (-self) + other
        return NotImplemented

    def __mul__(self, other: ParametricExpr | LinearExpr | QuadraticExpr | float) -> ParametricExpr:
        if isinstance(other, ParametricExpr):
            raise TypeError(f"the product of two parametric expressions {_LINEARITY}")
        if is_real(other):
            k = check_factor(other, self._table.registry.kernels.dtype)
            return self._with(_scaled(self._base, k), {n: _scaled(b, k) for n, b in self._blocks.items()})
        if isinstance(other, (LinearExpr, QuadraticExpr)):
            return self._with(_times(self._base, other), {n: _times(b, other) for n, b in self._blocks.items()})
        return NotImplemented

    __rmul__ = __mul__

    def __truediv__(self, other: float) -> ParametricExpr:
        if is_real(other):
            return self * check_factor(1.0 / check_term(other), self._table.registry.kernels.dtype)
        return NotImplemented

    def __pow__(self, power: int) -> ParametricExpr:
        raise TypeError(f"a power of a parametric expression {_LINEARITY}: square the expression without "
                        f"parameters, then multiply the square by them (p * (x + y) ** 2)")

    # -- objects ----------------------------------------------------------------------------------
    def __copy__(self) -> ParametricExpr:
        return self  # a value: nothing in it changes

    def __getstate__(self) -> dict[str, Any]:
        return {"base": self._base, "blocks": list(self._blocks.items()), "table": self._table}

    def __setstate__(self, state: object) -> None:
        what = "a parametric expression"
        st = state_dict(state, ("base", "blocks", "table"), what)
        table, pairs = st["table"], st["blocks"]
        if not isinstance(table, ParameterTable):
            raise state_fail(what, "the parameters are not a model's")
        if not isinstance(pairs, list) or not all(isinstance(p, tuple) and len(p) == 2 for p in pairs):
            raise state_fail(what, "expected a list of (parameter, block) pairs")
        blocks = {name: _restored_part(part, what, f"the block of {name!r}") for name, part in pairs}
        if len(blocks) != len(pairs):
            raise state_fail(what, "two blocks have one parameter")
        self._base = _restored_part(st["base"], what, "the base")
        self._blocks = blocks
        self._table = table

    def __deepcopy__(self, memo: dict[int, Any]) -> ParametricExpr:
        new = object.__new__(type(self))
        memo[id(self)] = new
        new.__setstate__(copy.deepcopy(self.__getstate__(), memo))
        return new

    def __repr__(self) -> str:
        def shown(part: Part) -> str:
            return f"{part:g}" if isinstance(part, float) else repr(part)

        parts = [] if _is_zero(self._base) else [shown(self._base)]
        parts += [f"{name!r} * {shown(block)}" for name, block in self._blocks.items()]
        return f"ParametricExpr({' + '.join(parts) or '0'})"


def _restored_part(part: object, what: str, where: str) -> Part:
    if isinstance(part, (LinearExpr, QuadraticExpr)):
        return part
    if isinstance(part, float) and math.isfinite(part):
        return part
    raise state_fail(what, f"{where} is a {type(part).__name__}, not an expression or a finite number")


class Parameter(ParametricExpr):
    """A named coefficient of a model, made by ``Model.parameter``; its value can change after
    compiling (``Model.set_parameter``, ``CompiledQubo.with_parameters``).

    A parameter is the parametric expression ``1 * p``: it multiplies numbers and expressions
    (``p * x``, ``p * x * y``, ``(p + 1) * x``) and is added to them as a constant term
    (``x + p``); the results are :class:`ParametricExpr`.

    Parameters
    ----------
    name : hashable
        The parameter's name.
    table : ParameterTable
        The model's parameter values, which hold ``name``.

    Examples
    --------
    >>> m = kx.Model()
    >>> p = m.parameter("penalty", 4.0)
    >>> p
    Parameter('penalty', value=4)
    >>> m.set_parameter("penalty", 0.5)
    >>> p.current_value
    0.5
    """

    __slots__ = ()

    def __init__(self, name: Hashable, table: ParameterTable) -> None:
        super().__init__(0.0, {name: 1.0}, table)

    @property
    def name(self) -> Hashable:
        """The parameter's name."""
        return next(iter(self._blocks))

    @property
    def current_value(self) -> float:
        """The parameter's current value in its model (``Model.parameters`` has them all)."""
        return self._table.value(self.name)

    def __setstate__(self, state: object) -> None:
        super().__setstate__(state)
        if not (_is_zero(self._base) and len(self._blocks) == 1 and list(self._blocks.values()) == [1.0]):
            raise state_fail("a parameter", "its state is not that of one parameter")

    def __repr__(self) -> str:
        return f"Parameter({self.name!r}, value={self._table.value(self.name):g})"
