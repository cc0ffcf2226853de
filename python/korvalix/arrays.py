"""Arrays in and out of korvalixfunc's expressions at memory speed.

Every function reads ``korvalixfunc.Lin`` and ``korvalixfunc.Quad`` instances in place and never
changes them. Their float64 forms :class:`Lin64` and :class:`Quad64` (the same lists, with float64
coefficients) are read alike: a function given them computes in float64, in the same order, and
returns float64 forms and arrays; :func:`quad_from_coo` makes one with ``dtype="float64"``.
Array results are NumPy arrays when NumPy is importable and ``array.array`` otherwise; the NumPy
arrays are views of memory this module allocated (no copy), which is freed when the last view
goes. Without NumPy, the ``(m, 2)`` label arrays of :func:`quad_to_coo` come as flat
``array.array`` objects of length ``2 * m`` (row-major).

Failures of the kind ``korvalixfunc`` raises (a row or coefficient missing from a ``Quad``, a
variable without a label) raise :class:`InternalFailure`, the very class ``korvalixfunc`` raises;
it derives from ``BaseException``. Bad arguments raise ``TypeError``/``ValueError`` naming the
argument, and an oversized request ``MemoryError``; a failed call changes nothing.
"""

from __future__ import annotations

import array as _array
from collections.abc import Sequence
from typing import TYPE_CHECKING, Any, Literal, SupportsFloat, SupportsIndex, TypeAlias, overload

import korvalixfunc as _kf

from . import _arrays
from ._arrays import InternalFailure, Lin64, Quad64

if TYPE_CHECKING:
    import numpy as np
    import numpy.typing as npt

    # The results are NumPy arrays whenever NumPy is importable, and a type checker that reads
    # these names has NumPy; without it they are array.array objects of the same typecodes.
    _Indices: TypeAlias = npt.NDArray[np.uint64]
    _Floats32: TypeAlias = npt.NDArray[np.float32]
    _Floats64: TypeAlias = npt.NDArray[np.float64]
    _Dtype: TypeAlias = Literal["float32", "float64"]

_np: Any
try:
    import numpy as _np
except ImportError:  # the array.array results
    _np = None

__all__ = ["InternalFailure", "Lin64", "Quad64", "energies", "lin_to_arrays", "linear_forms", "prod_lin",
           "quad_from_coo", "quad_to_coo", "sum_quads"]

_DTYPES = {"Q": "uint64", "f": "float32", "d": "float64"}


def _result(buffer: _arrays.Buffer, typecode: str, columns: int = 1) -> Any:
    """The buffer as a NumPy array (a view: no copy) or as an array.array (one copy)."""
    if _np is not None:
        values = _np.frombuffer(buffer, dtype=_DTYPES[typecode])
        return values.reshape(-1, columns) if columns != 1 else values
    out = _array.array(typecode)
    out.frombytes(buffer)
    return out


@overload
def quad_from_coo(row: Any, col: Any, coef: Any, dtype: Literal["float32"] = ...) -> _kf.Quad: ...
@overload
def quad_from_coo(row: Any, col: Any, coef: Any, dtype: Literal["float64"]) -> Quad64: ...
def quad_from_coo(row: Any, col: Any, coef: Any, dtype: _Dtype = "float32") -> _kf.Quad | Quad64:
    """A ``Quad`` (or, with ``dtype="float64"``, a :class:`Quad64`) from coordinate arrays.

    Parameters
    ----------
    row, col : 1-D arrays (any buffer of a native integer format) or sequences of ints
        The row and column variable of each entry, from 0 to 2**64 - 1.
    coef : 1-D array (any native numeric format) or sequence of numbers
        The coefficient of each entry: narrowed to float32 (nearest, ties to even; too large
        magnitudes become infinities) for a ``Quad``, read as float64 for a ``Quad64``.
    dtype : {"float32", "float64"}
        The coefficient type of the result.

    Returns
    -------
    korvalixfunc.Quad or Quad64
        One row per distinct row variable, ascending; within a row the entries sorted by column,
        equal columns kept in input order. Entries are neither summed nor dropped.

    Raises
    ------
    ValueError
        Lengths that differ, a negative index, an array of more than one dimension, a ``dtype``
        other than the two.
    TypeError
        A non-integral index (a float), a value that is not a number.

    Examples
    --------
    >>> q = quad_from_coo([1, 0, 1], [2, 0, 1], [0.5, 1.0, 2.0])
    >>> q.index_list, q.index_list_list, q.coef_list_list
    ([0, 1], [[0], [1, 2]], [[1.0], [2.0, 0.5]])
    >>> quad_from_coo([0], [1], [0.1]).coef_list_list, quad_from_coo([0], [1], [0.1], dtype="float64").coef_list_list
    ([[0.10000000149011612]], [[0.1]])
    """
    if dtype == "float64":
        return _arrays.quad64_from_coo(row, col, coef)
    if dtype != "float32":
        raise ValueError(f"dtype must be 'float32' or 'float64', not {dtype!r}")
    return _arrays.quad_from_coo(row, col, coef)


