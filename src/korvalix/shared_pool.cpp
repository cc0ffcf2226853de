// The worker pool of this extension is korvalixfunc's: one pool per process. The kernels' calls of
// worker_pool() and its companions land here and are passed on to korvalixfunc.
#include "korvalix/shared_pool.hpp"

#include <Python.h>
#include <dlfcn.h>

#include <cstddef>
#include <new>

#include "parallel/worker_pool.hpp"

namespace kvx {

namespace {

// Set once at initialisation, before any kernel runs.
tbb::task_arena* (*pool)() noexcept = nullptr;
std::size_t (*pool_size)() noexcept = nullptr;
bool (*pool_usable)() noexcept = nullptr;

template <class Function>
bool find(void* handle, const char* name, Function& out) {
    out = reinterpret_cast<Function>(dlsym(handle, name));
    if (out != nullptr) return true;
    PyErr_Format(PyExc_ImportError, "korvalixfunc does not export %s", name);
    return false;
}

}  // namespace

std::size_t worker_pool_size() { return pool_size(); }

tbb::task_arena& worker_pool() {
    tbb::task_arena* arena = pool();
    if (arena == nullptr) throw std::bad_alloc();
    return *arena;
}

bool worker_pool_usable() { return pool_usable(); }

namespace py {

bool bind_worker_pool(void* handle) {
    return find(handle, "korvalixfunc_worker_pool", pool) && find(handle, "korvalixfunc_worker_pool_size", pool_size) &&
           find(handle, "korvalixfunc_worker_pool_usable", pool_usable);
}

}  // namespace py

}  // namespace kvx
