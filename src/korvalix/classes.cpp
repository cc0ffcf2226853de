// korvalixfunc's classes and internal-failure exception, taken from the loaded module.
#include "korvalix/classes.hpp"

#include <dlfcn.h>

#include "lib/errors.hpp"
#include "lib/py_ref.hpp"
#include "lib/types.hpp"

namespace kvx::py {

namespace {

// Kept for the process, like korvalixfunc's own cells.
PyTypeObject* lin_class = nullptr;
PyTypeObject* quad_class = nullptr;

bool take_class(PyObject* module, const char* name, PyTypeObject*& cell) {
    Ref found = Ref::steal(PyObject_GetAttrString(module, name));
    if (!found) return false;
    if (!PyType_Check(found.get())) {
        PyErr_Format(PyExc_ImportError, "korvalixfunc.%s is not a class", name);
        return false;
    }
    cell = reinterpret_cast<PyTypeObject*>(found.release());
    return true;
}

// The exception class is not in korvalixfunc's namespace: its shared object exports an accessor.
bool take_failure_type(PyObject* module) {
    Ref file = Ref::steal(PyObject_GetAttrString(module, "__file__"));
    if (!file) return false;
    const char* path = PyUnicode_AsUTF8(file.get());
    if (path == nullptr) return false;
    void* handle = dlopen(path, RTLD_NOLOAD | RTLD_LAZY);
    if (handle == nullptr) {
        PyErr_Format(PyExc_ImportError, "korvalixfunc's shared object is not loaded: %s", path);
        return false;
    }
    using Accessor = PyObject* (*)();
    auto accessor = reinterpret_cast<Accessor>(dlsym(handle, "korvalixfunc_internal_failure_type"));
    dlclose(handle);  // the module stays loaded: the interpreter holds it
    if (accessor == nullptr) {
        PyErr_SetString(PyExc_ImportError, "korvalixfunc does not export its internal-failure exception");
        return false;
    }
    PyObject* type = accessor();
    if (type == nullptr) return false;
    adopt_internal_failure_type(type);
    return true;
}

}  // namespace

bool bind_korvalixfunc() {
    if (quad_class != nullptr) return true;
    Ref module = Ref::steal(PyImport_ImportModule("korvalixfunc"));
    if (!module) return false;
    return take_failure_type(module.get()) && take_class(module.get(), "Lin", lin_class) &&
           take_class(module.get(), "Quad", quad_class);
}

PyTypeObject* lin_type() { return lin_class; }
PyTypeObject* quad_type() { return quad_class; }

}  // namespace kvx::py
