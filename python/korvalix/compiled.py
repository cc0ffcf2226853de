"""A compiled QUBO: the Quad, the offset and the label map, with its exports."""

from __future__ import annotations

import math
import warnings
from collections.abc import Hashable, Mapping
from typing import TYPE_CHECKING, Any, Protocol, TypeVar, cast

import numpy as np
import numpy.typing as npt

from . import _arrays as _arrays_native
from . import decoding as _decoding
from . import sampling as _sampling
from ._qubo import Coo as Coo
from ._qubo import QuboView, as_sample_array, is_spin_vartype
from ._qubo import load_dimod as _dimod
from ._records import Block, Integer
from .constraints import KINDS, Constraint
from .decoding import Decoded, DecodedBatch, _Plan
from .expressions import (LinearExpr, QuadraticExpr, canonical_quad, copy_quad, quad_state,
                          restored_quad, sum_of)
from .parameters import ParametricExpr
from .polynomial import Auxiliary, PolynomialExpr, reduce_polynomial
from .sampling import SampleResult
from ._kernels import FLOAT32, AnyQuad, Kernels, of_quad
from .validation import (check_hashable, check_mapping, check_real, check_weight, lin_state_arrays, state_dict, state_fail,
                         state_real, without_state)
from .variables import Registry, fixed_bits
from .summary import Summary, summary_of

if TYPE_CHECKING:
    import dimod  # optional: loaded by to_bqm on first use



_Element = TypeVar("_Element", bound=np.generic)

class _ModelParts(Protocol):
    """What compiling reads of a model (``korvalix.Model``, which sits above this module)."""

    @property
    def objective(self) -> LinearExpr | QuadraticExpr | PolynomialExpr | ParametricExpr: ...
    @property
    def parameters(self) -> Mapping[Hashable, float]: ...
    @property
    def constraints(self) -> Mapping[Hashable, Constraint]: ...
    @property
    def registry(self) -> Registry: ...
    @property
    def fixed_slots(self) -> Mapping[int, int]: ...


_U64 = 1 << 64
_DENSE_LIMIT = 4096  # largest dense matrix handed to dimod: 128 MiB of float64

class PrecisionWarning(UserWarning):
    """The coefficients of a compiled QUBO cannot keep the model's integer energies apart (a
    coefficient, or the magnitudes of one variable's row, at or above 2**24 for float32, 2**53 for
    float64)."""


_QUBO_FIELDS = frozenset({"_quad", "_reductions", "_offset", "_reg", "_n", "_num_blocks", "_objective", "_constraints",
                          "_param_blocks", "_param_values", "_coo", "_upper", "_labels_t", "_slots", "_plan",
                          "_graph", "_fixed"})


