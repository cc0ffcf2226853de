// What extensions built on this module share with it: the two classes, the internal-failure
// exception, the worker pool and the memory of flat arrays (found with dlsym, not through the
// module's namespace, whose attributes Python code can replace).
#include <Python.h>

#include <cstddef>
#include <exception>

#include <oneapi/tbb/task_arena.h>

#include "core/flat_memory.hpp"
#include "lib/errors.hpp"
#include "lib/lin_type.hpp"
#include "lib/quad_type.hpp"
#include "parallel/worker_pool.hpp"

#define KVX_EXPORT extern "C" __attribute__((visibility("default")))

/// A new reference to the internal-failure exception class, or nullptr with an exception set.
/// Called with the interpreter lock held.
KVX_EXPORT PyObject* korvalixfunc_internal_failure_type() { return Py_XNewRef(kvx::py::internal_failure_type()); }

namespace {

PyObject* class_reference(PyTypeObject* type, const char* name) {
    if (type == nullptr) {
        PyErr_Format(PyExc_ImportError, "korvalixfunc's class %s is not created yet", name);
        return nullptr;
    }
    return Py_NewRef(reinterpret_cast<PyObject*>(type));
}

}  // namespace

/// New references to the classes Lin and Quad, or nullptr with ImportError set before the module
/// is initialised. Called with the interpreter lock held.
KVX_EXPORT PyObject* korvalixfunc_lin_type() { return class_reference(kvx::py::lin_type(), "Lin"); }
KVX_EXPORT PyObject* korvalixfunc_quad_type() { return class_reference(kvx::py::quad_type(), "Quad"); }

/// The process's worker pool (started on first use), or nullptr when there is too little memory
/// to start it.
KVX_EXPORT tbb::task_arena* korvalixfunc_worker_pool() noexcept {
    try {
        return &kvx::worker_pool();
    } catch (...) {
        return nullptr;
    }
}

/// The number of threads of the worker pool.
KVX_EXPORT std::size_t korvalixfunc_worker_pool_size() noexcept { return kvx::worker_pool_size(); }

/// False in a child made by fork() after the pool had started.
KVX_EXPORT bool korvalixfunc_worker_pool_usable() noexcept { return kvx::worker_pool_usable(); }

/// A block of allocate_flat, or nullptr when it is refused.
KVX_EXPORT void* korvalixfunc_allocate_flat(std::size_t bytes) noexcept {
    try {
        return kvx::allocate_flat(bytes);
    } catch (...) {
        return nullptr;
    }
}

/// Gives back a block of korvalixfunc_allocate_flat, with the size it was asked for.
KVX_EXPORT void korvalixfunc_release_flat(void* block, std::size_t bytes) noexcept { kvx::release_flat(block, bytes); }

/// Gives the large blocks kept for reuse back to the system.
KVX_EXPORT void korvalixfunc_release_kept_flat() noexcept { kvx::release_kept_flat(); }
