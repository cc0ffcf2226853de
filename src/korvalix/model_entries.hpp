// The modelling layer's single passes in korvalix._arrays: a Lin as a diagonal Quad, sizes, a
// Quad as flat arrays and back (for pickling), a QUBO split for dimod.
#pragma once

#include <Python.h>

#include "korvalix/inputs.hpp"
#include "lib/access.hpp"
#include "lib/conversions.hpp"
#include "korvalix/wide_types.hpp"

namespace kvx::py {

/// The functions, ending with an empty entry (see registry.cpp).
PyMethodDef* model_functions();

namespace model_entries {

// Each receives its arguments converted by the kinds of its parameters and returns a new
// reference, or nullptr with an exception set.
PyObject* lin_to_diagonal_quad(const LinArg& lin);
PyObject* lin_size(const LinArg& lin);
PyObject* quad_sizes(const QuadArg& quad);
PyObject* quad_to_flat(const QuadArg& quad);
PyObject* quad_from_flat(const IndexSpan& rows, const IndexSpan& offsets, const IndexSpan& columns,
                         const CoefSpan& coefs, const Optional<Index>& limit);
PyObject* split_qubo(const IndexSpan& row, const IndexSpan& col, const CoefSpan& coef, Index num_variables);

// The float64 forms, over Lin64 and Quad64 and float64 coefficient arrays.
PyObject* lin64_to_diagonal_quad(const Lin64Arg& lin);
PyObject* lin64_size(const Lin64Arg& lin);
PyObject* quad64_sizes(const Quad64Arg& quad);
PyObject* quad64_to_flat(const Quad64Arg& quad);
PyObject* quad64_from_flat(const IndexSpan& rows, const IndexSpan& offsets, const IndexSpan& columns,
                           const DoubleArray& coefs, const Optional<Index>& limit);
PyObject* split_qubo64(const IndexSpan& row, const IndexSpan& col, const DoubleArray& coef, Index num_variables);

}  // namespace model_entries

}  // namespace kvx::py
