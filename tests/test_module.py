"""Module creation: names, registration order, initialisation and sub-interpreters."""

import ctypes

import pytest

import korvalixfunc as kf
from support import InternalFailure, run_child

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
