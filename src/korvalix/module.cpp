// Initialisation of korvalix._arrays, the second module of korvalixfunc's library: it uses the
// library's own classes Lin and Quad, its internal-failure exception, worker pool and flat-array
// memory directly, once korvalixfunc (which creates the classes) is initialised.
#include <Python.h>

#include "korvalix/buffer_object.hpp"
#include "korvalix/entries.hpp"
#include "korvalix/model_entries.hpp"
#include "korvalix/native_contract.hpp"
#include "korvalix/sampling_entries.hpp"
#include "korvalix/wide_types.hpp"
#include "lib/entry.hpp"
#include "lib/errors.hpp"
#include "lib/module.hpp"
#include "lib/py_ref.hpp"
#include "parallel/thread_setup.hpp"

namespace kvx::py {

namespace {

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "korvalix._arrays",
    "Array kernels over korvalixfunc's expressions (the native part of korvalix.arrays).",
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// Imports korvalixfunc, so that the classes exist, and checks that it is the module of this
// library: a module put in its place in sys.modules, or one from another library, is refused.
bool import_korvalixfunc() {
    Ref module = Ref::steal(PyImport_ImportModule("korvalixfunc"));
    if (!module) return false;
    if (!is_own_korvalixfunc(module.get())) {
        PyErr_SetString(PyExc_ImportError,
                        "korvalix._arrays: the imported korvalixfunc is not the module of the library that holds "
                        "korvalix._arrays");
        return false;
    }
    return true;
}

PyObject* initialise() {
    touch_exception_state();
    if (!import_korvalixfunc()) return nullptr;
    Ref module = Ref::steal(PyModule_Create2(&module_def, PYTHON_API_VERSION));
    if (!module) return nullptr;
    Ref buffer = Ref::steal(create_buffer_type());
    if (!buffer || PyModule_AddObjectRef(module.get(), "Buffer", buffer.get()) < 0) return nullptr;
    PyObject* failure = internal_failure_type();
    if (failure == nullptr || PyModule_AddObjectRef(module.get(), "InternalFailure", failure) < 0) return nullptr;
    if (!add_wide_types(module.get())) return nullptr;
    if (PyModule_AddIntConstant(module.get(), "_native_contract", native_contract) < 0) return nullptr;
    if (PyModule_AddFunctions(module.get(), arrays_functions()) < 0) return nullptr;
    if (PyModule_AddFunctions(module.get(), model_functions()) < 0) return nullptr;
    if (!add_sampling_types(module.get()) || PyModule_AddFunctions(module.get(), sampling_functions()) < 0) {
        return nullptr;
    }
    return module.release();
}

}  // namespace

}  // namespace kvx::py

PyMODINIT_FUNC PyInit__arrays(void) {
    return kvx::py::guarded([] { return kvx::py::initialise(); });
}
