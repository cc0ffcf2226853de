// The functions of korvalix._arrays: implementations over converted arguments, and their table.
#pragma once

#include <Python.h>

#include "korvalix/inputs.hpp"
#include "korvalix/wide_types.hpp"
#include "lib/access.hpp"
#include "lib/conversions.hpp"

namespace kvx::py {

/// The module's functions, ending with an empty entry (see registry.cpp).
PyMethodDef* arrays_functions();

namespace arrays_entries {

// Each receives its arguments converted by the kinds of its parameters and returns a new
// reference, or nullptr with an exception set.
PyObject* quad_from_coo(const IndexArray& row, const IndexArray& col, const CoefArray& coef);
PyObject* quad_to_coo(const QuadArg& quad, Optional<LabelTableArg>& binindex_index);
PyObject* lin_to_arrays(const LinArg& lin);
PyObject* sum_quads(const QuadSequence& quads, const CoefArray& factors);
PyObject* energies(const QuadArg& quad, const SampleArg& samples, const Optional<LinArg>& lin, double offset);
PyObject* linear_forms(const SampleArg& samples, IndexArray& index, DoubleArray& coef, IndexArray& starts);
PyObject* prod_lin(const LinArg& lin, const LinArg& lin_);

// The float64 forms, over Lin64 and Quad64.
PyObject* quad64_from_coo(const IndexArray& row, const IndexArray& col, const DoubleArray& coef);
PyObject* quad64_to_coo(const Quad64Arg& quad);
PyObject* lin64_to_arrays(const Lin64Arg& lin);
PyObject* sum_quads64(const Quad64Sequence& quads, const DoubleArray& factors);
PyObject* energies64(const Quad64Arg& quad, const SampleArg& samples, const Optional<Lin64Arg>& lin, double offset);
PyObject* prod_lin64(const Lin64Arg& lin, const Lin64Arg& lin_);

// korvalixfunc's expression functions over Lin64 and Quad64, with the same arguments, checks and
// ordering, the coefficients in double.
PyObject* add_lin64(const Lin64Arg& lin, const Lin64Arg& lin_, double a, double a_);
PyObject* add_quad64(const Quad64Arg& quad, const Quad64Arg& quad_, double a, double a_);
PyObject* times_lin64(double a, const Lin64Arg& lin);
PyObject* times_quad64(double a, const Quad64Arg& quad);
PyObject* pow_lin64(const Lin64Arg& lin);
PyObject* pow_cond_bin64(const Lin64Arg& lin, double c);
PyObject* obj_bin64(const Quad64Arg& quad, const Lin64Arg& lin, const IndexList& index_binindptr,
                    const Jagged<Coef64>& variable_A, const Jagged<Coef64>& variable_range);
PyObject* quad64_todict(const Quad64Arg& qubo, LabelTableArg& binindex_index);

}  // namespace arrays_entries

}  // namespace kvx::py
