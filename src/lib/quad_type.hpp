// The class Quad, created once per process at initialisation.
#pragma once

#include <Python.h>

namespace kvx::py {

/// The class object (borrowed; nullptr before initialisation).
PyTypeObject* quad_type();

/// Creates the class object on first call and returns a new reference to it.
PyObject* create_quad_type();

}  // namespace kvx::py
