// A call's arguments matched to parameters and converted by parameter kind, in one step.
#pragma once

#include <Python.h>

#include <cstddef>
#include <utility>

#include "lib/conversions.hpp"
#include "lib/matching.hpp"

namespace kvx::py {

namespace detail {
template <std::size_t N, class... Out, std::size_t... I>
bool convert_all(const Signature<N>& sig, PyObject* const* slots, std::index_sequence<I...>, Out&... out) {
    return (convert_argument(slots[I], sig.params[I], out) && ...);
}
}  // namespace detail

/// Matches the call to sig, then converts each argument in parameter order into the output of the
/// same position; the C++ type of an output selects its parameter kind (LinArg, QuadArg, Index,
/// Coef, IndexList, CoefList, IndexListList, CoefListList, LabelTableArg). The first failure sets the exception
/// and returns false; outputs already converted are released by their destructors.
template <std::size_t N, class... Out>
bool parse_arguments(const Signature<N>& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     Out&... out) {
    static_assert(sizeof...(Out) == N, "one output per parameter");
    PyObject* slots[N > 0 ? N : 1] = {};
    if (!match_arguments(sig.display_name, sig.params.data(), N, args, nargs, kwnames, slots)) return false;
    return detail::convert_all(sig, slots, std::index_sequence_for<Out...>{}, out...);
}

}  // namespace kvx::py
