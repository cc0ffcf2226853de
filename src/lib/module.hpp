// The module korvalixfunc as the other module of this library (korvalix._arrays) sees it.
#pragma once

#include <Python.h>

namespace kvx::py {

/// True when `module` is the module korvalixfunc that this library created (its definition is the
/// one here), so that its classes, exception and pool are the ones this library holds.
bool is_own_korvalixfunc(PyObject* module);

}  // namespace kvx::py
