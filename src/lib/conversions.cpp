// Converting Python values into the module's data, one routine per parameter kind.
#include <algorithm>
#include <optional>
#include <type_traits>
#include <vector>

#include "lib/buffers.hpp"
#include "lib/conversions.hpp"
#include "lib/lin_type.hpp"
#include "lib/py_ref.hpp"
#include "lib/quad_type.hpp"
#include "lib/type_support.hpp"
#include "objective/export_dict.hpp"

namespace kvx::py {

namespace {

// A sequence's reported length is only a hint: a __len__ may lie, so no more than this is
// reserved up front for sequences that are not exact lists or tuples.
constexpr Py_ssize_t reserve_cap = Py_ssize_t{1} << 16;

// Room for `more` values beyond those held, growing geometrically: rows of a jagged array are
// appended one after another to the same values.
template <class Values>
void make_room(Values& values, std::size_t more) {
    const std::size_t needed = values.size() + more;
    if (needed > values.capacity()) values.reserve(std::max(needed, 2 * values.capacity()));
}

// Exact ints and floats convert without calling back into Python, so a list element of that kind
// needs no reference of its own while it is read; these give its value as the general conversion
// does, or false (nothing set) for every other element, which then takes the general path.
bool plain_scalar(PyObject* item, Index& out) {
    if (!PyLong_CheckExact(item) || !PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(item))) return false;
    const Py_ssize_t value = PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(item));
    if (value < 0) return false;
    out = static_cast<Index>(value);
    return true;
}

bool plain_scalar(PyObject* item, Coef& out) {
    if (PyFloat_CheckExact(item)) {
        out = static_cast<Coef>(PyFloat_AS_DOUBLE(item));
        return true;
    }
    if (PyLong_CheckExact(item) && PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(item))) {
        // The interpreter's int-to-float conversion of a one-digit int is this same cast.
        out = static_cast<Coef>(static_cast<double>(PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(item))));
        return true;
    }
    return false;
}

bool plain_scalar(PyObject* item, Coef64& out) {
    if (PyFloat_CheckExact(item)) {
        out = PyFloat_AS_DOUBLE(item);
        return true;
    }
    if (PyLong_CheckExact(item) && PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(item))) {
        out = static_cast<double>(PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(item)));
        return true;
    }
    return false;
}

// What a sequence is refused for before its elements are read: str (at any depth) and non-sequences.
bool refuse_non_sequence(PyObject* object) {
    if (PyUnicode_Check(object)) {
        PyErr_SetString(PyExc_TypeError, "a 'str' cannot be extracted into a list");
        return true;
    }
    if (!PySequence_Check(object)) {
        raise_cannot_convert(object, "Sequence");
        return true;
    }
    return false;
}

// Calls each(element) for the elements of a sequence in order, stopping at the first false.
// `reserve(count)` hears how many elements there will be, or about how many. Exact lists are read by
// index like the list's own iterator: the length is re-read at every step, since a conversion hook
// may change the list, and the element is held while it is converted.
template <class Reserve, class Each>
bool for_each_element(PyObject* object, Reserve&& reserve, Each&& each) {
    if (PyList_CheckExact(object)) {
        reserve(static_cast<std::size_t>(PyList_GET_SIZE(object)));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(object); ++i) {
            if (!each(PyList_GET_ITEM(object, i), true)) return false;
        }
        return true;
    }
    if (PyTuple_CheckExact(object)) {
        const Py_ssize_t size = PyTuple_GET_SIZE(object);
        reserve(static_cast<std::size_t>(size));
        for (Py_ssize_t i = 0; i < size; ++i) {
            if (!each(PyTuple_GET_ITEM(object, i), false)) return false;
        }
        return true;
    }
    // A sequence's reported length is only a hint: a __len__ may lie, so no more than this is
    // reserved up front for sequences that are not exact lists or tuples.
    const Py_ssize_t hint = PySequence_Size(object);
    if (hint < 0) {
        // A failed length query only costs the reservation, but an interrupt (KeyboardInterrupt,
        // SystemExit, any error that is not an Exception) ends the conversion with itself.
        if (!PyErr_ExceptionMatches(PyExc_Exception)) return false;
        PyErr_Clear();
    } else {
        reserve(static_cast<std::size_t>(std::min(hint, reserve_cap)));
    }
    Ref iterator = Ref::steal(PyObject_GetIter(object));
    if (!iterator) return false;
    while (Ref item = Ref::steal(PyIter_Next(iterator.get()))) {
        if (!each(item.get(), false)) return false;
    }
    return !PyErr_Occurred();
}

// Appends the scalars of a sequence (lists, tuples, ranges, bytes, numeric buffers and other
// sequences) to `values`; on failure `values` may hold part of them.
template <class T, bool ReadBuffer = true, class Values>
bool append_scalars(PyObject* object, Values& values) {
    if (refuse_non_sequence(object)) return false;
    if constexpr (ReadBuffer && !std::is_same_v<T, Coef64>) {  // (float64 lists are read by element)
        if (!PyList_CheckExact(object) && !PyTuple_CheckExact(object) && read_buffer(object, values)) {
            return true;  // arrays and memoryviews of numbers: read in one pass over their memory
        }
    }
    return for_each_element(
        object, [&](std::size_t count) { make_room(values, count); },
        [&](PyObject* element, bool borrowed) {
            if (T value{}; plain_scalar(element, value)) {
                values.push_back(value);
                return true;
            }
            Ref held = borrowed ? Ref::borrow(element) : Ref();
            T value{};
            if (!convert(element, value)) return false;
            values.push_back(value);
            return true;
        });
}

