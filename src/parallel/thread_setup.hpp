// Preparing a thread for C++ exceptions before it does any work.
#pragma once

#include <cstdlib>
#include <exception>

namespace kvx {

/// A thread's exception-handling state is allocated on its first use. Taking it before the work
/// starts keeps a later throw (std::bad_alloc when memory has run out, an exception rethrown after
/// a wait) from being that first use, which would fail to allocate and end the process.
inline void touch_exception_state() noexcept {
    [[maybe_unused]] volatile int uncaught = std::uncaught_exceptions();  // declared pure: keep the call
}

/// That state lives in the thread-local data of a library loaded at run time, which the C library
/// allocates with malloc on a thread's first use and ends the process when it cannot. On a thread
/// started while memory is short, a block taken and given back at once shows that the thread's
/// malloc arena can still serve it, and leaves the space there; false when it cannot, and the
/// thread must then not touch that state (nor throw).
inline bool thread_local_state_allocatable() noexcept {
    void* block = std::malloc(4096);
    if (block == nullptr) return false;
    std::free(block);
    return true;
}

}  // namespace kvx
