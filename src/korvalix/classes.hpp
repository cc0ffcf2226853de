// korvalixfunc's classes, internal-failure exception and worker pool, as this extension finds them.
#pragma once

#include <Python.h>

namespace kvx::py {

/// Imports korvalixfunc and takes its Lin and Quad classes (their instances are read in place and
/// made here with the same layout), its internal-failure exception class, which this extension
/// raises too, and its worker pool, which this extension's loops run on. False with an exception
/// set when korvalixfunc does not provide them.
bool bind_korvalixfunc();

}  // namespace kvx::py