class CompiledQubo(QuboView):
    """The QUBO of a model: ``sum Q[u, v] x_u x_v + offset`` over its binary slots.

    ``Q`` is held as a quadratic record of the model's coefficient type (:attr:`dtype`: a
    ``korvalix._arrays.Quad64`` for float64, a ``korvalixfunc.Quad`` for float32), each unordered
    pair of slots once, row <= column, linear terms on the diagonal; ``offset`` is a Python float. The
    exports all describe the same function: :meth:`to_dict` with the model's labels,
    :meth:`to_coo` with slot numbers, :meth:`to_dense`, :meth:`to_ising` and :meth:`to_bqm`.
    Penalty weights and parameter values can be changed without rebuilding any expression
    (:meth:`reweighted`, :meth:`with_parameters`): the QUBO keeps the objective's part without
    parameters, one block per parameter and one penalty block per constraint, and is their sum
    ``base + sum_p value_p * block_p + sum_c weight_c * penalty_c``. Made by ``Model.compile``.

    Parameters
    ----------
    quad : korvalix._arrays.Quad64 or korvalixfunc.Quad
        The QUBO.
    offset : float
        Its constant.
    registry : Registry
        The model's store (for the labels).
    num_variables : int
        The slots of the model at compile time.
    objective : (Quad64 or korvalixfunc.Quad, float)
        The objective's QUBO and constant, kept for reweighting.
    constraints : dict
        The constraints by name, kept for reweighting.
    num_blocks : int, optional
        The registry's blocks at compile time (default: all of them).
    reductions : numpy.ndarray, optional
        The auxiliaries of a reduced polynomial objective, the last slots: one row ``(i, j, y)``
        per auxiliary ``y = x_i x_j`` (default: none).
    blocks : dict, optional
        The objective's block (Quad and constant) of each parameter, by name.
    values : dict, optional
        The value of each of the model's parameters, by name (those of ``blocks`` at least).

    Examples
    --------
    >>> m = kx.Model()
    >>> x = m.binary_array("x", 2)
    >>> m.minimize(x[0] - 2 * x[1] + 3)
    >>> m.add_at_most_one("few", x, 5.0)
    Constraint('few', at-most-one, 2 terms, rhs=1, weight=5)
    >>> q = m.compile()
    >>> q
    CompiledQubo(2 variables, 3 entries, offset 3, 1 constraints; {(('x', 0), ('x', 0)): 1, (('x', 0), ('x', 1)): 5, (('x', 1), ('x', 1)): -2})
    >>> q.energy([0, 1])
    1.0
    """

    def __init__(self, quad: AnyQuad, offset: float, registry: Registry, num_variables: int,
                 objective: tuple[AnyQuad, float], constraints: dict[Hashable, Constraint],
                 num_blocks: int | None = None, reductions: npt.NDArray[np.intp] | None = None,
                 blocks: dict[Hashable, tuple[AnyQuad, float]] | None = None,
                 values: dict[Hashable, float] | None = None, fixed: Mapping[int, int] | None = None) -> None:
        self._quad = quad
        self._reductions = np.zeros((0, 3), dtype=np.intp) if reductions is None else reductions
        self._offset = float(offset)
        self._reg = registry
        self._n = num_variables
        # the registry's blocks at compile time (variables added to the model later are not ours)
        self._num_blocks = len(registry.blocks) if num_blocks is None else num_blocks
        self._objective = objective
        self._constraints = constraints
        self._param_blocks = {} if blocks is None else blocks
        self._param_values = {} if values is None else values
        self._fixed: dict[int, int] = {} if fixed is None else dict(fixed)
        self._reset_caches()

    @property
    def dtype(self) -> np.dtype[Any]:
        """The coefficient type of the QUBO (its model's: float64 or float32).

        Examples
        --------
        >>> kx.Model().compile().dtype, kx.Model(dtype=np.float32).compile().dtype
        (dtype('float64'), dtype('float32'))
        """
        return self._kernels().dtype

    def _kernels(self) -> Kernels:
        return of_quad(self._quad)

    def __getattr__(self, name: str) -> Any:
        # reached only for a name that is missing: a field of a QUBO loaded without its state
        without_state(self, name, _QUBO_FIELDS, "CompiledQubo")

    def _reset_caches(self) -> None:
        self._coo: Coo | None = None
        self._upper = False  # every entry of the Quad has row <= column (known after to_coo)
        self._labels_t: tuple[Hashable, ...] | None = None
        self._slots: dict[Hashable, int] | None = None
        self._plan: _Plan | None = None
        self._graph: _arrays_native.SamplerGraph | None = None  # the samplers' copy, built on first use
        self._energy_quad: AnyQuad | None = None  # what the energies sum over (see _summed_quad)
        self._free_coo: Coo | None = None  # the QUBO without any constraint's penalty (see _penalty_free_coo)

    @classmethod
    def build(cls, model: _ModelParts, reduction_strength: float | None = None) -> CompiledQubo:
        """The compiled QUBO of a model (what ``Model.compile`` calls).

        Parameters
        ----------
        model : Model
            The model.
        reduction_strength : float, optional
            The penalty strength of the auxiliaries of a polynomial objective (see
            ``Model.compile``).

        Returns
        -------
        CompiledQubo
            The model's objective plus its weighted penalties.

        Raises
        ------
        ValueError
            A strength that is not a finite number > 0, a coefficient that is not finite.

        Examples
        --------
        >>> m = kx.Model()
        >>> m.minimize(m.binary("b") + 1)
        >>> kx.CompiledQubo.build(m).offset
        1.0
        """
        strength = None
        if reduction_strength is not None:
            strength = check_weight(reduction_strength, "reduction_strength", model.registry.dtype)
            if strength == 0.0:
                raise ValueError("argument 'reduction_strength': expected a strength > 0, got 0")
        obj = model.objective
        n = len(model.registry)
        reductions = None
        blocks: dict[Hashable, tuple[AnyQuad, float]] = {}
        if isinstance(obj, PolynomialExpr):
            reduced = reduce_polynomial(obj, n, strength)
            base = (canonical_quad(reduced.rows, reduced.cols, reduced.coefs, "objective",
                                   kernels=model.registry.kernels), obj.constant)
            reductions = reduced.pairs
            n += reductions.shape[0]
        elif isinstance(obj, ParametricExpr):
            blocks = {name: _part_block(block) for name, block in obj.blocks.items()}
            base = _part_block(obj.base)
        else:
            base = _part_block(obj)
        constraints = dict(model.constraints)  # constraints are values: shared, never changed
        compiled = cls._combine(model.registry, n, base, constraints, len(model.registry.blocks), stacklevel=4,
                                reductions=reductions, blocks=blocks, values=dict(model.parameters))
        compiled._fixed = dict(model.fixed_slots)
        return compiled

    @classmethod
    def _combine(cls, registry: Registry, n: int, objective: tuple[AnyQuad, float],
                 constraints: dict[Hashable, Constraint], num_blocks: int, stacklevel: int,
                 reductions: npt.NDArray[np.intp] | None = None,
                 blocks: dict[Hashable, tuple[AnyQuad, float]] | None = None,
                 values: dict[Hashable, float] | None = None) -> CompiledQubo:
        blocks = {} if blocks is None else blocks
        values = {} if values is None else values
        quads = [objective[0]] + [b[0] for b in blocks.values()] + [c.penalty[0] for c in constraints.values()]
        factors = [1.0] + [values[name] for name in blocks] + [c.weight for c in constraints.values()]
        # Quads are never changed in place, so an objective alone is shared, not copied.
        quad = objective[0] if len(quads) == 1 else sum_of(quads, factors)
        offset = objective[1] + sum(c.weight * c.block_constant for c in constraints.values())
        if blocks:
            offset += sum(values[name] * b[1] for name, b in blocks.items())
            if not math.isfinite(offset):
                raise ValueError("the offset of the QUBO is not finite: the parameters' values times the "
                                 "constants of their blocks overflowed")
        compiled = cls(quad, offset, registry, n, objective, constraints, num_blocks, reductions=reductions, blocks=blocks,
                       values=values)
        compiled._check_precision(stacklevel + 1)
        return compiled

    def _check_precision(self, stacklevel: int) -> None:
        """ValueError for a coefficient that is not finite; PrecisionWarning when the coefficients
        are all integers but their type cannot keep the energies apart: a coefficient, or a slot's
        row of magnitudes (both triangle directions and the diagonal), at or above 2**24 for
        float32, 2**53 for float64. One pass over the coordinates."""
        kernels = self._kernels()
        r, c, v = self._coo_arrays()
        bad, integral, top, row, row_sum = _arrays_native.coef_check(r, c, v, self._n)[:5]
        if bad >= 0:
            labels = self._label_tuple()
            raise ValueError(f"the QUBO coefficient of ({labels[int(r[bad])]!r}, {labels[int(c[bad])]!r}) is "
                             f"{float(v[bad])}: a coefficient, a weight or a sum of them overflowed {kernels.name}")
        if not v.size or not integral:
            return
        labels = self._label_tuple()
        limit = kernels.exact_integers
        if abs(float(v[top])) >= limit:
            where = (f"the largest coefficient, {int(v[top])} on "
                     f"({labels[int(r[top])]!r}, {labels[int(c[top])]!r}), is")
        elif row_sum >= limit:
            where = f"the magnitudes of the row of {labels[row]!r} sum to {int(row_sum)},"
        else:
            return
        if kernels is FLOAT32:
            warnings.warn(f"float32 coefficients cannot keep this model's integer energies apart: {where} at or "
                          f"above 2**24 = {int(limit)}, beyond which float32 skips integers; float64 "
                          f"coefficients (the default, Model(dtype=numpy.float64)) keep them",
                          PrecisionWarning, stacklevel=stacklevel + 1)
        else:
            warnings.warn(f"float64 coefficients cannot keep this model's integer energies apart: {where} at or "
                          f"above 2**53 = {int(limit)}, beyond which float64 skips integers",
                          PrecisionWarning, stacklevel=stacklevel + 1)

    # -- reweighting ------------------------------------------------------------------------------
    @property
    def weights(self) -> dict[Hashable, float]:
        """The weight of each constraint, by name (a new dict).
        """
        return {name: c.weight for name, c in self._constraints.items()}

    def reweighted(self, weights: Mapping[Hashable, float]) -> CompiledQubo:
        """A QUBO with some constraint weights changed: one sum of the kept penalty blocks.

        Parameters
        ----------
        weights : mapping
            New weights by constraint name; the others keep theirs.

        Returns
        -------
        CompiledQubo
            A new QUBO; this one is unchanged.

        Raises
        ------
        ValueError
            An unknown constraint name or a weight that is not finite and >= 0.
        TypeError
            ``weights`` not a mapping.

        Examples
        --------
        >>> m = kx.Model()
        >>> m.add_at_most_one("few", m.binary_array("x", 2), 1.0)
        Constraint('few', at-most-one, 2 terms, rhs=1, weight=1)
        >>> q = m.compile()
        >>> q.reweighted({"few": 4.0}).to_dict()
        {(('x', 0), ('x', 1)): 4.0}
        >>> q.weights
        {'few': 1.0}
        """
        changed = dict(self._constraints)
        for name, weight in check_mapping(weights, "weights", "from constraint name to weight", "{'cap': 2.0}").items():
            if name not in changed:
                raise ValueError(f"unknown constraint {name!r}")
            w = check_weight(weight, dtype=self.dtype)
            old = changed[name]
            changed[name] = old.with_weight(w)
        new = CompiledQubo._combine(self._reg, self._n, self._objective, changed, self._num_blocks, stacklevel=2,
                                    reductions=self._reductions, blocks=self._param_blocks,
                                    values=self._param_values)
        new._fixed = dict(self._fixed)
        return new

    @property
    def parameters(self) -> dict[Hashable, float]:
        """The value of each of the model's parameters this QUBO was made with, by name (a new
        dict; constraint weights are in :attr:`weights`)."""
        return dict(self._param_values)

    def with_parameters(self, values: Mapping[Hashable, float] | None = None, /, **named: float) -> CompiledQubo:
        """A QUBO with some parameter values (or constraint weights) changed: one sum of the kept
        blocks, as :meth:`reweighted`.

        Parameters
        ----------
        values : mapping, optional
            New values by name, for names that are not strings (or not identifiers).
        **named : float
            New values by name. A constraint's name sets its weight (as :meth:`reweighted`);
            the others keep theirs.

        Returns
        -------
        CompiledQubo
            A new QUBO; this one is unchanged.

        Raises
        ------
        ValueError
            An unknown name (neither a parameter nor a constraint of the model), a name given
            twice, a value that is not finite, or a weight below 0.
        TypeError
            ``values`` not a mapping (``dict(pairs)`` makes one of (name, value) pairs), a value
            that is not a real number.

        Examples
        --------
        >>> m = kx.Model()
        >>> x = m.binary_array("x", 2)
        >>> p = m.parameter("p", 1.0)
        >>> m.minimize(p * x[0] * x[1] + (p + 1) * x[1])
        >>> m.add_one_hot("one", x, 2.0)
        Constraint('one', one-hot, 2 terms, rhs=1, weight=2)
        >>> q = m.compile()
        >>> q2 = q.with_parameters(p=3.0, one=0.0)
        >>> q2.to_dict(), q2.parameters, q2.weights
        ({(('x', 0), ('x', 1)): 3.0, (('x', 1), ('x', 1)): 4.0}, {'p': 3.0}, {'one': 0.0})
        >>> q.with_parameters({"p": 0.5}).energy([1, 1])
        4.0
        """
        mapping = {} if values is None else check_mapping(values, "values", "from parameter or constraint name to value",
                                                         "{'p': 2.0}")
        given = list(mapping.items()) + list(named.items())
        params = dict(self._param_values)
        weights: dict[Hashable, float] = {}
        seen: set[Hashable] = set()
        for name, value in given:
            check_hashable(name, "values")
            if name in seen:
                raise ValueError(f"argument 'values': {name!r} is given twice")
            seen.add(name)
            if name in params:
                params[name] = check_real(value, f"value of parameter {name!r}")
            elif name in self._constraints:
                weights[name] = check_weight(value, f"weight of constraint {name!r}", self.dtype)
            else:
                raise ValueError(f"unknown parameter or constraint {name!r}")
        changed = dict(self._constraints)
        for name, w in weights.items():
            changed[name] = changed[name].with_weight(w)
        new = CompiledQubo._combine(self._reg, self._n, self._objective, changed, self._num_blocks, stacklevel=2,
                                    reductions=self._reductions, blocks=self._param_blocks, values=params)
        new._fixed = dict(self._fixed)
        return new

    @property
    def fixed(self) -> dict[Hashable, int]:
        """The slots fixed on the model when it was compiled (``Model.fix``), by label, with their
        values: the samplers never move them (a new dict).

        Examples
        --------
        >>> m = kx.Model()
        >>> x = m.binary_array("x", 2)
        >>> m.fix(x[1], 1)
        >>> m.compile().fixed
        {('x', 1): 1}
        """
        labels = self._label_tuple()
        return {labels[s]: v for s, v in sorted(self._fixed.items())}

    def _fixed_bits(self, item: object, value: object) -> tuple[npt.NDArray[np.uint64], npt.NDArray[np.uint8]]:
        slots, bits = fixed_bits(self._reg, item, value, "fixed")
        if slots.size and int(slots.max()) >= self._n:
            raise ValueError(f"argument 'fixed': {self._reg.label(int(slots.max()))!r} was added to the model "
                             "after this QUBO was compiled")
        return slots, bits

    # -- sizes and parts --------------------------------------------------------------------------
    @property
    def quad(self) -> AnyQuad:
        """The QUBO over slot numbers, a ``Quad64`` for a float64 model and a ``korvalixfunc.Quad``
        for a float32 one (a copy: its lists can be set)."""
        return copy_quad(self._quad)

    @property
    def offset(self) -> float:
        """The constant of the QUBO, a Python float."""
        return self._offset

    @property
    def num_variables(self) -> int:
        """The number of binary slots (the columns of a sample)."""
        return self._n

    @property
    def labels(self) -> list[Hashable]:
        """The label of each slot, in slot order (a new list)."""
        return list(self._label_tuple())

    def _label_tuple(self) -> tuple[Hashable, ...]:
        if self._labels_t is None:
            aux = self._reductions.shape[0]
            self._labels_t = tuple(self._reg.labels()[: self._n - aux]) + tuple(Auxiliary(k) for k in range(aux))
        return self._labels_t

    def _slot_index(self) -> dict[Hashable, int]:
        """Each slot's label mapped to its slot (built on first use)."""
        if self._slots is None:
            self._slots = dict(zip(self._label_tuple(), range(self._n)))
        return self._slots

    def _blocks(self) -> tuple[Block, ...]:
        return self._reg.blocks[: self._num_blocks]

    def _sampler_graph(self) -> _arrays_native.SamplerGraph:
        """The samplers' copy of the QUBO (float64, both directions of every coupling), built once."""
        if self._graph is None:
            r, c, v = self._coo_arrays()
            self._graph = _sampling.graph_of_coo(self._n, r, c, v, self._offset)
        return self._graph

    def _penalty_free_coo(self) -> Coo:
        """The coordinates of the objective alone: the QUBO without any constraint's penalty (the
        parameters' blocks times their values included), built once. The default annealing
        schedule measures the objective's own energy changes on them. Entries may repeat a pair or
        lie below the diagonal; nothing is checked (they are summands of the checked QUBO)."""
        if self._free_coo is None:
            if not self._constraints:
                self._free_coo = self._coo_arrays()
            else:
                kernels = self._kernels()
                quads = [self._objective[0]] + [b[0] for b in self._param_blocks.values()]
                factors = [1.0] + [self._param_values[name] for name in self._param_blocks]
                quad = quads[0] if len(quads) == 1 else sum_of(quads, factors)
                r, c, v = kernels.quad_to_coo(quad)
                self._free_coo = (_read_only(r.astype(np.uint64, copy=False)), _read_only(c.astype(np.uint64, copy=False)),
                                  _read_only(v.astype(kernels.dtype, copy=False)))
        return self._free_coo

    def sample(self, **options: Any) -> SampleResult:
        """Samples of this QUBO by simulated annealing, steepest descent, tabu search or parallel tempering.

        Parameters
        ----------
        **options
            The options of :func:`korvalix.sample` (method, num_reads, seed, num_sweeps, one_hot,
            time_limit, target_energy, executor, ...). By default the method suits the QUBO
            (``method="auto"``), and ``sample(time_limit=T)`` fits the work per read and the
            number of reads to ``T`` seconds, returning only reads that finished.

        Returns
        -------
        SampleResult
            One row per read (per distinct sample with ``aggregate``).

        Examples
        --------
        >>> m = kx.Model()
        >>> x = m.binary_array("x", 3)
        >>> m.minimize(x.dot([1.0, -1.0, 2.0]))
        >>> result = m.compile().sample(num_reads=4, seed=1)
        >>> result.best_sample.tolist(), result.best_energy
        ([0, 1, 0], -1.0)
        """
        return _sampling.sample(self, **options)

    @property
    def constraints(self) -> Mapping[Hashable, Constraint]:
        """The constraints by name (copies: changing them changes nothing here)."""
        return dict(self._constraints)

    @property
    def registry(self) -> Registry:
        """The model's store the QUBO's labels come from.
        """
        return self._reg

    def __len__(self) -> int:
        """The number of QUBO entries (pairs of slots, diagonal included)."""
        return int(self._coo_arrays()[0].size)

    def summary(self) -> Summary:
        """Sizes, coefficient range, constraints and precision margin of this QUBO.

        One pass over the coordinates (those :meth:`to_coo` hands out, kept once built) and the
        sizes of the constraints' penalty blocks; nothing is exported.

        Returns
        -------
        korvalix.Summary
            A frozen value; ``str()`` gives a plain-text table, notebooks show an HTML one.

        Examples
        --------
        >>> m = kx.Model()
        >>> x = m.binary_array("x", 2)
        >>> m.minimize(2 * x[0] * x[1] - x[1] + 1)
        >>> s = m.compile().summary()
        >>> s.num_linear, s.num_interactions, s.coefficient_ratio, s.offset
        (1, 1, 2.0, 1.0)
        """
        return summary_of(self._coo_arrays(), self._n, self._offset, self._blocks(), self._constraints)

    def _repr_html_(self) -> str:
        return self.summary()._repr_html_()

    # -- exports ----------------------------------------------------------------------------------
    def to_coo(self) -> Coo:
        """The entries as coordinates, one per pair of slots.

        Returns
        -------
        (numpy.ndarray, numpy.ndarray, numpy.ndarray)
            Rows and columns (uint64 slot numbers, row <= column, ascending) and the coefficients
            in the model's type (:attr:`dtype`): read-only arrays (copy them to change them).

        Examples
        --------
        >>> m = kx.Model()
        >>> x = m.binary_array("x", 2)
        >>> m.minimize(x[0] * x[1] - x[1])
        >>> [a.tolist() for a in m.compile().to_coo()]
        [[0, 1], [1, 1], [1.0, -1.0]]
        """
        r, c, v = self._coo_arrays()
        return r.view(), c.view(), v.view()

    def _coo_arrays(self) -> Coo:
        if self._coo is None:
            kernels = self._kernels()
            r, c, v = kernels.quad_to_coo(self._quad)
            self._upper = not (r.size and bool(np.any(r > c)))
            if not self._upper:
                lo, hi = np.minimum(r, c), np.maximum(r, c)
                r, c, v = kernels.quad_to_coo(kernels.quad_from_coo(lo, hi, v))
            coo = (r.astype(np.uint64, copy=False), c.astype(np.uint64, copy=False), v.astype(kernels.dtype, copy=False))
            self._coo = (_read_only(coo[0]), _read_only(coo[1]), _read_only(coo[2]))
        return self._coo

    def to_numpy_vectors(self) -> tuple[npt.NDArray[np.float64], Coo, float]:
        """The QUBO in the form of dimod's ``from_numpy_vectors``.

        Returns
        -------
        (numpy.ndarray, (numpy.ndarray, numpy.ndarray, numpy.ndarray), float)
            ``(linear, (row, col, coef), offset)``: the diagonal as a dense float64 vector, the
            rest as coordinates.

        Examples
        --------
        >>> m = kx.Model()
        >>> x = m.binary_array("x", 2)
        >>> m.minimize(x[0] * x[1] - x[1] + 2)
        >>> linear, (r, c, v), offset = m.compile().to_numpy_vectors()
        >>> linear.tolist(), r.tolist(), c.tolist(), v.tolist(), offset
        ([0.0, -1.0], [0], [1], [1.0], 2.0)
        """
        r, c, v = self._coo_arrays()
        diag = r == c
        linear = np.zeros(self._n, dtype=np.float64)
        linear[r[diag].astype(np.intp)] = v[diag]
        off = ~diag
        return linear, (r[off], c[off], v[off]), self._offset

    def _label_array(self) -> npt.NDArray[np.object_]:
        return np.fromiter(self.labels, dtype=object, count=self._n)

    def to_dict(self) -> dict[tuple[Hashable, Hashable], float]:
        """The QUBO with the model's labels.

        Returns
        -------
        dict
            ``{(label_u, label_v): coefficient}``, diagonal entries as ``(label, label)``; the
            offset is not included (see :attr:`offset`).

        Examples
        --------
        >>> m = kx.Model()
        >>> a, b = m.binary("a"), m.binary("b")
        >>> m.minimize(2 * a * b - b + 1)
        >>> m.compile().to_dict()
        {('a', 'b'): 2.0, ('b', 'b'): -1.0}
        """
        labels = self.labels
        if labels:
            self._coo_arrays()
        if labels and self._upper and all(type(lab) is tuple and len(lab) == 2 and type(lab[0]) is int
                                          and type(lab[1]) is int and 0 <= lab[0] < _U64 and 0 <= lab[1] < _U64
                                          for lab in labels):
            # pairs of ints below 2**64 are the kernel's own label form; row <= column, so no pair
            # comes twice
            return self._kernels().quad_todict(self._quad, cast(Any, labels))
        r, c, v = self._coo_arrays()
        lab = self._label_array()
        return dict(zip(zip(lab[r.astype(np.intp)].tolist(), lab[c.astype(np.intp)].tolist()), v.tolist()))

    def to_dense(self) -> npt.NDArray[np.float64]:
        """The upper-triangular ``num_variables x num_variables`` matrix (diagonal = linear).

        Returns
        -------
        numpy.ndarray
            float64.

        Examples
        --------
        >>> m = kx.Model()
        >>> x = m.binary_array("x", 2)
        >>> m.minimize(3 * x[0] * x[1] + x[0])
        >>> m.compile().to_dense().tolist()
        [[1.0, 3.0], [0.0, 0.0]]
        """
        r, c, v = self._coo_arrays()
        n = self._n
        out = np.zeros(n * n, dtype=np.float64)
        out[r.astype(np.intp) * n + c.astype(np.intp)] = v  # flat positions: one index array, not two
        return out.reshape(n, n)

    def to_ising(self) -> tuple[dict[Hashable, float], dict[tuple[Hashable, Hashable], float], float]:
        """The same energy over spins ``s = 2x - 1``.

        Returns
        -------
        (dict, dict, float)
            ``(h, J, offset)`` with the model's labels.

        Examples
        --------
        >>> m = kx.Model()
        >>> a, b = m.binary("a"), m.binary("b")
        >>> m.minimize(4 * a * b)
        >>> m.compile().to_ising()
        ({'a': 1.0, 'b': 1.0}, {('a', 'b'): 1.0}, 1.0)
        """
        h, (r, c, j), ising_offset = self._ising_vectors()
        lab = self._label_array()
        h_dict = dict(zip(self.labels, h.tolist()))
        J = dict(zip(zip(lab[r.astype(np.intp)].tolist(), lab[c.astype(np.intp)].tolist()), j.tolist()))
        return h_dict, J, ising_offset

    def _ising_vectors(self) -> tuple[npt.NDArray[np.float64], tuple[npt.NDArray[np.uint64], npt.NDArray[np.uint64],
                                                                      npt.NDArray[np.float64]], float]:
        """``(h, (rows, columns, J), offset)`` of the energy over spins ``s = 2x - 1``, in float64."""
        linear, (r, c, b), offset = self.to_numpy_vectors()
        b64 = b.astype(np.float64)
        h = linear / 2.0 + (np.bincount(r.astype(np.intp), b64, self._n) + np.bincount(c.astype(np.intp), b64, self._n)) / 4.0
        ising_offset = offset + float(linear.sum()) / 2.0 + float(b64.sum()) / 4.0
        return h, (r, c, b64 / 4.0), ising_offset

    def to_bqm(self, vartype: object = "BINARY") -> dimod.BinaryQuadraticModel:
        """The QUBO as a ``dimod.BinaryQuadraticModel`` with the model's labels.

        Parameters
        ----------
        vartype : {"BINARY", "SPIN"} or dimod.Vartype
            BINARY: over the slots' bits ``x``; SPIN: the same energy over ``s = 2x - 1`` (the
            coefficients of :meth:`to_ising`).

        Returns
        -------
        dimod.BinaryQuadraticModel
            Of that vartype, the offset included, of the model's coefficient type (:attr:`dtype`).

        Raises
        ------
        ImportError
            dimod is not installed (``pip install dimod``) or fails to import.
        ValueError
            Another vartype.

        Examples
        --------
        >>> m = kx.Model()
        >>> a, b = m.binary("a"), m.binary("b")
        >>> m.minimize(2 * a * b - a + 1)
        >>> bqm = m.compile().to_bqm()
        >>> float(bqm.energy({"a": 1, "b": 0})), float(bqm.offset)
        (0.0, 1.0)
        >>> float(m.compile().to_bqm("SPIN").energy({"a": 1, "b": -1}))
        0.0
        """
        spin = is_spin_vartype(vartype)
        dimod = _dimod()
        if spin:
            return self._spin_bqm()
        n = self._n
        entries = self._coo_arrays()[0].size
        if 0 < n <= _DENSE_LIMIT and 2 * entries >= n * (n + 1) // 2:
            # At least half of the upper triangle is filled: dimod reads a dense matrix in one
            # ordered sweep, faster than placing the same entries one by one.
            bqm = dimod.BinaryQuadraticModel(self.to_dense(), dimod.BINARY, dtype=self.dtype)
            bqm.offset = self._offset
            bqm.relabel_variables(dict(enumerate(self.labels)), inplace=True)
            return bqm
        # One pass splits the diagonal off and gives the couplings in the types dimod takes.
        linear, r, c, v = self._kernels().split_qubo(*self._coo_arrays(), n)
        return dimod.BinaryQuadraticModel.from_numpy_vectors(
            np.frombuffer(linear, dtype=np.float64),
            (np.frombuffer(r, dtype=np.int64), np.frombuffer(c, dtype=np.int64), np.frombuffer(v, dtype=np.float64)),
            self._offset, dimod.BINARY, variable_order=self.labels, dtype=self.dtype)

    def _spin_bqm(self) -> dimod.BinaryQuadraticModel:
        module = _dimod()
        h, (r, c, j), offset = self._ising_vectors()
        return module.BinaryQuadraticModel.from_numpy_vectors(
            h, (r.astype(np.int64), c.astype(np.int64), j), offset, module.SPIN, variable_order=self.labels,
            dtype=self.dtype)

    # -- back from the solver ---------------------------------------------------------------------
    def energies(self, samples: Any, vartype: object = None) -> npt.NDArray[np.float64]:
        """The energy of each sample.

        Parameters
        ----------
        samples : array_like, sequence of mappings or dimod.SampleSet
            A 2-D 0/1 array in slot order, a sequence of mappings from label to value, or a dimod
            SampleSet.
        vartype : {"BINARY", "SPIN"}, optional
            The values of the samples: 0/1 (the default, or a sample set's own vartype) or -1/+1
            for every slot (``s = 2x - 1``); dimod's vartypes are taken too.

        Returns
        -------
        numpy.ndarray
            float64, one energy per sample: the sum in float64 of the coefficients of
            :meth:`to_coo` whose slots are all 1, plus :attr:`offset` (in a float32 QUBO, a pair
            given in several terms counts with the float32 sum the exports hold).

        Examples
        --------
        >>> m = kx.Model()
        >>> a, b = m.binary("a"), m.binary("b")
        >>> m.minimize(a - b)
        >>> m.compile().energies([[1, 0], [0, 1]]).tolist()
        [1.0, -1.0]
        >>> m.compile().energies([{"a": 1, "b": 1}]).tolist()
        [0.0]
        >>> m.compile().energies([[1, -1]], vartype="SPIN").tolist()
        [1.0]
        """
        return self._energies_of(as_sample_array(self, samples, vartype=vartype))

    def _energies_of(self, samples: npt.NDArray[Any]) -> npt.NDArray[np.float64]:
        if samples.shape[0] == 0:
            return np.zeros(0)
        return self._kernels().energies(self._summed_quad(), samples, self._offset)

    def _summed_quad(self) -> AnyQuad:
        """The record the energies are summed over: one term per entry of :meth:`to_coo`.

        A float32 Quad may hold a pair of slots in several terms (``m.quadratic`` with a pair given
        twice, a sum that kept them apart); the exports and the samplers' graph add those in
        float32, while the energy kernel would add each term in float64. Summing over the exports'
        entries makes every energy the value of the function :meth:`to_dict` describes. A float64
        Quad is summed as it is, and so is a float32 one with each pair in one term already.
        """
        if self._energy_quad is None:
            kernels = self._kernels()
            entries = self._coo_arrays()
            if kernels is FLOAT32 and _arrays_native.quad_sizes(cast(Any, self._quad))[1] != entries[0].size:
                self._energy_quad = kernels.quad_from_coo(*entries)
            else:
                self._energy_quad = self._quad
        return self._energy_quad

    def energy(self, sample: Any, vartype: object = None) -> float:
        """The energy of one sample.

        Parameters
        ----------
        sample : mapping or array_like
            A mapping from label to value, or an array in slot order.
        vartype : {"BINARY", "SPIN"}, optional
            As for :meth:`energies`.

        Returns
        -------
        float

        Raises
        ------
        ValueError
            No sample at all, besides the errors of reading the sample.

        Examples
        --------
        >>> m = kx.Model()
        >>> a = m.binary("a")
        >>> m.minimize(3 * a + 1)
        >>> m.compile().energy({"a": 1})
        4.0
        """
        array = as_sample_array(self, sample, single=True, what="sample", vartype=vartype)
        if array.shape[0] == 0:
            raise ValueError(f"argument 'sample': there is no sample (shape {array.shape})")
        return float(self._energies_of(array[:1])[0])

    def decode(self, sample: Any, vartype: object = None) -> Decoded:
        """Variable values, energy and broken constraints of one sample.

        Parameters
        ----------
        sample : mapping, array_like or dimod.SampleSet
            One sample (of a SampleSet, the lowest-energy one).
        vartype : {"BINARY", "SPIN"}, optional
            As for :meth:`energies`.

        Returns
        -------
        Decoded
            Its values, energy and broken constraints.

        Examples
        --------
        >>> m = kx.Model()
        >>> k = m.integer("k", 0, 3)
        >>> m.minimize(k)
        >>> m.compile().decode([1, 1]).values
        {'k': 3}
        """
        return _decoding.decode(self, sample, vartype)

    def decode_many(self, samples: Any, vartype: object = None) -> list[Decoded]:
        """:meth:`decode` of every sample, with the energies computed in one batch.

        Parameters
        ----------
        samples : array_like, sequence of mappings or dimod.SampleSet
            The samples.
        vartype : {"BINARY", "SPIN"}, optional
            As for :meth:`energies`.

        Returns
        -------
        list of Decoded
            One per sample, in order; empty for no samples.

        Examples
        --------
        >>> m = kx.Model()
        >>> k = m.integer("k", 0, 3)
        >>> m.minimize(k)
        >>> [d.energy for d in m.compile().decode_many([[0, 0], [0, 1]])]
        [0.0, 2.0]
        """
        return _decoding.decode_many(self, samples, vartype)

    def decode_arrays(self, samples: Any, vartype: object = None) -> DecodedBatch:
        """:meth:`decode_many` in array form, no Python object per sample.

        Parameters
        ----------
        samples : array_like, sequence of mappings or dimod.SampleSet
            As for :meth:`energies`.
        vartype : {"BINARY", "SPIN"}, optional
            As for :meth:`energies`.

        Returns
        -------
        korvalix.decoding.DecodedBatch
            Energies, integer values and violations as arrays.

        Examples
        --------
        >>> m = kx.Model()
        >>> k = m.integer("k", 0, 3)
        >>> m.minimize(k)
        >>> m.compile().decode_arrays([[0, 0], [1, 1]]).integers["k"].tolist()
        [0, 3]
        """
        return _decoding.decode_arrays(self, samples, vartype)

    # -- objects ----------------------------------------------------------------------------------
    def __getstate__(self) -> dict[str, Any]:
        return {"quad": quad_state(self._quad), "offset": self._offset, "registry": self._reg, "n": self._n,
                "objective": (quad_state(self._objective[0]), self._objective[1]),
                "constraints": self._constraints, "blocks": self._num_blocks,
                "reductions": self._reductions.astype(np.int64),
                "parameter_blocks": [(name, quad_state(b[0]), b[1]) for name, b in self._param_blocks.items()],
                "parameter_values": list(self._param_values.items()),
                "fixed": sorted(self._fixed.items())}

    def __setstate__(self, state: object) -> None:
        what = "CompiledQubo"
        st = state_dict(state, ("quad", "offset", "registry", "n", "objective", "constraints"), what)
        reg = st["registry"]
        n = st["n"]
        if not isinstance(reg, Registry):
            raise state_fail(what, f"the registry is a {type(reg).__name__}")
        reductions = _reductions_from_state(st.get("reductions"), n, what)
        num_blocks = _registry_prefix(reg, n - reductions.shape[0] if reductions.size else n, st.get("blocks"), what)
        quad = restored_quad(st["quad"], n, what)
        if of_quad(quad) is not reg.kernels:
            raise state_fail(what, f"its {of_quad(quad).name} coefficients are not its model's {reg.kernels.name}")
        offset = state_real(st["offset"], what, "the offset")
        objective = st["objective"]
        if not isinstance(objective, (tuple, list)) or len(objective) != 2:
            raise state_fail(what, "the objective is not a Quad's lists and a constant")
        obj = (restored_quad(objective[0], n, what), state_real(objective[1], what, "the objective's constant"))
        if of_quad(obj[0]) is not reg.kernels:
            raise state_fail(what, f"the objective's {of_quad(obj[0]).name} coefficients are not its model's "
                             f"{reg.kernels.name}")
        constraints = st["constraints"]
        if not isinstance(constraints, dict):
            raise state_fail(what, f"the constraints are a {type(constraints).__name__}, not a dict")
        checked = {name: _constraint_from_state(name, con, reg, n, what) for name, con in constraints.items()}
        param_blocks, param_values = _parameters_from_state(st.get("parameter_blocks", []),
                                                            st.get("parameter_values", []), checked, n, what)
        self._quad = quad
        self._reductions = reductions
        self._offset = offset
        self._reg = reg
        self._n = n
        self._num_blocks = num_blocks
        self._objective = obj
        self._constraints = checked
        self._param_blocks = param_blocks
        self._param_values = param_values
        self._fixed = _fixed_from_state(st.get("fixed", []), n, what)  # written before fixings: none
        self._reset_caches()

    def __repr__(self) -> str:
        r, c, v = self.to_coo()
        labels = self.labels
        shown = ", ".join(f"({labels[int(a)]!r}, {labels[int(b)]!r}): {float(x):g}" for a, b, x in zip(r[:3], c[:3], v[:3]))
        more = ", ..." if r.size > 3 else ""
        return (f"CompiledQubo({self._n} variables, {r.size} entries, offset {self._offset:g}, "
                f"{len(self._constraints)} constraints; {{{shown}{more}}})")


