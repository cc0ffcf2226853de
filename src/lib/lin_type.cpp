// The class Lin: construction, the two list attributes and append.
#include "lib/type_support.hpp"
#include "lib/lin_type.hpp"

namespace kvx::py {

namespace {

PyTypeObject* lin_class = nullptr;  // created once per process, never released

LinObject* as_lin(PyObject* self) { return reinterpret_cast<LinObject*>(self); }

PyObject* lin_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static constexpr Signature<2> sig{"Lin.__new__()", {"index_list", "coef_list"}};
        TupleDictCall call;
        if (!call.build(args, kwargs)) return nullptr;
        IndexList index_list;
        CoefList coef_list;
        if (!parse_arguments(sig, call.args(), call.nargs(), call.kwnames(), index_list, coef_list)) return nullptr;
        return allocate_instance<LinObject>(type, LinRecord{std::move(index_list), std::move(coef_list)});
    });
}

void lin_dealloc(PyObject* self) { release_instance<LinObject>(self); }

PyObject* lin_append(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static constexpr Signature<2> sig{"Lin.append()", {"index", "a"}};
        PyObject* slots[2];
        if (!match_arguments(sig.display_name, sig.params.data(), 2, args, nargs, kwnames, slots)) return nullptr;
        LinObject* lin = as_lin(self);
        ExclusiveAccess access;
        if (!access.take(lin->access)) return nullptr;
        Index index = 0;
        Coef a = 0.0f;
        if (!convert_argument(slots[0], sig.params[0], index) || !convert_argument(slots[1], sig.params[1], a)) {
            return nullptr;
        }
        // Make room in both lists first, so that the instance is unchanged if memory runs out.
        make_room(lin->record.index_list);
        make_room(lin->record.coef_list);
        lin->record.index_list.push_back(index);
        lin->record.coef_list.push_back(a);
        Py_RETURN_NONE;
    });
}

PyGetSetDef lin_getset[] = {
    list_attribute<LinObject, &LinRecord::index_list>("index_list"),
    list_attribute<LinObject, &LinRecord::coef_list>("coef_list"),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef lin_methods[] = {
    {"append", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(lin_append)), METH_FASTCALL | METH_KEYWORDS,
     "append($self, index, a)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot lin_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(lin_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(lin_dealloc)},
    {Py_tp_getset, lin_getset},
    {Py_tp_methods, lin_methods},
    {Py_tp_doc, const_cast<char*>("Lin(index_list, coef_list)\n--\n\n")},
    {0, nullptr},
};

PyType_Spec lin_spec = {"builtins.Lin", sizeof(LinObject), 0, Py_TPFLAGS_DEFAULT, lin_slots};

}  // namespace

PyTypeObject* lin_type() { return lin_class; }

PyObject* create_lin_type() { return create_type(lin_spec, lin_class); }

}  // namespace kvx::py
