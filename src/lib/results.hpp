// Turning computation outcomes into the Python objects a call returns.
#pragma once

#include <Python.h>

#include <span>
#include <type_traits>
#include <utility>

#include "core/failure.hpp"
#include "core/records.hpp"
#include "lib/errors.hpp"
#include "lib/py_ref.hpp"

namespace kvx::py {

// Python values for the module's data. An empty Ref means the internal failure "Python API call
// failed" has been raised (for new_lin/new_quad: the allocator's own error, normally MemoryError).
Ref new_index(Index value);
Ref new_coef(Coef value);
Ref new_coef(Coef64 value);
Ref new_list(std::span<const Index> values);
Ref new_list(std::span<const Coef> values);
/// A list of lists, one list per row.
Ref new_list(const IndexListList& rows);
Ref new_list(const CoefListList& rows);
Ref new_list(std::span<const Coef64> values);
Ref new_list(const Jagged<Coef64>& rows);
/// A new Lin or Quad instance holding the moved-in record, access state free.
Ref new_lin(LinRecord&& record);
Ref new_quad(QuadRecord&& record);

/// The Python object for a computation's value, by its type (converted by the functions above).
template <class T>
PyObject* to_python(T&& value) {
    using Value = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<Value, LinRecord>) {
        return new_lin(std::move(value)).release();
    } else if constexpr (std::is_same_v<Value, QuadRecord>) {
        return new_quad(std::move(value)).release();
    } else {
        return new_list(value).release();
    }
}

/// The return value of an entry: the failure raised, or the value converted.
template <class T>
PyObject* to_python(Result<T>&& outcome) {
    if (!outcome) return raise_failure(outcome.failure());
    return to_python(std::move(outcome).value());
}

}  // namespace kvx::py
