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
PyObject* coef_check(const IndexSpan& row, const IndexSpan& col, const NumberSpan& coef, Index num_variables);

/// coef_check's docstring (after its text signature).
inline constexpr char coef_check_doc[] =
    "The facts a compiled QUBO's checks need, read from its coordinates in one pass.\n\n"
    "Parameters\n----------\n"
    "row, col : array of uint64\n"
    "    The slots of each entry, in any order (row > col and repeated keys allowed); read in place\n"
    "    when they are contiguous uint64 arrays.\n"
    "coef : array of float32 or float64\n"
    "    The coefficients, read in place in their own precision (other numbers as float64).\n"
    "num_variables : int\n    The slots are 0 .. num_variables - 1.\n\n"
    "Returns\n-------\n"
    "tuple\n"
    "    ``(first_non_finite, all_integers, largest, heaviest_slot, heaviest_sum, smallest_nonzero,\n"
    "    nonzero, nonzero_diagonal)``: the entry of the first NaN or infinite coefficient (-1 when\n"
    "    none); whether every coefficient is a finite integer (True when there are none); the entry\n"
    "    of the largest |coef| (-1 when none); the slot whose row of magnitudes (|coef| of every\n"
    "    entry with the slot as row or column, a diagonal entry once, summed in float64) is largest\n"
    "    and that sum (-1 and 0.0 with no slots); the smallest nonzero |coef| (inf when none); the\n"
    "    number of nonzero coefficients, and of those on the diagonal. Ties go to the first; a NaN\n"
    "    counts as the largest and makes the smallest NaN, as NumPy's argmax and min have it.\n\n"
    "Raises\n------\n"
    "ValueError\n    Arrays of different lengths, or a slot at or past num_variables.\n\n"
    "Examples\n--------\n"
    ">>> from korvalix import _arrays\n"
    ">>> _arrays.coef_check([0, 0, 2, 1], [0, 1, 1, 1], [3.0, -0.5, 4.0, 0.0], 3)\n"
    "(-1, False, 2, 1, 4.5, 0.5, 3, 1)\n";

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
