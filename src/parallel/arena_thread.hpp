// Threads of the worker pool: plain threads of our own that serve the pool's arena.
#pragma once

#include <oneapi/tbb/task_arena.h>

namespace kvx {

/// Runs on a thread of the pool until the process ends: joins `arena` and runs the tasks of every
/// parallel loop in it. Returns only when oneTBB could not take the thread in (for want of memory).
void serve_arena(tbb::task_arena& arena) noexcept;

}  // namespace kvx
