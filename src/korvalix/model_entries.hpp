// The function table of korvalix._arrays' single passes for the modelling layer.
#pragma once

#include <Python.h>

namespace kvx::py {

/// The functions, ending with an empty entry.
PyMethodDef* model_functions();

}  // namespace kvx::py
