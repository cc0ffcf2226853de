// The function table of korvalix._arrays.
#pragma once

#include <Python.h>

namespace kvx::py {

/// The module's functions, ending with an empty entry.
PyMethodDef* arrays_functions();

}  // namespace kvx::py
