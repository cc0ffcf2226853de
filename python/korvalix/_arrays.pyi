"""The native part of korvalix.arrays (use korvalix.arrays, not this)."""

from collections.abc import Buffer as _Buffer
from collections.abc import Sequence
from typing import Any, SupportsFloat, SupportsIndex, final

import korvalixfunc

@final
class Buffer:
    """Memory of an output array, freed when the last view of it goes."""

    def __buffer__(self, flags: int, /) -> memoryview: ...

class InternalFailure(BaseException): ...

def quad_from_coo(row: Any, col: Any, coef: Any) -> korvalixfunc.Quad: ...
def quad_to_coo(
    quad: korvalixfunc.Quad, binindex_index: Sequence[Sequence[SupportsIndex]] | None
) -> tuple[Buffer, Buffer, Buffer]: ...
def lin_to_arrays(lin: korvalixfunc.Lin) -> tuple[Buffer, Buffer]: ...
def sum_quads(quads: Sequence[korvalixfunc.Quad], factors: Any) -> korvalixfunc.Quad: ...
def energies(
    quad: korvalixfunc.Quad, samples: Any, lin: korvalixfunc.Lin | None, offset: SupportsFloat
) -> Buffer: ...
