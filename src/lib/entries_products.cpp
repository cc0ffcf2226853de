// Module entries of the products and powers: pow_lin_parallel, pow_lin, pow_cond_bin, prod_lin.
#include "lib/arguments.hpp"
#include "lib/entry.hpp"
#include "lib/functions.hpp"
#include "lib/results.hpp"
#include "products/conditional_square.hpp"
#include "products/parallel_square.hpp"
#include "products/product.hpp"
#include "products/square.hpp"

namespace kvx::py {

namespace {

PyObject* pow_lin_parallel_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static constexpr Signature<1> sig{"pow_lin_parallel()", {"lin"}};
        LinArg lin;
        if (!parse_arguments(sig, args, nargs, kwnames, lin)) return nullptr;
        return to_result(kvx::pow_lin_parallel(lin.record()));
    });
}

PyObject* pow_lin_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static constexpr Signature<1> sig{"pow_lin()", {"lin"}};
        LinArg lin;
        if (!parse_arguments(sig, args, nargs, kwnames, lin)) return nullptr;
        return to_result(kvx::pow_lin(lin.record()));
    });
}

PyObject* pow_cond_bin_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static constexpr Signature<2> sig{"pow_cond_bin()", {"lin", "c"}};
        LinArg lin;
        Coef c = 0.0f;
        if (!parse_arguments(sig, args, nargs, kwnames, lin, c)) return nullptr;
        return to_result(kvx::pow_cond_bin(lin.record(), c));
    });
}

PyObject* prod_lin_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static constexpr Signature<2> sig{"prod_lin()", {"lin", "lin_"}};
        LinArg lin;
        LinArg lin_;
        if (!parse_arguments(sig, args, nargs, kwnames, lin, lin_)) return nullptr;
        return to_result(kvx::prod_lin(lin.record(), lin_.record()));
    });
}


}  // namespace

PyMethodDef pow_lin_parallel_def = {"pow_lin_parallel", as_method(pow_lin_parallel_entry),
                                    METH_FASTCALL | METH_KEYWORDS, "pow_lin_parallel(lin)\n--\n\n"};
PyMethodDef pow_lin_def = {"pow_lin", as_method(pow_lin_entry), METH_FASTCALL | METH_KEYWORDS,
                           "pow_lin(lin)\n--\n\n"};
PyMethodDef pow_cond_bin_def = {"pow_cond_bin", as_method(pow_cond_bin_entry), METH_FASTCALL | METH_KEYWORDS,
                                "pow_cond_bin(lin, c)\n--\n\n"};
PyMethodDef prod_lin_def = {"prod_lin", as_method(prod_lin_entry), METH_FASTCALL | METH_KEYWORDS,
                            "prod_lin(lin, lin_)\n--\n\n"};

}  // namespace kvx::py
