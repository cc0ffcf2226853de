"""korvalix: QUBO modelling over the korvalixfunc kernels.

Variables with labels (binaries, arrays of binaries, integers on weighted slots), linear and
quadratic expressions, named weighted constraints, a compiled QUBO with exports (dict,
coordinates, dense, Ising, dimod) and decoding of solver samples. ``korvalix.arrays`` moves
Quads in and out as arrays (NumPy when it is importable, ``array.array`` otherwise); the modelling
names need NumPy and are imported on first use, so ``korvalix.arrays`` works without it.
"""

from __future__ import annotations

import importlib
from typing import TYPE_CHECKING, Any

from . import _native  # loads korvalix._arrays from korvalixfunc's library, first
from . import arrays

__version__ = "0.1.0"

if TYPE_CHECKING:
    from .comparisons import Comparison
    from .compiled import CompiledQubo, PrecisionWarning
    from .executors import SamplingFailed
    from .constraints import Constraint
    from .decoding import Decoded, decode, decode_many
    from .expressions import IntArray, IntVar, LinearExpr, QuadraticExpr, SpinArray, VarArray, quicksum
    from .model import Model
    from .parameters import Parameter, ParametricExpr
    from .polynomial import PolynomialExpr
    from .sampling import BudgetWarning, Progress, SampleResult, SamplingInterrupted, sample
    from .summary import Summary

_MODELLING = {
    "CompiledQubo": "compiled",
    "Comparison": "comparisons",
    "Constraint": "constraints",
    "Decoded": "decoding",
    "IntArray": "expressions",
    "IntVar": "expressions",
    "LinearExpr": "expressions",
    "Model": "model",
    "Parameter": "parameters",
    "ParametricExpr": "parameters",
    "PolynomialExpr": "polynomial",
    "PrecisionWarning": "compiled",
    "BudgetWarning": "sampling",
    "Progress": "sampling",
    "QuadraticExpr": "expressions",
    "SampleResult": "sampling",
    "SamplingFailed": "executors",
    "SamplingInterrupted": "sampling",
    "SpinArray": "expressions",
    "Summary": "summary",
    "VarArray": "expressions",
    "decode": "decoding",
    "decode_many": "decoding",
    "quicksum": "expressions",
    "sample": "sampling",
}

__all__ = [
    "BudgetWarning",
    "CompiledQubo",
    "Comparison",
    "Constraint",
    "Decoded",
    "IntArray",
    "IntVar",
    "LinearExpr",
    "Model",
    "Parameter",
    "ParametricExpr",
    "PolynomialExpr",
    "PrecisionWarning",
    "Progress",
    "QuadraticExpr",
    "SampleResult",
    "SamplingFailed",
    "SamplingInterrupted",
    "SpinArray",
    "Summary",
    "VarArray",
    "arrays",
    "decode",
    "decode_many",
    "quicksum",
    "sample",
]


def __getattr__(name: str) -> Any:
    module = _MODELLING.get(name)
    if module is None:
        raise AttributeError(f"module 'korvalix' has no attribute {name!r}")
    try:
        value = getattr(importlib.import_module(f".{module}", __name__), name)
    except ImportError as exc:
        if exc.name == "numpy":
            raise ImportError(f"korvalix.{name} needs NumPy: install it with 'pip install numpy'") from exc
        raise
    globals()[name] = value
    return value


def __dir__() -> list[str]:
    return sorted([*globals(), *_MODELLING])
