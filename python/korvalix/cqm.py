"""A model as a ``dimod.ConstrainedQuadraticModel``: integers and constraints kept as such.

Every binary slot that is not an integer's is a variable of its own (weight 1, offset 0); so is
every spin's slot, as the spin ``s = 2x - 1`` (a dimod SPIN variable); an integer is one variable
whose value is ``offset + sum_b w_b x_b`` over its slots. An expression
over slots is written over these variables by reading, for each variable or pair of variables,
the coefficients of their slots: they must be proportional to the slot weights (``a * w_b`` for a
linear term, ``alpha * w_b * w_c`` for a product, ``alpha * w_b**2 + beta * w_b`` on an
integer's own diagonal), which is what every expression built from the integers' values gives.
An integer whose slots are used in any other way cannot be written over its value: that is a
ValueError naming it (slots are not exported as binaries, since the CQM would then hold two
descriptions of one value).
"""

from __future__ import annotations

from collections.abc import Hashable, Mapping
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Protocol

import numpy as np
import numpy.typing as npt

from ._qubo import load_dimod
from ._records import Integer
from .constraints import Constraint
from .expressions import LinearExpr, QuadraticExpr
from .parameters import ParametricExpr
from .polynomial import PolynomialExpr
from .variables import Registry

if TYPE_CHECKING:
    import dimod  # optional: loaded by model_to_cqm on first use

_SENSES = {"==": "==", "<=": "<=", ">=": ">=", "one-hot": "==", "at-most-one": "<=", "penalty": "=="}
_SLACK = -1  # the owner of a slack's slots: exported nowhere
_RTOL_EPS = 64.0  # rounding allowed between a coefficient and its proportional form, in units of the type's epsilon


class _ModelParts(Protocol):
    """What the export reads of a model (``korvalix.Model``, which sits above this module)."""

    @property
    def objective(self) -> LinearExpr | QuadraticExpr | PolynomialExpr | ParametricExpr: ...
    @property
    def constraints(self) -> Mapping[Hashable, Constraint]: ...
    @property
    def registry(self) -> Registry: ...


def _load_dimod() -> Any:
    """The dimod module (``_qubo.load_dimod``), its ImportError naming this export."""
    try:
        return load_dimod()
    except ImportError as exc:
        if exc.__cause__ is None:  # not installed (a broken install keeps its own message)
            raise ImportError("to_cqm needs dimod: install it with 'pip install dimod'") from None
        raise


@dataclass(frozen=True)
class _Variables:
    """The CQM's variables and how the slots make them."""

    labels: list[Hashable]                # per variable
    integers: list[Integer | None]        # per variable: its integer, None for a binary
    offsets: npt.NDArray[np.float64]      # per variable
    firsts: npt.NDArray[np.intp]          # per variable: its first slot
    sizes: npt.NDArray[np.intp]           # per variable: its slots
    binary: npt.NDArray[np.bool_]         # per variable: a binary
    spin: npt.NDArray[np.bool_]           # per variable: a spin, its slot x the spin (s + 1) / 2
    owner: npt.NDArray[np.intp]           # per slot: its variable, or _SLACK
    weights: npt.NDArray[np.float64]      # per slot: its weight in its variable's value

    def is_binary(self, var: npt.NDArray[np.intp]) -> npt.NDArray[np.bool_]:
        return self.binary[var]

    def is_single(self, var: npt.NDArray[np.intp]) -> npt.NDArray[np.bool_]:
        """Variables of one slot each, a binary or a spin (not an integer)."""
        return self.binary[var] | self.spin[var]


