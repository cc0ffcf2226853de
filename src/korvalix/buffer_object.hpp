// The buffer object that owns an output array and frees it when the last view of it goes.
#pragma once

#include <Python.h>

#include "arrays/owned_array.hpp"
#include "lib/py_ref.hpp"

namespace kvx::py {

/// Creates the class (once) and returns a new reference to it.
PyObject* create_buffer_type();

/// A new buffer object taking over the array, exporting it as a writable one-dimensional buffer of
/// `format` ("Q", "f" or "d") until its `_freeze()` makes later exports read-only; empty with an
/// exception set on failure (the array is then freed).
template <class T>
Ref new_buffer(OwnedArray<T>&& array, const char* format);

}  // namespace kvx::py
