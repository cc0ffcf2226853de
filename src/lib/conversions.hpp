// Converting Python values into the module's data, one routine per parameter kind.
#pragma once

#include <Python.h>

#include <cstddef>
#include <concepts>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/records.hpp"
#include "lib/access.hpp"
#include "lib/buffers.hpp"
#include "lib/errors.hpp"
#include "lib/py_ref.hpp"

namespace kvx::py {

// Conversions, one per parameter kind. Each returns false with an exception set, before the
// argument-prefix rule (see convert_argument).
bool convert(PyObject* object, LinArg& out);
bool convert(PyObject* object, QuadArg& out);
bool convert(PyObject* object, Index& out);          // scalar index
bool convert(PyObject* object, Coef& out);           // scalar coefficient
bool convert(PyObject* object, IndexList& out);      // list of indices
bool convert(PyObject* object, CoefList& out);       // list of coefficients
bool convert(PyObject* object, IndexListList& out);  // list of lists of indices, as a jagged array
bool convert(PyObject* object, CoefListList& out);   // list of lists of coefficients, as a jagged array
bool convert(PyObject* object, double& out);         // a number as a double
// The float64 coefficient lists (korvalix._arrays' Lin64 and Quad64): every number as a double,
// read element by element.
bool convert(PyObject* object, std::vector<Coef64>& out);
bool convert(PyObject* object, Jagged<Coef64>& out);

/// The list kinds read from the elements alone: as convert, but without a look at the object's
/// buffer (for a caller that has read that already, or found it unreadable).
bool convert_elements(PyObject* object, IndexList& out);
bool convert_elements(PyObject* object, CoefList& out);

/// A label table (a list of lists of indices, entry v labelling variable v), converted like
/// IndexListList; a two-dimensional integer numpy.ndarray is held as its buffer instead, and only
/// the entries an export looks up are converted, so that a table far longer than the variables it
/// labels (a broadcast view, say) costs no more than those.
class LabelTableArg {
public:
    /// The number of entries of the table.
    std::size_t size() const { return length_; }
    /// The entries, at least up to the largest variable that the export of `qubo` can look up (see
    /// largest_labelled_variable). Throws std::bad_alloc when memory runs out.
    template <class C>
    const IndexListList& rows_for(const BasicQuadRecord<C>& qubo);

    friend bool convert(PyObject* object, LabelTableArg& out);

private:
    IndexListList rows_;
    IndexTable table_;
    bool held_ = false;
    std::size_t length_ = 0;
};

bool convert(PyObject* object, LabelTableArg& out);

/// A kind whose conversion names the argument in its own messages: convert(object, name, out),
/// applied without the argument-prefix rule.
template <class T>
concept NamedKind = requires(PyObject* object, const char* name, T& out) {
    { convert(object, name, out) } -> std::same_as<bool>;
};

/// Converts one argument by the kind of `out`: a named kind as it says, any other applying the
/// argument-prefix rule on failure.
template <class T>
bool convert_argument(PyObject* object, const char* name, T& out) {
    if constexpr (NamedKind<T>) {
        return convert(object, name, out);
    } else {
        if (convert(object, out)) return true;
        prefix_argument_error(name);
        return false;
    }
}

/// A size: an int between 0 and 2**64 - 1; anything else is ValueError("argument '{name}':
/// expected an int between 0 and 2**64 - 1").
struct Size {
    std::uint64_t value = 0;
};
bool convert(PyObject* object, const char* name, Size& out);

/// A truth value, as `bool(object)` gives it; an error of the object's __bool__ passes unchanged.
struct Truth {
    bool value = false;
};
bool convert(PyObject* object, const char* name, Truth& out);

/// A sequence of instances (of Quad for QuadSequence), each held under shared read access for the
/// call (through a tuple of the items, so that a hook cannot drop one). A failed item is
/// TypeError("argument '{name}': item {i}: {message}").
template <class Arg, class Record>
struct InstanceSequence {
    Ref items;
    std::unique_ptr<Arg[]> held;
    std::vector<const Record*> records;
};
using QuadSequence = InstanceSequence<QuadArg, QuadRecord>;

/// "'{T}' object cannot be converted to 'Sequence'" for a str or a non-sequence, prefixed by the
/// argument; otherwise the items as a new tuple (empty Ref with the error, prefixed, on failure).
Ref sequence_items(PyObject* object, const char* name);
/// Rewrites a TypeError of item i as "argument '{name}': item {i}: {message}".
void prefix_item_error(const char* name, std::size_t i);

template <class Arg, class Record>
bool convert(PyObject* object, const char* name, InstanceSequence<Arg, Record>& out) {
    out.items = sequence_items(object, name);
    if (!out.items) return false;
    const auto k = static_cast<std::size_t>(PyTuple_GET_SIZE(out.items.get()));
    out.held = std::make_unique<Arg[]>(k);
    out.records.resize(k);
    for (std::size_t i = 0; i < k; ++i) {
        if (!convert(PyTuple_GET_ITEM(out.items.get(), i), out.held[i])) {
            prefix_item_error(name, i);
            return false;
        }
        out.records[i] = &out.held[i].record();
    }
    return true;
}

/// An argument that may be None (absent); any other value converts as a T.
template <class T>
struct Optional {
    T value{};
    bool present = false;
    /// The value, or nullptr when the argument was None.
    const T* get() const { return present ? &value : nullptr; }
    T* get() { return present ? &value : nullptr; }
};

template <class T>
bool convert(PyObject* object, const char* name, Optional<T>& out) {
    if (object == Py_None) return true;
    out.present = true;
    return convert_argument(object, name, out.value);
}

}  // namespace kvx::py
