// Threads of the worker pool: plain threads of our own that serve the pool's arena.
#pragma once

#include <oneapi/tbb/task_arena.h>

namespace kvx {

/// Runs on a thread of the pool until the process ends: joins `arena` and runs the tasks of every
/// parallel loop in it. Calls ready(context, true) once the thread is in the arena, or
/// ready(context, false) when oneTBB could not take it in (for want of memory) and returns then.
/// The caller has made sure that the thread's exception state can be allocated (thread_setup.hpp).
void serve_arena(tbb::task_arena& arena, void (*ready)(void*, bool), void* context) noexcept;

}  // namespace kvx
