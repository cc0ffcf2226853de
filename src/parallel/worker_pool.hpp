// The process-wide worker pool: one oneTBB arena and threads of its own, created on first use.
#pragma once

#include <cstddef>

#include <oneapi/tbb/task_arena.h>

namespace kvx {

/// Number of threads of the pool: KORVALIXFUNC_NUM_THREADS when it holds a positive integer,
/// otherwise the hardware threads (at least 1). Read once, on first use.
std::size_t worker_pool_size();

/// The arena that parallel work runs in. Created on first use and kept until the process ends;
/// throws std::bad_alloc when there is too little memory to create it (a later call tries again).
/// Its threads are started by the pool itself, as many as the system grants; those it refused are
/// asked for again on later use.
tbb::task_arena& worker_pool();

/// False in a child process made by fork() after the pool had started: its threads are gone
/// there, so parallel work runs on the calling thread instead.
bool worker_pool_usable();

}  // namespace kvx
