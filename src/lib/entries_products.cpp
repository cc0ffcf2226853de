// The products and powers over the products kernels.
#include "lib/entries_products.hpp"

#include "lib/results.hpp"
#include "products/conditional_square.hpp"
#include "products/parallel_square.hpp"
#include "products/product.hpp"
#include "products/square.hpp"

namespace kvx::py::entries {

// The functions here hand the kernel the records held by their arguments, and to_python turns its
// result into the returned object. Unlike the linear scaling and addition wrappers, they pass the
// record itself, not a view.
PyObject* pow_lin_parallel(const LinArg& lin) { return to_python(kvx::pow_lin_parallel(lin.record())); }

PyObject* pow_lin(const LinArg& lin) { return to_python(kvx::pow_lin(lin.record())); }

PyObject* pow_cond_bin(const LinArg& lin, Coef c) { return to_python(kvx::pow_cond_bin(lin.record(), c)); }

PyObject* prod_lin(const LinArg& lin, const LinArg& lin_) {
    return to_python(kvx::prod_lin(lin.record(), lin_.record()));
}

}  // namespace kvx::py::entries
