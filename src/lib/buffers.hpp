// Reading list arguments straight from the numeric buffer that arrays and memoryviews export.
#pragma once

#include <Python.h>

#include "core/records.hpp"

namespace kvx::py {

/// Converts `object` from its buffer when it is an exact array.array, numpy.ndarray, memoryview,
/// bytes or bytearray exporting a one-dimensional buffer of a native numeric format, and every
/// element converts without error. Returns true with the values appended to `out` (a list, or the
/// values of a jagged array whose row is being built); returns false with `out` as it was and no
/// exception set when the general path must convert it instead (another type or format, or an
/// element that the general path would refuse or might convert differently). Such objects iterate
/// over exactly their buffer's values, so the values read here are those the general path would
/// convert.
bool read_buffer(PyObject* object, IndexList& out);
bool read_buffer(PyObject* object, CoefList& out);
bool read_buffer(PyObject* object, IndexListList::Storage& out);
bool read_buffer(PyObject* object, CoefListList::Storage& out);

}  // namespace kvx::py
