// The products and powers as the module calls them: converted arguments in, result out.
#pragma once

#include <Python.h>

#include "core/records.hpp"
#include "lib/access.hpp"

namespace kvx::py::entries {

PyObject* pow_lin_parallel(const LinArg& lin);
PyObject* pow_lin(const LinArg& lin);
PyObject* pow_cond_bin(const LinArg& lin, Coef c);
PyObject* prod_lin(const LinArg& lin, const LinArg& lin_);

}  // namespace kvx::py::entries
