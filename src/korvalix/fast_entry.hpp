// What the entries of korvalix._arrays share: the fast calling convention and argument matching.
#pragma once

#include <Python.h>

#include <array>
#include <cstddef>

#include "lib/matching.hpp"

namespace kvx::py {

/// A fast entry as the PyCFunction that a PyMethodDef stores (its flags tell its real type).
using FastEntry = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
inline PyCFunction as_method(FastEntry entry) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry));
}

/// Matches the call; every parameter is required (the Python face supplies the defaults).
template <std::size_t N>
bool match(const char* display_name, const std::array<const char*, N>& params, PyObject* const* args,
           Py_ssize_t nargs, PyObject* kwnames, PyObject* (&slots)[N]) {
    return match_arguments(display_name, params.data(), N, args, nargs, kwnames, slots);
}

}  // namespace kvx::py
