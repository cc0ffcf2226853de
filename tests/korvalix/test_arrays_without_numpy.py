"""korvalix.arrays where NumPy cannot be imported: array.array results with the same values."""

import os
import subprocess
import sys
import textwrap


def test_results_are_array_arrays_without_numpy():
    code = textwrap.dedent(
        """
        import sys
        sys.modules["numpy"] = None  # import numpy now raises ImportError
        import array
        import korvalixfunc as kf
        from korvalix import arrays as ka

        quad = ka.quad_from_coo(array.array("Q", [1, 0, 1]), (2, 0, 2), array.array("f", [0.5, 1.0, 2.0]))
        row, col, coef = ka.quad_to_coo(quad)
        assert [type(a) for a in (row, col, coef)] == [array.array] * 3
        assert (row.typecode, col.typecode, coef.typecode) == ("Q", "Q", "f")
        assert (row.tolist(), col.tolist(), coef.tolist()) == ([0, 1], [0, 2], [1.0, 2.5])
        row, col, coef = ka.quad_to_coo(quad, [[4, 5], [6, 7], [8, 9]])
        assert row.tolist() == [4, 5, 6, 7] and col.tolist() == [4, 5, 8, 9]
        index, coefs = ka.lin_to_arrays(kf.Lin([3], [1.5, 2.5]))
        assert (index.typecode, index.tolist(), coefs.tolist()) == ("Q", [3], [1.5, 2.5])
        energies = ka.energies(quad, [[1, 1, 1], [1, 0, 0]], kf.Lin([0], [1.0]), 0.5)
        assert energies.typecode == "d" and energies.tolist() == [5.0, 2.5]
        assert "numpy" not in {m for m in sys.modules if sys.modules[m] is not None}
        print("ok")
        """
    )
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=dict(os.environ),
                            timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ok"
