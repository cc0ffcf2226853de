// Entry points of obj_bin, where_list and quad_todict.
#include <Python.h>

#include <vector>

#include "lib/arguments.hpp"
#include "lib/entry.hpp"
#include "lib/functions.hpp"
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

PyObject* obj_bin_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static constexpr Signature<5> sig{
            "obj_bin()", {"quad", "lin", "index_binindptr", "variable_A", "variable_range"}};
        QuadArg quad;
        LinArg lin;
        IndexList index_binindptr;
        CoefListList variable_A;
        CoefListList variable_range;
        if (!parse_arguments(sig, args, nargs, kwnames, quad, lin, index_binindptr, variable_A, variable_range)) {
            return nullptr;
        }
        return to_result(kvx::obj_bin(quad.record(), lin.record(), index_binindptr, variable_A, variable_range));
    });
}

PyObject* where_list_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static constexpr Signature<2> sig{"where_list()", {"index_list", "index"}};
        IndexList index_list;
        Index index = 0;
        if (!parse_arguments(sig, args, nargs, kwnames, index_list, index)) return nullptr;
        Result<Lookup> lookup = kvx::where_list(index_list, index);
        if (!lookup) return raise_failure(lookup.failure());
        Ref position = new_index(lookup.value().position);
        if (!position) return nullptr;
        return new_pair(Ref::borrow(lookup.value().found ? Py_True : Py_False), std::move(position)).release();
    });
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
PyObject* labelled_dict_to_python(const LabelledDict& exported) {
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
    for (const LabelledEntry& entry : exported.entries) {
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

PyObject* quad_todict_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static constexpr Signature<2> sig{"quad_todict()", {"qubo", "binindex_index"}};
        QuadArg qubo;
        IndexListList binindex_index;
        if (!parse_arguments(sig, args, nargs, kwnames, qubo, binindex_index)) return nullptr;
        Result<LabelledDict> exported = kvx::quad_todict(qubo.record(), binindex_index);
        if (!exported) return raise_failure(exported.failure());
        return labelled_dict_to_python(exported.value());
    });
}

/// The entry as the method table stores it (the flags tell the interpreter its real signature).

}  // namespace

PyMethodDef obj_bin_def = {"obj_bin", as_method(obj_bin_entry), METH_FASTCALL | METH_KEYWORDS,
                           "obj_bin(quad, lin, index_binindptr, variable_A, variable_range)\n--\n\n"};
PyMethodDef where_list_def = {"where_list", as_method(where_list_entry), METH_FASTCALL | METH_KEYWORDS,
                              "where_list(index_list, index)\n--\n\n"};
PyMethodDef quad_todict_def = {"quad_todict", as_method(quad_todict_entry), METH_FASTCALL | METH_KEYWORDS,
                               "quad_todict(qubo, binindex_index)\n--\n\n"};

}  // namespace kvx::py
