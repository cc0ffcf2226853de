// Turning computation outcomes into the Python objects a call returns.
#pragma once

#include <Python.h>

#include <utility>

#include "lib/failure.hpp"
#include "lib/py_ref.hpp"
#include "lib/records.hpp"

namespace kvx::py {

/// Raises the internal-failure exception with the failure's message; returns nullptr.
PyObject* raise_failure(const Failure& failure);

/// After the interpreter failed to create part of a result: prints its pending error and raises
/// the internal-failure exception "Python API call failed"; returns nullptr.
PyObject* raise_api_failure();

// Python values for the module's data. An empty Ref means the internal failure "Python API call
// failed" has been raised (for new_lin/new_quad: the allocator's own error, normally MemoryError).
Ref new_index(Index value);
Ref new_coef(Coef value);
Ref new_list(const IndexList& values);
Ref new_list(const CoefList& values);
Ref new_list(const IndexListList& rows);
Ref new_list(const CoefListList& rows);
/// A new Lin or Quad instance holding the moved-in record, access state free.
Ref new_lin(LinRecord&& record);
Ref new_quad(QuadRecord&& record);

/// The return value of an entry: the failure raised, or the value converted by the functions above.
template <class T>
PyObject* to_result(Result<T>&& outcome) {
    if (!outcome) return raise_failure(outcome.failure());
    if constexpr (std::is_same_v<T, LinRecord>) {
        return new_lin(std::move(outcome).value()).release();
    } else if constexpr (std::is_same_v<T, QuadRecord>) {
        return new_quad(std::move(outcome).value()).release();
    } else {
        return new_list(outcome.value()).release();
    }
}

}  // namespace kvx::py
