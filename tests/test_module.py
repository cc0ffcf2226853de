"""Module creation: names, registration order, initialisation and sub-interpreters."""

import ctypes
import shutil
import subprocess

import pytest

import korvalixfunc as kf
from support import InternalFailure, hooks, run_child

FUNCTIONS = [
    "pow_lin_parallel", "pow_lin", "pow_cond_bin", "obj_bin", "where_list", "prod_lin",
    "times_coef_list", "times_lin", "times_coef_list_list", "times_quad", "add_lin", "add_quad",
    "quad_todict",
]


def test_all_lists_classes_then_functions_in_registration_order():
    assert kf.__all__ == ["Lin", "Quad", *FUNCTIONS]
    for name in kf.__all__:
        assert hasattr(kf, name)
    assert kf.pow_lin.__text_signature__ == "(lin)"


def test_namespace_holds_all_and_nothing_more_once_korvalix_is_loaded():
    import korvalix._arrays  # noqa: F401 - the library's other module, initialised from it

    assert {name for name in dir(kf) if name not in kf.__all__} == {
        "__all__", "__doc__", "__file__", "__loader__", "__name__", "__package__", "__spec__"}


@pytest.mark.skipif(shutil.which("nm") is None, reason="needs nm")
def test_library_exports_only_the_module_initialisations_and_the_hooks():
    listing = subprocess.run(["nm", "-D", "--defined-only", kf.__file__], capture_output=True, text=True, check=True)
    names = {line.split()[-1] for line in listing.stdout.splitlines() if line.strip()}
    initialisations = {"PyInit_korvalixfunc", "PyInit__arrays"}
    assert initialisations <= names
    others = names - initialisations
    if hooks is None:
        assert others == set()
    else:
        assert others and all(name.startswith("korvalixfunc_testing_") for name in others), sorted(others)


def test_function_objects_are_bound_to_the_module():
    for name in kf.__all__[2:]:
        function = getattr(kf, name)
        assert function.__self__ is kf
        assert function.__module__ == "korvalixfunc"
        assert function.__doc__ is None
        assert function.__text_signature__.startswith("(")


def test_internal_failure_class_is_base_exception_outside_the_namespace():
    assert InternalFailure.__bases__ == (BaseException,)
    assert not issubclass(InternalFailure, Exception)
    assert InternalFailure.__module__ == "korvalixfunc"
    assert not any(getattr(kf, name) is InternalFailure for name in dir(kf))


def test_internal_failure_escapes_except_exception():
    caught = None
    try:
        try:
            kf.Quad([5], [[5]], [[1.0]]).todense()
        except Exception:  # noqa: BLE001 - must not catch it
            pytest.fail("except Exception caught the internal failure")
    except BaseException as error:  # noqa: BLE001
        caught = error
    assert type(caught) is InternalFailure
    assert caught.args == ("index out of bounds: the len is 1 but the index is 5",)


def test_second_init_in_same_interpreter_returns_same_module():
    library = ctypes.PyDLL(kf.__file__)
    library.PyInit_korvalixfunc.restype = ctypes.py_object
    assert library.PyInit_korvalixfunc() is kf


def test_sub_interpreter_is_refused():
    script = (
        "import korvalixfunc, _testcapi\n"
        "status = _testcapi.run_in_subinterp('import korvalixfunc')\n"
        "print('status', status)\n"
    )
    run = run_child(script, timeout=60)
    assert "status -1" in run.stdout
    assert "ImportError" in run.stderr
    assert "sub-interpreters" in run.stderr
