// Creating the class objects, and naming an object's type in conversion errors.
#include "lib/type_support.hpp"

#include "lib/py_ref.hpp"

namespace kvx::py {

// Caches a class object in the caller's cell on first use, and reports failed conversions as a
// TypeError naming the object's type.
PyObject* create_type(PyType_Spec& spec, PyTypeObject*& cell, bool documented) {
    if (cell == nullptr) {
        Ref type = Ref::steal(PyType_FromSpec(&spec));
        if (!type) return nullptr;
        auto* created = reinterpret_cast<PyTypeObject*>(type.get());
        if (!documented) {
            if (PyDict_SetItemString(created->tp_dict, "__doc__", Py_None) < 0) return nullptr;
            // Writing to tp_dict directly bypasses the type's attribute caches, so they must be
            // invalidated here.
            PyType_Modified(created);
        }
        // The cell takes over the reference only after every step succeeded; a failure leaves it
        // null, so a later call retries.
        cell = reinterpret_cast<PyTypeObject*>(type.release());
    }
    return Py_NewRef(reinterpret_cast<PyObject*>(cell));
}

void raise_cannot_convert(PyObject* object, const char* target) {
    Ref name = Ref::steal(PyType_GetQualName(Py_TYPE(object)));
    if (!name) {
        // Drops the name lookup's own error, leaving the TypeError as the one reported.
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "'<failed to extract type name>' object cannot be converted to '%s'", target);
        return;
    }
    PyErr_Format(PyExc_TypeError, "'%U' object cannot be converted to '%s'", name.get(), target);
}

}  // namespace kvx::py
