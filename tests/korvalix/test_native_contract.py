"""korvalix._arrays comes from korvalixfunc's library, and the package refuses a library that is not
compiled, does not hold it, or states another contract number than the package expects."""

import math
import os
import re
import shutil
import textwrap

import pytest

import korvalix
import korvalixfunc as kf
from korvalix import _native
from support import run_child

TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def test_arrays_is_a_module_of_korvalixfunc_library():
    import korvalix._arrays as arrays

    assert arrays.__file__ == kf.__spec__.origin
    assert arrays.__name__ == "korvalix._arrays"
    assert korvalix._arrays is arrays
    assert arrays._native_contract == _native.NATIVE_CONTRACT


def copy_package(folder, contract):
    """A copy of the installed package korvalix in `folder`, expecting `contract`."""
    target = os.path.join(folder, "korvalix")
    shutil.copytree(os.path.dirname(korvalix.__file__), target, ignore=shutil.ignore_patterns("__pycache__"))
    loader = os.path.join(target, "_native.py")
    with open(loader) as file:
        source, count = re.subn(r"^NATIVE_CONTRACT = \d+$", f"NATIVE_CONTRACT = {contract}", file.read(), flags=re.M)
    assert count == 1
    with open(loader, "w") as file:
        file.write(source)
    return target


def import_copy(folder, code="import korvalix.arrays as ka; print('outcome: works', ka.__file__)"):
    path = os.pathsep.join([str(folder), os.path.dirname(kf.__file__), TESTS])
    return run_child(code, timeout=60, env={"PYTHONPATH": path})


@pytest.mark.parametrize("offset", [0, 1, -1])
def test_copy_of_the_package_against_the_real_library(tmp_path, offset):
    expected = _native.NATIVE_CONTRACT + offset
    package = copy_package(tmp_path, expected)
    run = import_copy(tmp_path)
    if offset == 0:
        assert run.returncode == 0, run.stderr
        assert run.stdout.startswith("outcome: works " + package), run.stdout
        return
    assert run.returncode != 0
    message = run.stderr.strip().splitlines()[-1]
    assert message.startswith("ImportError: "), run.stderr
    # Both sides, each with its path and its number.
    assert f"korvalix (at {package}) expects native contract {expected}" in message
    assert f"library {kf.__spec__.origin} provides {_native.NATIVE_CONTRACT}" in message


PRELUDE = "import math, sys, types\nimport korvalixfunc as real\n"

NOT_THE_LIBRARY = [
    ("python-module", "sys.modules['korvalixfunc'] = types.ModuleType('korvalixfunc')",
     "needs the compiled library korvalixfunc, but the imported korvalixfunc is not one"),
    ("library-without-arrays", "sys.modules['korvalixfunc'] = math",
     "does not hold it (no PyInit__arrays)"),
    ("stand-in-with-the-real-spec",
     "fake = types.ModuleType('korvalixfunc'); fake.__spec__ = real.__spec__; sys.modules['korvalixfunc'] = fake",
     "the imported korvalixfunc is not the module of the library that holds korvalix._arrays"),
]


@pytest.mark.parametrize("label, setup, message", NOT_THE_LIBRARY, ids=[case[0] for case in NOT_THE_LIBRARY])
def test_korvalixfunc_that_is_not_the_library_is_an_import_error(label, setup, message):
    if label == "library-without-arrays" and not str(math.__spec__.origin).endswith(".so"):
        pytest.skip("math is built into this interpreter")
    code = PRELUDE + setup + textwrap.dedent(
        """
        try:
            import korvalix
        except ImportError as error:
            print("outcome:", error)
        else:
            print("outcome: imported")
        """
    )
    run = run_child(code, timeout=60)
    assert run.returncode == 0, run.stderr
    assert message in run.stdout, run.stdout

