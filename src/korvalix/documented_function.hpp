// A function row of korvalix._arrays that carries a docstring after its text signature.
#pragma once

#include <Python.h>

#include "lib/entry.hpp"

namespace kvx::py {

/// Function<FunctionName, Impl, Params...> whose docstring is its text signature followed by Doc,
/// so that __text_signature__ is still "(params)" and __doc__ is Doc.
template <Name FunctionName, auto Impl, Name Doc, Name... Params>
struct DocumentedFunction {
    using Plain = Function<FunctionName, Impl, Params...>;

    static constexpr auto doc = [] {
        constexpr std::size_t signature = Plain::doc.text.size() - 1;
        detail::Joined<signature + Doc.length> out;
        std::size_t at = 0;
        out.put(at, Plain::doc.text.data(), signature);
        out.put(at, Doc.text, Doc.length);
        return out;
    }();

    static PyMethodDef def() {
        PyMethodDef row = Plain::def();
        row.ml_doc = doc.text.data();
        return row;
    }
};

}  // namespace kvx::py
