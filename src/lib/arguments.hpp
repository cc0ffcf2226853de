// Matching a call's arguments to parameters, and converting them by parameter kind.
#pragma once

#include <Python.h>

#include <array>
#include <cstddef>
#include <utility>
#include <vector>

#include "lib/access.hpp"
#include "lib/py_ref.hpp"
#include "lib/records.hpp"

namespace kvx::py {

/// A callable's display name for messages ("add_lin()", "Lin.append()") and its parameter names,
/// which are also its keyword names. Every parameter is required and positional-or-keyword.
template <std::size_t N>
struct Signature {
    const char* display_name;
    std::array<const char*, N> params;
};

/// Fills slots[0..n) from the positional arguments and keyword names (vectorcall layout). On a
/// matching error sets the TypeError and returns false.
bool match_arguments(const char* display_name, const char* const* params, std::size_t n, PyObject* const* args,
                     Py_ssize_t nargs, PyObject* kwnames, PyObject** slots);

// Conversions, one per parameter kind. Each returns false with an exception set, before the
// argument-prefix rule (see convert_argument).
bool convert(PyObject* object, LinArg& out);
bool convert(PyObject* object, QuadArg& out);
bool convert(PyObject* object, Index& out);          // scalar index
bool convert(PyObject* object, Coef& out);           // scalar coefficient
bool convert(PyObject* object, IndexList& out);      // list of indices
bool convert(PyObject* object, CoefList& out);       // list of coefficients
bool convert(PyObject* object, IndexListList& out);  // list of lists of indices
bool convert(PyObject* object, CoefListList& out);   // list of lists of coefficients

/// After a failed conversion of parameter `name`: an exact TypeError is replaced by
/// TypeError("argument '{name}': {message}") keeping its __cause__; other errors stay as they are.
void prefix_argument_error(const char* name);

/// Converts one argument by the kind of `out`, applying the argument-prefix rule on failure.
template <class T>
bool convert_argument(PyObject* object, const char* name, T& out) {
    if (convert(object, out)) return true;
    prefix_argument_error(name);
    return false;
}

namespace detail {
template <std::size_t N, class... Out, std::size_t... I>
bool convert_all(const Signature<N>& sig, PyObject* const* slots, std::index_sequence<I...>, Out&... out) {
    return (convert_argument(slots[I], sig.params[I], out) && ...);
}
}  // namespace detail

/// Matches the call to sig, then converts each argument in parameter order into the output of the
/// same position; the C++ type of an output selects its parameter kind (LinArg, QuadArg, Index,
/// Coef, IndexList, CoefList, IndexListList, CoefListList). The first failure sets the exception
/// and returns false; outputs already converted are released by their destructors.
template <std::size_t N, class... Out>
bool parse_arguments(const Signature<N>& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     Out&... out) {
    static_assert(sizeof...(Out) == N, "one output per parameter");
    PyObject* slots[N > 0 ? N : 1] = {};
    if (!match_arguments(sig.display_name, sig.params.data(), N, args, nargs, kwnames, slots)) return false;
    return detail::convert_all(sig, slots, std::index_sequence_for<Out...>{}, out...);
}

/// A call made with a tuple and a dict (as __new__ receives it), laid out as a vectorcall:
/// positional values, then the keyword values in the dict's order, their names in kwnames().
/// Every value is held until the call ends: a conversion hook may clear the dict, which would
/// drop the last reference to a value not yet converted (the positional values are held alike).
/// A vectorcall needs no such hold, since its caller owns the argument array for the whole call.
class TupleDictCall {
public:
    TupleDictCall() = default;
    TupleDictCall(const TupleDictCall&) = delete;
    TupleDictCall& operator=(const TupleDictCall&) = delete;
    ~TupleDictCall() {
        for (PyObject* item : items_) Py_DECREF(item);
    }

    /// False with an exception set when the layout cannot be built.
    bool build(PyObject* args, PyObject* kwargs);
    PyObject* const* args() const { return items_.data(); }
    Py_ssize_t nargs() const { return nargs_; }
    PyObject* kwnames() const { return names_.get(); }

private:
    std::vector<PyObject*> items_;  // strong references, released by the destructor
    Py_ssize_t nargs_ = 0;
    Ref names_;
};

}  // namespace kvx::py
