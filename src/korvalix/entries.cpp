// The functions of korvalix._arrays over their converted arguments: the kernels, the checks
// across arguments, and buffers for the results.
#include <Python.h>

#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "arrays/coo_build.hpp"
#include "arrays/coo_export.hpp"
#include "arrays/energies.hpp"
#include "arrays/linear_forms.hpp"
#include "arrays/quad_sum.hpp"
#include "korvalix/buffer_object.hpp"
#include "korvalix/entries.hpp"
#include "korvalix/inputs.hpp"
#include "lib/access.hpp"
#include "lib/conversions.hpp"
#include "lib/errors.hpp"
#include "lib/py_ref.hpp"
#include "lib/results.hpp"
#include "lib/type_support.hpp"
#include "products/product.hpp"

namespace kvx::py {

namespace arrays_entries {

PyObject* quad_from_coo(const IndexArray& row_arg, const IndexArray& col_arg, const CoefArray& coef_arg) {
    const IndexList &row = row_arg.values, &col = col_arg.values;
    const CoefList& coef = coef_arg.values;
    for (auto [name, length] : {std::pair{"col", col.size()}, std::pair{"coef", coef.size()}}) {
        if (length != row.size()) {
            PyErr_Format(PyExc_ValueError, "argument '%s': length %zu differs from the length %zu of row", name,
                         length, row.size());
            return nullptr;
        }
    }
    return new_quad(kvx::quad_from_coo<Coef>(row, col, coef)).release();
}

PyObject* quad_to_coo(const QuadArg& quad, Optional<LabelTableArg>& labels) {
    Result<Coordinates> exported =
        labels.present ? kvx::quad_to_coo(quad.record(), labels.value.rows_for(quad.record()), labels.value.size())
                       : kvx::quad_to_coo(quad.record());
    if (!exported) return raise_failure(exported.failure());
    Coordinates& out = exported.value();
    return new_tuple(new_buffer(std::move(out.row), "Q"), new_buffer(std::move(out.col), "Q"),
                     new_buffer(std::move(out.coef), "f"));
}

PyObject* lin_to_arrays(const LinArg& lin) {
    const LinRecord& record = lin.record();
    auto index = OwnedArray<Index>::uninitialised(record.index_list.size());
    std::copy(record.index_list.begin(), record.index_list.end(), index.data.get());
    auto coef = OwnedArray<Coef>::uninitialised(record.coef_list.size());
    std::copy(record.coef_list.begin(), record.coef_list.end(), coef.data.get());
    return new_tuple(new_buffer(std::move(index), "Q"), new_buffer(std::move(coef), "f"));
}

PyObject* sum_quads(const QuadSequence& quads, const CoefArray& factors) {
    const std::size_t k = quads.records.size();
    if (factors.values.size() != k) {
        PyErr_Format(PyExc_ValueError, "argument 'factors': length %zu differs from the number %zu of quads",
                     factors.values.size(), k);
        return nullptr;
    }
    return to_python(kvx::sum_quads<Coef>(quads.records, factors.values));
}

PyObject* energies(const QuadArg& quad, const SampleArg& sample_arg, const Optional<LinArg>& lin, double offset) {
    const SampleMatrix& samples = sample_arg.matrix;
    Result<EnergyModel> model = energy_model(quad.record(), lin.present ? &lin.value.record() : nullptr);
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
        if (start > terms || (f > 0 && start < forms.starts[f - 1])) {
            PyErr_Format(PyExc_ValueError,
                         "argument 'starts': starts[%zu] is %llu; the starts must be non-decreasing and at "
                         "most the length %zu of index",
                         f, static_cast<unsigned long long>(start), terms);
            return nullptr;
        }
    }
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

}  // namespace arrays_entries

}  // namespace kvx::py
