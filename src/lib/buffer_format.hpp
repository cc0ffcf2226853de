// The element formats of buffers: what a struct format string says about the elements' type,
// size and byte order, in one table that every reader of buffers consults.
#pragma once

#include <Python.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace kvx::py {

/// What an element is, as its format code says.
enum class ElementKind : unsigned char { none, signed_integer, unsigned_integer, boolean, half, floating };

/// An IEEE half-precision float, held as its bits.
struct Half {
    std::uint16_t bits;
};

/// The elements of a buffer: kind and size (in bytes), whether the format gave native sizes and
/// alignment ('@' or no prefix), and whether they are stored in the opposite byte order.
struct ElementFormat {
    ElementKind kind = ElementKind::none;
    std::size_t size = 0;
    bool native = true;
    bool swapped = false;

    bool integer() const { return kind == ElementKind::signed_integer || kind == ElementKind::unsigned_integer; }
};

namespace detail {

struct FormatCode {
    char code;
    ElementKind kind;
    std::size_t native_size;    // with '@' or no prefix
    std::size_t standard_size;  // with '=', '<', '>' or '!'; 0 when the code has no standard size
};

// Integer codes with a standard size take their width from the buffer's item size instead (see
// element_format), so their standard_size is only a marker here.
inline constexpr FormatCode format_codes[] = {
    {'?', ElementKind::boolean, sizeof(bool), 1},
    {'b', ElementKind::signed_integer, sizeof(signed char), 1},
    {'B', ElementKind::unsigned_integer, sizeof(unsigned char), 1},
    {'h', ElementKind::signed_integer, sizeof(short), 2},
    {'H', ElementKind::unsigned_integer, sizeof(unsigned short), 2},
    {'i', ElementKind::signed_integer, sizeof(int), 4},
    {'I', ElementKind::unsigned_integer, sizeof(unsigned int), 4},
    {'l', ElementKind::signed_integer, sizeof(long), 4},
    {'L', ElementKind::unsigned_integer, sizeof(unsigned long), 4},
    {'q', ElementKind::signed_integer, sizeof(long long), 8},
    {'Q', ElementKind::unsigned_integer, sizeof(unsigned long long), 8},
    {'n', ElementKind::signed_integer, sizeof(Py_ssize_t), 0},
    {'N', ElementKind::unsigned_integer, sizeof(std::size_t), 0},
    {'e', ElementKind::half, 2, 2},
    {'f', ElementKind::floating, sizeof(float), 4},
    {'d', ElementKind::floating, sizeof(double), 8},
    {'g', ElementKind::floating, sizeof(long double), 0},
};

}  // namespace detail

/// The elements a struct format string describes (nullptr reads as "B", as the buffer protocol
/// says): one code, with or without a byte-order prefix; kind none for anything else. With a
/// standard-size prefix an integer's width is the item size (exporters differ in the code they
/// give for a width), so it is checked against nothing here.
inline ElementFormat element_format(const char* format, Py_ssize_t itemsize) {
    if (format == nullptr) format = "B";
    char order = '@';
    if (format[0] == '@' || format[0] == '=' || format[0] == '<' || format[0] == '>' || format[0] == '!') {
        order = *format++;
    }
    ElementFormat out;
    if (format[0] == '\0' || format[1] != '\0') return out;
    for (const detail::FormatCode& entry : detail::format_codes) {
        if (entry.code != format[0]) continue;
        out.native = order == '@';
        if (out.native) {
            out.size = entry.native_size;
        } else if (entry.standard_size == 0) {
            return out;  // a native-only code
        } else {
            const bool widths_vary = entry.kind == ElementKind::signed_integer || entry.kind == ElementKind::unsigned_integer;
            out.size = widths_vary && itemsize > 0 ? static_cast<std::size_t>(itemsize) : entry.standard_size;
            const bool little = order == '<' || (order == '=' && std::endian::native == std::endian::little);
            out.swapped = out.size > 1 && little != (std::endian::native == std::endian::little);
        }
        out.kind = entry.kind;
        return out;
    }
    return out;
}

inline ElementFormat element_format(const Py_buffer& view) { return element_format(view.format, view.itemsize); }

/// Calls fn(T{}) with the C++ type of the elements (std::uint8_t for a bool, Half for a half,
/// fixed-width integers, float, double, long double) and returns what it returns, or `otherwise`
/// when no type has the format's kind and size.
template <class Fn, class R>
R with_element_type(const ElementFormat& format, R otherwise, Fn&& fn) {
    switch (format.kind) {
        case ElementKind::boolean:
            if (format.size == 1) return fn(std::uint8_t{});
            return otherwise;
        case ElementKind::signed_integer:
            switch (format.size) {
                case 1: return fn(std::int8_t{});
                case 2: return fn(std::int16_t{});
                case 4: return fn(std::int32_t{});
                case 8: return fn(std::int64_t{});
                default: return otherwise;
            }
        case ElementKind::unsigned_integer:
            switch (format.size) {
                case 1: return fn(std::uint8_t{});
                case 2: return fn(std::uint16_t{});
                case 4: return fn(std::uint32_t{});
                case 8: return fn(std::uint64_t{});
                default: return otherwise;
            }
        case ElementKind::half:
            if (format.size == 2) return fn(Half{});
            return otherwise;
        case ElementKind::floating:
            if (format.size == sizeof(float)) return fn(float{});
            if (format.size == sizeof(double)) return fn(double{});
            if (format.size == sizeof(long double)) return fn(static_cast<long double>(0));
            return otherwise;
        case ElementKind::none: break;
    }
    return otherwise;
}

}  // namespace kvx::py
