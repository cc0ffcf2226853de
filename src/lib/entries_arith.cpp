// The scaling and addition functions over the arith kernels.
#include "lib/entries_arith.hpp"

#include "arith/linear_addition.hpp"
#include "arith/quadratic_addition.hpp"
#include "arith/scaling.hpp"
#include "lib/results.hpp"

namespace kvx::py::entries {

// Each function here takes the record out of any record argument, runs the kernel of the same name
// and returns what to_python makes of the result. The kvx:: qualifier selects that kernel over the
// wrapper it would otherwise share its name with.
PyObject* times_coef_list(Coef a, const CoefList& coef_list) { return to_python(kvx::times_coef_list(a, coef_list)); }

PyObject* times_lin(Coef a, const LinArg& lin) { return to_python(kvx::times_lin(a, view_of(lin.record()))); }

PyObject* times_coef_list_list(Coef a, const CoefListList& coef_list_list) {
    return to_python(kvx::times_coef_list_list(a, coef_list_list));
}

PyObject* times_quad(Coef a, const QuadArg& quad) { return to_python(kvx::times_quad(a, quad.record())); }

// Both operands go in as views from view_of, while add_quad passes its records themselves.
PyObject* add_lin(const LinArg& lin, const LinArg& lin_, Coef a, Coef a_) {
    return to_python(kvx::add_lin(view_of(lin.record()), view_of(lin_.record()), a, a_));
}

PyObject* add_quad(const QuadArg& quad, const QuadArg& quad_, Coef a, Coef a_) {
    return to_python(kvx::add_quad(quad.record(), quad_.record(), a, a_));
}

}  // namespace kvx::py::entries