def _variables(reg: Registry, slack: set[int]) -> _Variables:
    n = len(reg)
    labels_of_slots = reg.labels()
    owner = np.empty(n, dtype=np.intp)
    weights = np.ones(n, dtype=np.float64)
    labels: list[Hashable] = []
    integers: list[Integer | None] = []
    offsets: list[float] = []
    firsts: list[int] = []
    sizes: list[int] = []
    spins: list[bool] = []
    for b in reg.blocks:
        info = b.integer
        if info is None:
            start = len(labels)
            owner[b.first: b.first + b.size] = np.arange(start, start + b.size)
            labels.extend(labels_of_slots[b.first: b.first + b.size])
            integers.extend([None] * b.size)
            # a spin s = 2x - 1 is its slot with weight 2 and offset -1, as an integer's value is
            # its slots' (which is how the products of a spin and an integer are read)
            offsets.extend([-1.0 if b.spin else 0.0] * b.size)
            if b.spin:
                weights[b.first: b.first + b.size] = 2.0
            firsts.extend(range(b.first, b.first + b.size))
            sizes.extend([1] * b.size)
            spins.extend([b.spin] * b.size)
        elif info.number in slack:
            owner[b.first: b.first + b.size] = _SLACK
        else:
            owner[b.first: b.first + b.size] = len(labels)
            weights[b.first: b.first + b.size] = info.weights
            labels.append(info.label)
            integers.append(info)
            offsets.append(info.offset)
            firsts.append(b.first)
            sizes.append(b.size)
            spins.append(False)
    spin = np.asarray(spins, dtype=bool)
    return _Variables(labels, integers, np.asarray(offsets, dtype=np.float64), np.asarray(firsts, dtype=np.intp),
                      np.asarray(sizes, dtype=np.intp), np.asarray([i is None for i in integers], dtype=bool) & ~spin,
                      spin, owner, weights)


class _Terms:
    """Linear terms, products and a constant over the CQM's variables, gathered as arrays."""

    def __init__(self) -> None:
        self.lin_var: list[npt.NDArray[np.intp]] = []
        self.lin_coef: list[npt.NDArray[np.float64]] = []
        self.quad_u: list[npt.NDArray[np.intp]] = []
        self.quad_v: list[npt.NDArray[np.intp]] = []
        self.quad_coef: list[npt.NDArray[np.float64]] = []
        self.constant = 0.0

    def linear(self, var: int, coef: float) -> None:
        self.lin_var.append(np.asarray([var], dtype=np.intp))
        self.lin_coef.append(np.asarray([coef], dtype=np.float64))

    def product(self, u: int, v: int, coef: float) -> None:
        self.quad_u.append(np.asarray([u], dtype=np.intp))
        self.quad_v.append(np.asarray([v], dtype=np.intp))
        self.quad_coef.append(np.asarray([coef], dtype=np.float64))

    def linear_arrays(self) -> tuple[npt.NDArray[np.intp], npt.NDArray[np.float64]]:
        if not self.lin_var:
            return np.zeros(0, np.intp), np.zeros(0)
        var, coef = np.concatenate(self.lin_var), np.concatenate(self.lin_coef)
        present = np.unique(var)
        sums = np.bincount(np.searchsorted(present, var), coef, present.size)
        return present, sums

    def product_arrays(self) -> tuple[npt.NDArray[np.intp], npt.NDArray[np.intp], npt.NDArray[np.float64]]:
        if not self.quad_u:
            return np.zeros(0, np.intp), np.zeros(0, np.intp), np.zeros(0)
        return np.concatenate(self.quad_u), np.concatenate(self.quad_v), np.concatenate(self.quad_coef)


def _close(actual: npt.NDArray[np.float64], fitted: npt.NDArray[np.float64], eps: float) -> bool:
    scale = max(float(np.abs(actual).max(initial=0.0)), float(np.abs(fitted).max(initial=0.0)))
    return bool(np.all(np.abs(actual - fitted) <= _RTOL_EPS * eps * scale))


def _ratio(coefs: npt.NDArray[np.float64], weights: npt.NDArray[np.float64]) -> float:
    """The factor ``a`` of ``coefs = a * weights``, read where the weight is largest (exact for
    exact data; the caller checks the rest); 0.0 when every weight is 0."""
    j = int(np.argmax(np.abs(weights)))
    w = float(weights.flat[j])
    return float(coefs.flat[j]) / w if w else 0.0


def _refused(vs: _Variables, var: int, where: str) -> ValueError:
    label = vs.labels[var]
    return ValueError(f"to_cqm: {where} uses the slots of integer {label!r} on their own, not through its value "
                      f"(their coefficients are not proportional to its slot weights {vs.integers[var].weights}); "  # type: ignore[union-attr]
                      f"such an expression has no form over the integer")


def _check_no_slack(vs: _Variables, owner: npt.NDArray[np.intp], slots: npt.NDArray[np.intp], where: str) -> None:
    bad = np.flatnonzero(owner == _SLACK)
    if bad.size:
        raise ValueError(f"to_cqm: {where} uses slot {int(slots[bad[0]])} of an inequality's slack, which the CQM "
                         f"does not hold (it takes the inequality itself)")


