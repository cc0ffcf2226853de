// The internal-failure exception, the argument-prefix rule and the C++ exception guard.
#pragma once

#include <Python.h>

#include "core/failure.hpp"

namespace kvx::py {

/// The module's own exception class for failed computations (derived from BaseException),
/// created on first use; a borrowed reference, or nullptr with an exception set.
PyObject* internal_failure_type();

/// Raises the internal-failure exception with `message`; returns nullptr.
PyObject* raise_internal(const char* message);

/// Raises the internal-failure exception with the failure's message; returns nullptr.
PyObject* raise_failure(const Failure& failure);

/// After the interpreter failed to create part of a result: prints its pending error and raises
/// the internal-failure exception "Python API call failed"; returns nullptr.
PyObject* raise_api_failure();

/// Takes the pending exception. An internal-failure exception raised inside a conversion hook is
/// not passed on as an ordinary error: a notice and its traceback go to standard error and a new
/// internal-failure exception with the same message is returned in its place.
PyObject* take_raised_exception();

/// After a failed conversion of parameter `name`: an exact TypeError is replaced by
/// TypeError("argument '{name}': {message}") keeping its __cause__; other errors stay as they are.
void prefix_argument_error(const char* name);

/// Turns a C++ exception that reached an entry point into a Python error: std::bad_alloc and
/// std::length_error become MemoryError, anything else the internal failure. Returns nullptr.
/// Must be called from a catch block.
PyObject* exception_to_python() noexcept;

}  // namespace kvx::py
