// The classes holding one linear or quadratic record, as templates over a description of the class
// (its record type, names and docstring): korvalixfunc's Lin and Quad and korvalix._arrays' float64 forms are
// instances of them, so that all share one construction, one set of list attributes and append.
#pragma once

#include <Python.h>

#include <utility>

#include "lib/type_support.hpp"

namespace kvx::py {

// A description D of a linear class provides: Record (a BasicLinRecord), type_name (the class's
// qualified name, as PyType_Spec takes it), new_name ("X.__new__()"), append_name ("X.append()"), append_doc (append's
// docstring, after its text signature), attribute_docs (the lists' docstrings, or nullptr), doc (the text
// signature, then what __doc__ gives) and documented (whether __doc__ is that text rather than
// None). One of a quadratic class: Record (a BasicQuadRecord), type_name, new_name,
// attribute_docs, doc, documented and methods (its method table, ended by a null entry).

/// The linear class of description D: construction from (index_list, coef_list), the two list
/// attributes and append(index, a).
template <class D>
struct LinClass {
    using Record = typename D::Record;
    using Object = InstanceObject<Record>;
    using C = typename Record::Coefficient;

    static inline PyTypeObject* cell = nullptr;  // created once per process, never released

    static PyObject* construct(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
        return guarded([&]() -> PyObject* {
            static constexpr Signature<2> sig{D::new_name, {"index_list", "coef_list"}};
            TupleDictCall call;
            if (!call.build(args, kwargs)) return nullptr;
            IndexList index_list;
            std::vector<C> coef_list;
            if (!parse_arguments(sig, call.args(), call.nargs(), call.kwnames(), index_list, coef_list)) return nullptr;
            return allocate_instance<Object>(type, Record{std::move(index_list), std::move(coef_list)});
        });
    }

    static void dealloc(PyObject* self) { release_instance<Object>(self); }

    static PyObject* append(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
        return guarded([&]() -> PyObject* {
            static constexpr Signature<2> sig{D::append_name, {"index", "a"}};
            PyObject* slots[2];
            if (!match_arguments(sig.display_name, sig.params.data(), 2, args, nargs, kwnames, slots)) return nullptr;
            Object* lin = reinterpret_cast<Object*>(self);
            ExclusiveAccess access;
            if (!access.take(lin->access)) return nullptr;
            Index index = 0;
            C a = C(0);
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

    static inline PyGetSetDef getset[] = {
        list_attribute<Object, &Record::index_list>("index_list", D::attribute_docs[0]),
        list_attribute<Object, &Record::coef_list>("coef_list", D::attribute_docs[1]),
        {nullptr, nullptr, nullptr, nullptr, nullptr},
    };

    static inline PyMethodDef methods[] = {
        {"append", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(append)), METH_FASTCALL | METH_KEYWORDS,
         D::append_doc},
        {nullptr, nullptr, 0, nullptr},
    };

    static inline PyType_Slot slots[] = {
        {Py_tp_new, reinterpret_cast<void*>(construct)},
        {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
        {Py_tp_getset, getset},
        {Py_tp_methods, methods},
        {Py_tp_doc, const_cast<char*>(D::doc)},
        {0, nullptr},
    };

    static inline PyType_Spec spec = {D::type_name, sizeof(Object), 0, Py_TPFLAGS_DEFAULT, slots};

    static PyObject* create() { return create_type(spec, cell, D::documented); }
};

/// The quadratic class of description D: construction from (index_list, index_list_list,
/// coef_list_list), the three list attributes and D's methods.
template <class D>
struct QuadClass {
    using Record = typename D::Record;
    using Object = InstanceObject<Record>;

    static inline PyTypeObject* cell = nullptr;  // created once per process, never released

    static PyObject* construct(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
        return guarded([&]() -> PyObject* {
            static constexpr Signature<3> sig{D::new_name, {"index_list", "index_list_list", "coef_list_list"}};
            TupleDictCall call;
            if (!call.build(args, kwargs)) return nullptr;
            Record record;
            if (!parse_arguments(sig, call.args(), call.nargs(), call.kwnames(), record.index_list,
                                 record.index_list_list, record.coef_list_list)) {
                return nullptr;
            }
            return allocate_instance<Object>(type, std::move(record));
        });
    }

    static void dealloc(PyObject* self) { release_instance<Object>(self); }

    static inline PyGetSetDef getset[] = {
        list_attribute<Object, &Record::index_list>("index_list", D::attribute_docs[0]),
        list_attribute<Object, &Record::index_list_list>("index_list_list", D::attribute_docs[1]),
        list_attribute<Object, &Record::coef_list_list>("coef_list_list", D::attribute_docs[2]),
        {nullptr, nullptr, nullptr, nullptr, nullptr},
    };

    static inline PyType_Slot slots[] = {
        {Py_tp_new, reinterpret_cast<void*>(construct)},
        {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
        {Py_tp_getset, getset},
        {Py_tp_methods, D::methods},
        {Py_tp_doc, const_cast<char*>(D::doc)},
        {0, nullptr},
    };

    static inline PyType_Spec spec = {D::type_name, sizeof(Object), 0, Py_TPFLAGS_DEFAULT, slots};

    static PyObject* create() { return create_type(spec, cell, D::documented); }
};

}  // namespace kvx::py
