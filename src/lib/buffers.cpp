// Reading list arguments straight from the numeric buffer that arrays and memoryviews export.
#include "lib/buffers.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>
#include <vector>

#include "lib/buffer_format.hpp"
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

// The elements of a one-dimensional buffer in native sizes and alignment; kind none for others.
ElementFormat native_format(const Py_buffer& view) {
    if (view.ndim != 1 || view.shape == nullptr || view.strides == nullptr || view.suboffsets != nullptr) return {};
    const ElementFormat format = element_format(view);
    if (!format.native || static_cast<Py_ssize_t>(format.size) != view.itemsize) return {};
    return format;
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
bool read_indices(const Py_buffer& view, Values& out) {
    const ElementFormat format = native_format(view);
    // Floats are refused as indices by the general path; a bool element is accepted or refused
    // depending on the exporter (numpy's bool has no __index__): both are left to it.
    if (!format.integer()) return false;
    return with_element_type(format, false, [&](auto zero) {
        using Source = decltype(zero);
        if constexpr (std::is_integral_v<Source>) {
            return fill_indices<Source>(view, out);
        } else {
            return false;
        }
    });
}

template <class Values>
bool read_coefs(const Py_buffer& view, Values& out) {
    const ElementFormat format = native_format(view);
    if (format.kind == ElementKind::boolean) {
        // Bytes other than 0 and 1 are left to the general path, whatever the exporter makes of them.
        return fill<unsigned char>(
            view, out, [](unsigned char value) { return static_cast<unsigned char>(value >> 1); },
            [](unsigned char value) { return static_cast<Coef>(value); });
    }
    return with_element_type(format, false, [&](auto zero) {
        using Source = decltype(zero);
        if constexpr (std::is_integral_v<Source>) {
            return fill_coefs_from_ints<Source>(view, out);
        } else if constexpr (std::is_same_v<Source, Half>) {
            return fill<std::uint16_t>(view, out, half_nan, widen_half);
        } else if constexpr (std::is_same_v<Source, float>) {
            // Single precision is kept bit for bit. The general path widens to a double and narrows
            // back, which can only quiet a signalling NaN, and every way out of the module widens
            // (and so quiets) it anyway.
            if (const float* packed = Elements<float>(view).packed()) {
                out.insert(out.end(), packed, packed + view.shape[0]);
                return true;
            }
            return fill<float>(view, out, none_refused, [](float value) { return value; });
        } else if constexpr (std::is_same_v<Source, double>) {  // the narrowing every coefficient goes through
            return fill<double>(view, out, none_refused, [](double value) { return static_cast<Coef>(value); });
        } else {
            return false;  // long double is left to the general path
        }
    });
}

// The buffer of an object whose iteration gives exactly its buffer's values, read by `read`.
template <class Values, class Read>
bool read_own_buffer(PyObject* object, Values& out, Read read) {
    if (!iterates_its_buffer(object)) return false;
    BufferView view;
    return view.take(object) && read(view.get(), out);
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
        format_ = {};
        return true;
    }
    // Integers of any byte order; bool and floats are not indices.
    format_ = element_format(view);
    const bool readable = with_element_type(format_, false, [&](auto zero) {
        using T = decltype(zero);
        if constexpr (std::is_integral_v<T>) {
            if (!format_.integer() || view.itemsize != static_cast<Py_ssize_t>(sizeof(T))) return false;
            // A negative element is the general path's OverflowError: it is left to that path.
            if constexpr (std::is_signed_v<T>) {
                return !(format_.swapped ? table_has_negative<T, true>(view) : table_has_negative<T, false>(view));
            } else {
                return true;
            }
        } else {
            return false;
        }
    });
    if (!readable) view_.release();
    return readable;
}

IndexListList IndexTable::rows(std::size_t count) const {
    const Py_buffer& view = view_.get();
    const auto columns = static_cast<std::size_t>(view.shape[1]);
    std::vector<std::size_t> offsets(count + 1);
    for (std::size_t k = 0; k <= count; ++k) offsets[k] = k * columns;
    IndexListList out = IndexListList::with_offsets(offsets);
    if (columns == 0) return out;
    with_element_type(format_, 0, [&](auto zero) {
        using T = decltype(zero);
        if constexpr (std::is_integral_v<T>) {
            std::span<Index> values = out.values();
            for (std::size_t r = 0; r < count; ++r) {
                for (std::size_t c = 0; c < columns; ++c) {
                    const T value =
                        format_.swapped ? table_element<T, true>(view, r, c) : table_element<T, false>(view, r, c);
                    values[r * columns + c] = static_cast<Index>(value);
                }
            }
        }
        return 0;
    });
    return out;
}

bool read_buffer(PyObject* object, IndexList& out) { return read_own_buffer(object, out, read_indices<IndexList>); }
bool read_buffer(PyObject* object, CoefList& out) { return read_own_buffer(object, out, read_coefs<CoefList>); }
bool read_buffer(PyObject* object, IndexListList::Storage& out) {
    return read_own_buffer(object, out, read_indices<IndexListList::Storage>);
}
bool read_buffer(PyObject* object, CoefListList::Storage& out) {
    return read_own_buffer(object, out, read_coefs<CoefListList::Storage>);
}
bool read_buffer(PyObject* object, const Py_buffer& view, IndexList& out) {
    return iterates_its_buffer(object) && read_indices(view, out);
}
bool read_buffer(PyObject* object, const Py_buffer& view, CoefList& out) {
    return iterates_its_buffer(object) && read_coefs(view, out);
}

}  // namespace kvx::py
