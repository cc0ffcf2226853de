// Preparing a thread for C++ exceptions before it does any work.
#pragma once

#include <exception>

namespace kvx {

/// A thread's exception-handling state is allocated on its first use. Taking it before the work
/// starts keeps a later throw (std::bad_alloc when memory has run out, an exception rethrown after
/// a wait) from being that first use, which would fail to allocate and end the process.
inline void touch_exception_state() noexcept {
    [[maybe_unused]] volatile int uncaught = std::uncaught_exceptions();  // declared pure: keep the call
}

}  // namespace kvx
