// korvalixfunc's classes and internal-failure exception, as this extension finds them.
#pragma once

#include <Python.h>

namespace kvx::py {

/// Imports korvalixfunc and takes its Lin and Quad classes (their instances are read in place and
/// made here with the same layout) and its internal-failure exception class, which this extension
/// raises too. False with an exception set when korvalixfunc does not provide them.
bool bind_korvalixfunc();

}  // namespace kvx::py
