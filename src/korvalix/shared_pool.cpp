// The worker pool and the flat-array memory of this extension are korvalixfunc's: one pool and one
// cache of freed blocks per process, and records made here are freed by korvalixfunc. The
// kernels' calls of worker_pool(), allocate_flat() and their companions land here and are passed on.
#include "korvalix/shared_pool.hpp"

#include <Python.h>
#include <dlfcn.h>

#include <cstddef>
#include <new>

#include "core/flat_memory.hpp"
#include "parallel/worker_pool.hpp"

namespace kvx {

namespace {

// Set once at initialisation, before any kernel runs.
tbb::task_arena* (*pool)() noexcept = nullptr;
std::size_t (*pool_size)() noexcept = nullptr;
bool (*pool_usable)() noexcept = nullptr;
void* (*flat_allocate)(std::size_t) noexcept = nullptr;
void (*flat_release)(void*, std::size_t) noexcept = nullptr;
void (*flat_release_kept)() noexcept = nullptr;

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

void* allocate_flat(std::size_t bytes) {
    void* block = flat_allocate(bytes);
    if (block == nullptr) throw std::bad_alloc();
    return block;
}

void release_flat(void* block, std::size_t bytes) noexcept { flat_release(block, bytes); }

void release_kept_flat() noexcept { flat_release_kept(); }

namespace py {

bool bind_worker_pool(void* handle) {
    return find(handle, "korvalixfunc_worker_pool", pool) && find(handle, "korvalixfunc_worker_pool_size", pool_size) &&
           find(handle, "korvalixfunc_worker_pool_usable", pool_usable) &&
           find(handle, "korvalixfunc_allocate_flat", flat_allocate) &&
           find(handle, "korvalixfunc_release_flat", flat_release) &&
           find(handle, "korvalixfunc_release_kept_flat", flat_release_kept);
}

}  // namespace py

}  // namespace kvx
