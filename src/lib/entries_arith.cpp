// Entry points of the scaling and addition functions: argument conversion around the arith kernels.
#include <Python.h>

#include "arith/linear_addition.hpp"
#include "arith/quadratic_addition.hpp"
#include "arith/scaling.hpp"
#include "lib/arguments.hpp"
#include "lib/entry.hpp"
#include "lib/functions.hpp"
#include "lib/results.hpp"

namespace kvx::py {

namespace {

PyObject* times_coef_list_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&]() -> PyObject* {
        static constexpr Signature<2> sig{"times_coef_list()", {"a", "coef_list"}};
        Coef a;
        CoefList coef_list;
        if (!parse_arguments(sig, args, nargs, kwnames, a, coef_list)) return nullptr;
        return to_result(times_coef_list(a, coef_list));
    });
}

PyObject* times_lin_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&]() -> PyObject* {
        static constexpr Signature<2> sig{"times_lin()", {"a", "lin"}};
        Coef a;
        LinArg lin;
        if (!parse_arguments(sig, args, nargs, kwnames, a, lin)) return nullptr;
        return to_result(times_lin(a, lin.record()));
    });
}

PyObject* times_coef_list_list_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                     PyObject* kwnames) noexcept {
    return guarded([&]() -> PyObject* {
        static constexpr Signature<2> sig{"times_coef_list_list()", {"a", "coef_list_list"}};
        Coef a;
        CoefListList coef_list_list;
        if (!parse_arguments(sig, args, nargs, kwnames, a, coef_list_list)) return nullptr;
        return to_result(times_coef_list_list(a, coef_list_list));
    });
}

PyObject* times_quad_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&]() -> PyObject* {
        static constexpr Signature<2> sig{"times_quad()", {"a", "quad"}};
        Coef a;
        QuadArg quad;
        if (!parse_arguments(sig, args, nargs, kwnames, a, quad)) return nullptr;
        return to_result(times_quad(a, quad.record()));
    });
}

PyObject* add_lin_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&]() -> PyObject* {
        static constexpr Signature<4> sig{"add_lin()", {"lin", "lin_", "a", "a_"}};
        LinArg lin;
        LinArg lin_;
        Coef a;
        Coef a_;
        if (!parse_arguments(sig, args, nargs, kwnames, lin, lin_, a, a_)) return nullptr;
        return to_result(add_lin(lin.record(), lin_.record(), a, a_));
    });
}

PyObject* add_quad_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&]() -> PyObject* {
        static constexpr Signature<4> sig{"add_quad()", {"quad", "quad_", "a", "a_"}};
        QuadArg quad;
        QuadArg quad_;
        Coef a;
        Coef a_;
        if (!parse_arguments(sig, args, nargs, kwnames, quad, quad_, a, a_)) return nullptr;
        return to_result(add_quad(quad.record(), quad_.record(), a, a_));
    });
}

/// PyMethodDef stores every entry as a PyCFunction; the flags tell the interpreter the real type.

}  // namespace

PyMethodDef times_coef_list_def = {"times_coef_list", as_method(times_coef_list_entry), METH_FASTCALL | METH_KEYWORDS,
                                   "times_coef_list(a, coef_list)\n--\n\n"};
PyMethodDef times_lin_def = {"times_lin", as_method(times_lin_entry), METH_FASTCALL | METH_KEYWORDS,
                             "times_lin(a, lin)\n--\n\n"};
PyMethodDef times_coef_list_list_def = {"times_coef_list_list", as_method(times_coef_list_list_entry),
                                        METH_FASTCALL | METH_KEYWORDS, "times_coef_list_list(a, coef_list_list)\n--\n\n"};
PyMethodDef times_quad_def = {"times_quad", as_method(times_quad_entry), METH_FASTCALL | METH_KEYWORDS,
                              "times_quad(a, quad)\n--\n\n"};
PyMethodDef add_lin_def = {"add_lin", as_method(add_lin_entry), METH_FASTCALL | METH_KEYWORDS,
                           "add_lin(lin, lin_, a, a_)\n--\n\n"};
PyMethodDef add_quad_def = {"add_quad", as_method(add_quad_entry), METH_FASTCALL | METH_KEYWORDS,
                            "add_quad(quad, quad_, a, a_)\n--\n\n"};

}  // namespace kvx::py
