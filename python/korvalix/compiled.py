"""A compiled QUBO: the Quad, the offset and the label map, with its exports."""

from __future__ import annotations

from collections.abc import Hashable, Mapping
from typing import TYPE_CHECKING, Any, cast

import numpy as np
import numpy.typing as npt

import korvalixfunc as kf

from . import arrays as _arrays
from .constraints import Constraint
from .expressions import LinearExpr, sum_of
from .validation import check_weight
from .variables import Registry

if TYPE_CHECKING:
    from .decoding import Decoded
    from .model import Model

_DENSE_LIMIT = 4096  # largest dense matrix handed to dimod: 128 MiB of float64

Coo = tuple[npt.NDArray[np.uint64], npt.NDArray[np.uint64], npt.NDArray[np.float32]]


def _dimod() -> Any:
    try:
        import dimod
    except ImportError:
        raise ImportError("to_bqm needs dimod: install it with 'pip install dimod'") from None
    return dimod


class CompiledQubo:
    """The QUBO of a model: ``sum Q[u, v] x_u x_v + offset`` over its binary slots.

    ``Q`` is held as a ``korvalixfunc.Quad`` of float32 coefficients (each unordered pair of
    slots once, row <= column, linear terms on the diagonal); ``offset`` is a Python float. The
    exports all describe the same function: :meth:`to_dict` with the model's labels,
    :meth:`to_coo` with slot numbers, :meth:`to_dense`, :meth:`to_ising` and :meth:`to_bqm`.
    Penalty weights can be changed without rebuilding any expression (:meth:`reweighted`).
    """

    def __init__(self, quad: kf.Quad, offset: float, registry: Registry, num_variables: int,
                 objective: tuple[kf.Quad, float], constraints: dict[Hashable, Constraint]) -> None:
        self._quad = quad
        self._offset = float(offset)
        self._reg = registry
        self._n = num_variables
        self._objective = objective
        self._constraints = constraints
        self._coo: Coo | None = None
        self._upper = False  # every entry of the Quad has row <= column (known after to_coo)

    @classmethod
    def build(cls, model: Model) -> CompiledQubo:
        obj = model.objective
        obj_quad = obj.quad if not isinstance(obj, LinearExpr) else obj.to_quadratic().quad
        return cls._combine(model.registry, len(model.registry), (obj_quad, obj.constant),
                            dict(model.constraints))

    @classmethod
    def _combine(cls, registry: Registry, n: int, objective: tuple[kf.Quad, float],
                 constraints: dict[Hashable, Constraint]) -> CompiledQubo:
        quads = [objective[0]] + [c.block for c in constraints.values()]
        factors = [1.0] + [c.weight for c in constraints.values()]
        # Quads are never changed in place, so an objective alone is shared, not copied.
        quad = objective[0] if len(quads) == 1 else sum_of(quads, factors)
        offset = objective[1] + sum(c.weight * c.block_constant for c in constraints.values())
        return cls(quad, offset, registry, n, objective, constraints)

    # -- reweighting ------------------------------------------------------------------------------
    @property
    def weights(self) -> dict[Hashable, float]:
        """The weight of each constraint."""
        return {name: c.weight for name, c in self._constraints.items()}

    def reweighted(self, weights: Mapping[Hashable, float]) -> CompiledQubo:
        """A QUBO with some constraint weights changed: one sum of the kept penalty blocks.

        Raises
        ------
        ValueError
            An unknown constraint name or a weight that is not finite and >= 0.
        """
        changed = dict(self._constraints)
        for name, weight in weights.items():
            if name not in changed:
                raise ValueError(f"unknown constraint {name!r}")
            w = check_weight(weight)
            old = changed[name]
            changed[name] = Constraint(old.name, old.kind, old.lhs, old.rhs, w, old.block,
                                       old.block_constant, old.slack)
        return CompiledQubo._combine(self._reg, self._n, self._objective, changed)

    # -- sizes and parts --------------------------------------------------------------------------
    @property
    def quad(self) -> kf.Quad:
        """The QUBO as a ``korvalixfunc.Quad`` over slot numbers."""
        return self._quad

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
        """The label of each slot, in slot order."""
        return self._reg.labels()[: self._n]

    @property
    def constraints(self) -> Mapping[Hashable, Constraint]:
        return dict(self._constraints)

    @property
    def registry(self) -> Registry:
        return self._reg

    def __len__(self) -> int:
        """The number of QUBO entries (pairs of slots, diagonal included)."""
        return int(self.to_coo()[0].size)

    # -- exports ----------------------------------------------------------------------------------
    def to_coo(self) -> Coo:
        """Rows, columns (slot numbers, row <= column, ascending) and float32 coefficients, one
        entry per pair of slots."""
        if self._coo is None:
            r, c, v = (np.asarray(a) for a in _arrays.quad_to_coo(self._quad))
            self._upper = not (r.size and bool(np.any(r > c)))
            if not self._upper:
                lo, hi = np.minimum(r, c), np.maximum(r, c)
                r, c, v = (np.asarray(a) for a in _arrays.quad_to_coo(_arrays.quad_from_coo(lo, hi, v)))
            self._coo = (r.astype(np.uint64, copy=False), c.astype(np.uint64, copy=False),
                         v.astype(np.float32, copy=False))
        return self._coo

    def to_numpy_vectors(self) -> tuple[npt.NDArray[np.float64], Coo, float]:
        """``(linear, (row, col, coef), offset)``: the diagonal as a dense vector, the rest as
        coordinates (the form of dimod's ``from_numpy_vectors``)."""
        r, c, v = self.to_coo()
        diag = r == c
        linear = np.zeros(self._n, dtype=np.float64)
        linear[r[diag].astype(np.intp)] = v[diag]
        off = ~diag
        return linear, (r[off], c[off], v[off]), self._offset

    def _label_array(self) -> npt.NDArray[np.object_]:
        return np.fromiter(self.labels, dtype=object, count=self._n)

    def to_dict(self) -> dict[tuple[Hashable, Hashable], float]:
        """``{(label_u, label_v): coefficient}``, diagonal entries as ``(label, label)``; the
        offset is not included (see :attr:`offset`)."""
        labels = self.labels
        if labels:
            self.to_coo()
        if labels and self._upper and all(type(lab) is tuple and len(lab) == 2 and type(lab[0]) is int
                                          and type(lab[1]) is int and lab[0] >= 0 and lab[1] >= 0 for lab in labels):
            # pairs of ints are the kernel's own label form; row <= column, so no pair comes twice
            return kf.quad_todict(self._quad, cast(Any, labels))  # type: ignore[return-value]
        r, c, v = self.to_coo()
        lab = self._label_array()
        return dict(zip(zip(lab[r.astype(np.intp)].tolist(), lab[c.astype(np.intp)].tolist()), v.tolist()))

    def to_dense(self) -> npt.NDArray[np.float64]:
        """The upper-triangular ``num_variables x num_variables`` matrix (diagonal = linear)."""
        r, c, v = self.to_coo()
        out = np.zeros((self._n, self._n), dtype=np.float64)
        out[r.astype(np.intp), c.astype(np.intp)] = v
        return out

    def to_ising(self) -> tuple[dict[Hashable, float], dict[tuple[Hashable, Hashable], float], float]:
        """``(h, J, offset)`` of the same energy over spins ``s = 2x - 1``."""
        linear, (r, c, b), offset = self.to_numpy_vectors()
        b64 = b.astype(np.float64)
        h = linear / 2.0 + (np.bincount(r.astype(np.intp), b64, self._n) + np.bincount(c.astype(np.intp), b64, self._n)) / 4.0
        ising_offset = offset + float(linear.sum()) / 2.0 + float(b64.sum()) / 4.0
        lab = self._label_array()
        h_dict = dict(zip(self.labels, h.tolist()))
        J = dict(zip(zip(lab[r.astype(np.intp)].tolist(), lab[c.astype(np.intp)].tolist()), (b64 / 4.0).tolist()))
        return h_dict, J, ising_offset

    def to_bqm(self) -> Any:
        """A ``dimod.BinaryQuadraticModel`` (needs dimod), built from NumPy vectors."""
        dimod = _dimod()
        n = self._n
        entries = self.to_coo()[0].size
        if 0 < n <= _DENSE_LIMIT and 2 * entries >= n * (n + 1) // 2:
            # At least half of the upper triangle is filled: dimod reads a dense matrix in one
            # ordered sweep, faster than placing the same entries one by one.
            bqm = dimod.BinaryQuadraticModel(self.to_dense(), dimod.BINARY)
            bqm.offset = self._offset
            bqm.relabel_variables(dict(enumerate(self.labels)), inplace=True)
            return bqm
        linear, (r, c, v), offset = self.to_numpy_vectors()
        return dimod.BinaryQuadraticModel.from_numpy_vectors(
            linear, (r.astype(np.int64), c.astype(np.int64), v.astype(np.float64)), offset,
            dimod.BINARY, variable_order=self.labels)

    # -- back from the solver ---------------------------------------------------------------------
    def energies(self, samples: Any) -> npt.NDArray[np.float64]:
        """The energy of each sample (a 2-D 0/1 array in slot order, a sequence of mappings from
        label to value, or a dimod SampleSet), float64."""
        from .decoding import as_sample_array

        s = as_sample_array(self, samples)
        return np.asarray(_arrays.energies(self._quad, s, offset=self._offset), dtype=np.float64)

    def energy(self, sample: Any) -> float:
        """The energy of one sample (a mapping from label to value, or an array in slot order)."""
        from .decoding import as_sample_array

        return float(self.energies(as_sample_array(self, sample, single=True))[0])

    def decode(self, sample: Any) -> Decoded:
        """Variable values, energy and broken constraints of one sample (the lowest-energy one of
        a dimod SampleSet)."""
        from .decoding import decode

        return decode(self, sample)

    def decode_many(self, samples: Any) -> list[Decoded]:
        """:meth:`decode` of every sample, with the energies computed in one batch."""
        from .decoding import decode_many

        return decode_many(self, samples)

    # -- objects ----------------------------------------------------------------------------------
    def __getstate__(self) -> dict[str, Any]:
        def lists(q: kf.Quad) -> tuple[list[int], list[list[int]], list[list[float]]]:
            return q.index_list, q.index_list_list, q.coef_list_list
        return {"quad": lists(self._quad), "offset": self._offset, "registry": self._reg, "n": self._n,
                "objective": (lists(self._objective[0]), self._objective[1]),
                "constraints": self._constraints}

    def __setstate__(self, state: dict[str, Any]) -> None:
        self._quad = kf.Quad(*state["quad"])
        self._offset = state["offset"]
        self._reg = state["registry"]
        self._n = state["n"]
        self._objective = (kf.Quad(*state["objective"][0]), state["objective"][1])
        self._constraints = state["constraints"]
        self._coo = None
        self._upper = False

    def __repr__(self) -> str:
        r, c, v = self.to_coo()
        labels = self.labels
        shown = ", ".join(f"({labels[int(a)]!r}, {labels[int(b)]!r}): {float(x):g}" for a, b, x in zip(r[:3], c[:3], v[:3]))
        more = ", ..." if r.size > 3 else ""
        return (f"CompiledQubo({self._n} variables, {r.size} entries, offset {self._offset:g}, "
                f"{len(self._constraints)} constraints; {{{shown}{more}}})")