@overload
def quad_to_coo(quad: _kf.Quad, binindex_index: Sequence[Sequence[SupportsIndex]] | None = None) -> tuple[_Indices, _Indices, _Floats32]: ...
@overload
def quad_to_coo(quad: Quad64, binindex_index: None = None) -> tuple[_Indices, _Indices, _Floats64]: ...
def quad_to_coo(quad: _kf.Quad | Quad64, binindex_index: Sequence[Sequence[SupportsIndex]] | None = None) -> tuple[_Indices, _Indices, _Floats32 | _Floats64]:
    """The entries of a ``Quad`` as coordinate arrays ``(row, col, coef)``.

    The rules are ``korvalixfunc.quad_todict``'s: term (i, j) of row i < len(index_list) takes
    ``coef_list_list[i][j]``; terms of equal key are summed as a float32 left fold in flat term
    order (row by row, then by position); keys ascending. Without a label table the key is
    (row variable, column variable) and ``row``, ``col`` are uint64 arrays of shape (m,); with one
    (the form of ``quad_todict``'s ``binindex_index``), the key is the pair of label pairs and
    ``row``, ``col`` have shape (m, 2). ``coef`` is float32 of shape (m,). A ``Quad64`` is
    exported alike with float64 sums and coefficients (and without a label table).

    Parameters
    ----------
    quad : korvalixfunc.Quad or Quad64
        The expression, read in place.
    binindex_index : sequence of pairs of ints, optional
        The two labels of each variable (``quad_todict``'s label table); for a ``Quad`` only.

    Returns
    -------
    (row, col, coef)
        uint64 keys and float32 coefficients (``array.array`` objects without NumPy).

    Raises
    ------
    InternalFailure
        A row of ``index_list_list`` or ``coef_list_list`` missing, a term without its
        coefficient, a variable without two labels: the messages of ``quad_todict``.

    Examples
    --------
    >>> from korvalixfunc import Quad
    >>> row, col, coef = quad_to_coo(Quad([0, 0], [[1, 1], [1]], [[1.0, 2.0], [4.0]]))
    >>> row.tolist(), col.tolist(), coef.tolist()
    ([0], [1], [7.0])
    >>> quad_to_coo(Quad64([0, 0], [[1, 1], [1]], [[2.0**24, 1.0], [0.5]]))[2].tolist()
    [16777217.5]
    """
    if isinstance(quad, Quad64):
        if binindex_index is not None:
            raise TypeError("argument 'binindex_index': a Quad64 is exported without a label table")
        row, col, coef = _arrays.quad64_to_coo(quad)
        return _result(row, "Q"), _result(col, "Q"), _result(coef, "d")
    row, col, coef = _arrays.quad_to_coo(quad, binindex_index)
    columns = 1 if binindex_index is None else 2
    return _result(row, "Q", columns), _result(col, "Q", columns), _result(coef, "f")


@overload
def lin_to_arrays(lin: _kf.Lin) -> tuple[_Indices, _Floats32]: ...
@overload
def lin_to_arrays(lin: Lin64) -> tuple[_Indices, _Floats64]: ...
def lin_to_arrays(lin: _kf.Lin | Lin64) -> tuple[_Indices, _Floats32 | _Floats64]:
    """A ``Lin``'s two lists as arrays ``(index, coef)``, as held (the two lengths may differ).

    Parameters
    ----------
    lin : korvalixfunc.Lin or Lin64
        The expression, read in place.

    Returns
    -------
    (index, coef)
        uint64 and float32 arrays (float64 for a ``Lin64``; ``array.array`` objects without NumPy).

    Examples
    --------
    >>> from korvalixfunc import Lin
    >>> index, coef = lin_to_arrays(Lin([3, 5], [0.5, 2.0]))
    >>> index.tolist(), coef.tolist()
    ([3, 5], [0.5, 2.0])
    >>> lin_to_arrays(Lin64([3], [0.1]))[1].tolist()
    [0.1]
    """
    if isinstance(lin, Lin64):
        index, coef = _arrays.lin64_to_arrays(lin)
        return _result(index, "Q"), _result(coef, "d")
    index, coef = _arrays.lin_to_arrays(lin)
    return _result(index, "Q"), _result(coef, "f")


