// Module initialisation: one interpreter per process, the classes and functions in a fixed order.
#include <Python.h>

#include <atomic>
#include <cstdint>

#include "lib/entry.hpp"
#include "lib/errors.hpp"
#include "lib/module.hpp"
#include "lib/py_ref.hpp"
#include "lib/lin_type.hpp"
#include "lib/quad_type.hpp"
#include "lib/registry.hpp"
#include "parallel/thread_setup.hpp"

namespace kvx::py {

namespace {

// Creates the module at most once per process and returns that same object to later imports in the
// same interpreter. The id recorded at the first import decides which interpreter that is, and any
// other gets an ImportError. create_module registers the two classes and then the functions
// through register_name, so __all__ lists them in that order. module_cell is set only after every
// registration has succeeded, so a failed attempt leaves it null and the next import builds a new
// module.
constexpr std::int64_t no_interpreter = -1;
std::atomic<std::int64_t> recorded_interpreter{no_interpreter};
PyObject* module_cell = nullptr;  // the module, once initialised; kept for the process

// The method table is null because create_module adds the functions itself, which also puts their
// names in __all__.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "korvalixfunc",
    "Fast, exact building blocks for QUBO models over binary variables.",
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// Sets the attribute and appends the name to __all__ (created by the first registration).
bool register_name(PyObject* module, const char* name, Ref value) {
    // An empty value means its creation failed with the exception already set, so callers can pass
    // a creation result straight in.
    if (!value) return false;
    if (PyModule_AddObjectRef(module, name, value.get()) < 0) return false;
    Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
    if (!all) {
        // Only a missing __all__ is expected, on the first registration; any other error is passed
        // on.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
        PyErr_Clear();
        all = Ref::steal(PyList_New(0));
        if (!all || PyModule_AddObjectRef(module, "__all__", all.get()) < 0) return false;
    }
    Ref text = Ref::steal(PyUnicode_FromString(name));
    return text && PyList_Append(all.get(), text.get()) == 0;
}

PyObject* create_module() {
    Ref module = Ref::steal(PyModule_Create2(&module_def, 1013));
    if (!module) return nullptr;
    if (!register_name(module.get(), "Lin", Ref::steal(create_lin_type()))) return nullptr;
    if (!register_name(module.get(), "Quad", Ref::steal(create_quad_type()))) return nullptr;
    for (PyMethodDef& def_entry : module_functions()) {
        // The function object keeps this pointer, so it must point into the static table and not
        // at a copy.
        PyMethodDef* def = &def_entry;
        Ref name = Ref::steal(PyModule_GetNameObject(module.get()));
        if (!name) return nullptr;
        if (!register_name(module.get(), def->ml_name, Ref::steal(PyCFunction_NewEx(def, module.get(), name.get())))) {
            return nullptr;
        }
    }
    // module_cell takes over the creating reference for the rest of the process, and the importer
    // gets one of its own.
    module_cell = module.release();
    return Py_NewRef(module_cell);
}

PyObject* initialise() {
    touch_exception_state();
    const std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (id < 0) return nullptr;
    std::int64_t expected = no_interpreter;
    // A failed exchange writes the recorded id into expected. If interpreter 0 came first, a
    // second import from 0 finds expected equal to its id and goes on, while interpreter 1 is
    // refused.
    if (!recorded_interpreter.compare_exchange_strong(expected, id) && expected != id) {
        PyErr_SetString(PyExc_ImportError,
                        "korvalixfunc does not support sub-interpreters: it is already loaded in another interpreter "
                        "of this process");
        return nullptr;
    }
    if (module_cell != nullptr) return Py_NewRef(module_cell);
    return create_module();
}

}  // namespace

bool is_own_korvalixfunc(PyObject* module) {
    if (!PyModule_Check(module)) return false;
    PyModuleDef* def = PyModule_GetDef(module);
    if (def == nullptr) PyErr_Clear();
    // Compares the definition's address, so another module with the same name does not match.
    return def == &module_def;
}

}  // namespace kvx::py

PyMODINIT_FUNC PyInit_korvalixfunc(void) {
    return kvx::py::guarded([] { return kvx::py::initialise(); });
}
