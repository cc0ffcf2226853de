// The array parameter kinds of korvalix._arrays: index, coefficient and float64 arrays, arrays
// read in place, and sample matrices. Each is a type that the entry layer's convert_argument
// dispatches on; each names its argument in its own messages.
#pragma once

#include <Python.h>

#include <span>
#include <vector>

#include "arrays/energies.hpp"
#include "core/records.hpp"
#include "lib/buffer_view.hpp"
#include "lib/conversions.hpp"

namespace kvx::py {

// Each conversion returns false with an exception naming its argument: ValueError for a buffer of
// the wrong number of dimensions and for values out of range, TypeError (prefixed
// "argument '{name}': ") for values of the wrong kind. The buffer of an argument is taken once.

/// A one-dimensional buffer of a native integer format, or a sequence of ints; no negative value.
struct IndexArray {
    IndexList values;
};
/// A one-dimensional buffer of a native numeric format, or a sequence of numbers; narrowed to float32.
struct CoefArray {
    CoefList values;
};
/// A one-dimensional buffer of a native numeric format, or a sequence of numbers; as float64.
struct DoubleArray {
    std::vector<double> values;
};

/// An index array read in place when it is a contiguous one-dimensional buffer of uint64 in
/// native order, otherwise copied as an IndexArray: the coordinates of a large model are then not
/// copied before they are read (the lock is held, so they cannot change).
struct IndexSpan {
    BufferView view;
    IndexList copy;
    std::span<const Index> data;
};

/// A coefficient array read alike: in place when it is a contiguous buffer of float32 in native
/// order (a pickled state's coefficients), otherwise copied as a CoefArray.
struct CoefSpan {
    BufferView view;
    CoefList copy;
    std::span<const Coef> data;
};

/// A float64 array read alike, or in place as float32 when it is a contiguous buffer of those
/// (a compiled QUBO's coefficients): `single` or `data` holds the values.
struct NumberSpan {
    BufferView view;
    std::vector<double> copy;
    std::span<const float> single;
    std::span<const double> data;
    bool is_single() const { return single.data() != nullptr; }
    std::size_t size() const { return is_single() ? single.size() : data.size(); }
};

/// Samples: a two-dimensional buffer (bool, integer or float format) or a sequence of equally long
/// sequences of numbers, every value 0 or 1. The view keeps the argument's memory when the matrix
/// reads it in place (a buffer of one-byte values with contiguous rows).
struct SampleArg {
    BufferView view;
    SampleMatrix matrix;
};

bool convert(PyObject* object, const char* name, IndexArray& out);
bool convert(PyObject* object, const char* name, CoefArray& out);
bool convert(PyObject* object, const char* name, DoubleArray& out);
bool convert(PyObject* object, const char* name, IndexSpan& out);
bool convert(PyObject* object, const char* name, CoefSpan& out);
bool convert(PyObject* object, const char* name, NumberSpan& out);
bool convert(PyObject* object, const char* name, SampleArg& out);

// The same readers for a caller that matches its arguments itself.
bool read_index_array(PyObject* object, const char* name, IndexList& out);
bool read_coef_array(PyObject* object, const char* name, CoefList& out);
bool read_double_array(PyObject* object, const char* name, std::vector<double>& out);
bool read_samples(PyObject* object, const char* name, SampleArg& out);

}  // namespace kvx::py
