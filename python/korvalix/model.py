"""The model: variables, an objective and named constraints, compiled into a QUBO."""

from __future__ import annotations

import dataclasses
import math
import numbers
from collections.abc import Hashable, Mapping, Sequence
from typing import Any

import numpy as np
import numpy.typing as npt

import korvalixfunc as kf

from . import arrays as _arrays
from .constraints import Constraint, at_most_one_block, order_block, square_block
from .expressions import (
    IntArray,
    IntVar,
    LinearExpr,
    QuadraticExpr,
    VarArray,
    canonical_lin,
    canonical_quad,
    new_lin,
)
from .validation import check_real as _check_real
from .validation import check_weight as _check_weight
from .variables import ENCODINGS, Integer, Registry, as_slots


def _encoding_rule(encoding: str, penalty: float | None, what: str) -> tuple[bool, float]:
    """Whether ``encoding`` adds a rule constraint, and its checked weight (0.0 when it adds none)."""
    if encoding not in ENCODINGS:
        raise ValueError(f"argument 'encoding': unknown encoding {encoding!r}; expected one of {', '.join(ENCODINGS)}")
    if encoding not in ("one-hot", "order"):
        return False, 0.0
    if penalty is None:
        raise ValueError(f"{what}: encoding {encoding!r} needs a penalty weight")
    return True, _check_weight(penalty, "penalty")


