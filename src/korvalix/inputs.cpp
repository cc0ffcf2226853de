// Reading the array arguments of korvalix._arrays: buffers first, sequences otherwise.
#include "korvalix/inputs.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "lib/buffer_format.hpp"
#include "lib/buffer_view.hpp"
#include "lib/conversions.hpp"
#include "lib/buffers.hpp"
#include "lib/errors.hpp"
#include "lib/py_ref.hpp"
#include "parallel/parallel_map.hpp"

namespace kvx::py {

namespace {

/// Takes the argument's buffer into `view` when it exports one (nothing held otherwise, no
/// exception set); false with a ValueError when the buffer has other than `wanted` dimensions.
bool take_array(PyObject* object, const char* name, int wanted, BufferView& view) {
    if (!PyObject_CheckBuffer(object) || !view.take(object) || view.get().ndim == wanted) return true;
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

// A half-precision float is read as its bits: only its zero, its one and its value in messages are needed.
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

/// Samples of any element format: native sizes and alignment, or standard sizes in either byte order.
bool samples_from_buffer(const Py_buffer& view, const char* name, SampleMatrix& out) {
    const ElementFormat format = element_format(view);
    if (static_cast<Py_ssize_t>(format.size) != view.itemsize) return refuse_format(view, name);
    const int read = with_element_type(format, -1, [&](auto zero) -> int {
        using T = decltype(zero);
        if constexpr (std::is_same_v<T, long double>) {
            if (!format.native) return -1;
        }
        return format.swapped ? fill_samples<T, true>(view, name, out) : fill_samples<T, false>(view, name, out);
    });
    if (read < 0) return refuse_format(view, name);
    return read == 1;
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

/// True with out filled when the view is one-dimensional of a native integer, bool or float format.
bool doubles_from_buffer(const Py_buffer& view, std::vector<double>& out) {
    const ElementFormat format = element_format(view);
    if (view.ndim != 1 || !format.native || static_cast<Py_ssize_t>(format.size) != view.itemsize) return false;
    return with_element_type(format, false, [&](auto zero) {
        using T = decltype(zero);
        if constexpr (std::is_same_v<T, Half> || std::is_same_v<T, long double>) {
            return false;
        } else {
            const char* base = static_cast<const char*>(view.buf);
            out.resize(static_cast<std::size_t>(view.shape[0]));
            for (std::size_t k = 0; k < out.size(); ++k) {
                out[k] = static_cast<double>(load_element<T, false>(base + static_cast<Py_ssize_t>(k) * view.strides[0]));
            }
            return true;
        }
    });
}

// The readers proper, with the argument's buffer (if any) taken already and of one dimension.

bool doubles_from(PyObject* object, const char* name, BufferView& view, std::vector<double>& out) {
    if (view.held() && doubles_from_buffer(view.get(), out)) return true;
    view.release();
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

bool indices_from(PyObject* object, const char* name, BufferView& view, IndexList& out) {
    if (view.held() && read_buffer(object, view.get(), out)) return true;
    view.release();  // the general path reads the elements one by one
    if (convert_elements(object, out)) return true;
    if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
        raise_value_error_from_pending(name, "indices must be between 0 and 2**64 - 1");
    } else {
        prefix_argument_error(name);
    }
    return false;
}

bool coefs_from(PyObject* object, const char* name, BufferView& view, CoefList& out) {
    if (view.held() && read_buffer(object, view.get(), out)) return true;
    view.release();
    if (convert_elements(object, out)) return true;
    prefix_argument_error(name);
    return false;
}

/// The values of a contiguous, aligned one-dimensional buffer whose elements are T in native
/// order (a T of the given kind), or an empty span of no data.
template <class T>
std::span<const T> in_place(const BufferView& view, ElementKind kind) {
    if (!view.held()) return {};
    const Py_buffer& b = view.get();
    const ElementFormat format = element_format(b);
    const bool same = format.kind == kind && format.size == sizeof(T) && !format.swapped &&
                      b.itemsize == static_cast<Py_ssize_t>(sizeof(T));
    if (!same || b.ndim != 1 || (b.strides != nullptr && b.strides[0] != b.itemsize) ||
        reinterpret_cast<std::uintptr_t>(b.buf) % alignof(T) != 0) {
        return {};
    }
    return {static_cast<const T*>(b.buf), static_cast<std::size_t>(b.shape[0])};
}

}  // namespace

bool convert(PyObject* object, const char* name, DoubleArray& out) {
    BufferView view;
    return take_array(object, name, 1, view) && doubles_from(object, name, view, out.values);
}

bool convert(PyObject* object, const char* name, IndexArray& out) {
    BufferView view;
    return take_array(object, name, 1, view) && indices_from(object, name, view, out.values);
}

bool convert(PyObject* object, const char* name, CoefArray& out) {
    BufferView view;
    return take_array(object, name, 1, view) && coefs_from(object, name, view, out.values);
}

bool convert(PyObject* object, const char* name, IndexSpan& out) {
    if (!take_array(object, name, 1, out.view)) return false;
    out.data = in_place<Index>(out.view, ElementKind::unsigned_integer);
    if (out.data.data() != nullptr) return true;
    if (!indices_from(object, name, out.view, out.copy)) return false;
    out.data = out.copy;
    return true;
}

bool convert(PyObject* object, const char* name, CoefSpan& out) {
    if (!take_array(object, name, 1, out.view)) return false;
    out.data = in_place<Coef>(out.view, ElementKind::floating);
    if (out.data.data() != nullptr) return true;
    if (!coefs_from(object, name, out.view, out.copy)) return false;
    out.data = out.copy;
    return true;
}

bool convert(PyObject* object, const char* name, NumberSpan& out) {
    if (!take_array(object, name, 1, out.view)) return false;
    out.single = in_place<float>(out.view, ElementKind::floating);
    if (out.single.data() != nullptr) return true;
    out.data = in_place<double>(out.view, ElementKind::floating);
    if (out.data.data() != nullptr) return true;
    if (!doubles_from(object, name, out.view, out.copy)) return false;
    out.data = out.copy;
    return true;
}

bool convert(PyObject* object, const char* name, SampleArg& out) {
    BufferView& view = out.view;
    if (!take_array(object, name, 2, view)) return false;
    if (view.held()) {
        if (!samples_from_buffer(view.get(), name, out.matrix)) return false;
        if (out.matrix.data == out.matrix.owned.data.get()) view.release();  // a copy: the memory is not needed
        return true;
    }
    return samples_from_sequences(object, name, out.matrix);
}

namespace {
template <class Kind, class Values>
bool read_into(PyObject* object, const char* name, Values& out) {
    Kind kind;
    if (!convert(object, name, kind)) return false;
    out = std::move(kind.values);
    return true;
}
}  // namespace

bool read_double_array(PyObject* object, const char* name, std::vector<double>& out) {
    return read_into<DoubleArray>(object, name, out);
}
bool read_index_array(PyObject* object, const char* name, IndexList& out) {
    return read_into<IndexArray>(object, name, out);
}
bool read_coef_array(PyObject* object, const char* name, CoefList& out) {
    return read_into<CoefArray>(object, name, out);
}
bool read_samples(PyObject* object, const char* name, SampleArg& out) { return convert(object, name, out); }

}  // namespace kvx::py
