// What the Lin and Quad classes share: allocation, release and creation of the class object.
#pragma once

#include <Python.h>

#include <new>
#include <utility>
#include <vector>

#include "lib/access.hpp"
#include "lib/arguments.hpp"
#include "lib/entry.hpp"
#include "lib/results.hpp"

namespace kvx::py {

/// A new instance of `type` made with its allocator, holding the moved-in record with its access
/// state free; nullptr with the allocator's error (normally MemoryError) set.
template <class Object, class Record>
PyObject* allocate_instance(PyTypeObject* type, Record&& record) {
    allocfunc alloc = type->tp_alloc != nullptr ? type->tp_alloc : PyType_GenericAlloc;
    PyObject* object = alloc(type, 0);
    if (object == nullptr) return nullptr;
    auto* instance = reinterpret_cast<Object*>(object);
    new (&instance->record) std::remove_cvref_t<Record>(std::move(record));
    instance->access = 0;
    return object;
}

/// The dealloc slot: frees the record, then the object, then the reference to its heap type.
template <class Object>
void release_instance(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    using Record = decltype(Object::record);
    reinterpret_cast<Object*>(self)->record.~Record();
    type->tp_free(self);
    Py_DECREF(type);
}

/// Getter of a list attribute: a new Python list of the field's values, under shared read access.
template <class Object, auto Field>
PyObject* get_field(PyObject* self, void*) {
    return guarded([&]() -> PyObject* {
        auto* instance = reinterpret_cast<Object*>(self);
        SharedAccess access;
        if (!access.take(instance->access)) return nullptr;
        return new_list(instance->record.*Field).release();
    });
}

/// Setter of a list attribute (closure: the attribute's name): converts the value, then replaces
/// the field under exclusive access. Deletion is refused.
template <class Object, auto Field>
int set_field(PyObject* self, PyObject* value, void* name) {
    return guarded([&]() -> int {
        if (value == nullptr) {
            PyErr_SetString(PyExc_AttributeError, "can't delete attribute");
            return -1;
        }
        auto* instance = reinterpret_cast<Object*>(self);
        std::remove_cvref_t<decltype(instance->record.*Field)> converted;
        if (!convert_argument(value, static_cast<const char*>(name), converted)) return -1;
        ExclusiveAccess access;
        if (!access.take(instance->access)) return -1;
        instance->record.*Field = std::move(converted);
        lists_changed(instance->record);
        return 0;
    });
}

/// The getset entry of a list attribute (with its docstring, if any).
template <class Object, auto Field>
constexpr PyGetSetDef list_attribute(const char* name, const char* doc = nullptr) {
    return {name, get_field<Object, Field>, set_field<Object, Field>, doc, const_cast<char*>(name)};
}

/// Grows a vector's capacity geometrically when it is full, so that one push_back cannot fail.
template <class T>
void make_room(std::vector<T>& values) {
    if (values.size() == values.capacity()) values.reserve(values.empty() ? 4 : values.size() * 2);
}

/// "'{T}' object cannot be converted to '{target}'", with {T} the qualified name of the object's type.
void raise_cannot_convert(PyObject* object, const char* target);

/// An instance argument of class `type` (named `name` in the refusal), taken for shared reading.
template <class Object, class Record>
bool convert_instance(PyObject* object, InstanceArg<Object, Record>& out, PyTypeObject* type, const char* name) {
    if (!PyObject_TypeCheck(object, type)) {
        raise_cannot_convert(object, name);
        return false;
    }
    return out.take(reinterpret_cast<Object*>(object));
}

/// Creates the class object from `spec` once (stored in `cell`, kept for the process) and returns
/// a new reference. Its __doc__ is None when the docstring holds only the text signature
/// (documented is false), the docstring's text after it otherwise.
PyObject* create_type(PyType_Spec& spec, PyTypeObject*& cell, bool documented = false);

}  // namespace kvx::py
