// obj_bin, where_list and quad_todict over the objective kernels, and the export's dict.
#include "lib/entries_objective.hpp"

#include <vector>

#include "lib/results.hpp"
#include "objective/export_dict.hpp"
#include "objective/index_lookup.hpp"
#include "objective/objective_assembly.hpp"

namespace kvx::py {

namespace {

/// A new 2-tuple that takes over both items; empty (with the internal failure raised) on failure.
Ref new_pair(Ref first, Ref second) {
    PyObject* pair = PyTuple_New(2);
    if (pair == nullptr) {
        raise_api_failure();
        return Ref();
    }
    PyTuple_SET_ITEM(pair, 0, first.release());
    PyTuple_SET_ITEM(pair, 1, second.release());
    return Ref::steal(pair);
}

/// A tuple holding only ints (or such tuples) can never be part of a reference cycle. Taking it out
/// of the collector's care at once spares the next collection a walk over every key of a large
/// export, as the collector would untrack such tuples itself on its first visit anyway.
Ref untracked(Ref tuple) {
    if (tuple) PyObject_GC_UnTrack(tuple.get());
    return tuple;
}

/// The dict of the export, filled in ascending key order. Each label pair becomes one tuple that
/// every key naming it shares, so an entry costs one new tuple and one float.
template <class C>
PyObject* labelled_dict_to_python(const BasicLabelledDict<C>& exported) {
    std::vector<Ref> labels;
    labels.reserve(exported.labels.size());
    for (const LabelPair& pair : exported.labels) {
        Ref a = new_index(pair[0]);
        if (!a) return nullptr;
        Ref b = new_index(pair[1]);
        if (!b) return nullptr;
        Ref label = untracked(new_pair(std::move(a), std::move(b)));
        if (!label) return nullptr;
        labels.push_back(std::move(label));
    }
    Ref dict = Ref::steal(PyDict_New());
    if (!dict) return raise_api_failure();
    for (const BasicLabelledEntry<C>& entry : exported.entries) {
        Ref key = untracked(
            new_pair(Ref::borrow(labels[entry.row].get()), Ref::borrow(labels[entry.column].get())));
        if (!key) return nullptr;
        Ref value = new_coef(entry.value);
        if (!value) return nullptr;
        if (PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) {
            if (PyErr_Occurred()) PyErr_Print();
            return raise_failure(fail("Failed to set_item on dict"));
        }
    }
    return dict.release();
}

}  // namespace

template <class C>
PyObject* export_labelled_dict(const BasicQuadRecord<C>& qubo, LabelTableArg& binindex_index) {
    Result<BasicLabelledDict<C>> exported =
        kvx::quad_todict(qubo, binindex_index.rows_for(qubo), binindex_index.size());
    if (!exported) return raise_failure(exported.failure());
    return labelled_dict_to_python(exported.value());
}

template PyObject* export_labelled_dict(const QuadRecord&, LabelTableArg&);
template PyObject* export_labelled_dict(const Quad64Record&, LabelTableArg&);

namespace entries {

PyObject* obj_bin(const QuadArg& quad, const LinArg& lin, const IndexList& index_binindptr,
                  const CoefListList& variable_A, const CoefListList& variable_range) {
    return to_python(kvx::obj_bin(quad.record(), lin.record(), index_binindptr, variable_A, variable_range));
}

PyObject* where_list(const IndexList& index_list, Index index) {
    const Lookup lookup = kvx::where_list(index_list, index);
    Ref position = new_index(lookup.position);
    if (!position) return nullptr;
    return new_pair(Ref::borrow(lookup.found ? Py_True : Py_False), std::move(position)).release();
}

PyObject* quad_todict(const QuadArg& qubo, LabelTableArg& binindex_index) {
    return export_labelled_dict(qubo.record(), binindex_index);
}

}  // namespace entries

}  // namespace kvx::py
