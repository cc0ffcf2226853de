// What every entry point of the module shares: the exception guard, and module functions made
// from one table row each (name, parameter names and the implementation).
#pragma once

#include <Python.h>

#include <array>
#include <cstddef>
#include <tuple>
#include <type_traits>
#include <utility>

#include "lib/arguments.hpp"
#include "lib/errors.hpp"

namespace kvx::py {

/// Runs an entry's body so that no C++ exception reaches the interpreter.
template <class Body>
auto guarded(Body&& body) noexcept -> decltype(body()) {
    try {
        return body();
    } catch (...) {
        exception_to_python();
        if constexpr (std::is_pointer_v<decltype(body())>) {
            return nullptr;
        } else {
            return -1;
        }
    }
}

/// A string literal usable as a template argument.
template <std::size_t N>
struct Name {
    char text[N];
    constexpr Name(const char (&literal)[N]) {
        for (std::size_t i = 0; i < N; ++i) text[i] = literal[i];
    }
    static constexpr std::size_t length = N - 1;
};

namespace detail {

/// The characters of the pieces one after another, with a terminating zero.
template <std::size_t Total>
struct Joined {
    std::array<char, Total + 1> text{};
    constexpr void put(std::size_t& at, const char* piece, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            if (at >= Total) throw "joined text longer than its room";  // stops the constant evaluation
            text[at++] = piece[i];
        }
    }
};

template <class Impl>
struct ImplTraits;
template <class... Params>
struct ImplTraits<PyObject* (*)(Params...)> {
    using Arguments = std::tuple<std::remove_cvref_t<Params>...>;
    static constexpr std::size_t arity = sizeof...(Params);
};

}  // namespace detail

/// A module function given by its name, its implementation (which receives the converted
/// arguments: the C++ type of each parameter selects its kind, see parse_arguments) and its
/// parameter names, in order. From these come the entry point, the display name "name()" of its
/// messages and the docstring "name(params)\n--\n\n" (so __text_signature__ is "(params)" and
/// __doc__ is None), and with them its PyMethodDef.
template <Name FunctionName, auto Impl, Name... Params>
struct Function {
    using Traits = detail::ImplTraits<decltype(Impl)>;
    static_assert(Traits::arity == sizeof...(Params), "one parameter name per parameter of the implementation");

    static constexpr auto display = [] {
        detail::Joined<FunctionName.length + 2> out;
        std::size_t at = 0;
        out.put(at, FunctionName.text, FunctionName.length);
        out.put(at, "()", 2);
        return out;
    }();

    static constexpr auto doc = [] {
        constexpr std::size_t separators = sizeof...(Params) > 0 ? 2 * (sizeof...(Params) - 1) : 0;
        detail::Joined<FunctionName.length + (Params.length + ... + 0) + separators + 7> out;
        std::size_t at = 0;
        out.put(at, FunctionName.text, FunctionName.length);
        out.put(at, "(", 1);
        bool first = true;
        ((out.put(at, ", ", first ? 0 : 2), out.put(at, Params.text, Params.length), first = false), ...);
        out.put(at, ")\n--\n\n", 6);
        return out;
    }();

    static constexpr Signature<sizeof...(Params)> signature{display.text.data(), {Params.text...}};

    static PyObject* entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
        return guarded([&]() -> PyObject* {
            typename Traits::Arguments converted;
            const bool ok = std::apply(
                [&](auto&... out) { return parse_arguments(signature, args, nargs, kwnames, out...); }, converted);
            if (!ok) return nullptr;
            return std::apply(Impl, converted);
        });
    }

    static PyMethodDef def() {
        // PyMethodDef stores every entry as a PyCFunction; the flags tell the interpreter its real type.
        return {FunctionName.text, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&entry)),
                METH_FASTCALL | METH_KEYWORDS, doc.text.data()};
    }
};

}  // namespace kvx::py