def _reductions_from_state(state: object, n: object, what: str) -> npt.NDArray[np.intp]:
    """The auxiliaries' rows ``(i, j, y)`` of a pickled QUBO: the last slots, each the product of
    two slots before it (none in pickles of QUBOs without them)."""
    if state is None:
        return np.zeros((0, 3), dtype=np.intp)
    if type(n) is not int or n < 0:
        raise state_fail(what, f"the number of variables is {n!r}")
    if not isinstance(state, np.ndarray) or state.dtype.kind not in "iu" or state.ndim != 2 or state.shape[1] != 3:
        raise state_fail(what, "the reductions are not rows of three slots")
    count = state.shape[0]
    if count > n:
        raise state_fail(what, f"{count} auxiliaries among {n} variables")
    if state.size and (int(state.min()) < 0 or int(state.max()) >= n):
        raise state_fail(what, f"the reductions name a slot outside [0, {n})")
    rows = state.astype(np.intp)
    # a pair is one unordered pair of distinct slots: earlier versions could write (j, i) for a
    # pair met again in a later round, which holds the same product
    i, j = np.minimum(rows[:, 0], rows[:, 1]), np.maximum(rows[:, 0], rows[:, 1])
    if not np.array_equal(rows[:, 2], np.arange(n - count, n)) or not bool(((i < j) & (j < rows[:, 2])).all()):
        raise state_fail(what, "the reductions do not name auxiliaries after the slots they multiply")
    rows[:, 0], rows[:, 1] = i, j
    return rows


