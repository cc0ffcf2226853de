// The class Lin, created once per process at initialisation.
#pragma once

#include <Python.h>

namespace kvx::py {

/// The class object (borrowed; nullptr before initialisation).
PyTypeObject* lin_type();

/// Creates the class object on first call and returns a new reference to it.
PyObject* create_lin_type();

}  // namespace kvx::py
