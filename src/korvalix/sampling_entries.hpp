// The samplers' part of korvalix._arrays: the graph and run classes and the functions that make them.
#pragma once

#include <Python.h>

namespace kvx::py {

/// Adds the classes SamplerGraph and SampleRun to the module; false with an exception set on failure.
bool add_sampling_types(PyObject* module);

/// The samplers' functions, ending with an empty entry.
PyMethodDef* sampling_functions();

}  // namespace kvx::py
