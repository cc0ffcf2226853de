// The float64 expressions of korvalix._arrays, Lin64 and Quad64: korvalixfunc's Lin and Quad with
// double coefficients, and the argument kinds and results that hold them.
#pragma once

#include <Python.h>

#include <type_traits>
#include <utility>

#include "core/failure.hpp"
#include "core/records.hpp"
#include "lib/access.hpp"
#include "lib/conversions.hpp"
#include "lib/py_ref.hpp"
#include "lib/results.hpp"

namespace kvx::py {

/// The class objects (borrowed; nullptr before add_wide_types).
PyTypeObject* lin64_type();
PyTypeObject* quad64_type();

/// Creates the classes once and adds them to the module as Lin64 and Quad64.
bool add_wide_types(PyObject* module);

/// A Lin64 or Quad64 argument, read in place as a LinArg is (refused: "'{T}' object cannot be
/// converted to 'Lin64'", prefixed by the argument).
bool convert(PyObject* object, Lin64Arg& out);
bool convert(PyObject* object, Quad64Arg& out);

using Quad64Sequence = InstanceSequence<Quad64Arg, Quad64Record>;

/// A new instance of the class holding the moved-in record: Lin, Quad, Lin64 or Quad64.
inline Ref new_instance(LinRecord&& record) { return new_lin(std::move(record)); }
inline Ref new_instance(QuadRecord&& record) { return new_quad(std::move(record)); }
Ref new_instance(Lin64Record&& record);
Ref new_instance(Quad64Record&& record);

/// The return value of an entry whose kernel gives a record: the failure raised, or the instance.
template <class Record>
PyObject* instance_result(Result<Record>&& outcome) {
    if (!outcome) return raise_failure(outcome.failure());
    return new_instance(std::move(outcome).value()).release();
}

/// The buffer format of coefficients of type C.
template <class C>
constexpr const char* coef_format() {
    return std::is_same_v<C, Coef> ? "f" : "d";
}

}  // namespace kvx::py
