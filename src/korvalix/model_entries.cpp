// The modelling layer's single passes over their converted arguments, and buffers or bytes for
// the results.
#include "korvalix/model_entries.hpp"

#include <optional>
#include <span>
#include <utility>
#include <variant>

#include "arrays/coef_check.hpp"
#include "arrays/model_passes.hpp"
#include "korvalix/buffer_object.hpp"
#include "lib/errors.hpp"
#include "lib/py_ref.hpp"
#include "lib/results.hpp"
#include "korvalix/wide_types.hpp"

namespace kvx::py {

namespace {

// Turns converted arguments into calls of the array passes and their results into Python objects.
// The templates in the unnamed namespace hold the logic once for float32 and float64 coefficients,
// and the functions in model_entries pick the type and pass on the record or spans. A pass that
// can refuse its input returns either a result or a Refusal, which becomes a ValueError here
// before the result is touched. Flat arrays leave as bytes copies, whereas the vectors of a split
// QUBO are moved into Buffer objects.
PyObject* raise_refusal(const Refusal& refusal) {
    PyErr_Format(PyExc_ValueError, "argument '%s': %s", refusal.argument, refusal.detail.c_str());
    return nullptr;
}

/// A new bytes object holding a copy of the values: the form a pickle writes and reads back
/// without a conversion.
template <class T>
Ref new_bytes(std::span<const T> values) {
    // With a null source the bytes object is created uninitialised, at the byte size of the
    // values: three uint64 values make 24 bytes.
    Ref out = Ref::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(values.size_bytes())));
    // Writing into a bytes object is allowed only while this is its sole reference, so the copy
    // must finish before it is returned. If the allocation failed, the empty Ref goes back with
    // the exception set.
    if (out) copy_values(values, reinterpret_cast<T*>(PyBytes_AS_STRING(out.get())));
    return out;
}

// The passes over records of either coefficient type.

template <class C>
PyObject* diagonal_quad(const BasicLinRecord<C>& record) {
    // The two lists are separate containers, so their lengths are compared before the pass pairs
    // them up; three coefficients for two indices end in a ValueError.
    if (record.coef_list.size() != record.index_list.size()) {
        PyErr_Format(PyExc_ValueError, "argument 'lin': %zu coefficients for %zu indices", record.coef_list.size(),
                     record.index_list.size());
        return nullptr;
    }
    return new_instance(lin_as_diagonal(view_of(record))).release();
}

// The casts matter because the "n" format reads a Py_ssize_t from the variable arguments.
template <class C>
PyObject* sizes_of(const BasicQuadRecord<C>& quad) {
    const QuadSizes sizes = kvx::quad_sizes(quad);
    return Py_BuildValue("(nnn)", static_cast<Py_ssize_t>(sizes.rows), static_cast<Py_ssize_t>(sizes.columns),
                         static_cast<Py_ssize_t>(sizes.coefs));
}

// Gives None instead of a tuple when flat_view yields no view, so callers must handle both. The
// tuple's order is the one in which quad_from_flat takes its first four arguments.
template <class C>
PyObject* flat_of(const BasicQuadRecord<C>& quad) {
    const std::optional<BasicFlatQuadView<C>> flat = flat_view(quad);
    if (!flat) return Py_NewRef(Py_None);
    return new_tuple(new_bytes(flat->rows), new_bytes(flat->offsets), new_bytes(flat->columns),
                     new_bytes(flat->coefs));
}

template <class C>
PyObject* from_flat(const IndexSpan& rows, const IndexSpan& offsets, const IndexSpan& columns, std::span<const C> coefs,
                    const Optional<Index>& limit) {
    // An absent limit becomes an empty optional, which keeps it distinct from a limit of 0.
    const std::optional<Index> bound = limit.present ? std::optional<Index>(limit.value) : std::nullopt;
    Checked<BasicQuadRecord<C>> built =
        quad_from_flat_view(BasicFlatQuadView<C>{rows.data, offsets.data, columns.data, coefs}, bound);
    if (const auto* refused = std::get_if<Refusal>(&built)) return raise_refusal(*refused);
    // The record is moved out of the variant, so its lists are not copied on the way into the new
    // instance.
    return new_instance(std::get<BasicQuadRecord<C>>(std::move(built))).release();
}

