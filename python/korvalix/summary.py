"""A compiled QUBO at a glance: its variables, sizes, coefficient range, constraints and how much
room its float type leaves before integer energies stop being exact.

:func:`summary_of` reads a compiled QUBO's coordinates once (the arrays ``to_coo`` hands out) and
the sizes of the constraints' penalty blocks (read from the records, not exported); nothing is
converted to a dict or to dimod.
"""

from __future__ import annotations

import html
import math
from collections.abc import Hashable, Mapping, Sequence
from dataclasses import dataclass

import numpy as np
import numpy.typing as npt

import korvalixfunc as kf

from . import _arrays as _arrays_native
from ._records import Block, Integer
from .constraints import Constraint


@dataclass(frozen=True, slots=True)
class VariableCount:
    """One line of :attr:`Summary.variables`: variables of one kind and encoding.

    Attributes
    ----------
    kind : str
        ``"binary"`` (single binaries), ``"binary array"``, ``"integer"`` or ``"slack"`` (the
        integer slack of an inequality).
    encoding : str or None
        The integers' encoding (``"log"``, ``"unary"``, ``"one-hot"``, ``"order"``); None for
        binaries.
    count : int
        The number of variables (of arrays, for ``"binary array"``).
    slots : int
        The binary slots they take.
    """

    kind: str
    encoding: str | None
    count: int
    slots: int


@dataclass(frozen=True, slots=True)
class ConstraintRow:
    """One line of :attr:`Summary.constraints`.

    Attributes
    ----------
    name : hashable
        The constraint's name.
    kind : str
        Its kind (``"=="``, ``"<="``, ``">="``, ``"one-hot"``, ``"at-most-one"``, ``"order"``).
    slots : int
        The slots its penalty touches: its left-hand side's and its slack's.
    weight : float
        Its penalty weight.
    entries : int
        The entries of its unweighted penalty block.
    """

    name: Hashable
    kind: str
    slots: int
    weight: float
    entries: int


@dataclass(frozen=True, slots=True, repr=False)
class Summary:
    """The sizes and ranges of a compiled QUBO (``Model.summary``, ``CompiledQubo.summary``).

    Attributes
    ----------
    variables : tuple of VariableCount
        Variables by kind and encoding, in the order the model first made each kind.
    num_variables : int
        All binary slots (the QUBO's variables).
    num_linear : int
        Nonzero diagonal entries of the QUBO (linear terms).
    num_interactions : int
        Nonzero off-diagonal entries (pairs of distinct slots); an entry of ``to_coo`` whose terms
        cancelled exactly is not counted.
    density : float
        ``num_interactions / (n (n - 1) / 2)``; 0.0 below two slots.
    coefficient_range : (float, float) or None
        The least and the greatest magnitude of the nonzero coefficients; None when there is none.
    coefficient_ratio : float or None
        The greatest magnitude over the least.
    offset : float
        The QUBO's constant.
    constraints : tuple of ConstraintRow
        One row per constraint, in the model's order.
    dtype : str
        The coefficients' type (``"float32"`` or ``"float64"``).
    integral : bool
        Whether every coefficient is an integer (then the energies of 0/1 samples are integers).
    largest_row : float
        The greatest sum of magnitudes over one slot's row (both triangle directions and the
        diagonal): a bound on how far one flip moves the energy. 0.0 without entries.
    exact_limit : int
        The integer from which the float type stops holding every integer: 2**24 for float32,
        2**53 for float64.
    precision_margin : float
        ``exact_limit / max(largest coefficient, largest_row)``: how many times the data could
        grow before integer energies stop being exact (below 1: they already are not). ``inf``
        without entries.

    Examples
    --------
    >>> m = kx.Model()
    >>> x = m.binary_array("x", 3)
    >>> m.minimize(x.dot([1.0, 2.0, 4.0]))
    >>> m.add_at_most_one("few", x, 3.0)
    Constraint('few', at-most-one, 3 terms, rhs=1, weight=3)
    >>> s = m.summary()
    >>> s.num_interactions, s.coefficient_range, s.density
    (3, (1.0, 4.0), 1.0)
    >>> s.constraints[0].entries
    3
    """

    variables: tuple[VariableCount, ...]
    num_variables: int
    num_linear: int
    num_interactions: int
    density: float
    coefficient_range: tuple[float, float] | None
    coefficient_ratio: float | None
    offset: float
    constraints: tuple[ConstraintRow, ...]
    dtype: str
    integral: bool
    largest_row: float
    exact_limit: int
    precision_margin: float

    def _overview(self) -> list[tuple[str, str]]:
        """The summary's lines as (what, value) pairs, for both tables."""
        out: list[tuple[str, str]] = []
        for v in self.variables:
            what = v.kind if v.encoding is None else f"{v.kind} ({v.encoding})"
            plural = "arrays" if v.kind == "binary array" else "variables"
            out.append((what, f"{v.count} {plural}, {v.slots} slots"))
        out.append(("slots", str(self.num_variables)))
        out.append(("linear terms", str(self.num_linear)))
        out.append(("interactions", f"{self.num_interactions} (density {self.density:.4g})"))
        if self.coefficient_range is None:
            out.append(("coefficients", "none nonzero"))
        else:
            low, high = self.coefficient_range
            out.append(("coefficients", f"|c| in [{low:.6g}, {high:.6g}], ratio {self.coefficient_ratio:.6g}"))
        out.append(("offset", f"{self.offset:.10g}"))
        exponent = int(math.log2(self.exact_limit))
        if math.isinf(self.precision_margin):
            margin = "no coefficients"
        else:
            margin = (f"largest row {self.largest_row:.6g}, {self.precision_margin:.4g}x below 2**{exponent}"
                      + ("" if self.integral else " (coefficients not all integers)"))
        out.append((f"precision ({self.dtype})", margin))
        return out

    def __str__(self) -> str:
        lines = self._overview()
        width = max(len(k) for k, _ in lines)
        text = [f"{k.ljust(width)}  {v}" for k, v in lines]
        if self.constraints:
            head = ("constraint", "kind", "slots", "weight", "entries")
            rows = [(repr(c.name), c.kind, str(c.slots), f"{c.weight:g}", str(c.entries)) for c in self.constraints]
            widths = [max(len(r[k]) for r in (head, *rows)) for k in range(len(head))]
            text.append("")
            for r in (head, *rows):
                text.append("  ".join(cell.ljust(w) if k < 2 else cell.rjust(w)
                                      for k, (cell, w) in enumerate(zip(r, widths))).rstrip())
        return "\n".join(text)

    def __repr__(self) -> str:
        return self.__str__()

    def _repr_html_(self) -> str:
        """The summary as HTML tables (for notebooks)."""
        esc = html.escape
        parts = ["<table>"]
        parts += [f"<tr><th style='text-align:left'>{esc(k)}</th><td style='text-align:left'>{esc(v)}</td></tr>"
                  for k, v in self._overview()]
        parts.append("</table>")
        if self.constraints:
            parts.append("<table><tr><th>constraint</th><th>kind</th><th>slots</th><th>weight</th><th>entries</th></tr>")
            parts += [f"<tr><td>{esc(repr(c.name))}</td><td>{esc(c.kind)}</td><td>{c.slots}</td>"
                      f"<td>{c.weight:g}</td><td>{c.entries}</td></tr>" for c in self.constraints]
            parts.append("</table>")
        return "".join(parts)


