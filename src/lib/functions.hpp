// The method definitions of the module functions, each defined beside its entry point.
#pragma once

#include <Python.h>

namespace kvx::py {

// Each definition uses METH_FASTCALL | METH_KEYWORDS and the docstring "name(params)\n--\n\n",
// so that __text_signature__ is "(params)" and __doc__ is None.
extern PyMethodDef pow_lin_parallel_def;
extern PyMethodDef pow_lin_def;
extern PyMethodDef pow_cond_bin_def;
extern PyMethodDef obj_bin_def;
extern PyMethodDef where_list_def;
extern PyMethodDef prod_lin_def;
extern PyMethodDef times_coef_list_def;
extern PyMethodDef times_lin_def;
extern PyMethodDef times_coef_list_list_def;
extern PyMethodDef times_quad_def;
extern PyMethodDef add_lin_def;
extern PyMethodDef add_quad_def;
extern PyMethodDef quad_todict_def;

}  // namespace kvx::py