def _part_block(part: object) -> tuple[AnyQuad, float]:
    """The Quad and constant of an objective, or of one part of a parametric objective."""
    if isinstance(part, LinearExpr):
        return part.to_quadratic().quad_ref, part.constant
    if isinstance(part, QuadraticExpr):
        return part.quad_ref, part.constant
    raise TypeError(f"cannot compile an objective part that is a {type(part).__name__}: set the objective "
                    f"with Model.minimize or Model.maximize")


def _parameters_from_state(blocks: object, values: object, constraints: dict[Hashable, Constraint], n: int,
                           what: str) -> tuple[dict[Hashable, tuple[AnyQuad, float]], dict[Hashable, float]]:
    if not isinstance(values, list) or not all(isinstance(p, tuple) and len(p) == 2 for p in values):
        raise state_fail(what, "the parameter values are not (name, value) pairs")
    if not isinstance(blocks, list) or not all(isinstance(b, tuple) and len(b) == 3 for b in blocks):
        raise state_fail(what, "the parameter blocks are not (name, Quad, constant) triples")
    out_values: dict[Hashable, float] = {}
    for name, value in values:
        try:
            check_hashable(name, "name")
        except TypeError as exc:
            raise state_fail(what, str(exc)) from None
        if name in constraints:
            raise state_fail(what, f"{name!r} is both a parameter and a constraint")
        out_values[name] = state_real(value, what, f"the value of parameter {name!r}")
    out_blocks: dict[Hashable, tuple[AnyQuad, float]] = {}
    for name, quad, const in blocks:
        if name not in out_values:
            raise state_fail(what, f"the block of parameter {name!r} has no value")
        part = f"the block of parameter {name!r}"
        out_blocks[name] = (restored_quad(quad, n, f"{what} ({part})"), state_real(const, what, f"{part}'s constant"))
    if len(out_values) != len(values) or len(out_blocks) != len(blocks):
        raise state_fail(what, "two parameters have one name")
    return out_blocks, out_values


