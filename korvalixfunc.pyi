"""Fast, exact building blocks for QUBO models over binary variables."""

from collections.abc import Sequence
from typing import SupportsFloat, SupportsIndex, TypeAlias, final

# A variable index: an int (bool included) or any object with __index__, from 0 to 2**64 - 1.
_Index: TypeAlias = SupportsIndex
# A coefficient: a float, an int, or any object with __float__ or __index__; narrowed to float32.
_Coef: TypeAlias = SupportsFloat | SupportsIndex
# A label pair of a variable, as quad_todict writes it into its keys.
_Label: TypeAlias = tuple[int, int]

__all__ = [
    "Lin",
    "Quad",
    "pow_lin_parallel",
    "pow_lin",
    "pow_cond_bin",
    "obj_bin",
    "where_list",
    "prod_lin",
    "times_coef_list",
    "times_lin",
    "times_coef_list_list",
    "times_quad",
    "add_lin",
    "add_quad",
    "quad_todict",
]

@final
class Lin:
    """A linear expression: the sum of coef_list[k] * x[index_list[k]]."""

    def __new__(cls, index_list: Sequence[_Index], coef_list: Sequence[_Coef]) -> Lin: ...
    @property
    def index_list(self) -> list[int]: ...
    @index_list.setter
    def index_list(self, value: Sequence[_Index], /) -> None: ...
    @property
    def coef_list(self) -> list[float]: ...
    @coef_list.setter
    def coef_list(self, value: Sequence[_Coef], /) -> None: ...
    def append(self, index: _Index, a: _Coef) -> None: ...

@final
class Quad:
    """A quadratic expression in row-list form: the sum of
    coef_list_list[k][j] * x[index_list[k]] * x[index_list_list[k][j]]."""

    def __new__(
        cls,
        index_list: Sequence[_Index],
        index_list_list: Sequence[Sequence[_Index]],
        coef_list_list: Sequence[Sequence[_Coef]],
    ) -> Quad: ...
    @property
    def index_list(self) -> list[int]: ...
    @index_list.setter
    def index_list(self, value: Sequence[_Index], /) -> None: ...
    @property
    def index_list_list(self) -> list[list[int]]: ...
    @index_list_list.setter
    def index_list_list(self, value: Sequence[Sequence[_Index]], /) -> None: ...
    @property
    def coef_list_list(self) -> list[list[float]]: ...
    @coef_list_list.setter
    def coef_list_list(self, value: Sequence[Sequence[_Coef]], /) -> None: ...
    def todense(self) -> list[list[float]]:
        """The len(index_list) x len(index_list) matrix; entries on the same cell are added."""

def pow_lin_parallel(lin: Lin) -> Quad:
    """The square lin * lin, built on worker threads; equal to pow_lin(lin) bit for bit."""

def pow_lin(lin: Lin) -> Quad:
    """The square lin * lin: row i holds position i with every later position."""

def pow_cond_bin(lin: Lin, c: _Coef) -> Quad:
    """(lin + c) ** 2 for binary variables, without the constant c * c."""

def obj_bin(
    quad: Quad,
    lin: Lin,
    index_binindptr: Sequence[_Index],
    variable_A: Sequence[Sequence[_Coef]],
    variable_range: Sequence[Sequence[_Coef]],
) -> Quad:
    """quad + lin over variables, rewritten over the weighted binary slots of each variable."""

def where_list(index_list: Sequence[_Index], index: _Index) -> tuple[bool, int]:
    """(found, position) of index in a sorted list; position is the insertion point when not found."""

def prod_lin(lin: Lin, lin_: Lin) -> Quad:
    """The product lin * lin_, every pair of positions once."""

def times_coef_list(a: _Coef, coef_list: Sequence[_Coef]) -> list[float]:
    """Every coefficient multiplied by a."""

def times_lin(a: _Coef, lin: Lin) -> Lin:
    """a * lin."""

def times_coef_list_list(a: _Coef, coef_list_list: Sequence[Sequence[_Coef]]) -> list[list[float]]:
    """Every coefficient of every row multiplied by a."""

def times_quad(a: _Coef, quad: Quad) -> Quad:
    """a * quad."""

def add_lin(lin: Lin, lin_: Lin, a: _Coef, a_: _Coef) -> Lin:
    """a * lin + a_ * lin_, merged by index."""

def add_quad(quad: Quad, quad_: Quad, a: _Coef, a_: _Coef) -> Quad:
    """a * quad + a_ * quad_, rows merged by row variable."""

def quad_todict(
    qubo: Quad, binindex_index: Sequence[Sequence[_Index]]
) -> dict[tuple[_Label, _Label], float]:
    """{((a, b), (c, d)): coefficient}, keys sorted, equal keys added."""