def _add_linear(terms: _Terms, vs: _Variables, slots: npt.NDArray[np.intp], coefs: npt.NDArray[np.float64],
                eps: float, where: str) -> None:
    """``sum coefs[k] * x[slots[k]]`` over the variables."""
    owner = vs.owner[slots]
    _check_no_slack(vs, owner, slots, where)
    single = vs.is_binary(owner)
    terms.lin_var.append(owner[single])
    terms.lin_coef.append(coefs[single])
    spin = vs.spin[owner]
    if spin.any():  # c x = c (s + 1) / 2
        half = coefs[spin] / 2.0
        terms.lin_var.append(owner[spin])
        terms.lin_coef.append(half)
        terms.constant += float(half.sum())
    rest = ~(single | spin)
    for var in np.unique(owner[rest]).tolist():
        first, size = int(vs.firsts[var]), int(vs.sizes[var])
        dense = np.zeros(size)
        mine = owner == var
        dense[slots[mine] - first] = coefs[mine]
        w = vs.weights[first: first + size]
        a = _ratio(dense, w)
        if not _close(dense, a * w, eps):
            raise _refused(vs, var, where)
        terms.linear(var, a)  # a * (value - offset)
        terms.constant -= a * float(vs.offsets[var])


def _pair(terms: _Terms, vs: _Variables, k: int, l: int, rows: npt.NDArray[np.intp], cols: npt.NDArray[np.intp],
          coefs: npt.NDArray[np.float64], eps: float, where: str) -> None:
    """The entries between the slots of variables ``k <= l``, written over their values."""
    fk, sk, fl, sl = int(vs.firsts[k]), int(vs.sizes[k]), int(vs.firsts[l]), int(vs.sizes[l])
    wk, wl = vs.weights[fk: fk + sk], vs.weights[fl: fl + sl]
    ok, ol = float(vs.offsets[k]), float(vs.offsets[l])
    dense = np.zeros((sk, sl))
    np.add.at(dense, (rows - fk, cols - fl), coefs)
    if k != l:
        outer = np.outer(wk, wl)
        alpha = _ratio(dense, outer)
        if not _close(dense, alpha * outer, eps):
            raise _refused(vs, l if vs.integers[k] is None else k, where)
        # alpha (v_k - o_k)(v_l - o_l)
        terms.product(k, l, alpha)
        terms.linear(k, -alpha * ol)
        terms.linear(l, -alpha * ok)
        terms.constant += alpha * ok * ol
        return
    # one integer with itself: alpha * y**2 + beta * y for y = value - offset, where
    # y**2 = sum_b w_b**2 x_b + 2 sum_{b<c} w_b w_c x_b x_c
    upper = np.triu_indices(sk, 1)
    diag = np.diagonal(dense)
    products = 2.0 * np.outer(wk, wk)[upper]
    if np.any(products):
        alpha = _ratio(dense[upper], products)
    else:  # at most one nonzero weight w: y**2 = w y, linear
        alpha = 0.0
    beta = _ratio(diag - alpha * wk * wk, wk)
    fitted = alpha * np.outer(wk, wk) * 2.0
    np.fill_diagonal(fitted, alpha * wk * wk + beta * wk)
    if not _close(np.triu(dense), np.triu(fitted), eps):
        raise _refused(vs, k, where)
    # alpha (v - o)**2 + beta (v - o) = alpha v**2 + (beta - 2 alpha o) v + alpha o**2 - beta o
    if alpha:
        terms.product(k, k, alpha)
    terms.linear(k, beta - 2.0 * alpha * ok)
    terms.constant += alpha * ok * ok - beta * ok


