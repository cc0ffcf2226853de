// Python lists, numbers and instances built from the module's data.
#include "lib/results.hpp"

#include "lib/access.hpp"
#include "lib/type_support.hpp"
#include "lib/types.hpp"

namespace kvx::py {

namespace {

Ref checked(PyObject* created) {
    if (created == nullptr) raise_api_failure();
    return Ref::steal(created);
}

// A list created at its final length and filled in order by make(element).
template <class Vector, class Make>
Ref build_list(const Vector& values, Make&& make) {
    Ref list = checked(PyList_New(static_cast<Py_ssize_t>(values.size())));
    if (!list) return list;
    for (std::size_t i = 0; i < values.size(); ++i) {
        Ref item = make(values[i]);
        if (!item) return item;
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());
    }
    return list;
}

}  // namespace

Ref new_index(Index value) { return checked(PyLong_FromUnsignedLongLong(value)); }

Ref new_coef(Coef value) { return checked(PyFloat_FromDouble(static_cast<double>(value))); }

Ref new_list(const IndexList& values) { return build_list(values, new_index); }
Ref new_list(const CoefList& values) { return build_list(values, new_coef); }
Ref new_list(const IndexListList& rows) {
    return build_list(rows, [](const IndexList& row) { return new_list(row); });
}
Ref new_list(const CoefListList& rows) {
    return build_list(rows, [](const CoefList& row) { return new_list(row); });
}

Ref new_lin(LinRecord&& record) { return Ref::steal(allocate_instance<LinObject>(lin_type(), std::move(record))); }
Ref new_quad(QuadRecord&& record) {
    return Ref::steal(allocate_instance<QuadObject>(quad_type(), std::move(record)));
}

}  // namespace kvx::py
