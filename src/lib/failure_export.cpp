// The internal-failure exception for extensions built on this module (found with dlsym, not
// through the module's namespace).
#include <Python.h>

#include "lib/errors.hpp"

/// A new reference to the internal-failure exception class, or nullptr with an exception set.
/// Called with the interpreter lock held.
extern "C" __attribute__((visibility("default"))) PyObject* korvalixfunc_internal_failure_type() {
    return Py_XNewRef(kvx::py::internal_failure_type());
}