def _add_spin_entries(terms: _Terms, vs: _Variables, u: npt.NDArray[np.intp], w: npt.NDArray[np.intp],
                      same: npt.NDArray[np.bool_], v: npt.NDArray[np.float64]) -> None:
    """Entries ``v x_u x_w`` between one-slot variables, at least one of them a spin, over the
    variables: with ``x = a y + b`` (a binary: a = 1, b = 0; a spin: a = b = 1/2),
    ``v x_u x_w = v (a_u a_w y_u y_w + a_u b_w y_u + b_u a_w y_w + b_u b_w)``; on the diagonal
    ``x**2 = x = a y + b``."""
    spin_u, spin_w = vs.spin[u], vs.spin[w]
    a_u, b_u = np.where(spin_u, 0.5, 1.0), np.where(spin_u, 0.5, 0.0)
    a_w, b_w = np.where(spin_w, 0.5, 1.0), np.where(spin_w, 0.5, 0.0)
    d = same
    terms.lin_var.append(u[d])
    terms.lin_coef.append(v[d] * a_u[d])
    terms.constant += float((v[d] * b_u[d]).sum())
    o = ~same
    u, w, v, a_u, b_u, a_w, b_w = u[o], w[o], v[o], a_u[o], b_u[o], a_w[o], b_w[o]
    terms.quad_u.append(u)
    terms.quad_v.append(w)
    terms.quad_coef.append(v * a_u * a_w)
    on_u, on_w = b_w != 0.0, b_u != 0.0  # a linear part where the other side is a spin
    terms.lin_var.append(u[on_u])
    terms.lin_coef.append((v * a_u * b_w)[on_u])
    terms.lin_var.append(w[on_w])
    terms.lin_coef.append((v * b_u * a_w)[on_w])
    terms.constant += float((v * b_u * b_w).sum())


def _add_quadratic(terms: _Terms, vs: _Variables, r: npt.NDArray[np.intp], c: npt.NDArray[np.intp],
                   v: npt.NDArray[np.float64], eps: float, where: str) -> None:
    """``sum v[k] x[r[k]] x[c[k]]`` (row <= column) over the variables."""
    lo, hi = np.minimum(r, c), np.maximum(r, c)
    ou, ov = vs.owner[lo], vs.owner[hi]
    _check_no_slack(vs, ou, lo, where)
    _check_no_slack(vs, ov, hi, where)
    plain = vs.is_binary(ou) & vs.is_binary(ov)
    diag = plain & (lo == hi)
    terms.lin_var.append(ou[diag])
    terms.lin_coef.append(v[diag])
    off = plain & (lo != hi)
    terms.quad_u.append(ou[off])
    terms.quad_v.append(ov[off])
    terms.quad_coef.append(v[off])
    single = vs.is_single(ou) & vs.is_single(ov)
    spun = single & ~plain
    if spun.any():
        _add_spin_entries(terms, vs, ou[spun], ov[spun], lo[spun] == hi[spun], v[spun])
    rest = np.flatnonzero(~single)
    if not rest.size:
        return
    key = ou[rest].astype(np.int64) * len(vs.labels) + ov[rest]
    order = np.argsort(key, kind="stable")
    rest, key = rest[order], key[order]
    starts = np.flatnonzero(np.concatenate(([True], key[1:] != key[:-1])))
    ends = np.append(starts[1:], key.size)
    for s, e in zip(starts.tolist(), ends.tolist()):
        group = rest[s:e]
        _pair(terms, vs, int(ou[group[0]]), int(ov[group[0]]), lo[group], hi[group], v[group], eps, where)


def _terms_of(expr: LinearExpr | QuadraticExpr, vs: _Variables, where: str) -> _Terms:
    terms = _Terms()
    terms.constant = expr.constant
    if isinstance(expr, LinearExpr):
        slots, coefs = expr.terms()
        _add_linear(terms, vs, slots.astype(np.intp), coefs.astype(np.float64), float(np.finfo(coefs.dtype).eps), where)
    else:
        r, c, v = expr.to_coo()
        _add_quadratic(terms, vs, r.astype(np.intp), c.astype(np.intp), v.astype(np.float64),
                       float(np.finfo(v.dtype).eps), where)
    return terms


