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
def prod_lin(lin: korvalixfunc.Lin, lin_: korvalixfunc.Lin) -> korvalixfunc.Quad: ...
def energies(
    quad: korvalixfunc.Quad, samples: Any, lin: korvalixfunc.Lin | None, offset: SupportsFloat
) -> Buffer: ...
def linear_forms(samples: Any, index: Any, coef: Any, starts: Any) -> Buffer: ...

@final
class SamplerGraph:
    """A QUBO as the samplers read it: float64 linear terms and both directions of every coupling. Immutable."""

    @property
    def num_variables(self) -> int: ...
    @property
    def num_couplings(self) -> int: ...
    @property
    def nbytes(self) -> int: ...
    @property
    def scales(self) -> tuple[float, float, float]: ...

@final
class SampleRun:
    """A sampling run on threads of its own; dropping it stops it."""

    def wait(self, timeout: SupportsFloat | None) -> bool: ...
    def stop(self, /) -> None: ...
    def progress(self, /) -> tuple[int, int, bool, bool]: ...
    def result(self, /) -> tuple[bytes, bytes, bytes]: ...
    @property
    def threads(self) -> int: ...

def sampler_graph(num_variables: int, row: Any, col: Any, coef: Any, offset: SupportsFloat) -> SamplerGraph: ...
def start_sampling(
    graph: SamplerGraph,
    method: int,
    seed: int,
    first_read: int,
    num_reads: int,
    betas: Any,  # a list of inverse temperatures, or (hot, cold, sweeps)
    polish: object,
    iterations: int,
    tenure: int,
    restart_after: int,
    free: Any,
    group_starts: Any,
    group_members: Any,
    grid_size: int,
    grid: Any,
    initial: Any,
    time_limit: SupportsFloat | None,
    target: SupportsFloat | None,
    threads: int,
) -> SampleRun: ...
def worker_threads() -> int: ...
