// Matching a call's arguments to parameters by position and keyword, with the exact TypeErrors.
#pragma once

#include <Python.h>

#include <array>
#include <cstddef>
#include <vector>

#include "lib/py_ref.hpp"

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
