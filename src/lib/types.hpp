// The class objects of Lin and Quad, created once per process at initialisation.
#pragma once

#include <Python.h>

namespace kvx::py {

/// The class objects (borrowed; nullptr before initialisation).
PyTypeObject* lin_type();
PyTypeObject* quad_type();

/// Creates the class object on first call and returns a new reference to it.
PyObject* create_lin_type();
PyObject* create_quad_type();

/// "'{T}' object cannot be converted to '{target}'", with {T} the qualified name of the object's type.
void raise_cannot_convert(PyObject* object, const char* target);

}  // namespace kvx::py
