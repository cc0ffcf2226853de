// Converting Python values into the module's data, one routine per parameter kind.
#pragma once

#include <Python.h>

#include "core/records.hpp"
#include "lib/access.hpp"
#include "lib/errors.hpp"

namespace kvx::py {

// Conversions, one per parameter kind. Each returns false with an exception set, before the
// argument-prefix rule (see convert_argument).
bool convert(PyObject* object, LinArg& out);
bool convert(PyObject* object, QuadArg& out);
bool convert(PyObject* object, Index& out);          // scalar index
bool convert(PyObject* object, Coef& out);           // scalar coefficient
bool convert(PyObject* object, IndexList& out);      // list of indices
bool convert(PyObject* object, CoefList& out);       // list of coefficients
bool convert(PyObject* object, IndexListList& out);  // list of lists of indices, as a jagged array
bool convert(PyObject* object, CoefListList& out);   // list of lists of coefficients, as a jagged array

/// Converts one argument by the kind of `out`, applying the argument-prefix rule on failure.
template <class T>
bool convert_argument(PyObject* object, const char* name, T& out) {
    if (convert(object, out)) return true;
    prefix_argument_error(name);
    return false;
}

}  // namespace kvx::py
