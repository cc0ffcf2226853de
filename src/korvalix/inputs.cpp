// Reading the array arguments of korvalix._arrays: buffers first, sequences otherwise.
#include "korvalix/inputs.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "lib/buffer_view.hpp"
#include "lib/conversions.hpp"
#include "lib/errors.hpp"
#include "lib/buffers.hpp"
#include "lib/py_ref.hpp"
#include "parallel/parallel_map.hpp"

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

/// Converts one row of samples to 0/1 bytes; true when some value is neither 0 nor 1 (the bytes
/// are then not all meaningful). Touches no Python object.
template <class T, bool Swapped>
bool convert_row(const char* row, Py_ssize_t stride, std::size_t variables, std::uint8_t* target) {
    bool refused = false;
    // One pass converts and notes whether any value is neither 0 nor 1 (a loop the compiler
    // vectorises for packed native rows).
    if constexpr (!Swapped && !std::is_same_v<T, Half>) {
        if (stride == static_cast<Py_ssize_t>(sizeof(T)) && reinterpret_cast<std::uintptr_t>(row) % alignof(T) == 0) {
            const T* values = reinterpret_cast<const T*>(row);
            for (std::size_t v = 0; v < variables; ++v) {
                refused |= !(values[v] == T(0) || values[v] == T(1));
                target[v] = values[v] == T(1);
            }
            return refused;
        }
    }
    for (std::size_t v = 0; v < variables; ++v) {
        const T value = load_element<T, Swapped>(row + static_cast<Py_ssize_t>(v) * stride);
        refused |= !(is_zero(value) || is_one(value));
        target[v] = is_one(value);
    }
    return refused;
}

template <class T, bool Swapped = false>
bool fill_samples(const Py_buffer& view, const char* name, SampleMatrix& out) {
    if (view.itemsize != static_cast<Py_ssize_t>(sizeof(T))) {
        PyErr_Format(PyExc_TypeError, "argument '%s': samples of format '%s' cannot be read", name, view.format);
        return false;
    }
    const auto count = static_cast<std::size_t>(view.shape[0]);
    const auto variables = static_cast<std::size_t>(view.shape[1]);
    const char* base = static_cast<const char*>(view.buf);
    const auto row_of = [&](std::size_t s) { return base + static_cast<Py_ssize_t>(s) * view.strides[0]; };
    // One-byte values in contiguous rows that do not overlap are read in place, only checked (so
    // the work follows the memory the caller holds); others, broadcast rows among them, are converted.
    const Py_ssize_t row_stride = view.strides[0];
    const bool in_place = sizeof(T) == 1 && view.strides[1] == 1 &&
                          static_cast<std::size_t>(row_stride < 0 ? -row_stride : row_stride) >= variables;
    if (in_place) {
        out.data = reinterpret_cast<const std::uint8_t*>(base);
        out.stride = view.strides[0];
        out.count = count;
        out.variables = variables;
    } else {
        out.own(count, variables);
    }
    const auto refused_row = [&](std::size_t s) {
        if (in_place) {
            const auto* values = reinterpret_cast<const std::uint8_t*>(row_of(s));
            bool refused = false;
            for (std::size_t v = 0; v < variables; ++v) refused |= values[v] > 1;
            return refused;
        }
        return convert_row<T, Swapped>(row_of(s), view.strides[1], variables, out.owned.data.get() + s * variables);
    };

    // Rows are read on the worker pool; each chunk stops at its first refused row, and the
    // lowest such row is kept. The buffer stays held (and the interpreter lock with this thread)
    // until the workers are done.
    std::atomic<std::size_t> refused{count};
    const std::size_t grain = std::max<std::size_t>(1, cheap_grain / (variables * sizeof(T) + 1));
    Status done = parallel_for(count, grain, [&](std::size_t begin, std::size_t end) -> Status {
        for (std::size_t s = begin; s < end && s < refused.load(std::memory_order_relaxed); ++s) {
            if (!refused_row(s)) continue;
            std::size_t lowest = refused.load(std::memory_order_relaxed);
            while (s < lowest && !refused.compare_exchange_weak(lowest, s, std::memory_order_relaxed)) {
            }
            break;
        }
        return success();
    });
    (void)done;  // the body cannot fail
    const std::size_t s = refused.load();
    if (s == count) return true;
    // Only the refused row is searched for its first value that is neither 0 nor 1.
    for (std::size_t v = 0; v < variables; ++v) {
        const T value = load_element<T, Swapped>(row_of(s) + static_cast<Py_ssize_t>(v) * view.strides[1]);
        if (is_zero(value) || is_one(value)) continue;
        raise_not_binary(name, s, v, shown_value(value).get());
        return false;
    }
    return true;  // not reached: the row holds a refused value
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
    out.count = count;  // with no rows, no columns
    for (std::size_t s = 0; s < count; ++s) {
        Ref row = items_of(PyTuple_GET_ITEM(rows.get(), s), name, "a sequence of 0/1 values for each sample");
        if (!row) return false;
        const auto variables = static_cast<std::size_t>(PyTuple_GET_SIZE(row.get()));
        if (s == 0) {
            out.own(count, variables);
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
            out.owned[s * variables + v] = value == 1.0 ? 1 : 0;
        }
    }
    return true;
}