template <bool ReadBuffer = true, class T>
bool convert_list(PyObject* object, std::vector<T>& out) {
    std::vector<T> values;
    if (!append_scalars<T, ReadBuffer>(object, values)) return false;
    out = std::move(values);
    return true;
}

// The length of a row that an exact list or tuple of rows will add, where that is known cheaply.
std::size_t known_length(PyObject* row) {
    if (PyList_CheckExact(row)) return static_cast<std::size_t>(PyList_GET_SIZE(row));
    if (PyTuple_CheckExact(row)) return static_cast<std::size_t>(PyTuple_GET_SIZE(row));
    return 0;
}

// A list of lists, in one pass: every row's scalars appended to the one array of values.
template <class T>
bool convert_rows(PyObject* object, Jagged<T>& out) {
    if (refuse_non_sequence(object)) return false;
    Jagged<T> rows;
    const auto reserve = [&](std::size_t count) {
        std::size_t values = 0;
        if (PyList_CheckExact(object) || PyTuple_CheckExact(object)) {
            PyObject** items = PySequence_Fast_ITEMS(object);
            for (std::size_t k = 0; k < count; ++k) values += known_length(items[k]);
        }
        rows.reserve(count, values);
    };
    const bool converted = for_each_element(object, reserve, [&](PyObject* element, bool borrowed) {
        Ref held = borrowed ? Ref::borrow(element) : Ref();
        rows.open_row();
        if (!append_scalars<T>(element, rows.open_values())) return false;
        rows.close_row();
        return true;
    });
    if (!converted) return false;
    out = std::move(rows);
    return true;
}

}  // namespace

bool convert(PyObject* object, LinArg& out) { return convert_instance(object, out, lin_type(), "Lin"); }

bool convert(PyObject* object, QuadArg& out) { return convert_instance(object, out, quad_type(), "Quad"); }

bool convert(PyObject* object, Index& out) {
    if (PyLong_CheckExact(object) && PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(object))) {
        const Py_ssize_t value = PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(object));
        if (value >= 0) {
            out = static_cast<Index>(value);
            return true;
        }
    }
    Ref number;
    if (!PyLong_Check(object)) {
        number = Ref::steal(PyNumber_Index(object));
        if (!number) return false;
        object = number.get();
    }
    const unsigned long long value = PyLong_AsUnsignedLongLong(object);
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
    out = static_cast<Index>(value);
    return true;
}

bool convert(PyObject* object, Coef& out) {
    double value;
    if (PyFloat_CheckExact(object)) {
        value = PyFloat_AS_DOUBLE(object);
    } else {
        value = PyFloat_AsDouble(object);
        if (value == -1.0 && PyErr_Occurred()) return false;
    }
    out = static_cast<Coef>(value);  // round to nearest, ties to even; out of range gives infinity
    return true;
}

bool convert(PyObject* object, IndexList& out) { return convert_list(object, out); }
bool convert(PyObject* object, CoefList& out) { return convert_list(object, out); }
bool convert_elements(PyObject* object, IndexList& out) { return convert_list<false>(object, out); }
bool convert_elements(PyObject* object, CoefList& out) { return convert_list<false>(object, out); }
bool convert(PyObject* object, IndexListList& out) { return convert_rows(object, out); }
bool convert(PyObject* object, CoefListList& out) { return convert_rows(object, out); }

bool convert(PyObject* object, double& out) {
    out = PyFloat_AsDouble(object);
    return !(out == -1.0 && PyErr_Occurred());
}

bool convert(PyObject* object, std::vector<Coef64>& out) { return convert_list(object, out); }
bool convert(PyObject* object, Jagged<Coef64>& out) { return convert_rows(object, out); }

bool convert(PyObject* object, const char* name, Size& out) {
    out.value = PyLong_AsUnsignedLongLong(object);
    if (out.value == static_cast<std::uint64_t>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        PyErr_Format(PyExc_ValueError, "argument '%s': expected an int between 0 and 2**64 - 1", name);
        return false;
    }
    return true;
}

bool convert(PyObject* object, const char*, Truth& out) {
    const int truth = PyObject_IsTrue(object);
    if (truth < 0) return false;
    out.value = truth != 0;
    return true;
}

Ref sequence_items(PyObject* object, const char* name) {
    if (PyUnicode_Check(object) || !PySequence_Check(object)) {
        raise_cannot_convert(object, "Sequence");
        prefix_argument_error(name);
        return Ref();
    }
    Ref items = Ref::steal(PySequence_Tuple(object));
    if (!items) prefix_argument_error(name);
    return items;
}

void prefix_item_error(const char* name, std::size_t i) {
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
        PyObject* raised = PyErr_GetRaisedException();
        PyErr_Format(PyExc_TypeError, "argument '%s': item %zu: %S", name, i, raised);
        Py_DECREF(raised);
    }
}

bool convert(PyObject* object, LabelTableArg& out) {
    out.held_ = out.table_.take(object);
    if (out.held_) {
        out.length_ = out.table_.size();
        return true;
    }
    if (!convert_rows(object, out.rows_)) return false;
    out.length_ = out.rows_.size();
    return true;
}

template <class C>
const IndexListList& LabelTableArg::rows_for(const BasicQuadRecord<C>& qubo) {
    if (held_) {
        // Entries beyond the largest variable looked up are never read.
        const std::optional<Index> largest = largest_labelled_variable(qubo, length_);
        const std::size_t count = largest ? static_cast<std::size_t>(*largest) + 1 : 0;
        rows_ = table_.rows(count);
        held_ = false;
    }
    return rows_;
}

template const IndexListList& LabelTableArg::rows_for(const QuadRecord&);
template const IndexListList& LabelTableArg::rows_for(const Quad64Record&);

}  // namespace kvx::py
