// The functions of korvalix._arrays over their converted arguments: the kernels, the checks
// across arguments, and buffers for the results.
#include <Python.h>

#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "arith/linear_addition.hpp"
#include "arith/quadratic_addition.hpp"
#include "arith/scaling.hpp"
#include "arrays/coo_build.hpp"
#include "arrays/coo_export.hpp"
#include "arrays/energies.hpp"
#include "arrays/linear_forms.hpp"
#include "arrays/quad_sum.hpp"
#include "korvalix/buffer_object.hpp"
#include "korvalix/entries.hpp"
#include "korvalix/inputs.hpp"
#include "korvalix/wide_types.hpp"
#include "lib/access.hpp"
#include "lib/conversions.hpp"
#include "lib/entries_objective.hpp"
#include "lib/errors.hpp"
#include "lib/py_ref.hpp"
#include "lib/results.hpp"
#include "lib/type_support.hpp"
#include "objective/objective_assembly.hpp"
#include "products/conditional_square.hpp"
#include "products/product.hpp"
#include "products/square.hpp"

namespace kvx::py {

namespace {

// The entries over records of either coefficient type: Lin and Quad, or Lin64 and Quad64.

template <class C>
PyObject* coo_to_quad(const IndexList& row, const IndexList& col, const std::vector<C>& coef) {
    // The length of row is the reference, and col is compared before coef, so the message names
    // only the first mismatch. With 3 rows, 2 cols and 4 coefs the error is about 'col', length 2
    // against 3. Three empty arrays agree and pass.
    for (auto [name, length] : {std::pair{"col", col.size()}, std::pair{"coef", coef.size()}}) {
        if (length != row.size()) {
            PyErr_Format(PyExc_ValueError, "argument '%s': length %zu differs from the length %zu of row", name,
                         length, row.size());
            return nullptr;
        }
    }
    return new_instance(kvx::quad_from_coo<C>(row, col, coef)).release();
}

// Turns a kernel's result into a tuple (row, col, coef) of buffers. Both coefficient types and
// both the labelled and unlabelled exports end here, so a failure becomes a Python exception in
// one place.
template <class C>
PyObject* coordinates_result(Result<BasicCoordinates<C>>&& exported) {
    if (!exported) return raise_failure(exported.failure());
    // The reference lets each array be moved out of the result in turn. The arguments may be
    // evaluated in any order, which is harmless because each one moves a different member.
    BasicCoordinates<C>& out = exported.value();
    return new_tuple(new_buffer(std::move(out.row), "Q"), new_buffer(std::move(out.col), "Q"),
                     new_buffer(std::move(out.coef), coef_format<C>()));
}

template <class C>
PyObject* lin_arrays(const BasicLinRecord<C>& record) {
    // The storage starts uninitialised, so it must be sized from the same list that the copy below
    // reads; that copy then writes every element. Copying leaves the record untouched, since it
    // still belongs to the caller's object.
    auto index = OwnedArray<Index>::uninitialised(record.index_list.size());
    std::copy(record.index_list.begin(), record.index_list.end(), index.data.get());
    auto coef = OwnedArray<C>::uninitialised(record.coef_list.size());
    std::copy(record.coef_list.begin(), record.coef_list.end(), coef.data.get());
    return new_tuple(new_buffer(std::move(index), "Q"), new_buffer(std::move(coef), coef_format<C>()));
}

// Pairs quads[i] with factors[i], so the lengths must match before the kernel runs. No quads with
// no factors pass this check and go on to sum_quads.
template <class C>
PyObject* weighted_sum(std::span<const BasicQuadRecord<C>* const> quads, const std::vector<C>& factors) {
    const std::size_t k = quads.size();
    if (factors.size() != k) {
        PyErr_Format(PyExc_ValueError, "argument 'factors': length %zu differs from the number %zu of quads",
                     factors.size(), k);
        return nullptr;
    }
    return instance_result(kvx::sum_quads<C>(quads, factors));
}

template <class C>
PyObject* sample_energies(const BasicQuadRecord<C>& quad, const SampleArg& sample_arg, const BasicLinRecord<C>* lin,
                          double offset) {
    const SampleMatrix& samples = sample_arg.matrix;
    Result<EnergyModel<C>> model = energy_model(quad, lin);
    if (!model) return raise_failure(model.failure());
    const std::optional<Index> largest = model.value().largest_variable;
    if (largest && *largest >= samples.variables) {
        PyErr_Format(PyExc_ValueError,
                     "argument 'samples': the expression uses variable %llu, but samples has %zu columns",
                     static_cast<unsigned long long>(*largest), samples.variables);
        return nullptr;
    }
    return new_buffer(kvx::energies(model.value(), offset, samples), "d").release();
}

}  // namespace

namespace arrays_entries {

PyObject* quad_from_coo(const IndexArray& row, const IndexArray& col, const CoefArray& coef) {
    return coo_to_quad(row.values, col.values, coef.values);
}

// The element type of coef selects the template instance: doubles here, Coef in quad_from_coo.
PyObject* quad64_from_coo(const IndexArray& row, const IndexArray& col, const DoubleArray& coef) {
    return coo_to_quad(row.values, col.values, coef.values);
}

PyObject* quad_to_coo(const QuadArg& quad, Optional<LabelTableArg>& labels) {
    // With a label table, the kernel also receives the table's rows for this record and the
    // table's size; otherwise the one-argument form is used.
    return coordinates_result(labels.present ? kvx::quad_to_coo(quad.record(), labels.value.rows_for(quad.record()),
                                                                 labels.value.size())
                                             : kvx::quad_to_coo(quad.record()));
}

PyObject* quad64_to_coo(const Quad64Arg& quad) { return coordinates_result(kvx::quad_to_coo(quad.record())); }

PyObject* lin_to_arrays(const LinArg& lin) { return lin_arrays(lin.record()); }

PyObject* lin64_to_arrays(const Lin64Arg& lin) { return lin_arrays(lin.record()); }

PyObject* sum_quads(const QuadSequence& quads, const CoefArray& factors) {
    // Coef is named explicitly so that records can convert to the span parameter, which template
    // deduction alone would not allow.
    return weighted_sum<Coef>(quads.records, factors.values);
}

PyObject* sum_quads64(const Quad64Sequence& quads, const DoubleArray& factors) {
    return weighted_sum<Coef64>(quads.records, factors.values);
}

PyObject* energies(const QuadArg& quad, const SampleArg& samples, const Optional<LinArg>& lin, double offset) {
    // The pointer refers to the converted argument, which outlives this call; an absent lin
    // becomes null.
    return sample_energies(quad.record(), samples, lin.present ? &lin.value.record() : nullptr, offset);
}

PyObject* energies64(const Quad64Arg& quad, const SampleArg& samples, const Optional<Lin64Arg>& lin, double offset) {
    return sample_energies(quad.record(), samples, lin.present ? &lin.value.record() : nullptr, offset);
}

// Takes over the vectors of index, coef and starts, which is why these three are not const; they
// must not be read afterwards. All checks therefore run on the fields of forms.
PyObject* linear_forms(const SampleArg& sample_arg, IndexArray& index, DoubleArray& coef, IndexArray& starts) {
    const SampleMatrix& samples = sample_arg.matrix;
    LinearForms forms;
    forms.slots = std::move(index.values);
    forms.coefs = std::move(coef.values);
    forms.starts = std::move(starts.values);
    const std::size_t terms = forms.slots.size();
    if (forms.coefs.size() != terms) {
        PyErr_Format(PyExc_ValueError, "argument 'coef': length %zu differs from the length %zu of index",
                     forms.coefs.size(), terms);
        return nullptr;
    }
    for (std::size_t f = 0; f < forms.starts.size(); ++f) {
        const Index start = forms.starts[f];
        // The test f > 0 keeps the first start from being compared with an element before the
        // array. With 5 terms, starts 0, 2, 2, 5 pass, as equal neighbours are allowed, while 0,
        // 3, 2 is refused at starts[2] and a start of 6 is refused anywhere. The first start need
        // not be 0.
        if (start > terms || (f > 0 && start < forms.starts[f - 1])) {
            PyErr_Format(PyExc_ValueError,
                         "argument 'starts': starts[%zu] is %llu; the starts must be non-decreasing and at "
                         "most the length %zu of index",
                         f, static_cast<unsigned long long>(start), terms);
            return nullptr;
        }
    }
    // Slots are column numbers of samples, so slot 3 needs at least 4 columns. When there is no
    // largest slot, any width is accepted.
    const std::optional<Index> largest = forms.largest_slot();
    if (largest && *largest >= samples.variables) {
        PyErr_Format(PyExc_ValueError, "argument 'index': slot %llu is not below the %zu columns of samples",
                     static_cast<unsigned long long>(*largest), samples.variables);
        return nullptr;
    }
    return new_buffer(kvx::linear_forms(forms, samples), "d").release();
}

PyObject* prod_lin(const LinArg& lin, const LinArg& lin_) {
    return to_python(kvx::prod_lin_on_caller(lin.record(), lin_.record()));
}

PyObject* prod_lin64(const Lin64Arg& lin, const Lin64Arg& lin_) {
    return instance_result(kvx::prod_lin_on_caller(lin.record(), lin_.record()));
}

PyObject* add_lin64(const Lin64Arg& lin, const Lin64Arg& lin_, double a, double a_) {
    return instance_result(kvx::add_lin(view_of(lin.record()), view_of(lin_.record()), a, a_));
}

PyObject* add_quad64(const Quad64Arg& quad, const Quad64Arg& quad_, double a, double a_) {
    return instance_result(kvx::add_quad(quad.record(), quad_.record(), a, a_));
}

PyObject* times_lin64(double a, const Lin64Arg& lin) {
    // The kernel's value goes straight to new_instance with no failure branch here, and release
    // hands the new reference to the caller.
    return new_instance(kvx::times_lin(a, view_of(lin.record()))).release();
}

PyObject* times_quad64(double a, const Quad64Arg& quad) {
    return new_instance(kvx::times_quad(a, quad.record())).release();
}

PyObject* pow_lin64(const Lin64Arg& lin) { return instance_result(kvx::pow_lin(lin.record())); }

PyObject* pow_cond_bin64(const Lin64Arg& lin, double c) { return instance_result(kvx::pow_cond_bin(lin.record(), c)); }

PyObject* obj_bin64(const Quad64Arg& quad, const Lin64Arg& lin, const IndexList& index_binindptr,
                    const Jagged<Coef64>& variable_A, const Jagged<Coef64>& variable_range) {
    // No lengths are compared across arguments here; a failure reported by obj_bin reaches Python
    // through instance_result.
    return instance_result(kvx::obj_bin(quad.record(), lin.record(), index_binindptr, variable_A, variable_range));
}

PyObject* quad64_todict(const Quad64Arg& qubo, LabelTableArg& binindex_index) {
    return export_labelled_dict(qubo.record(), binindex_index);
}

}  // namespace arrays_entries

}  // namespace kvx::py