def _block_entries(quad: object) -> int:
    """The entries of a penalty block, read from its record's sizes."""
    if isinstance(quad, kf.Quad):
        return _arrays_native.quad_sizes(quad)[1]
    return _arrays_native.quad64_sizes(quad)[1]  # type: ignore[arg-type]


def _variable_counts(blocks: Sequence[Block], slack: set[int]) -> tuple[VariableCount, ...]:
    counts: dict[tuple[str, str | None], list[int]] = {}
    for b in blocks:
        info: Integer | None = b.integer
        if info is not None:
            key: tuple[str, str | None] = ("slack" if info.number in slack else "integer", info.encoding)
        else:
            key = ("binary array" if b.shape else "binary", None)
        entry = counts.setdefault(key, [0, 0])
        entry[0] += 1
        entry[1] += b.size
    return tuple(VariableCount(kind, enc, n, s) for (kind, enc), (n, s) in counts.items())


def summary_of(coo: tuple[npt.NDArray[np.uint64], npt.NDArray[np.uint64], npt.NDArray[np.floating]], n: int,
               offset: float, blocks: Sequence[Block], constraints: Mapping[Hashable, Constraint]) -> Summary:
    """The summary of a QUBO of ``n`` slots from its coordinates (row <= column, one entry per
    pair), its offset, the model's blocks of those slots and its constraints."""
    r, c, v = coo
    dtype = np.dtype(v.dtype)
    diag = r == c
    stored = v != 0  # an entry whose terms cancelled exactly is no term
    num_linear = int(np.count_nonzero(diag & stored))
    num_interactions = int(np.count_nonzero(stored)) - num_linear
    pairs = n * (n - 1) // 2
    mag = np.abs(v.astype(np.float64))
    nonzero = mag[mag > 0]
    if nonzero.size:
        low, high = float(nonzero.min()), float(nonzero.max())
        coef_range: tuple[float, float] | None = (low, high)
        ratio: float | None = high / low
    else:
        coef_range, ratio = None, None
    ri, ci = r.astype(np.intp), c.astype(np.intp)
    rows = np.bincount(ri, mag, n) + np.bincount(ci, np.where(diag, 0.0, mag), n) if n else np.zeros(0)
    largest_row = float(rows.max()) if rows.size else 0.0
    limit = 1 << (np.finfo(dtype).nmant + 1)
    top = max(largest_row, coef_range[1] if coef_range else 0.0)
    margin = limit / top if top > 0 else math.inf
    slack = {con.slack.number for con in constraints.values() if con.slack is not None}
    rows_out = tuple(
        ConstraintRow(con.name, con.kind, len(con.lhs) + (con.slack.size if con.slack is not None else 0),
                      con.weight, _block_entries(con.penalty[0]))
        for con in constraints.values())
    return Summary(_variable_counts(blocks, slack), n, num_linear, num_interactions,
                   num_interactions / pairs if pairs else 0.0, coef_range, ratio, float(offset), rows_out,
                   dtype.name, bool(np.array_equal(v, np.rint(v))), largest_row, limit, margin)