def _quadratic_model(dm: Any, terms: _Terms, vs: _Variables, all_variables: bool) -> Any:
    """A dimod QuadraticModel of ``terms``: over every variable in the model's order, or over those
    the terms name. The terms between binaries go in as one BQM built from arrays."""
    qm = dm.QuadraticModel()
    lin_var, lin_coef = terms.linear_arrays()
    qu, qv, qc = terms.product_arrays()
    used = (np.arange(len(vs.labels)) if all_variables else np.unique(np.concatenate([lin_var, qu, qv])))
    labels = vs.labels
    for k in used.tolist():
        info = vs.integers[k]
        if info is not None:
            qm.add_variable("INTEGER", info.label, lower_bound=info.lower, upper_bound=info.upper)
        else:
            qm.add_variable("SPIN" if vs.spin[k] else "BINARY", labels[k])
    plain_lin = np.zeros(lin_var.size, dtype=bool)
    plain_quad = np.zeros(qu.size, dtype=bool)
    for kind, vartype in ((vs.binary, dm.BINARY), (vs.spin, dm.SPIN)):
        # the terms among binaries, and those among spins, go in as one BQM each, built from arrays
        members = used[kind[used]]
        if not members.size:
            continue
        mine_lin = kind[lin_var]
        mine_quad = kind[qu] & kind[qv]
        plain_lin |= mine_lin
        plain_quad |= mine_quad
        linear = np.zeros(members.size)
        linear[np.searchsorted(members, lin_var[mine_lin])] = lin_coef[mine_lin]
        bqm = dm.BinaryQuadraticModel.from_numpy_vectors(
            linear, (np.searchsorted(members, qu[mine_quad]), np.searchsorted(members, qv[mine_quad]),
                     qc[mine_quad]), 0.0, vartype, variable_order=[labels[k] for k in members.tolist()])
        qm.update(bqm)
    qm.add_linear_from((labels[k], b) for k, b in zip(lin_var[~plain_lin].tolist(), lin_coef[~plain_lin].tolist()))
    qm.add_quadratic_from((labels[u], labels[v], b) for u, v, b in
                          zip(qu[~plain_quad].tolist(), qv[~plain_quad].tolist(), qc[~plain_quad].tolist()))
    qm.offset = terms.constant
    return qm


def _encoding_rule(con: Constraint, reg: Registry) -> bool:
    """Whether ``con`` is the rule a one-hot or order integer adds (its bounds say it in the CQM)."""
    name = con.name
    if con.kind == "order":
        return True
    if con.kind != "one-hot" or not (isinstance(name, tuple) and len(name) == 2 and name[0] == "encoding"):
        return False
    try:
        info = reg.integer(name[1])
    except (ValueError, TypeError):
        return False
    slots, _ = con.lhs.terms()
    return info.encoding == "one-hot" and np.array_equal(slots, np.arange(info.first, info.first + info.size))


def _quadratic_objective(obj: LinearExpr | QuadraticExpr | PolynomialExpr | ParametricExpr) -> LinearExpr | QuadraticExpr:
    """The objective as the CQM takes it: a parametric one at the parameters' current values; a
    polynomial one is refused (the CQM's objective is quadratic)."""
    if isinstance(obj, PolynomialExpr):
        raise ValueError(f"the objective has degree {obj.degree}, and a constrained quadratic model's objective is "
                         f"quadratic: compile() reduces it to a QUBO, which to_bqm exports")
    if isinstance(obj, ParametricExpr):
        total: LinearExpr | QuadraticExpr | float = obj.base
        for name, block in obj.blocks.items():
            total = total + obj.table.value(name) * block
        if isinstance(total, (LinearExpr, QuadraticExpr)):  # the model keeps every part an expression
            return total
        raise TypeError("a part of the parametric objective is not an expression: set it with Model.minimize")
    return obj


def model_to_cqm(model: _ModelParts) -> dimod.ConstrainedQuadraticModel:
    """``Model.to_cqm``: the model as a dimod ConstrainedQuadraticModel (see there)."""
    dm = _load_dimod()
    reg = model.registry
    constraints = dict(model.constraints)
    slack = {con.slack.number for con in constraints.values() if con.slack is not None}
    vs = _variables(reg, slack)
    cqm: dimod.ConstrainedQuadraticModel = dm.ConstrainedQuadraticModel()
    cqm.set_objective(_quadratic_model(dm, _terms_of(_quadratic_objective(model.objective), vs, "the objective"), vs, True))
    for name, con in constraints.items():
        if _encoding_rule(con, reg):
            continue
        # a penalty given as an expression holds where that expression is 0 (it is never below)
        side = con.expression if con.kind == "penalty" else con.lhs
        lhs = _quadratic_model(dm, _terms_of(side, vs, f"constraint {name!r}"), vs, False)
        cqm.add_constraint_from_model(lhs, _SENSES[con.kind], con.rhs, label=name, copy=False)
    return cqm
