// Reading list arguments straight from the numeric buffer that arrays and memoryviews export.
#pragma once

#include <Python.h>

#include <cstddef>

#include "core/records.hpp"
#include "lib/buffer_format.hpp"
#include "lib/buffer_view.hpp"

namespace kvx::py {

/// Converts `object` from its buffer when it is an exact array.array, numpy.ndarray, memoryview,
/// bytes or bytearray exporting a one-dimensional buffer of a native numeric format, and every
/// element converts without error. Returns true with the values appended to `out` (a list, or the
/// values of a jagged array whose row is being built); returns false with `out` as it was and no
/// exception set when the general path must convert it instead (another type or format, or an
/// element that the general path would refuse or might convert differently). Such objects iterate
/// over exactly their buffer's values, so the values read here are those the general path would
/// convert.
bool read_buffer(PyObject* object, IndexList& out);
bool read_buffer(PyObject* object, CoefList& out);
bool read_buffer(PyObject* object, IndexListList::Storage& out);
bool read_buffer(PyObject* object, CoefListList::Storage& out);
/// The same with the object's buffer taken already as `view` (a strided view with its format).
bool read_buffer(PyObject* object, const Py_buffer& view, IndexList& out);
bool read_buffer(PyObject* object, const Py_buffer& view, CoefList& out);

/// A list of lists of indices held as the buffer of an exact two-dimensional numpy.ndarray whose
/// rows the general path converts without error (integers of any width and byte order, none
/// negative; or no columns at all), so that its rows can be converted later and only as far as
/// they are needed: row k then holds exactly what the general path makes of row k.
class IndexTable {
public:
    /// False (no exception set, nothing held) when `object` is not such an array.
    bool take(PyObject* object);
    /// The number of rows.
    std::size_t size() const { return static_cast<std::size_t>(view_.get().shape[0]); }
    /// Rows 0 .. count - 1 (count <= size()). Throws std::bad_alloc when memory runs out.
    IndexListList rows(std::size_t count) const;

private:
    BufferView view_;
    ElementFormat format_;  // integers of some width and byte order; kind none for a table without columns
};

}  // namespace kvx::py