@overload
def sum_quads(quads: Sequence[_kf.Quad], factors: Any) -> _kf.Quad: ...
@overload
def sum_quads(quads: Sequence[Quad64], factors: Any) -> Quad64: ...
def sum_quads(quads: Sequence[Any], factors: Any) -> _kf.Quad | Quad64:
    """The weighted sum of many ``Quad``s in one pass.

    Bit for bit the result of the left fold
    ``add_quad(...add_quad(add_quad(q0, q1, f0, f1), q2, 1.0, f2)..., q[k-1], 1.0, f[k-1])``;
    ``times_quad(f0, q0)`` for one operand, an empty ``Quad`` for none, ``add_quad`` itself for
    two (NaN matching NaN, as everywhere in korvalixfunc). For more, when every operand that the
    fold reads is in row order (row variables and each row's columns non-decreasing, as
    ``quad_from_coo`` and the kernels make them, with one coefficient per column), one k-way merge
    computes it, in time about linear in the total size; otherwise the fold itself runs, with its
    failures (``InternalFailure``). Operands that are ``Quad64`` (all of them, as the first one
    says) are summed alike in float64, the factors read as float64, into a ``Quad64``.

    Parameters
    ----------
    quads : sequence of korvalixfunc.Quad, or of Quad64
        The operands, read in place.
    factors : sequence of float
        One factor per operand.

    Returns
    -------
    korvalixfunc.Quad or Quad64
        A new ``Quad`` (``Quad64``); the operands are not changed.

    Raises
    ------
    InternalFailure
        The failures of the fold ``add_quad`` (an operand missing a row or a coefficient).
    ValueError, TypeError
        As many factors as operands are needed; every operand is a ``Quad``.

    Examples
    --------
    >>> from korvalixfunc import Quad
    >>> q = sum_quads([Quad([0], [[0]], [[1.0]])] * 3, [1.0, 2.0, -3.0])
    >>> q.index_list, q.index_list_list, q.coef_list_list
    ([0], [[]], [[]])
    >>> sum_quads([Quad64([0], [[0]], [[2.0**24]]), Quad64([0], [[0]], [[1.0]])] * 2, [1, 1, 1, 1]).coef_list_list
    [[33554434.0]]
    """
    if isinstance(quads, Sequence) and len(quads) and isinstance(quads[0], Quad64):
        return _arrays.sum_quads64(quads, factors)
    return _arrays.sum_quads(quads, factors)


@overload
def prod_lin(lin: _kf.Lin, lin_: _kf.Lin) -> _kf.Quad: ...
@overload
def prod_lin(lin: Lin64, lin_: Lin64) -> Quad64: ...
def prod_lin(lin: _kf.Lin | Lin64, lin_: Any) -> _kf.Quad | Quad64:
    """The product of two ``Lin``s as a ``Quad``: bit for bit ``korvalixfunc.prod_lin(lin, lin_)``,
    failures included (:class:`InternalFailure` with the same messages), computed on the calling
    thread without starting threads, so that the many small products of modelling code cost
    about a microsecond each. Two ``Lin64`` give their product alike in float64, a ``Quad64``.

    Parameters
    ----------
    lin, lin_ : korvalixfunc.Lin, or both Lin64
        The two factors, read in place.

    Returns
    -------
    korvalixfunc.Quad or Quad64
        Bit for bit the terms of ``korvalixfunc.prod_lin(lin, lin_)`` (in float64 for ``Lin64``).

    Raises
    ------
    InternalFailure
        The failures of ``korvalixfunc.prod_lin``, with its messages.

    Examples
    --------
    >>> from korvalixfunc import Lin
    >>> q = prod_lin(Lin([2], [1.0]), Lin([1, 3], [5.0, 7.0]))
    >>> q.index_list, q.index_list_list, q.coef_list_list
    ([1, 2], [[2], [3]], [[5.0], [7.0]])
    >>> prod_lin(Lin64([0], [0.1]), Lin64([1], [3.0])).coef_list_list
    [[0.30000000000000004]]
    """
    if isinstance(lin, Lin64):
        return _arrays.prod_lin64(lin, lin_)
    return _arrays.prod_lin(lin, lin_)