template <class T>
void copy_doubles(const Py_buffer& view, std::vector<double>& out) {
    const char* base = static_cast<const char*>(view.buf);
    out.resize(static_cast<std::size_t>(view.shape[0]));
    for (std::size_t k = 0; k < out.size(); ++k) {
        out[k] = static_cast<double>(load_element<T, false>(base + static_cast<Py_ssize_t>(k) * view.strides[0]));
    }
}

/// True with out filled when the view is one-dimensional of a native numeric format.
bool doubles_from_buffer(const Py_buffer& view, std::vector<double>& out) {
    const char* format = view.format != nullptr ? view.format : "B";
    if (format[0] == '@') ++format;
    if (view.ndim != 1 || format[0] == '\0' || format[1] != '\0') return false;
    switch (format[0]) {
        case '?':
        case 'B': copy_doubles<unsigned char>(view, out); return true;
        case 'b': copy_doubles<signed char>(view, out); return true;
        case 'h': copy_doubles<short>(view, out); return true;
        case 'H': copy_doubles<unsigned short>(view, out); return true;
        case 'i': copy_doubles<int>(view, out); return true;
        case 'I': copy_doubles<unsigned int>(view, out); return true;
        case 'l': copy_doubles<long>(view, out); return true;
        case 'L': copy_doubles<unsigned long>(view, out); return true;
        case 'q': copy_doubles<long long>(view, out); return true;
        case 'Q': copy_doubles<unsigned long long>(view, out); return true;
        case 'n': copy_doubles<Py_ssize_t>(view, out); return true;
        case 'N': copy_doubles<std::size_t>(view, out); return true;
        case 'f': copy_doubles<float>(view, out); return true;
        case 'd': copy_doubles<double>(view, out); return true;
        default: return false;
    }
}

}  // namespace

bool read_double_array(PyObject* object, const char* name, std::vector<double>& out) {
    if (!check_dimensions(object, name, 1)) return false;
    {
        BufferView view;
        if (take_buffer(view, object) && doubles_from_buffer(view.get(), out)) return true;
    }
    Ref items = items_of(object, name, "a one-dimensional array or a sequence of numbers");
    if (!items) return false;
    const auto n = static_cast<std::size_t>(PyTuple_GET_SIZE(items.get()));
    out.resize(n);
    for (std::size_t k = 0; k < n; ++k) {
        out[k] = PyFloat_AsDouble(PyTuple_GET_ITEM(items.get(), k));
        if (out[k] == -1.0 && PyErr_Occurred()) {
            prefix_argument_error(name);
            return false;
        }
    }
    return true;
}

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

bool read_samples(PyObject* object, const char* name, SampleArg& out) {
    BufferView& view = out.view;
    if (take_buffer(view, object)) {
        if (view.get().ndim != 2) {
            PyErr_Format(PyExc_ValueError, "argument '%s': expected a two-dimensional array, got %d dimensions",
                         name, view.get().ndim);
            return false;
        }
        if (!samples_from_buffer(view.get(), name, out.matrix)) return false;
        if (out.matrix.data == out.matrix.owned.data.get()) view.release();  // a copy: the memory is not needed
        return true;
    }
    return samples_from_sequences(object, name, out.matrix);
}

}  // namespace kvx::py