def _read_only(a: npt.NDArray[_Element]) -> npt.NDArray[_Element]:
    """``a`` as a read-only array that cannot be made writable again: a view of one of the
    kernels' buffers is made anew after the buffer is frozen (every later view of it is
    read-only), with no copy; an array owning its memory is flagged; another view is copied."""
    root = a.base
    while isinstance(root, np.ndarray) and root.base is not None:
        root = root.base
    if isinstance(root, memoryview):
        root = root.obj
    if isinstance(root, _arrays_native.Buffer) and a.flags.c_contiguous:
        root._freeze()
        fresh = np.frombuffer(root, dtype=a.dtype)
        if fresh.size == a.size and fresh.ctypes.data == a.ctypes.data:
            a = fresh.reshape(a.shape)
    if a.base is not None and a.flags.writeable:  # a view of memory that others may write
        a = a.copy()
    a.flags.writeable = False
    return a


def _registry_prefix(reg: Registry, n: object, blocks: object, what: str) -> int:
    """The number of the registry's blocks that hold the ``n`` slots of a pickled QUBO (the model
    may have had more variables when it was pickled)."""
    if type(n) is not int or n < 0:
        raise state_fail(what, f"the number of variables is {n!r}")
    items = reg.blocks
    if not isinstance(items, tuple) or not all(isinstance(b, Block) for b in items):
        raise state_fail(what, "the registry's blocks are not blocks of slots")
    firsts = np.fromiter((b.first if type(b.first) is int else -1 for b in items), dtype=np.int64, count=len(items))
    sizes = np.fromiter((b.size if type(b.size) is int else -1 for b in items), dtype=np.int64, count=len(items))
    ends = np.cumsum(sizes)
    if bool(np.any(sizes < 0)) or not np.array_equal(firsts, ends - sizes) or len(reg) != (int(ends[-1]) if items else 0):
        raise state_fail(what, "the registry's slots are not numbered in order")
    for b in items:
        if b.integer is not None and (not isinstance(b.integer, Integer) or b.integer.first != b.first
                                      or b.integer.size != b.size):
            raise state_fail(what, f"the slots of integer {b.name!r} do not match its block")
    reg._labels = None  # rebuilt from the checked blocks
    if n > len(reg):
        raise state_fail(what, f"{n} variables, but the registry holds {len(reg)} slots")
    if blocks is None:  # written before the block count was kept: every block that ends by n
        count = int(np.searchsorted(ends, n, side="right"))
    else:
        if type(blocks) is not int or not 0 <= blocks <= len(items):
            raise state_fail(what, f"the number of blocks is {blocks!r}")
        count = blocks
    if (int(ends[count - 1]) if count else 0) != n:
        raise state_fail(what, f"{n} variables do not end a block of the registry")
    return count


