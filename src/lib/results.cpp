// Python lists, numbers and instances built from the module's data.
#include "lib/results.hpp"

#include "lib/access.hpp"
#include "lib/lin_type.hpp"
#include "lib/quad_type.hpp"
#include "lib/type_support.hpp"

namespace kvx::py {

namespace {

// Turns indices, coefficients, rows and records into new Python objects. Numbers and lists pass
// through checked, which raises the API failure at the point where a creation returned null.
// build_list makes each list from a callback, and the overloads for rows call the flat ones once
// per row. An empty Ref is handed up unchanged, so the error is not raised again on the way.
Ref checked(PyObject* created) {
    if (created == nullptr) raise_api_failure();
    return Ref::steal(created);
}

// A list of n items created at its final length and filled in order by make(i).
template <class Make>
Ref build_list(std::size_t n, Make&& make) {
    Ref list = checked(PyList_New(static_cast<Py_ssize_t>(n)));
    if (!list) return list;
    for (std::size_t i = 0; i < n; ++i) {
        Ref item = make(i);
        // Returns the empty item to signal the failure; the unfinished list is freed with the
        // items it already holds.
        if (!item) return item;
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());
    }
    return list;
}

}  // namespace

Ref new_index(Index value) { return checked(PyLong_FromUnsignedLongLong(value)); }

// Widening to double is exact, so 0.1f shows up in Python as 0.10000000149011612.
Ref new_coef(Coef value) { return checked(PyFloat_FromDouble(static_cast<double>(value))); }

Ref new_coef(Coef64 value) { return checked(PyFloat_FromDouble(value)); }

Ref new_list(std::span<const Index> values) {
    return build_list(values.size(), [values](std::size_t i) { return new_index(values[i]); });
}
Ref new_list(std::span<const Coef> values) {
    return build_list(values.size(), [values](std::size_t i) { return new_coef(values[i]); });
}
Ref new_list(const IndexListList& rows) {
    // Each row converts to a span, which selects the flat overload above.
    return build_list(rows.size(), [&rows](std::size_t k) { return new_list(rows[k]); });
}
Ref new_list(const CoefListList& rows) {
    return build_list(rows.size(), [&rows](std::size_t k) { return new_list(rows[k]); });
}

Ref new_list(std::span<const Coef64> values) {
    return build_list(values.size(), [values](std::size_t i) { return new_coef(values[i]); });
}
Ref new_list(const Jagged<Coef64>& rows) {
    return build_list(rows.size(), [&rows](std::size_t k) { return new_list(rows[k]); });
}

// lin_type() is null until the class has been created, so initialisation must come first.
Ref new_lin(LinRecord&& record) { return Ref::steal(allocate_instance<LinObject>(lin_type(), std::move(record))); }
Ref new_quad(QuadRecord&& record) {
    return Ref::steal(allocate_instance<QuadObject>(quad_type(), std::move(record)));
}

}  // namespace kvx::py
