// The internal-failure exception and the handling of errors fetched from the interpreter.
#pragma once

#include <Python.h>

namespace kvx::py {

/// The module's own exception class for failed computations (derived from BaseException),
/// created on first use; a borrowed reference, or nullptr with an exception set.
PyObject* internal_failure_type();

/// Makes `type` (a new reference, kept for the process) the internal-failure exception of this
/// extension, before any was created: an extension built on korvalixfunc raises korvalixfunc's own.
void adopt_internal_failure_type(PyObject* type);

/// Raises the internal-failure exception with `message`; returns nullptr.
PyObject* raise_internal(const char* message);

/// Takes the pending exception. An internal-failure exception raised inside a conversion hook is
/// not passed on as an ordinary error: a notice and its traceback go to standard error and a new
/// internal-failure exception with the same message is returned in its place.
PyObject* take_raised_exception();

}  // namespace kvx::py
