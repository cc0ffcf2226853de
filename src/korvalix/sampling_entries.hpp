// The samplers' part of korvalix._arrays: the graph and run classes, the functions that make them
// (implementations over converted arguments, listed in registry.cpp) and their parameter kinds.
#pragma once

#include <Python.h>

#include <memory>

#include "korvalix/inputs.hpp"
#include "lib/conversions.hpp"
#include "sampling/kernels.hpp"

namespace kvx::sampling {
struct Graph;
}

namespace kvx::py {

/// Adds the classes SamplerGraph and SampleRun to the module; false with an exception set on failure.
bool add_sampling_types(PyObject* module);

/// The samplers' functions, ending with an empty entry (see registry.cpp).
PyMethodDef* sampling_functions();

/// A SamplerGraph instance: its graph, shared with the instance (and with the runs made from it).
struct GraphArg {
    std::shared_ptr<const sampling::Graph> graph;
};
bool convert(PyObject* object, const char* name, GraphArg& out);

/// A schedule: a tuple (hot, cold, sweeps) of a geometric one (hot, cold finite and > 0), or a
/// float64 array of inverse temperatures (each finite and >= 0).
struct ScheduleArg {
    sampling::Schedule schedule;
};
bool convert(PyObject* object, const char* name, ScheduleArg& out);

namespace sampling_entries {

PyObject* sampler_graph(const Size& num_variables, const IndexSpan& row, const IndexSpan& col, const NumberSpan& coef,
                        double offset);
PyObject* start_sampling(const GraphArg& graph, const Size& method, const Size& seed, const Size& first_read,
                         const Size& num_reads, ScheduleArg& betas, const Truth& polish, const Size& iterations,
                         const Size& tenure, const Size& restart_after, const IndexArray& free,
                         const IndexArray& group_starts, const IndexArray& group_members, const Size& grid_size,
                         const IndexArray& grid, const Optional<SampleArg>& initial, const Optional<double>& time_limit,
                         const Optional<double>& target, const Size& threads, const IndexArray& group_ones,
                         const Size& replicas);
/// worker_threads(): the size of the worker pool.
PyObject* worker_threads(PyObject*, PyObject*);

}  // namespace sampling_entries

}  // namespace kvx::py
