// The scaling and addition functions as the module calls them: converted arguments in, result out.
#pragma once

#include <Python.h>

#include "core/records.hpp"
#include "lib/access.hpp"

namespace kvx::py::entries {

PyObject* times_coef_list(Coef a, const CoefList& coef_list);
PyObject* times_lin(Coef a, const LinArg& lin);
PyObject* times_coef_list_list(Coef a, const CoefListList& coef_list_list);
PyObject* times_quad(Coef a, const QuadArg& quad);
PyObject* add_lin(const LinArg& lin, const LinArg& lin_, Coef a, Coef a_);
PyObject* add_quad(const QuadArg& quad, const QuadArg& quad_, Coef a, Coef a_);

}  // namespace kvx::py::entries