class Model:
    """A QUBO model: binary and integer variables, an objective and named, weighted constraints.

    Variables carry the user's labels; the slot numbers behind them are dense and appear only
    where asked for (``VarArray.slots``, ``CompiledQubo.to_coo``). QUBO coefficients are the
    kernels' float32; constants, offsets and energies are Python floats.

    Examples
    --------
    >>> m = Model()
    >>> x = m.binary_array("x", 3)
    >>> m.minimize(x.dot([1.0, 2.0, 3.0]))
    >>> m.add_one_hot("pick one", x, weight=10.0)
    >>> q = m.compile()
    >>> q.decode([1, 0, 0]).energy
    1.0
    """

    def __init__(self) -> None:
        self._reg = Registry()
        self._objective: LinearExpr | QuadraticExpr = LinearExpr(kf.Lin([], []), 0.0, self._reg)
        self._constraints: dict[Hashable, Constraint] = {}

    # -- variables --------------------------------------------------------------------------------
    @property
    def registry(self) -> Registry:
        return self._reg

    @property
    def num_variables(self) -> int:
        """The number of binary slots."""
        return len(self._reg)

    def binary(self, label: Hashable) -> LinearExpr:
        """A new binary variable labelled ``label`` (any hashable)."""
        slot = self._reg.add_binary(label)
        return LinearExpr(kf.Lin([slot], [1.0]), 0.0, self._reg)

    def binary_array(self, name: Hashable, shape: int | Sequence[int]) -> VarArray:
        """An array of new binaries; element ``idx`` is labelled ``(name, *idx)``."""
        return VarArray(self._reg.add_array(name, shape), self._reg, name)

    def integer(self, label: Hashable, lower: int, upper: int, encoding: str = "log",
                penalty: float | None = None) -> IntVar:
        """A new integer variable in ``[lower, upper]`` on weighted binary slots.

        Parameters
        ----------
        label : hashable
            The variable's label; its slots are labelled ``(label, b)``.
        lower, upper : int
            The bounds, ``lower <= upper``.
        encoding : {"log", "unary", "one-hot", "order"}
            ``log`` needs ceil(log2(span + 1)) slots and represents every value exactly once;
            ``unary`` and ``order`` need ``span`` slots; ``one-hot`` needs ``span + 1``.
        penalty : float, optional
            Weight of the rule that ``one-hot`` (exactly one slot set) and ``order`` (set slots
            form a prefix) add as a constraint named ``("encoding", label)``; required for them.

        Raises
        ------
        TypeError
            A bound that is not an integer.
        ValueError
            ``upper < lower``, an unknown encoding, a label already in the model, or a missing
            penalty.
        """
        rule, weight = _encoding_rule(encoding, penalty, f"integer {label!r}")
        if rule:
            if ("encoding", label) in self._constraints:
                raise ValueError(f"constraint name {('encoding', label)!r} is already in the model")
        info = self._reg.add_integer(label, lower, upper, encoding)
        lin = new_lin(np.arange(info.first, info.first + info.size, dtype=np.uint64),
                     np.asarray(info.weights, dtype=np.float32))
        var = IntVar(lin, info.offset, self._reg, info)
        if rule:
            self._add_rule(info, weight)
        return var

    def integer_array(self, name: Hashable, shape: int | Sequence[int], lower: int, upper: int,
                      encoding: str = "log", penalty: float | None = None) -> IntArray:
        """An array of new integers in ``[lower, upper]``; element ``idx`` is labelled
        ``(name, *idx)`` and its slots ``((name, *idx), b)``. Parameters and errors as
        :meth:`integer`."""
        rule, weight = _encoding_rule(encoding, penalty, f"integer array {name!r}")
        infos = self._reg.add_integers(name, shape, lower, upper, encoding)
        if rule:
            for info in infos:
                self._add_rule(info, weight)
        dims = (shape,) if isinstance(shape, (int, np.integer)) else tuple(shape)
        return IntArray(infos, tuple(int(d) for d in dims), self._reg, name)

    def _add_rule(self, info: Integer, weight: float) -> None:
        slots = np.arange(info.first, info.first + info.size, dtype=np.uint64)
        ones = LinearExpr(new_lin(slots, np.ones(slots.size, np.float32)), 0.0, self._reg)
        name = ("encoding", info.label)
        if info.encoding == "one-hot":
            block, const = square_block(ones, 1.0)
            self._constraints[name] = Constraint(name, "one-hot", ones, 1.0, weight, block, const)
        else:
            block, const = order_block(slots)
            self._constraints[name] = Constraint(name, "order", ones, 0.0, weight, block, const)

    # -- vectorised constructors ------------------------------------------------------------------
    def linear(self, variables: Any, coefs: npt.ArrayLike, constant: float = 0.0) -> LinearExpr:
        """``sum_k coefs[k] * variables[k] + constant`` in one vectorised step.

        ``variables`` is a :class:`VarArray`, an integer NumPy array of slot numbers or a sequence
        of labels; repeated variables have their coefficients added.
        """
        slots = as_slots(self._reg, variables, "variables")
        c = np.asarray(coefs, dtype=np.float64).ravel()
        if c.size != slots.size:
            raise ValueError(f"argument 'coefs': {c.size} coefficients for {slots.size} variables")
        return LinearExpr(canonical_lin(slots, c), _check_real(constant, "constant"), self._reg)

    def quadratic(self, u: Any, v: Any, coefs: npt.ArrayLike, constant: float = 0.0) -> QuadraticExpr:
        """``sum_k coefs[k] * u[k] * v[k] + constant`` in one vectorised step (``u[k] == v[k]``
        gives a linear term)."""
        a = as_slots(self._reg, u, "u")
        b = as_slots(self._reg, v, "v")
        c = np.asarray(coefs, dtype=np.float64).ravel()
        if not (a.size == b.size == c.size):
            raise ValueError(f"argument 'coefs': lengths differ (u {a.size}, v {b.size}, coefs {c.size})")
        return QuadraticExpr(canonical_quad(a, b, c), _check_real(constant, "constant"), self._reg)

    def _integer_numbers(self, items: Any, name: str) -> npt.NDArray[np.int64]:
        if isinstance(items, IntArray):
            items = items.numbers.ravel()
        if isinstance(items, np.ndarray) and items.dtype.kind in "ui":
            numbers_ = items.astype(np.int64).ravel()
            if numbers_.size and (numbers_.min() < 0 or numbers_.max() >= len(self._reg.integers)):
                raise ValueError(f"argument '{name}': integer numbers must be below {len(self._reg.integers)}")
            return numbers_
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
        """An objective over integer variables, ``sum c_k * u_k * v_k + sum l_k * w_k``, rewritten
        over their slots by ``obj_bin`` in one pass.

        Parameters
        ----------
        quadratic : (u, v, coefs), optional
            Integer variables (IntVar objects, labels, or ``IntVar.info.number`` arrays) and the
            coefficient of each product; ``u[k] == v[k]`` is a square.
        linear : (w, coefs), optional
            Integer variables and their linear coefficients.
        """
        ints = self._reg.integers
        if quadratic is not None:
            qu = self._integer_numbers(quadratic[0], "quadratic")
            qv = self._integer_numbers(quadratic[1], "quadratic")
            qc = np.asarray(quadratic[2], dtype=np.float64).ravel()
            if not (qu.size == qv.size == qc.size):
                raise ValueError("argument 'quadratic': lengths differ")
        else:
            qu = qv = np.zeros(0, np.int64)
            qc = np.zeros(0)
        if linear is not None:
            lw = self._integer_numbers(linear[0], "linear")
            lc = np.asarray(linear[1], dtype=np.float64).ravel()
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
        # The kernel leaves the offset out of the square of a variable that also has a linear
        # term: give it to the linear coefficient (2 c r).
        diag = lo == hi
        extra = np.zeros(k)
        np.add.at(extra, lo[diag], 2.0 * qc[diag] * offsets[lo[diag]])
        shared = np.isin(lin_vars, lo[diag])
        lin_c = lin_c + np.where(shared, extra[lin_vars], 0.0)
        quad = _arrays.quad_from_coo(lo.astype(np.uint64), hi.astype(np.uint64), qc.astype(np.float32))
        lin = new_lin(lin_vars.astype(np.uint64), lin_c.astype(np.float32))
        firsts = [i.first for i in ints]
        weights = [list(i.weights) for i in ints]
        ranges = [[i.offset] for i in ints]
        raw = kf.obj_bin(quad, lin, firsts, weights, ranges)
        r, c, v = _arrays.quad_to_coo(raw)
        return QuadraticExpr(canonical_quad(r, c, v), constant, self._reg)

    # -- objective and constraints ----------------------------------------------------------------
    @property
    def objective(self) -> LinearExpr | QuadraticExpr:
        return self._objective

    def minimize(self, expr: LinearExpr | QuadraticExpr | float) -> None:
        """Set the objective to minimise."""
        if isinstance(expr, numbers.Real) and not isinstance(expr, bool):
            expr = LinearExpr(kf.Lin([], []), float(expr), self._reg)
        if not isinstance(expr, (LinearExpr, QuadraticExpr)):
            raise TypeError(f"argument 'expr': expected an expression, got {type(expr).__name__}")
        expr.check_model(self._reg)
        self._objective = expr

    def maximize(self, expr: LinearExpr | QuadraticExpr | float) -> None:
        """Set the objective to maximise (its negative is minimised)."""
        self.minimize(-expr)

    @property
    def constraints(self) -> Mapping[Hashable, Constraint]:
        """The constraints by name, in the order they were added."""
        return dict(self._constraints)

    def _new_name(self, name: Hashable) -> None:
        try:
            hash(name)
        except TypeError:
            raise TypeError(f"argument 'name': {name!r} is not hashable") from None
        if name in self._constraints:
            raise ValueError(f"constraint name {name!r} is already in the model")

    def _lhs(self, lhs: object) -> LinearExpr:
        if isinstance(lhs, VarArray):
            lhs = lhs.sum()
        if not isinstance(lhs, LinearExpr):
            raise TypeError(f"argument 'lhs': expected a linear expression, got {type(lhs).__name__}")
        lhs.check_model(self._reg)
        return lhs

    def add_equality(self, name: Hashable, lhs: LinearExpr, rhs: float, weight: float) -> Constraint:
        """``lhs == rhs``, penalised by ``weight * (lhs - rhs)**2``."""
        self._new_name(name)
        lhs = self._lhs(lhs)
        b = _check_real(rhs, "rhs")
        w = _check_weight(weight)
        block, const = square_block(lhs, b)
        con = Constraint(name, "==", lhs, b, w, block, const)
        self._constraints[name] = con
        return con

    def add_inequality(self, name: Hashable, lhs: LinearExpr, sense: str, rhs: float, weight: float,
                       encoding: str = "log") -> Constraint:
        """``lhs <= rhs`` or ``lhs >= rhs`` with an integer slack variable.

        The slack ``s`` (labelled ``("slack", name)``, encoded by ``encoding``) turns it into
        ``lhs + s == rhs`` (``lhs - s == rhs`` for ``>=``), penalised by
        ``weight * (lhs +- s - rhs)**2``. Its range is the whole distance from ``rhs`` to the
        extreme value of ``lhs`` over the binaries, rounded down to an integer (exact for integer
        coefficients).

        Raises
        ------
        ValueError
            An unknown sense or encoding, or a right-hand side that no assignment can reach.
        """
        self._new_name(name)
        lhs = self._lhs(lhs)
        if sense not in ("<=", ">="):
            raise ValueError(f"argument 'sense': expected '<=' or '>=', got {sense!r}")
        b = _check_real(rhs, "rhs")
        w = _check_weight(weight)
        if encoding not in ENCODINGS:
            raise ValueError(f"argument 'encoding': unknown encoding {encoding!r}; expected one of {', '.join(ENCODINGS)}")
        _, coef = lhs.terms()
        c64 = coef.astype(np.float64)
        low = lhs.constant + float(c64[c64 < 0].sum())
        high = lhs.constant + float(c64[c64 > 0].sum())
        span = b - low if sense == "<=" else high - b
        if span < 0:
            raise ValueError(f"constraint {name!r}: {sense} {b:g} cannot hold (the left-hand side lies in [{low:g}, {high:g}])")
        slack_label = ("slack", name)
        if slack_label in self._reg._names or self._reg._find(slack_label) is not None:
            raise ValueError(f"label {slack_label!r} is already in the model")
        slack = self.integer(slack_label, 0, int(math.floor(span + 1e-9)), encoding,
                             penalty=w if encoding in ("one-hot", "order") else None)
        shifted = lhs + slack if sense == "<=" else lhs - slack
        assert isinstance(shifted, LinearExpr)
        block, const = square_block(shifted, b)
        con = Constraint(name, sense, lhs, b, w, block, const, slack.info)
        self._constraints[name] = con
        return con

    def add_one_hot(self, name: Hashable, variables: Any, weight: float) -> Constraint:
        """Exactly one of ``variables`` is 1, penalised by ``weight * (sum x - 1)**2``."""
        return self._add_choice(name, variables, weight, "one-hot")

    def add_at_most_one(self, name: Hashable, variables: Any, weight: float) -> Constraint:
        """At most one of ``variables`` is 1, penalised by ``weight * sum_{i<j} x_i x_j``."""
        return self._add_choice(name, variables, weight, "at-most-one")

    def _add_choice(self, name: Hashable, variables: Any, weight: float, sense: str) -> Constraint:
        """A one-hot or at-most-one constraint: ``sum x`` over the distinct slots of ``variables``
        compared with 1."""
        self._new_name(name)
        slots = np.unique(as_slots(self._reg, variables, "variables"))
        w = _check_weight(weight)
        lhs = LinearExpr(new_lin(slots, np.ones(slots.size, np.float32)), 0.0, self._reg)
        block, const = square_block(lhs, 1.0) if sense == "one-hot" else at_most_one_block(slots)
        con = Constraint(name, sense, lhs, 1.0, w, block, const)
        self._constraints[name] = con
        return con

    def set_weight(self, name: Hashable, weight: float) -> None:
        """Change a constraint's weight; the next ``compile`` uses it (no expression is rebuilt)."""
        if name not in self._constraints:
            raise ValueError(f"unknown constraint {name!r}")
        w = _check_weight(weight)
        self._constraints[name] = dataclasses.replace(self._constraints[name], weight=w)

    # -- compile ----------------------------------------------------------------------------------
    def compile(self) -> Any:
        """The QUBO of the objective plus every weighted penalty, as a :class:`CompiledQubo`."""
        from .compiled import CompiledQubo

        return CompiledQubo.build(self)

    # -- objects ----------------------------------------------------------------------------------
    def __getstate__(self) -> dict[str, Any]:
        return {"registry": self._reg, "objective": self._objective, "constraints": self._constraints}

    def __setstate__(self, state: dict[str, Any]) -> None:
        self._reg = state["registry"]
        self._objective = state["objective"]
        self._constraints = state["constraints"]

    def __repr__(self) -> str:
        kinds: dict[str, int] = {}
        for con in self._constraints.values():
            kinds[con.kind] = kinds.get(con.kind, 0) + 1
        shown = ", ".join(f"{n} {k}" for k, n in kinds.items()) or "none"
        return (f"Model({len(self._reg)} binary slots, {len(self._reg.integers)} integers, "
                f"constraints: {shown}; objective {self._objective!r})")
