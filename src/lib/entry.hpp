// What every entry point of the module shares: the exception guard and the function table.
#pragma once

#include <Python.h>

#include <new>
#include <utility>

namespace kvx::py {

/// Turns a C++ exception that reached an entry point into a Python error: std::bad_alloc and
/// std::length_error become MemoryError, anything else the internal failure. Returns nullptr.
PyObject* exception_to_python() noexcept;

/// Runs an entry's body so that no C++ exception reaches the interpreter.
template <class Body>
auto guarded(Body&& body) noexcept -> decltype(body()) {
    try {
        return body();
    } catch (...) {
        exception_to_python();
        if constexpr (std::is_pointer_v<decltype(body())>) {
            return nullptr;
        } else {
            return -1;
        }
    }
}

/// Signature of a module function entry (METH_FASTCALL | METH_KEYWORDS).
using FastEntry = PyObject* (*)(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

/// A fast entry as the PyCFunction that a PyMethodDef stores.
inline PyCFunction as_method(FastEntry entry) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry));
}

}  // namespace kvx::py
