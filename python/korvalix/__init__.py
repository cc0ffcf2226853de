"""korvalix: QUBO modelling over korvalixfunc's kernels.

``korvalix.arrays`` moves expressions in and out as arrays (NumPy when it is importable,
``array.array`` otherwise).
"""

__version__ = "0.1.0"

from . import arrays

__all__ = ["arrays"]