def _constraint_from_state(name: object, con: object, reg: Registry, n: int, what: str) -> Constraint:
    part = f"constraint {name!r}"
    if not isinstance(con, Constraint):
        raise state_fail(what, f"{part} is a {type(con).__name__}")
    if con.name != name:
        raise state_fail(what, f"{part} is named {con.name!r}")
    if con.kind not in KINDS:
        raise state_fail(what, f"{part} has kind {con.kind!r}")
    try:
        weight = check_weight(con.weight, dtype=reg.dtype)
    except (TypeError, ValueError) as exc:
        raise state_fail(what, f"{part}: {exc}") from None
    lhs = con.lhs
    if not isinstance(lhs, LinearExpr) or lhs._reg is not reg:
        raise state_fail(what, f"{part} has no left-hand side over the QUBO's variables")
    kernels = reg.kernels
    lin = kernels.new_lin(*lin_state_arrays(*lhs.terms(), n, f"{what} ({part})", kernels.dtype))
    # the constraint restored its block itself: its type and slots are checked as it is held,
    # not through a copy (its lists would take many times the pickle's size)
    block, _ = con.penalty
    if not isinstance(block, kernels.Quad):
        raise state_fail(what, f"{part} has no penalty block")
    if con.block_slot_limit() > n:
        raise state_fail(what, f"{part}'s block holds a slot number outside [0, {n})")
    if con.slack is not None and not isinstance(con.slack, Integer):
        raise state_fail(what, f"{part} has a slack that is not an integer variable")
    return Constraint(name, con.kind, LinearExpr(lin, state_real(lhs.constant, what, f"{part}'s constant"), reg),
                      state_real(con.rhs, what, f"{part}'s right-hand side"), weight, block,
                      state_real(con.block_constant, what, f"{part}'s block constant"), con.slack, con.checked)


def _fixed_from_state(pairs: object, n: int, what: str) -> dict[int, int]:
    """The fixed slots of a pickled QUBO: (slot, value) pairs, slots below ``n``, values 0 or 1."""
    if not isinstance(pairs, list):
        raise state_fail(what, "the fixed slots are not a list of (slot, value) pairs")
    fixed: dict[int, int] = {}
    for pair in pairs:
        if not (isinstance(pair, (tuple, list)) and len(pair) == 2 and all(type(p) is int for p in pair)
                and 0 <= pair[0] < n and pair[1] in (0, 1) and pair[0] not in fixed):
            raise state_fail(what, f"the fixed slot {pair!r} is not a slot below {n} with a value 0 or 1")
        fixed[pair[0]] = pair[1]
    return fixed
