// The ordered table of module functions that initialisation registers.
#pragma once

#include <Python.h>

#include <span>

namespace kvx::py {

/// The module functions' definitions, in registration order.
std::span<PyMethodDef> module_functions();

}  // namespace kvx::py
