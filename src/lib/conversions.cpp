// Converting Python values into the module's data, one routine per parameter kind.
#include <algorithm>
#include <type_traits>
#include <vector>

#include "lib/arguments.hpp"
#include "lib/buffers.hpp"
#include "lib/py_ref.hpp"
#include "lib/types.hpp"

namespace kvx::py {

namespace {

// A sequence's reported length is only a hint: a __len__ may lie, so no more than this is
// reserved up front for sequences that are not exact lists or tuples.
constexpr Py_ssize_t reserve_cap = Py_ssize_t{1} << 16;

template <class Object, class Record>
bool convert_instance(PyObject* object, InstanceArg<Object, Record>& out, PyTypeObject* type, const char* name) {
    if (!PyObject_TypeCheck(object, type)) {
        raise_cannot_convert(object, name);
        return false;
    }
    return out.take(reinterpret_cast<Object*>(object));
}

template <class T>
bool convert_item(PyObject* item, std::vector<T>& values) {
    T value{};
    if (!convert(item, value)) return false;
    values.push_back(std::move(value));
    return true;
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

template <class T>
bool plain_scalar(PyObject*, T&) {
    return false;  // rows of a list of lists always take the general path
}

// Scalars of a numeric buffer, when the object exports one that the general path would read alike.
template <class T>
bool convert_buffer(PyObject* object, std::vector<T>& values) {
    if constexpr (std::is_same_v<T, Index> || std::is_same_v<T, Coef>) {
        return read_buffer(object, values);
    } else {
        return false;
    }
}

// Lists, tuples, ranges, bytes and other sequences; str (at any depth) and non-sequences are refused.
template <class T>
bool convert_sequence(PyObject* object, std::vector<T>& out) {
    if (PyUnicode_Check(object)) {
        PyErr_SetString(PyExc_TypeError, "a 'str' cannot be extracted into a list");
        return false;
    }
    if (!PySequence_Check(object)) {
        raise_cannot_convert(object, "Sequence");
        return false;
    }
    std::vector<T> values;
    if (PyList_CheckExact(object)) {
        // Read by index like the list's own iterator: the length is re-read at every step, since a
        // conversion hook may change the list.
        values.reserve(static_cast<std::size_t>(PyList_GET_SIZE(object)));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(object); ++i) {
            PyObject* element = PyList_GET_ITEM(object, i);
            if (T value{}; plain_scalar(element, value)) {
                values.push_back(value);
                continue;
            }
            Ref item = Ref::borrow(element);
            if (!convert_item(item.get(), values)) return false;
        }
    } else if (PyTuple_CheckExact(object)) {
        const Py_ssize_t size = PyTuple_GET_SIZE(object);
        values.reserve(static_cast<std::size_t>(size));
        for (Py_ssize_t i = 0; i < size; ++i) {
            PyObject* element = PyTuple_GET_ITEM(object, i);
            if (T value{}; plain_scalar(element, value)) {
                values.push_back(value);
            } else if (!convert_item(element, values)) {
                return false;
            }
        }
    } else if (convert_buffer(object, values)) {
        // Arrays and memoryviews of numbers: read in one pass over their memory.
    } else {
        const Py_ssize_t hint = PySequence_Size(object);
        if (hint < 0) {
            // A failed length query only costs the reservation, but an interrupt (KeyboardInterrupt,
            // SystemExit, any error that is not an Exception) ends the conversion with itself.
            if (!PyErr_ExceptionMatches(PyExc_Exception)) return false;
            PyErr_Clear();
        } else {
            values.reserve(static_cast<std::size_t>(std::min(hint, reserve_cap)));
        }
        Ref iterator = Ref::steal(PyObject_GetIter(object));
        if (!iterator) return false;
        while (Ref item = Ref::steal(PyIter_Next(iterator.get()))) {
            if (!convert_item(item.get(), values)) return false;
        }
        if (PyErr_Occurred()) return false;
    }
    out = std::move(values);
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

bool convert(PyObject* object, IndexList& out) { return convert_sequence(object, out); }
bool convert(PyObject* object, CoefList& out) { return convert_sequence(object, out); }
bool convert(PyObject* object, IndexListList& out) { return convert_sequence(object, out); }
bool convert(PyObject* object, CoefListList& out) { return convert_sequence(object, out); }

}  // namespace kvx::py
