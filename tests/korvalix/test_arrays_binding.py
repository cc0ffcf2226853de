"""korvalix._arrays is loaded from the file the import system found korvalixfunc in (its spec, not
its __file__) and uses the library's own classes: replacing attributes of the imported module, or
the module itself, before the first import of korvalix.arrays leads to an ImportError or to
correct results, never to a crash."""

import textwrap

import pytest

from support import run_child

# Runs after the setup of a case: imports korvalix.arrays and, when that works, checks that the
# functions make and read instances of the real classes and refuse the stand-ins.
EXERCISE = textwrap.dedent(
    """
    try:
        from korvalix import arrays as ka
    except ImportError as error:
        print("outcome: ImportError", error)
        raise SystemExit(0)
    q = ka.quad_from_coo([1, 0], [0, 0], [1.0, 2.0])
    assert type(q) is Quad, type(q)
    assert (q.index_list, q.index_list_list, q.coef_list_list) == ([0, 1], [[0], [0]], [[2.0], [1.0]])
    row, col, coef = ka.quad_to_coo(q)
    assert (row.tolist(), col.tolist(), coef.tolist()) == ([0, 1], [0, 0], [2.0, 1.0])
    assert real.quad_todict(q, [[5, 0], [5, 1]]) == {((5, 0), (5, 0)): 2.0, ((5, 1), (5, 0)): 1.0}
    total = ka.sum_quads([q, q, q], [1.0, 1.0, 1.0])
    assert type(total) is Quad and total.coef_list_list == [[6.0], [3.0]]
    index, coef = ka.lin_to_arrays(Lin([3], [0.5]))
    assert (index.tolist(), coef.tolist()) == ([3], [0.5])
    assert ka.energies(q, [[1, 1]], Lin([1], [0.5])).tolist() == [3.5]
    for call in (lambda: ka.quad_to_coo(StandIn()), lambda: ka.lin_to_arrays(StandIn()),
                 lambda: ka.energies(q, [[1]], StandIn())):
        try:
            call()
        except TypeError:
            pass
        else:
            raise AssertionError("a stand-in instance was accepted")
    print("outcome: works")
    """
)

PRELUDE = textwrap.dedent(
    """
    import math, sys, types
    import korvalixfunc as real
    Lin, Quad = real.Lin, real.Quad

    class StandIn:
        pass
    """
)

CASES = [
    ("patched-Quad", "real.Quad = StandIn", "works"),
    ("patched-Lin", "real.Lin = StandIn", "works"),
    ("patched-both", "real.Lin = real.Quad = type", "works"),
    ("patched-file-other-extension", "real.__file__ = math.__file__", "works"),
    ("patched-file-missing", "real.__file__ = '/nonexistent/korvalixfunc.so'", "works"),
    ("deleted-file", "del real.__file__", "works"),
    ("python-module", "fake = types.ModuleType('korvalixfunc'); fake.Lin, fake.Quad = StandIn, StandIn;"
     " fake.__file__ = real.__file__; sys.modules['korvalixfunc'] = fake", "ImportError"),
    ("other-extension", "sys.modules['korvalixfunc'] = math", "ImportError"),
    ("not-a-module", "sys.modules['korvalixfunc'] = StandIn()", "ImportError"),
]


@pytest.mark.parametrize("label, setup, expected", CASES, ids=[case[0] for case in CASES])
def test_replaced_korvalixfunc_attributes_cannot_crash(label, setup, expected):
    run = run_child(PRELUDE + setup + "\n" + EXERCISE)
    assert run.returncode == 0, f"exit {run.returncode}\n{run.stdout}{run.stderr[-3000:]}"
    assert run.stdout.split("outcome: ", 1)[1].split()[0] == expected, run.stdout
