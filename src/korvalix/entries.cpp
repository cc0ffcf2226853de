// Entry points of korvalix._arrays: argument reading, the kernels, and buffers for the results.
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
#include "korvalix/fast_entry.hpp"
#include "korvalix/inputs.hpp"
#include "lib/access.hpp"
#include "lib/conversions.hpp"
#include "lib/errors.hpp"
#include "lib/matching.hpp"
#include "lib/entry.hpp"
#include "lib/results.hpp"
#include "lib/type_support.hpp"
#include "products/product.hpp"

namespace kvx::py {

namespace {

/// A new tuple taking over the items; empty with an exception set when any is empty.
template <class... Items>
PyObject* new_tuple(Items&&... items) {
    if (!(static_cast<bool>(items) && ...)) return nullptr;
    return PyTuple_Pack(sizeof...(Items), items.get()...);
}

PyObject* quad_from_coo_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static constexpr std::array<const char*, 3> params{"row", "col", "coef"};
        PyObject* slots[3] = {};
        if (!match("quad_from_coo()", params, args, nargs, kwnames, slots)) return nullptr;
        IndexList row, col;
        CoefList coef;
        if (!read_index_array(slots[0], "row", row) || !read_index_array(slots[1], "col", col) ||
            !read_coef_array(slots[2], "coef", coef)) {
            return nullptr;
        }
        for (auto [name, length] : {std::pair{"col", col.size()}, std::pair{"coef", coef.size()}}) {
            if (length != row.size()) {
                PyErr_Format(PyExc_ValueError, "argument '%s': length %zu differs from the length %zu of row", name,
                             length, row.size());
                return nullptr;
            }
        }
        return new_quad(kvx::quad_from_coo(row, col, coef)).release();
    });
}

PyObject* quad_to_coo_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static constexpr std::array<const char*, 2> params{"quad", "binindex_index"};
        PyObject* slots[2] = {};
        if (!match("quad_to_coo()", params, args, nargs, kwnames, slots)) return nullptr;
        QuadArg quad;
        if (!convert_argument(slots[0], "quad", quad)) return nullptr;
        LabelTableArg labels;
        const bool labelled = slots[1] != Py_None;
        if (labelled && !convert_argument(slots[1], "binindex_index", labels)) return nullptr;
        Result<Coordinates> exported =
            labelled ? kvx::quad_to_coo(quad.record(), labels.rows_for(quad.record()), labels.size())
                     : kvx::quad_to_coo(quad.record());
        if (!exported) return raise_failure(exported.failure());
        Coordinates& out = exported.value();
        return new_tuple(new_buffer(std::move(out.row), "Q"), new_buffer(std::move(out.col), "Q"),
                         new_buffer(std::move(out.coef), "f"));
    });
}

PyObject* lin_to_arrays_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static constexpr std::array<const char*, 1> params{"lin"};
        PyObject* slots[1] = {};
        if (!match("lin_to_arrays()", params, args, nargs, kwnames, slots)) return nullptr;
        LinArg lin;
        if (!convert_argument(slots[0], "lin", lin)) return nullptr;
        const LinRecord& record = lin.record();
        auto index = OwnedArray<Index>::uninitialised(record.index_list.size());
        std::copy(record.index_list.begin(), record.index_list.end(), index.data.get());
        auto coef = OwnedArray<Coef>::uninitialised(record.coef_list.size());
        std::copy(record.coef_list.begin(), record.coef_list.end(), coef.data.get());
        return new_tuple(new_buffer(std::move(index), "Q"), new_buffer(std::move(coef), "f"));
    });
}

PyObject* sum_quads_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static constexpr std::array<const char*, 2> params{"quads", "factors"};
        PyObject* slots[2] = {};
        if (!match("sum_quads()", params, args, nargs, kwnames, slots)) return nullptr;
        if (PyUnicode_Check(slots[0]) || !PySequence_Check(slots[0])) {
            raise_cannot_convert(slots[0], "Sequence");
            prefix_argument_error("quads");
            return nullptr;
        }
        // A tuple of the items holds a reference to each instance for the whole call.
        Ref items = Ref::steal(PySequence_Tuple(slots[0]));
        if (!items) {
            prefix_argument_error("quads");
            return nullptr;
        }
        const auto k = static_cast<std::size_t>(PyTuple_GET_SIZE(items.get()));
        auto held = std::make_unique<QuadArg[]>(k);
        std::vector<const QuadRecord*> records(k);
        for (std::size_t i = 0; i < k; ++i) {
            if (!convert(PyTuple_GET_ITEM(items.get(), i), held[i])) {
                if (PyErr_ExceptionMatches(PyExc_TypeError)) {
                    PyObject* raised = PyErr_GetRaisedException();
                    PyErr_Format(PyExc_TypeError, "argument 'quads': item %zu: %S", i, raised);
                    Py_DECREF(raised);
                }
                return nullptr;
            }
            records[i] = &held[i].record();
        }
        CoefList factors;
        if (!read_coef_array(slots[1], "factors", factors)) return nullptr;
        if (factors.size() != k) {
            PyErr_Format(PyExc_ValueError, "argument 'factors': length %zu differs from the number %zu of quads",
                         factors.size(), k);
            return nullptr;
        }
        return to_python(kvx::sum_quads(records, factors));
    });
}

