// Reading list arguments straight from the numeric buffer that arrays and memoryviews export.
#include "lib/buffers.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>
#include <vector>

#include "lib/buffer_view.hpp"
#include "lib/py_ref.hpp"

namespace kvx::py {

namespace {

/// A type found by name whose identity is confirmed once against its module, then kept (with a
/// strong reference, so that the pointer can never name another type later).
struct KnownType {
    const char* tp_name;
    const char* module;
    const char* attribute;
    PyTypeObject* type = nullptr;
};

KnownType numpy_array{"numpy.ndarray", "numpy", "ndarray"};
KnownType array_array{"array.array", "array", "array"};

// Only the module that defines the name is consulted, and only once it has been imported: an
// instance of the type exists, so its module is in sys.modules.
bool is_known(PyTypeObject* type, KnownType& known) {
    if (known.type != nullptr) return type == known.type;
    if (std::strcmp(type->tp_name, known.tp_name) != 0) return false;
    Ref name = Ref::steal(PyUnicode_FromString(known.module));
    Ref module = name ? Ref::steal(PyImport_GetModule(name.get())) : Ref();
    Ref found = module ? Ref::steal(PyObject_GetAttrString(module.get(), known.attribute)) : Ref();
    PyErr_Clear();
    if (!found || found.get() != reinterpret_cast<PyObject*>(type)) return false;
    known.type = reinterpret_cast<PyTypeObject*>(found.release());
    return true;
}

// Exact types only: a subclass may iterate over something other than its buffer.
bool iterates_its_buffer(PyObject* object) {
    PyTypeObject* type = Py_TYPE(object);
    return type == &PyMemoryView_Type || type == &PyBytes_Type || type == &PyByteArray_Type ||
           is_known(type, numpy_array) || is_known(type, array_array);
}

// The single struct character of a one-dimensional buffer in native order and alignment, or 0.
char native_format(const Py_buffer& view) {
    if (view.ndim != 1 || view.shape == nullptr || view.strides == nullptr || view.suboffsets != nullptr) return 0;
    const char* format = view.format != nullptr ? view.format : "B";
    if (format[0] == '@') ++format;
    if (format[0] == '\0' || format[1] != '\0') return 0;
    return format[0];
}

// Element i read as a Source from contiguous or strided memory, aligned or not.
template <class Source>
class Elements {
public:
    explicit Elements(const Py_buffer& view)
        : data_(static_cast<const char*>(view.buf)), n_(view.shape[0]), stride_(view.strides[0]) {}
    Py_ssize_t size() const { return n_; }
    /// The elements as an array, when they are contiguous and aligned (the common case).
    const Source* packed() const {
        const bool aligned = reinterpret_cast<std::uintptr_t>(data_) % alignof(Source) == 0;
        return stride_ == static_cast<Py_ssize_t>(sizeof(Source)) && aligned ? reinterpret_cast<const Source*>(data_)
                                                                             : nullptr;
    }
    Source operator[](Py_ssize_t i) const {
        Source value;
        std::memcpy(&value, data_ + i * stride_, sizeof value);
        return value;
    }

private:
    const char* data_;
    Py_ssize_t n_;
    Py_ssize_t stride_;
};

// out = convert(element) for every element, when refusal(element) is 0 for all of them: a
// non-zero refusal marks an element that the general path would refuse or convert differently.
// One pass converts and gathers the refusals with integer operations of the element's width, a
// loop the compiler vectorises; the rare refused buffer has then been converted for nothing.
template <class Source, class Values, class Refusal, class Convert>
bool fill(const Py_buffer& view, Values& out, Refusal refusal, Convert convert) {
    using Target = typename Values::value_type;
    if (view.itemsize != static_cast<Py_ssize_t>(sizeof(Source))) return false;
    const Elements<Source> elements(view);
    const auto n = static_cast<std::size_t>(elements.size());
    decltype(refusal(Source{})) refused = 0;
    const Source* packed = elements.packed();
    const std::size_t base = out.size();
    out.resize(base + n);
    Target* target = out.data() + base;
    if (packed != nullptr) {
        for (std::size_t i = 0; i < n; ++i) {
            target[i] = convert(packed[i]);
            refused |= refusal(packed[i]);
        }
    } else {
        for (std::size_t i = 0; i < n; ++i) {
            const Source value = elements[static_cast<Py_ssize_t>(i)];
            target[i] = convert(value);
            refused |= refusal(value);
        }
    }
    if (refused != 0) {
        out.resize(base);
        return false;
    }
    return true;
}

constexpr auto none_refused = [](auto) { return 0u; };

// Whether any of n signed integers is negative: the OR of all their bits has the sign bit set.
// Eight accumulators, so that each OR need not wait for the one before.
template <class Source>
bool any_negative(const Source* values, std::size_t n) {
    using Bits = std::make_unsigned_t<Source>;
    Bits lanes[8] = {};
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        for (std::size_t k = 0; k < 8; ++k) lanes[k] |= static_cast<Bits>(values[i + k]);
    }
    Bits all = 0;
    for (; i < n; ++i) all |= static_cast<Bits>(values[i]);
    for (Bits lane : lanes) all |= lane;
    return (all >> (8 * sizeof(Source) - 1)) != 0;
}

// An index from an integer element: negative ones are the general path's OverflowError.
template <class Source, class Values>
bool fill_indices(const Py_buffer& view, Values& out) {
    using Bits = std::make_unsigned_t<Source>;
    if constexpr (sizeof(Source) == sizeof(Index)) {
        // Same width: the bits are the index (two's complement), copied by the library's memcpy,
        // which is faster than a converting loop.
        if (view.itemsize != static_cast<Py_ssize_t>(sizeof(Source))) return false;
        if (const Source* packed = Elements<Source>(view).packed()) {
            const auto n = static_cast<std::size_t>(view.shape[0]);
            if constexpr (std::is_signed_v<Source>) {
                if (any_negative(packed, n)) return false;
            }
            const auto* first = reinterpret_cast<const Index*>(packed);  // the same width and bits
            out.insert(out.end(), first, first + n);
            return true;
        }
    }
    auto negative = [](Source value) -> Bits {
        if constexpr (std::is_signed_v<Source>) {
            return static_cast<Bits>(static_cast<Bits>(value) >> (8 * sizeof(Source) - 1));
        } else {
            return 0;
        }
    };
    return fill<Source>(view, out, negative, [](Source value) { return static_cast<Index>(value); });
}

// A coefficient from an integer element, through a double as the interpreter's int-to-float
// conversion goes (two roundings for integers beyond 2**53).
template <class Source, class Values>
bool fill_coefs_from_ints(const Py_buffer& view, Values& out) {
    return fill<Source>(view, out, none_refused,
                        [](Source value) { return static_cast<Coef>(static_cast<double>(value)); });
}

// IEEE half precision to single: exact for every finite value and the infinities.
Coef widen_half(std::uint16_t half) {
    const std::uint32_t sign = static_cast<std::uint32_t>(half & 0x8000u) << 16;
    const std::uint32_t exponent = (half >> 10) & 0x1fu;
    const std::uint32_t mantissa = half & 0x3ffu;
    std::uint32_t bits;
    if (exponent == 0) {
        const Coef magnitude = static_cast<Coef>(mantissa) * 0x1p-24f;  // subnormal: exact
        std::memcpy(&bits, &magnitude, sizeof bits);
        bits |= sign;
    } else if (exponent == 0x1f) {
        bits = sign | 0x7f800000u | (mantissa << 13);
    } else {
        bits = sign | ((exponent + 112u) << 23) | (mantissa << 13);
    }
    Coef value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// A half-precision NaN is left to the general path, whose exporters widen its payload each in
// their own way. Adding the largest mantissa carries into the top bit exactly when the exponent is
// all ones and the mantissa is not zero.
std::uint16_t half_nan(std::uint16_t half) {
    return static_cast<std::uint16_t>(((half & 0x7fffu) + 0x3ffu) >> 15);
}

template <class Values>
bool read_indices(PyObject* object, Values& out) {
    if (!iterates_its_buffer(object)) return false;
    BufferView view;
    if (!view.take(object)) return false;
    switch (native_format(view.get())) {
        case 'b': return fill_indices<signed char>(view.get(), out);
        case 'B': return fill_indices<unsigned char>(view.get(), out);
        case 'h': return fill_indices<short>(view.get(), out);
        case 'H': return fill_indices<unsigned short>(view.get(), out);
        case 'i': return fill_indices<int>(view.get(), out);
        case 'I': return fill_indices<unsigned int>(view.get(), out);
        case 'l': return fill_indices<long>(view.get(), out);
        case 'L': return fill_indices<unsigned long>(view.get(), out);
        case 'q': return fill_indices<long long>(view.get(), out);
        case 'Q': return fill_indices<unsigned long long>(view.get(), out);
        case 'n': return fill_indices<Py_ssize_t>(view.get(), out);
        case 'N': return fill_indices<std::size_t>(view.get(), out);
        // Floats are refused as indices by the general path; a bool element is accepted or refused
        // depending on the exporter (numpy's bool has no __index__): both are left to it.
        default: return false;
    }
}

template <class Values>
bool read_coefs(PyObject* object, Values& out) {
    if (!iterates_its_buffer(object)) return false;
    BufferView view;
    if (!view.take(object)) return false;
    switch (native_format(view.get())) {
        case 'b': return fill_coefs_from_ints<signed char>(view.get(), out);
        case 'B': return fill_coefs_from_ints<unsigned char>(view.get(), out);
        case 'h': return fill_coefs_from_ints<short>(view.get(), out);
        case 'H': return fill_coefs_from_ints<unsigned short>(view.get(), out);
        case 'i': return fill_coefs_from_ints<int>(view.get(), out);
        case 'I': return fill_coefs_from_ints<unsigned int>(view.get(), out);
        case 'l': return fill_coefs_from_ints<long>(view.get(), out);
        case 'L': return fill_coefs_from_ints<unsigned long>(view.get(), out);
        case 'q': return fill_coefs_from_ints<long long>(view.get(), out);
        case 'Q': return fill_coefs_from_ints<unsigned long long>(view.get(), out);
        case 'n': return fill_coefs_from_ints<Py_ssize_t>(view.get(), out);
        case 'N': return fill_coefs_from_ints<std::size_t>(view.get(), out);
        case '?':
            // Bytes other than 0 and 1 are left to the general path, whatever the exporter makes of them.
            return fill<unsigned char>(
                view.get(), out, [](unsigned char value) { return static_cast<unsigned char>(value >> 1); },
                [](unsigned char value) { return static_cast<Coef>(value); });
        case 'e': return fill<std::uint16_t>(view.get(), out, half_nan, widen_half);
        // Single precision is kept bit for bit. The general path widens to a double and narrows back,
        // which can only quiet a signalling NaN, and every way out of the module widens (and so
        // quiets) it anyway.
        case 'f':
            if (view.get().itemsize != static_cast<Py_ssize_t>(sizeof(float))) return false;
            if (const float* packed = Elements<float>(view.get()).packed()) {
                out.insert(out.end(), packed, packed + view.get().shape[0]);
                return true;
            }
            return fill<float>(view.get(), out, none_refused, [](float value) { return value; });
        case 'd':  // the narrowing every coefficient goes through
            return fill<double>(view.get(), out, none_refused, [](double value) { return static_cast<Coef>(value); });
        default: return false;
    }
}

// The integer type of a table's elements by signedness and width, for fn.
template <class Fn>
auto with_integer_type(bool is_signed, Py_ssize_t size, Fn&& fn) {
    if (is_signed) {
        if (size == 1) return fn(std::int8_t{});
        if (size == 2) return fn(std::int16_t{});
        if (size == 4) return fn(std::int32_t{});
        return fn(std::int64_t{});
    }
    if (size == 1) return fn(std::uint8_t{});
    if (size == 2) return fn(std::uint16_t{});
    if (size == 4) return fn(std::uint32_t{});
    return fn(std::uint64_t{});
}

template <class T, bool Swapped>
T table_element(const Py_buffer& view, std::size_t row, std::size_t column) {
    return load_element<T, Swapped>(static_cast<const char*>(view.buf) + static_cast<Py_ssize_t>(row) * view.strides[0] +
                                    static_cast<Py_ssize_t>(column) * view.strides[1]);
}

// Whether any element is negative. A stride of 0 repeats one row or column: it is read once.
template <class T, bool Swapped>
bool table_has_negative(const Py_buffer& view) {
    const auto rows = static_cast<std::size_t>(view.strides[0] == 0 ? std::min<Py_ssize_t>(view.shape[0], 1) : view.shape[0]);
    const auto columns =
        static_cast<std::size_t>(view.strides[1] == 0 ? std::min<Py_ssize_t>(view.shape[1], 1) : view.shape[1]);
    for (std::size_t r = 0; r < rows; ++r) {
        for (std::size_t c = 0; c < columns; ++c) {
            if (table_element<T, Swapped>(view, r, c) < T(0)) return true;
        }
    }
    return false;
}

}  // namespace

bool IndexTable::take(PyObject* object) {
    if (!is_known(Py_TYPE(object), numpy_array) || !view_.take(object)) return false;
    const Py_buffer& view = view_.get();
    if (view.ndim != 2 || view.shape == nullptr || view.strides == nullptr || view.suboffsets != nullptr) {
        view_.release();
        return false;
    }
    if (view.shape[1] == 0) {  // rows without elements, whatever their format
        code_ = 0;
        return true;
    }
    // An integer code, with or without a byte order; bool and floats are not indices.
    const char* format = view.format != nullptr ? view.format : "B";
    char order = '@';
    if (format[0] != '\0' && std::strchr("@=<>!", format[0]) != nullptr) order = *format++;
    const bool integer = format[0] != '\0' && format[1] == '\0' &&
                         std::strchr(order == '@' ? "bBhHiIlLqQnN" : "bBhHiIlLqQ", format[0]) != nullptr;
    const Py_ssize_t size = view.itemsize;
    if (!integer || !(size == 1 || size == 2 || size == 4 || size == 8)) {
        view_.release();
        return false;
    }
    code_ = format[0];
    const bool little = order == '<' || ((order == '@' || order == '=') && std::endian::native == std::endian::little);
    swapped_ = little != (std::endian::native == std::endian::little) && size > 1;
    // A negative element is the general path's OverflowError: it is left to that path.
    const bool is_signed = code_ >= 'a' && code_ <= 'z';
    const bool negative = is_signed && with_integer_type(true, size, [&](auto zero) {
        using T = decltype(zero);
        return swapped_ ? table_has_negative<T, true>(view) : table_has_negative<T, false>(view);
    });
    if (negative) {
        view_.release();
        return false;
    }
    return true;
}

IndexListList IndexTable::rows(std::size_t count) const {
    const Py_buffer& view = view_.get();
    const auto columns = static_cast<std::size_t>(view.shape[1]);
    std::vector<std::size_t> offsets(count + 1);
    for (std::size_t k = 0; k <= count; ++k) offsets[k] = k * columns;
    IndexListList out = IndexListList::with_offsets(offsets);
    if (columns == 0) return out;
    const bool is_signed = code_ >= 'a' && code_ <= 'z';
    with_integer_type(is_signed, view.itemsize, [&](auto zero) {
        using T = decltype(zero);
        std::span<Index> values = out.values();
        for (std::size_t r = 0; r < count; ++r) {
            for (std::size_t c = 0; c < columns; ++c) {
                const T value = swapped_ ? table_element<T, true>(view, r, c) : table_element<T, false>(view, r, c);
                values[r * columns + c] = static_cast<Index>(value);
            }
        }
        return 0;
    });
    return out;
}

bool read_buffer(PyObject* object, IndexList& out) { return read_indices(object, out); }
bool read_buffer(PyObject* object, CoefList& out) { return read_coefs(object, out); }
bool read_buffer(PyObject* object, IndexListList::Storage& out) { return read_indices(object, out); }
bool read_buffer(PyObject* object, CoefListList::Storage& out) { return read_coefs(object, out); }

}  // namespace kvx::py
