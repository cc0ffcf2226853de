// Reading the array arguments of korvalix._arrays: index and coefficient arrays, sample matrices.
#pragma once

#include <Python.h>

#include <vector>

#include "arrays/energies.hpp"
#include "core/records.hpp"
#include "lib/buffer_view.hpp"

namespace kvx::py {

// Each reads argument `name` and returns false with an exception naming it: ValueError for a
// buffer of the wrong number of dimensions and for values out of range, TypeError (prefixed
// "argument '{name}': ") for values of the wrong kind.

/// A one-dimensional buffer of a native integer format, or a sequence of ints; no negative value.
bool read_index_array(PyObject* object, const char* name, IndexList& out);
/// A one-dimensional buffer of a native numeric format, or a sequence of numbers; narrowed to float32.
bool read_coef_array(PyObject* object, const char* name, CoefList& out);
/// A one-dimensional buffer of a native numeric format, or a sequence of numbers; as float64.
bool read_double_array(PyObject* object, const char* name, std::vector<double>& out);
/// Samples read from an argument: the matrix, and the view that keeps the argument's memory when
/// the matrix reads it in place (a buffer of one-byte values with contiguous rows).
struct SampleArg {
    BufferView view;
    SampleMatrix matrix;
};

/// A two-dimensional buffer (bool, integer or float format) or a sequence of equally long
/// sequences of numbers, every value 0 or 1.
bool read_samples(PyObject* object, const char* name, SampleArg& out);

}  // namespace kvx::py