PyObject* energies_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static constexpr std::array<const char*, 4> params{"quad", "samples", "lin", "offset"};
        PyObject* slots[4] = {};
        if (!match("energies()", params, args, nargs, kwnames, slots)) return nullptr;
        QuadArg quad;
        if (!convert_argument(slots[0], "quad", quad)) return nullptr;
        SampleArg sample_arg;
        if (!read_samples(slots[1], "samples", sample_arg)) return nullptr;
        const SampleMatrix& samples = sample_arg.matrix;
        LinArg lin;
        if (slots[2] != Py_None && !convert_argument(slots[2], "lin", lin)) return nullptr;
        const double offset = PyFloat_AsDouble(slots[3]);
        if (offset == -1.0 && PyErr_Occurred()) {
            prefix_argument_error("offset");
            return nullptr;
        }
        Result<EnergyModel> model = energy_model(quad.record(), slots[2] != Py_None ? &lin.record() : nullptr);
        if (!model) return raise_failure(model.failure());
        const std::optional<Index> largest = model.value().largest_variable;
        if (largest && *largest >= samples.variables) {
            PyErr_Format(PyExc_ValueError,
                         "argument 'samples': the expression uses variable %llu, but samples has %zu columns",
                         static_cast<unsigned long long>(*largest), samples.variables);
            return nullptr;
        }
        return new_buffer(kvx::energies(model.value(), offset, samples), "d").release();
    });
}

PyObject* linear_forms_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static constexpr std::array<const char*, 4> params{"samples", "index", "coef", "starts"};
        PyObject* slots[4] = {};
        if (!match("linear_forms()", params, args, nargs, kwnames, slots)) return nullptr;
        SampleArg sample_arg;
        const SampleMatrix& samples = sample_arg.matrix;
        LinearForms forms;
        if (!read_samples(slots[0], "samples", sample_arg) || !read_index_array(slots[1], "index", forms.slots) ||
            !read_double_array(slots[2], "coef", forms.coefs) || !read_index_array(slots[3], "starts", forms.starts)) {
            return nullptr;
        }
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
    });
}

PyObject* prod_lin_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static constexpr std::array<const char*, 2> params{"lin", "lin_"};
        PyObject* slots[2] = {};
        if (!match("prod_lin()", params, args, nargs, kwnames, slots)) return nullptr;
        LinArg lin, lin_;
        if (!convert_argument(slots[0], "lin", lin) || !convert_argument(slots[1], "lin_", lin_)) return nullptr;
        return to_python(kvx::prod_lin_on_caller(lin.record(), lin_.record()));
    });
}

constexpr int fast = METH_FASTCALL | METH_KEYWORDS;

PyMethodDef functions[] = {
    {"quad_from_coo", as_method(quad_from_coo_entry), fast, "quad_from_coo(row, col, coef)\n--\n\n"},
    {"quad_to_coo", as_method(quad_to_coo_entry), fast, "quad_to_coo(quad, binindex_index)\n--\n\n"},
    {"lin_to_arrays", as_method(lin_to_arrays_entry), fast, "lin_to_arrays(lin)\n--\n\n"},
    {"sum_quads", as_method(sum_quads_entry), fast, "sum_quads(quads, factors)\n--\n\n"},
    {"energies", as_method(energies_entry), fast, "energies(quad, samples, lin, offset)\n--\n\n"},
    {"linear_forms", as_method(linear_forms_entry), fast, "linear_forms(samples, index, coef, starts)\n--\n\n"},
    {"prod_lin", as_method(prod_lin_entry), fast, "prod_lin(lin, lin_)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyMethodDef* arrays_functions() { return functions; }

}  // namespace kvx::py
