// Converting Python values into the module's data, one routine per parameter kind.
#pragma once

#include <Python.h>

#include <cstddef>

#include "core/records.hpp"
#include "lib/access.hpp"
#include "lib/buffers.hpp"
#include "lib/errors.hpp"

namespace kvx::py {

// Conversions, one per parameter kind. Each returns false with an exception set, before the
// argument-prefix rule (see convert_argument).
bool convert(PyObject* object, LinArg& out);
bool convert(PyObject* object, QuadArg& out);
bool convert(PyObject* object, Index& out);          // scalar index
bool convert(PyObject* object, Coef& out);           // scalar coefficient
bool convert(PyObject* object, IndexList& out);      // list of indices
bool convert(PyObject* object, CoefList& out);       // list of coefficients
bool convert(PyObject* object, IndexListList& out);  // list of lists of indices, as a jagged array
bool convert(PyObject* object, CoefListList& out);   // list of lists of coefficients, as a jagged array

/// A label table (a list of lists of indices, entry v labelling variable v), converted like
/// IndexListList; a two-dimensional integer numpy.ndarray is held as its buffer instead, and only
/// the entries an export looks up are converted, so that a table far longer than the variables it
/// labels (a broadcast view, say) costs no more than those.
class LabelTableArg {
public:
    /// The number of entries of the table.
    std::size_t size() const { return length_; }
    /// The entries, at least up to the largest variable that the export of `qubo` can look up (see
    /// largest_labelled_variable). Throws std::bad_alloc when memory runs out.
    const IndexListList& rows_for(const QuadRecord& qubo);

    friend bool convert(PyObject* object, LabelTableArg& out);

private:
    IndexListList rows_;
    IndexTable table_;
    bool held_ = false;
    std::size_t length_ = 0;
};

bool convert(PyObject* object, LabelTableArg& out);

/// Converts one argument by the kind of `out`, applying the argument-prefix rule on failure.
template <class T>
bool convert_argument(PyObject* object, const char* name, T& out) {
    if (convert(object, out)) return true;
    prefix_argument_error(name);
    return false;
}

}  // namespace kvx::py
