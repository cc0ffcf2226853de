"""korvalix: QUBO modelling over the korvalixfunc kernels.

Variables with labels (binaries, arrays of binaries, integers on weighted slots), linear and
quadratic expressions, named weighted constraints, a compiled QUBO with exports (dict,
coordinates, dense, Ising, dimod) and decoding of solver samples. ``korvalix.arrays`` moves
Quads in and out as arrays.
"""

from . import arrays
from .compiled import CompiledQubo
from .constraints import Constraint
from .decoding import Decoded, decode, decode_many
from .expressions import IntVar, LinearExpr, QuadraticExpr, VarArray, quicksum
from .model import Model

__version__ = "0.1.0"

__all__ = [
    "CompiledQubo",
    "Constraint",
    "Decoded",
    "IntVar",
    "LinearExpr",
    "Model",
    "QuadraticExpr",
    "VarArray",
    "arrays",
    "decode",
    "decode_many",
    "quicksum",
]
