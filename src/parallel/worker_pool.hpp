// The process-wide worker pool: one oneTBB arena, created on first use.
#pragma once

#include <cstddef>

#include <oneapi/tbb/task_arena.h>

namespace kvx {

/// Number of threads of the pool: KORVALIXFUNC_NUM_THREADS when it holds a positive integer,
/// otherwise the hardware threads (at least 1). Read once, on first use.
std::size_t worker_pool_size();

/// The arena that parallel work runs in. Created on first use and kept until the process ends.
tbb::task_arena& worker_pool();

/// False in a child process made by fork() after the pool had started: its threads are gone
/// there, so parallel work runs on the calling thread instead.
bool worker_pool_usable();

}  // namespace kvx
