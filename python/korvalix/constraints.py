"""Named constraints and the penalty block each one adds to a model's QUBO.

A constraint keeps its left-hand side and its unweighted penalty block (a Quad plus a constant),
so its weight can change after the model is built: the compiled QUBO is the objective plus
``weight * block`` summed over the constraints, recombined in one pass.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any

import numpy as np
import numpy.typing as npt

import korvalixfunc as kf

from . import arrays as _arrays
from .expressions import LinearExpr, diagonal_quad, new_lin, sum_of
from .variables import Integer

KINDS = ("==", "<=", ">=", "one-hot", "at-most-one", "order")


@dataclass
class Constraint:
    """One named constraint.

    Attributes
    ----------
    name : hashable
        The constraint's name, unique within its model.
    kind : str
        ``"=="``, ``"<="``, ``">="``, ``"one-hot"``, ``"at-most-one"`` or ``"order"`` (the
        prefix rule of an ``order``-encoded integer).
    lhs : LinearExpr
        The left-hand side (without any slack).
    rhs : float
        The right-hand side (1 for one-hot and at-most-one, 0 for order).
    weight : float
        The penalty weight.
    slack : Integer or None
        The slack variable of an inequality.
    """

    name: object
    kind: str
    lhs: LinearExpr
    rhs: float
    weight: float
    block: kf.Quad
    block_constant: float
    slack: Integer | None = None

    def violations(self, samples: npt.NDArray[Any]) -> npt.NDArray[np.float64]:
        """How much each sample (rows of slot values) breaks the constraint; 0.0 when it holds."""
        if self.kind == "order":
            idx, _ = self.lhs.terms()
            bits = np.asarray(samples)[:, idx.astype(np.intp)].astype(np.int64)
            # a set slot after a clear one breaks the prefix: count such steps
            return np.sum(np.maximum(bits[:, 1:] - bits[:, :-1], 0), axis=1).astype(np.float64)
        value = self.lhs.value(samples)
        if self.kind in ("==", "one-hot"):
            return np.abs(value - self.rhs)
        if self.kind in ("<=", "at-most-one"):
            return np.maximum(value - self.rhs, 0.0)
        return np.maximum(self.rhs - value, 0.0)

    def __getstate__(self) -> dict[str, Any]:
        state = dict(self.__dict__)
        q = self.block
        state["block"] = (q.index_list, q.index_list_list, q.coef_list_list)
        return state

    def __setstate__(self, state: dict[str, Any]) -> None:
        state = dict(state)
        state["block"] = kf.Quad(*state["block"])
        self.__dict__.update(state)

    def __repr__(self) -> str:
        return (f"Constraint({self.name!r}, {self.kind}, {len(self.lhs)} terms, rhs={self.rhs:g}, "
                f"weight={self.weight:g})")


def square_block(lhs: LinearExpr, rhs: float) -> tuple[kf.Quad, float]:
    """``(lhs - rhs)**2`` as a Quad and its constant."""
    shift = lhs.constant - rhs
    if shift == 0.0:
        return kf.pow_lin(lhs.lin), 0.0
    return kf.pow_cond_bin(lhs.lin, shift), shift * shift


def at_most_one_block(slots: npt.NDArray[np.uint64]) -> tuple[kf.Quad, float]:
    """``sum_{i<j} x_i x_j``: half of ``(sum x)**2 - sum x``, whose diagonal cancels."""
    lin = new_lin(slots, np.ones(slots.size, dtype=np.float32))
    return sum_of([kf.pow_lin(lin), diagonal_quad(lin)], [0.5, -0.5]), 0.0


def order_block(slots: npt.NDArray[np.uint64]) -> tuple[kf.Quad, float]:
    """``sum_b x_{b+1} (1 - x_b)``: zero exactly when the set slots form a prefix."""
    if slots.size < 2:
        return kf.Quad([], [], []), 0.0
    lo, hi = slots[:-1], slots[1:]
    rows = np.concatenate([hi, lo])
    cols = np.concatenate([hi, hi])
    coefs = np.concatenate([np.ones(hi.size), -np.ones(hi.size)])
    lo_r = np.minimum(rows, cols)
    hi_c = np.maximum(rows, cols)
    return _arrays.quad_from_coo(lo_r, hi_c, coefs.astype(np.float32)), 0.0
