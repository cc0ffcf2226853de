// The modelling layer's single passes over their converted arguments, and buffers or bytes for
// the results.
#include "korvalix/model_entries.hpp"

#include <optional>
#include <span>
#include <utility>
#include <variant>

#include "arrays/model_passes.hpp"
#include "korvalix/buffer_object.hpp"
#include "lib/errors.hpp"
#include "lib/py_ref.hpp"
#include "lib/results.hpp"

namespace kvx::py {

namespace {

PyObject* raise_refusal(const Refusal& refusal) {
    PyErr_Format(PyExc_ValueError, "argument '%s': %s", refusal.argument, refusal.detail.c_str());
    return nullptr;
}

/// A new bytes object holding a copy of the values: the form a pickle writes and reads back
/// without a conversion.
template <class T>
Ref new_bytes(std::span<const T> values) {
    Ref out = Ref::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(values.size_bytes())));
    if (out) copy_values(values, reinterpret_cast<T*>(PyBytes_AS_STRING(out.get())));
    return out;
}

}  // namespace

namespace model_entries {

PyObject* lin_to_diagonal_quad(const LinArg& lin) {
    const LinRecord& record = lin.record();
    if (record.coef_list.size() != record.index_list.size()) {
        PyErr_Format(PyExc_ValueError, "argument 'lin': %zu coefficients for %zu indices", record.coef_list.size(),
                     record.index_list.size());
        return nullptr;
    }
    return new_quad(lin_as_diagonal(view_of(record))).release();
}

PyObject* lin_size(const LinArg& lin) { return PyLong_FromSize_t(lin.record().index_list.size()); }

PyObject* quad_sizes(const QuadArg& quad) {
    const QuadSizes sizes = kvx::quad_sizes(quad.record());
    return Py_BuildValue("(nnn)", static_cast<Py_ssize_t>(sizes.rows), static_cast<Py_ssize_t>(sizes.columns),
                         static_cast<Py_ssize_t>(sizes.coefs));
}

PyObject* quad_to_flat(const QuadArg& quad) {
    const std::optional<FlatQuadView> flat = flat_view(quad.record());
    if (!flat) return Py_NewRef(Py_None);
    return new_tuple(new_bytes(flat->rows), new_bytes(flat->offsets), new_bytes(flat->columns),
                     new_bytes(flat->coefs));
}

PyObject* quad_from_flat(const IndexSpan& rows, const IndexSpan& offsets, const IndexSpan& columns,
                         const CoefSpan& coefs, const Optional<Index>& limit) {
    const std::optional<Index> bound = limit.present ? std::optional<Index>(limit.value) : std::nullopt;
    Checked<QuadRecord> built = quad_from_flat_view(FlatQuadView{rows.data, offsets.data, columns.data, coefs.data}, bound);
    if (const auto* refused = std::get_if<Refusal>(&built)) return raise_refusal(*refused);
    return new_quad(std::get<QuadRecord>(std::move(built))).release();
}

PyObject* split_qubo(const IndexSpan& row, const IndexSpan& col, const CoefSpan& coef, Index num_variables) {
    Checked<SplitQubo> split = kvx::split_qubo(row.data, col.data, coef.data, static_cast<std::size_t>(num_variables));
    if (const auto* refused = std::get_if<Refusal>(&split)) return raise_refusal(*refused);
    SplitQubo& out = std::get<SplitQubo>(split);
    // The indices are below num_variables: their uint64 storage is exported as int64 ("q").
    return new_tuple(new_buffer(std::move(out.linear), "d"), new_buffer(std::move(out.rows), "q"),
                     new_buffer(std::move(out.cols), "q"), new_buffer(std::move(out.coefs), "d"));
}

}  // namespace model_entries

}  // namespace kvx::py
