"""Temporary stand-in for the native arrays module (same API, NumPy and the kernels)."""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any

import numpy as np

import korvalixfunc as kf


def quad_from_coo(row: Any, col: Any, coef: Any) -> kf.Quad:
    row = np.asarray(row, dtype=np.uint64)
    col = np.asarray(col, dtype=np.uint64)
    coef = np.asarray(coef, dtype=np.float32)
    if not (len(row) == len(col) == len(coef)):
        raise ValueError("argument 'col': length differs from 'row'")
    order = np.lexsort((col, row))
    row, col, coef = row[order], col[order], coef[order]
    rows, starts = np.unique(row, return_index=True)
    ends = list(starts[1:]) + [len(row)]
    return kf.Quad(rows,  # type: ignore[arg-type]
                   [col[s:e] for s, e in zip(starts, ends)], [coef[s:e] for s, e in zip(starts, ends)])


def quad_to_coo(quad: kf.Quad, binindex_index: Any = None) -> tuple[Any, Any, Any]:
    il = quad.index_list
    ill = quad.index_list_list
    cll = quad.coef_list_list
    n = sum(len(r) for r in ill[: len(il)])
    rows = np.repeat(np.asarray(il, dtype=np.uint64), [len(r) for r in ill[: len(il)]]) if n else np.zeros(0, np.uint64)
    cols = np.concatenate([np.asarray(r, dtype=np.uint64) for r in ill[: len(il)]] + [np.zeros(0, np.uint64)])
    coefs = np.concatenate([np.asarray(r, dtype=np.float32) for r in cll[: len(il)]] + [np.zeros(0, np.float32)])
    if binindex_index is not None:
        lab = np.asarray([list(x[:2]) for x in binindex_index], dtype=np.uint64).reshape(-1, 2)
        r2, c2 = lab[rows], lab[cols]
        order = np.lexsort((c2[:, 1], c2[:, 0], r2[:, 1], r2[:, 0]))
        r2, c2, coefs = r2[order], c2[order], coefs[order]
        key = np.concatenate([r2, c2], axis=1)
        if len(key):
            new = np.concatenate([[True], np.any(key[1:] != key[:-1], axis=1)])
        else:
            new = np.zeros(0, bool)
        idx = np.flatnonzero(new)
        sums = np.add.reduceat(coefs, idx) if len(idx) else np.zeros(0, np.float32)
        return r2[idx], c2[idx], sums.astype(np.float32)
    order = np.lexsort((cols, rows))
    rows, cols, coefs = rows[order], cols[order], coefs[order]
    if len(rows):
        new = np.concatenate([[True], (rows[1:] != rows[:-1]) | (cols[1:] != cols[:-1])])
    else:
        new = np.zeros(0, bool)
    idx = np.flatnonzero(new)
    sums = np.add.reduceat(coefs, idx) if len(idx) else np.zeros(0, np.float32)
    return rows[idx], cols[idx], sums.astype(np.float32)


def lin_to_arrays(lin: kf.Lin) -> tuple[Any, Any]:
    return np.asarray(lin.index_list, dtype=np.uint64), np.asarray(lin.coef_list, dtype=np.float32)


def sum_quads(quads: Sequence[kf.Quad], factors: Sequence[float]) -> kf.Quad:
    if len(quads) != len(factors):
        raise ValueError("argument 'factors': length differs from 'quads'")
    if not quads:
        return kf.Quad([], [], [])
    if len(quads) == 1:
        return kf.times_quad(factors[0], quads[0])
    acc = kf.add_quad(quads[0], quads[1], factors[0], factors[1])
    for q, f in zip(quads[2:], factors[2:]):
        acc = kf.add_quad(acc, q, 1.0, f)
    return acc


def energies(quad: kf.Quad, samples: Any, lin: kf.Lin | None = None, offset: float = 0.0) -> Any:
    s = np.asarray(samples)
    if s.ndim != 2:
        raise ValueError("argument 'samples': expected a 2-D array")
    if not np.all((s == 0) | (s == 1)):
        raise ValueError("argument 'samples': values other than 0 and 1")
    s = s.astype(np.float64)
    r, c, v = quad_to_coo(quad)
    if len(r) and (r.max() >= s.shape[1] or c.max() >= s.shape[1]):
        raise ValueError("argument 'samples': variable index not below the number of columns")
    e = (s[:, r.astype(np.intp)] * s[:, c.astype(np.intp)]) @ v.astype(np.float64)
    if lin is not None:
        i, w = lin_to_arrays(lin)
        e = e + s[:, i.astype(np.intp)] @ w.astype(np.float64)
    return e + offset
