// Threads of the worker pool: plain threads of our own that serve the pool's arena.
#include <oneapi/tbb/version.h>
#if TBB_INTERFACE_VERSION < 12060
#define TBB_PREVIEW_TASK_GROUP_EXTENSIONS 1  // task_group::defer was a preview before oneTBB 2021.6
#endif
#include <oneapi/tbb/task_group.h>

#include "parallel/arena_thread.hpp"
#include "parallel/thread_setup.hpp"

namespace kvx {

void serve_arena(tbb::task_arena& arena, void (*ready)(void*, bool), void* context) noexcept {
    touch_exception_state();
    bool reported = false;  // read after execute() has returned or thrown
    try {
        arena.execute([ready, context, &reported] {
            reported = true;
            ready(context, true);
            // A group with a task that is never run is never done: waiting for it keeps this thread
            // in the arena, where a waiting thread takes the tasks that the callers' loops spawn
            // and sleeps while there are none.
            tbb::task_group never_done;
            tbb::task_handle held = never_done.defer([] {});
            never_done.wait();
        });
    } catch (...) {
        // Entering the arena allocates this thread's scheduler state; without memory the thread
        // just ends, and the pool works with the others.
        if (!reported) ready(context, false);
    }
}

}  // namespace kvx