@overload
def energies(quad: _kf.Quad, samples: Any, lin: _kf.Lin | None = None, offset: SupportsFloat = 0.0) -> _Floats64: ...
@overload
def energies(quad: Quad64, samples: Any, lin: Lin64 | None = None, offset: SupportsFloat = 0.0) -> _Floats64: ...
def energies(quad: _kf.Quad | Quad64, samples: Any, lin: Any = None, offset: SupportsFloat = 0.0) -> _Floats64:
    """The energy of each sample: a float64 array of shape (number of samples,).

    ``samples`` is a 2-D array (samples x variables; variable v is column v) of 0/1 values (a
    NumPy array or other buffer of bool, int or float, float16 and long double included, in either
    byte order and any alignment or strides, or a sequence of equally long sequences). The energy of a
    sample is the sum in float64, in term order (the ``Quad``'s terms paired as
    ``quad_todict`` pairs them, row by row, then ``lin``'s), of the float32 coefficients of the
    terms whose variables are all 1, plus ``offset`` (a float64) at the end. The samples are
    spread over the worker pool; the result does not depend on the number of threads. A
    ``Quad64`` (with a ``Lin64``, if any) is summed alike from its float64 coefficients.

    Parameters
    ----------
    quad : korvalixfunc.Quad or Quad64
        The quadratic terms, read in place.
    samples : 2-D array or sequence of sequences
        The samples, one per row.
    lin : korvalixfunc.Lin (Lin64 with a Quad64), optional
        Linear terms added after the quadratic ones.
    offset : float
        Added to every energy at the end.

    Returns
    -------
    numpy.ndarray
        float64 (an ``array.array`` without NumPy).

    Raises
    ------
    ValueError
        A value other than 0 or 1, a variable not below the number of columns, samples that are
        not two-dimensional.

    Examples
    --------
    >>> from korvalixfunc import Quad, Lin
    >>> energies(Quad([0], [[1]], [[2.0]]), [[1, 1], [1, 0]], Lin([1], [0.5]), offset=1.0).tolist()
    [3.5, 1.0]
    >>> energies(Quad64([0], [[1]], [[2.0**24]]), [[1, 1]], Lin64([1], [1.0])).tolist()
    [16777217.0]
    """
    if isinstance(quad, Quad64):
        buffer = _arrays.energies64(quad, samples, lin, offset)
    else:
        buffer = _arrays.energies(quad, samples, lin, offset)
    values: _Floats64 = _result(buffer, "d")
    return values


def linear_forms(samples: Any, index: Any, coef: Any, starts: Any) -> _Floats64:
    """Many linear forms over the variables of many samples: a float64 array of shape
    (number of samples, number of forms).

    ``samples`` is read as :func:`energies` reads it. The forms are given flat: ``index`` (slot
    numbers, any native integer format, none negative) and ``coef`` (any native numeric format,
    read as float64, not narrowed) hold the terms, equally many; form ``f`` is made of terms
    ``starts[f]`` up to ``starts[f + 1]`` (the last form up to the end; terms before ``starts[0]``
    belong to no form). Entry ``(s, f)`` is the float64 sum, in term order, of the coefficients of
    form ``f``'s terms whose slot is 1 in sample ``s`` (0.0 for none). The samples are spread over
    the worker pool; the result does not depend on the number of threads. Without NumPy, the
    result is a flat ``array.array`` (row-major).

    Parameters
    ----------
    samples : 2-D array or sequence of sequences
        The samples, one per row.
    index, coef : 1-D arrays or sequences
        The terms of all forms, form by form.
    starts : 1-D array or sequence of ints
        The first term of each form.

    Returns
    -------
    numpy.ndarray
        float64 of shape (samples, forms).

    Raises
    ------
    ValueError
        A sample value other than 0 or 1 (the messages of :func:`energies`), a slot not below the
        number of columns, lengths of ``index`` and ``coef`` that differ, ``starts`` that decrease
        or pass the number of terms, arrays of the wrong number of dimensions.

    Examples
    --------
    >>> linear_forms([[1, 0, 1], [0, 1, 1]], [0, 2, 1], [1.5, 2.0, -1.0], [0, 2]).tolist()
    [[3.5, 0.0], [2.0, -1.0]]
    """
    buffer = _arrays.linear_forms(samples, index, coef, starts)
    values: Any = _result(buffer, "d")
    if _np is None:
        flat: _Floats64 = values
        return flat
    forms = len(starts)
    if forms:
        by_sample: _Floats64 = values.reshape(-1, forms)
        return by_sample
    # no forms: the number of samples is not in the (empty) result
    shape = None if hasattr(samples, "__len__") else memoryview(samples).shape
    rows = len(samples) if shape is None else (shape[0] if shape else 0)
    forms_of_none: _Floats64 = values.reshape(rows, 0)
    return forms_of_none
