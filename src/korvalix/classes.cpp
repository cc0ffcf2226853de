// korvalixfunc's classes, internal-failure exception and worker pool, taken from the loaded module.
#include "korvalix/classes.hpp"

#include <dlfcn.h>

#include "korvalix/shared_pool.hpp"
#include "lib/errors.hpp"
#include "lib/py_ref.hpp"
#include "lib/lin_type.hpp"
#include "lib/quad_type.hpp"

namespace kvx::py {

namespace {

// Kept for the process, like korvalixfunc's own cells.
PyTypeObject* lin_class = nullptr;
PyTypeObject* quad_class = nullptr;

// korvalixfunc's shared object, found from the module's definition, which lives in it: the module
// attributes (__file__ among them) can be replaced from Python, the definition cannot. Null with
// ImportError when the imported module is not the extension.
void* open_shared_object(PyObject* module) {
    PyModuleDef* def = PyModule_Check(module) ? PyModule_GetDef(module) : nullptr;
    if (def == nullptr) {
        PyErr_Clear();
        PyErr_SetString(PyExc_ImportError, "the imported korvalixfunc is not the korvalixfunc extension");
        return nullptr;
    }
    Dl_info info{};
    if (dladdr(def, &info) == 0 || info.dli_fname == nullptr) {
        PyErr_SetString(PyExc_ImportError, "korvalixfunc's shared object cannot be found");
        return nullptr;
    }
    void* handle = dlopen(info.dli_fname, RTLD_NOLOAD | RTLD_LAZY);
    if (handle == nullptr) {
        PyErr_Format(PyExc_ImportError, "korvalixfunc's shared object is not loaded: %s", info.dli_fname);
    }
    return handle;
}

using Accessor = PyObject* (*)();

// Calls the accessor `name` of the shared object; a new reference, or null with an exception set.
PyObject* exported_object(void* handle, const char* name) {
    auto accessor = reinterpret_cast<Accessor>(dlsym(handle, name));
    if (accessor == nullptr) {
        PyErr_Format(PyExc_ImportError, "korvalixfunc does not export %s", name);
        return nullptr;
    }
    return accessor();
}

bool take_class(void* handle, const char* name, PyTypeObject*& cell) {
    Ref found = Ref::steal(exported_object(handle, name));
    if (!found) return false;
    if (!PyType_Check(found.get())) {
        PyErr_Format(PyExc_ImportError, "korvalixfunc's %s is not a class", name);
        return false;
    }
    cell = reinterpret_cast<PyTypeObject*>(found.release());
    return true;
}

// The classes, the exception class and the worker pool are taken from korvalixfunc's shared object
// through its exported accessors, never from its namespace.
bool take_exports(PyObject* module) {
    void* handle = open_shared_object(module);
    if (handle == nullptr) return false;
    PyTypeObject* lin = nullptr;
    PyTypeObject* quad = nullptr;
    Ref failure;
    const bool found = bind_worker_pool(handle) &&
                       (failure = Ref::steal(exported_object(handle, "korvalixfunc_internal_failure_type"))) &&
                       take_class(handle, "korvalixfunc_lin_type", lin) &&
                       take_class(handle, "korvalixfunc_quad_type", quad);
    dlclose(handle);  // the module stays loaded: the interpreter holds it
    if (!found) {
        Py_XDECREF(lin);
        return false;
    }
    adopt_internal_failure_type(failure.release());
    lin_class = lin;
    quad_class = quad;
    return true;
}

}  // namespace

bool bind_korvalixfunc() {
    if (quad_class != nullptr) return true;
    Ref module = Ref::steal(PyImport_ImportModule("korvalixfunc"));
    if (!module) return false;
    return take_exports(module.get());
}

PyTypeObject* lin_type() { return lin_class; }
PyTypeObject* quad_type() { return quad_class; }

}  // namespace kvx::py
