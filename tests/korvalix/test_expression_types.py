"""The static types of expression arithmetic, as mypy --strict sees them (``typing.assert_type``)."""

from __future__ import annotations

import subprocess
import sys
import textwrap

import pytest

pytest.importorskip("mypy")

SNIPPET = '''
from typing import assert_type

import numpy as np
import numpy.typing as npt

import korvalix as kx
from korvalix.expressions import IntVar, LinearExpr, QuadraticExpr

m = kx.Model()
x = m.binary("x")
y = m.binary("y")
k = m.integer("k", 0, 3)
q = x * y

assert_type(x + y, LinearExpr)
assert_type(x - 1, LinearExpr)
assert_type(x + 2.5, LinearExpr)
assert_type(1 + x, LinearExpr)
assert_type(1 - x, LinearExpr)
assert_type(2 * x, LinearExpr)
assert_type(x * 0.5, LinearExpr)
assert_type(x / 2, LinearExpr)
assert_type(-x, LinearExpr)
assert_type(k + x, LinearExpr)
assert_type(x * y, QuadraticExpr)
assert_type(x * k, QuadraticExpr)
assert_type(x ** 2, QuadraticExpr)
assert_type(x + q, QuadraticExpr)
assert_type(q + x, QuadraticExpr)
assert_type(q - 1, QuadraticExpr)
assert_type(2 * q, QuadraticExpr)
assert_type(1 - q, QuadraticExpr)
assert_type(k, IntVar)

v = m.binary_array("v", 4)
g = m.binary_array("g", (2, 3))
s = m.spin_array("s", 3)
a = m.integer_array("a", 2, 0, 3)
assert_type(v, kx.VarArray[tuple[int]])
assert_type(v[0], LinearExpr)
assert_type(v[0] + v[1], LinearExpr)
assert_type(v[1:], kx.VarArray)
assert_type(v[np.arange(2)], kx.VarArray)
assert_type(g[0, 1], LinearExpr)
assert_type(g[0], kx.VarArray[tuple[int]])
assert_type(g[:, 1], kx.VarArray[tuple[int]])
assert_type(g[0][1] * v[2], QuadraticExpr)
assert_type(s[0] * s[1], QuadraticExpr)
assert_type(s[1:], kx.SpinArray)
assert_type(a[0], IntVar)
assert_type(a[0] + 1, LinearExpr)
assert_type(v.sum() == 2, kx.Comparison[LinearExpr])
assert_type(x * y <= 1, kx.Comparison[QuadraticExpr])

c = m.compile()
assert_type(c, kx.CompiledQubo)
assert_type(c.energies([[0] * c.num_variables]), npt.NDArray[np.float64])
assert_type(c.sample(num_reads=1, seed=1), kx.SampleResult)
assert_type(c.decode([0] * c.num_variables), kx.Decoded)
'''


def test_arithmetic_keeps_linear_expressions_linear(tmp_path) -> None:
    path = tmp_path / "snippet.py"
    path.write_text(textwrap.dedent(SNIPPET))
    done = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--cache-dir", str(tmp_path / "cache"),
                           str(path)], capture_output=True, text=True)
    assert done.returncode == 0, done.stdout + done.stderr
