// Reading the array arguments of korvalix._arrays: buffers first, sequences otherwise.
#include "korvalix/inputs.hpp"

#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "lib/buffer_view.hpp"
#include "lib/conversions.hpp"
#include "lib/errors.hpp"
#include "lib/buffers.hpp"
#include "lib/py_ref.hpp"

namespace kvx::py {

namespace {

/// False (no exception set) when the object exports no buffer.
bool take_buffer(BufferView& view, PyObject* object) {
    return PyObject_CheckBuffer(object) && view.take(object);
}

bool check_dimensions(PyObject* object, const char* name, int wanted) {
    BufferView view;
    if (!take_buffer(view, object) || view.get().ndim == wanted) return true;
    PyErr_Format(PyExc_ValueError, "argument '%s': expected a %s array, got %d dimensions", name,
                 wanted == 1 ? "one-dimensional" : "two-dimensional", view.get().ndim);
    return false;
}

/// Replaces the pending exception by ValueError(message), keeping the old one as its cause.
void raise_value_error_from_pending(const char* name, const char* message) {
    PyObject* cause = PyErr_GetRaisedException();
    PyErr_Format(PyExc_ValueError, "argument '%s': %s", name, message);
    PyObject* raised = PyErr_GetRaisedException();
    PyException_SetCause(raised, cause);
    PyErr_SetRaisedException(raised);
}

void raise_not_binary(const char* name, std::size_t sample, std::size_t variable, PyObject* value) {
    if (value == nullptr) return;
    PyErr_Format(PyExc_ValueError, "argument '%s': the value at [%zu, %zu] is %R, not 0 or 1", name, sample,
                 variable, value);
}

// A half-precision float as its bits: only its zero, its one and its value in messages are needed.
struct Half {
    std::uint16_t bits;
};

template <class T>
bool is_zero(T value) {
    return value == T(0);
}
template <class T>
bool is_one(T value) {
    return value == T(1);
}
bool is_zero(Half value) { return (value.bits & 0x7fffu) == 0; }
bool is_one(Half value) { return value.bits == 0x3c00u; }

template <class T>
Ref shown_value(T value) {
    if constexpr (std::is_same_v<T, Half>) {
        const double widened = PyFloat_Unpack2(reinterpret_cast<const char*>(&value.bits), std::endian::native ==
                                                                                              std::endian::little);
        if (widened == -1.0 && PyErr_Occurred()) return Ref();
        return Ref::steal(PyFloat_FromDouble(widened));
    } else if constexpr (std::is_floating_point_v<T>) {
        return Ref::steal(PyFloat_FromDouble(static_cast<double>(value)));
    } else if constexpr (std::is_signed_v<T>) {
        return Ref::steal(PyLong_FromLongLong(static_cast<long long>(value)));
    } else {
        return Ref::steal(PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(value)));
    }
}

template <class T, bool Swapped = false>
bool fill_samples(const Py_buffer& view, const char* name, SampleMatrix& out) {
    if (view.itemsize != static_cast<Py_ssize_t>(sizeof(T))) {
        PyErr_Format(PyExc_TypeError, "argument '%s': samples of format '%s' cannot be read", name, view.format);
        return false;
    }
    const auto count = static_cast<std::size_t>(view.shape[0]);
    const auto variables = static_cast<std::size_t>(view.shape[1]);
    out.count = count;
    out.variables = variables;
    out.values.resize(count * variables);
    const char* base = static_cast<const char*>(view.buf);
    for (std::size_t s = 0; s < count; ++s) {
        const char* row = base + static_cast<Py_ssize_t>(s) * view.strides[0];
        std::uint8_t* target = out.values.data() + s * variables;
        // One pass converts and notes whether any value is neither 0 nor 1 (a loop the compiler
        // vectorises for packed native rows); only then is the row searched for the first such value.
        bool refused = false;
        const bool packed = !Swapped && !std::is_same_v<T, Half> &&
                            view.strides[1] == static_cast<Py_ssize_t>(sizeof(T)) &&
                            reinterpret_cast<std::uintptr_t>(row) % alignof(T) == 0;
        if constexpr (!Swapped && !std::is_same_v<T, Half>) {
            if (packed) {
                const T* values = reinterpret_cast<const T*>(row);
                for (std::size_t v = 0; v < variables; ++v) {
                    refused |= !(values[v] == T(0) || values[v] == T(1));
                    target[v] = values[v] == T(1);
                }
            }
        }
        if (!packed) {
            for (std::size_t v = 0; v < variables; ++v) {
                const T value = load_element<T, Swapped>(row + static_cast<Py_ssize_t>(v) * view.strides[1]);
                refused |= !(is_zero(value) || is_one(value));
                target[v] = is_one(value);
            }
        }
        if (!refused) continue;
        for (std::size_t v = 0; v < variables; ++v) {
            const T value = load_element<T, Swapped>(row + static_cast<Py_ssize_t>(v) * view.strides[1]);
            if (is_zero(value) || is_one(value)) continue;
            raise_not_binary(name, s, v, shown_value(value).get());
            return false;
        }
    }
    return true;
}

bool refuse_format(const Py_buffer& view, const char* name) {
    PyErr_Format(PyExc_TypeError, "argument '%s': samples of format '%s' cannot be read", name,
                 view.format != nullptr ? view.format : "B");
    return false;
}

/// Samples in a format of native sizes and alignment ('@' or no prefix).
bool native_samples(const Py_buffer& view, char code, const char* name, SampleMatrix& out) {
    switch (code) {
        case '?': return fill_samples<unsigned char>(view, name, out);
        case 'b': return fill_samples<signed char>(view, name, out);
        case 'B': return fill_samples<unsigned char>(view, name, out);
        case 'h': return fill_samples<short>(view, name, out);
        case 'H': return fill_samples<unsigned short>(view, name, out);
        case 'i': return fill_samples<int>(view, name, out);
        case 'I': return fill_samples<unsigned int>(view, name, out);
        case 'l': return fill_samples<long>(view, name, out);
        case 'L': return fill_samples<unsigned long>(view, name, out);
        case 'q': return fill_samples<long long>(view, name, out);
        case 'Q': return fill_samples<unsigned long long>(view, name, out);
        case 'n': return fill_samples<Py_ssize_t>(view, name, out);
        case 'N': return fill_samples<std::size_t>(view, name, out);
        case 'e': return fill_samples<Half>(view, name, out);
        case 'f': return fill_samples<float>(view, name, out);
        case 'd': return fill_samples<double>(view, name, out);
        case 'g': return fill_samples<long double>(view, name, out);
        default: return refuse_format(view, name);
    }
}

/// Samples in a format of standard sizes ('=', '<', '>' or '!'), any alignment, in the byte order
/// Swapped says; the integer width is the buffer's item size.
template <bool Swapped>
bool standard_samples(const Py_buffer& view, char code, const char* name, SampleMatrix& out) {
    const auto size = view.itemsize;
    switch (code) {
        case '?':
        case 'B': return fill_samples<std::uint8_t, Swapped>(view, name, out);
        case 'b': return fill_samples<std::int8_t, Swapped>(view, name, out);
        case 'h':
        case 'i':
        case 'l':
        case 'q':
            if (size == 2) return fill_samples<std::int16_t, Swapped>(view, name, out);
            if (size == 4) return fill_samples<std::int32_t, Swapped>(view, name, out);
            return fill_samples<std::int64_t, Swapped>(view, name, out);
        case 'H':
        case 'I':
        case 'L':
        case 'Q':
            if (size == 2) return fill_samples<std::uint16_t, Swapped>(view, name, out);
            if (size == 4) return fill_samples<std::uint32_t, Swapped>(view, name, out);
            return fill_samples<std::uint64_t, Swapped>(view, name, out);
        case 'e': return fill_samples<Half, Swapped>(view, name, out);
        case 'f': return fill_samples<float, Swapped>(view, name, out);
        case 'd': return fill_samples<double, Swapped>(view, name, out);
        default: return refuse_format(view, name);
    }
}

bool samples_from_buffer(const Py_buffer& view, const char* name, SampleMatrix& out) {
    const char* format = view.format != nullptr ? view.format : "B";
    char order = '@';
    if (format[0] == '@' || format[0] == '=' || format[0] == '<' || format[0] == '>' || format[0] == '!') {
        order = *format++;
    }
    if (format[0] == '\0' || format[1] != '\0') return refuse_format(view, name);
    const char code = format[0];
    if (order == '@') return native_samples(view, code, name, out);
    const bool little = order == '<' || (order == '=' && std::endian::native == std::endian::little);
    if (little == (std::endian::native == std::endian::little)) return standard_samples<false>(view, code, name, out);
    return standard_samples<true>(view, code, name, out);
}

/// A tuple of the sequence's items (so that hooks run while reading cannot change what is read),
/// refusing str and non-sequences with a TypeError naming the argument.
Ref items_of(PyObject* object, const char* name, const char* what) {
    if (PyUnicode_Check(object) || !PySequence_Check(object)) {
        PyErr_Format(PyExc_TypeError, "argument '%s': expected %s, got '%s'", name, what, Py_TYPE(object)->tp_name);
        return Ref();
    }
    Ref items = Ref::steal(PySequence_Tuple(object));
    if (!items) prefix_argument_error(name);
    return items;
}

bool samples_from_sequences(PyObject* object, const char* name, SampleMatrix& out) {
    Ref rows = items_of(object, name, "a two-dimensional array or a sequence of sequences");
    if (!rows) return false;
    const auto count = static_cast<std::size_t>(PyTuple_GET_SIZE(rows.get()));
    out.count = count;
    for (std::size_t s = 0; s < count; ++s) {
        Ref row = items_of(PyTuple_GET_ITEM(rows.get(), s), name, "a sequence of 0/1 values for each sample");
        if (!row) return false;
        const auto variables = static_cast<std::size_t>(PyTuple_GET_SIZE(row.get()));
        if (s == 0) {
            out.variables = variables;
            out.values.reserve(count * variables);
        } else if (variables != out.variables) {
            PyErr_Format(PyExc_ValueError, "argument '%s': sample %zu has %zu values, sample 0 has %zu", name, s,
                         variables, out.variables);
            return false;
        }
        for (std::size_t v = 0; v < variables; ++v) {
            PyObject* item = PyTuple_GET_ITEM(row.get(), v);
            double value;
            if (PyLong_Check(item)) {
                int overflow = 0;
                const long number = PyLong_AsLongAndOverflow(item, &overflow);
                if (number == -1 && PyErr_Occurred()) return false;
                value = overflow != 0 ? 2.0 : static_cast<double>(number);
            } else {
                value = PyFloat_AsDouble(item);
                if (value == -1.0 && PyErr_Occurred()) {
                    prefix_argument_error(name);
                    return false;
                }
            }
            if (value != 0.0 && value != 1.0) {
                raise_not_binary(name, s, v, item);
                return false;
            }
            out.values.push_back(value == 1.0 ? 1 : 0);
        }
    }
    return true;
}

}  // namespace

bool read_index_array(PyObject* object, const char* name, IndexList& out) {
    if (!check_dimensions(object, name, 1)) return false;
    if (read_buffer(object, out) || convert(object, out)) return true;
    if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
        raise_value_error_from_pending(name, "indices must be between 0 and 2**64 - 1");
    } else {
        prefix_argument_error(name);
    }
    return false;
}

bool read_coef_array(PyObject* object, const char* name, CoefList& out) {
    if (!check_dimensions(object, name, 1)) return false;
    if (read_buffer(object, out) || convert(object, out)) return true;
    prefix_argument_error(name);
    return false;
}

bool read_samples(PyObject* object, const char* name, SampleMatrix& out) {
    BufferView view;
    if (take_buffer(view, object)) {
        if (view.get().ndim != 2) {
            PyErr_Format(PyExc_ValueError, "argument '%s': expected a two-dimensional array, got %d dimensions",
                         name, view.get().ndim);
            return false;
        }
        return samples_from_buffer(view.get(), name, out);
    }
    return samples_from_sequences(object, name, out);
}

}  // namespace kvx::py