template <class C>
PyObject* split(const IndexSpan& row, const IndexSpan& col, std::span<const C> coef, Index num_variables) {
    Checked<SplitQubo> split = kvx::split_qubo(row.data, col.data, coef, static_cast<std::size_t>(num_variables));
    if (const auto* refused = std::get_if<Refusal>(&split)) return raise_refusal(*refused);
    // A mutable reference, so that the four vectors can be moved into the buffers. Either
    // coefficient type ends as float64 ("d"), because SplitQubo does not depend on C.
    SplitQubo& out = std::get<SplitQubo>(split);
    // The indices are below num_variables: their uint64 storage is exported as int64 ("q").
    return new_tuple(new_buffer(std::move(out.linear), "d"), new_buffer(std::move(out.rows), "q"),
                     new_buffer(std::move(out.cols), "q"), new_buffer(std::move(out.coefs), "d"));
}

template <class C>
PyObject* check(const IndexSpan& row, const IndexSpan& col, std::span<const C> coef, Index num_variables) {
    Checked<CoefFacts> checked = coef_facts(row.data, col.data, coef, static_cast<std::size_t>(num_variables));
    if (const auto* refused = std::get_if<Refusal>(&checked)) return raise_refusal(*refused);
    const CoefFacts& facts = std::get<CoefFacts>(checked);
    // "N" hands over the new reference from PyBool_FromLong, where "O" would leak it. "L" is
    // signed, so the -1 for "none" survives. In the docstring's example slot 1 is the heaviest:
    // 0.5 + 4.0 + 0.0 = 4.5, against 3.5 for slot 0 and 4.0 for slot 2.
    return Py_BuildValue("(LNLLddnn)", static_cast<long long>(facts.first_non_finite),
                         PyBool_FromLong(facts.all_integers), static_cast<long long>(facts.largest),
                         static_cast<long long>(facts.heaviest_slot), facts.heaviest_sum, facts.smallest_nonzero,
                         static_cast<Py_ssize_t>(facts.nonzero), static_cast<Py_ssize_t>(facts.nonzero_diagonal));
}

}  // namespace

namespace model_entries {

PyObject* lin_to_diagonal_quad(const LinArg& lin) { return diagonal_quad(lin.record()); }
PyObject* lin64_to_diagonal_quad(const Lin64Arg& lin) { return diagonal_quad(lin.record()); }

// Counts the indices alone; unlike lin_to_diagonal_quad it does not compare them with the
// coefficients.
PyObject* lin_size(const LinArg& lin) { return PyLong_FromSize_t(lin.record().index_list.size()); }
PyObject* lin64_size(const Lin64Arg& lin) { return PyLong_FromSize_t(lin.record().index_list.size()); }

PyObject* quad_sizes(const QuadArg& quad) { return sizes_of(quad.record()); }
PyObject* quad64_sizes(const Quad64Arg& quad) { return sizes_of(quad.record()); }

PyObject* quad_to_flat(const QuadArg& quad) { return flat_of(quad.record()); }
PyObject* quad64_to_flat(const Quad64Arg& quad) { return flat_of(quad.record()); }

PyObject* quad_from_flat(const IndexSpan& rows, const IndexSpan& offsets, const IndexSpan& columns,
                         const CoefSpan& coefs, const Optional<Index>& limit) {
    return from_flat<Coef>(rows, offsets, columns, coefs.data, limit);
}
PyObject* quad64_from_flat(const IndexSpan& rows, const IndexSpan& offsets, const IndexSpan& columns,
                           const DoubleArray& coefs, const Optional<Index>& limit) {
    // Coef64 must be spelled out: the vector converts to a span only once the template argument is
    // fixed.
    return from_flat<Coef64>(rows, offsets, columns, coefs.values, limit);
}

PyObject* split_qubo(const IndexSpan& row, const IndexSpan& col, const CoefSpan& coef, Index num_variables) {
    return split<Coef>(row, col, coef.data, num_variables);
}
PyObject* split_qubo64(const IndexSpan& row, const IndexSpan& col, const DoubleArray& coef, Index num_variables) {
    return split<Coef64>(row, col, coef.values, num_variables);
}

PyObject* coef_check(const IndexSpan& row, const IndexSpan& col, const NumberSpan& coef, Index num_variables) {
    // Exactly one of the two spans is passed on, and its element type selects the instance of
    // check, so float32 input is examined without being widened first.
    return coef.is_single() ? check(row, col, coef.single, num_variables) : check(row, col, coef.data, num_variables);
}

}  // namespace model_entries

}  // namespace kvx::py
