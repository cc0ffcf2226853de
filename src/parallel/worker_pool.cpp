// The process-wide worker pool: sized once from KORVALIXFUNC_NUM_THREADS, unusable after fork.
#include "parallel/worker_pool.hpp"

#include <pthread.h>

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include <oneapi/tbb/task_scheduler_observer.h>

#include "parallel/thread_setup.hpp"

namespace kvx {

namespace {

std::atomic<bool> pool_started{false};
std::atomic<bool> pool_lost{false};

// A child made by fork() has only the thread that forked; the pool's workers stayed in the
// parent, and oneTBB's scheduler state copied into the child would wait for them forever.
void forked_child() {
    if (pool_started.load()) pool_lost.store(true);
}

std::size_t configured_size() {
    if (const char* text = std::getenv("KORVALIXFUNC_NUM_THREADS")) {
        unsigned long long value = 0;
        const char* end = text + std::strlen(text);
        auto [rest, error] = std::from_chars(text, end, value);
        if (error == std::errc() && rest == end && value > 0 && value <= 4096) return static_cast<std::size_t>(value);
    }
    const unsigned hardware = std::thread::hardware_concurrency();
    return hardware > 0 ? hardware : 1;
}

// Each worker entering the arena gets its exception state before it runs any of our work.
class ThreadPreparer : public tbb::task_scheduler_observer {
public:
    explicit ThreadPreparer(tbb::task_arena& arena) : tbb::task_scheduler_observer(arena) { observe(true); }
    void on_scheduler_entry(bool) override { touch_exception_state(); }
};

}  // namespace

std::size_t worker_pool_size() {
    static const std::size_t size = configured_size();
    return size;
}

tbb::task_arena& worker_pool() {
    static tbb::task_arena* arena = [] {
        pthread_atfork(nullptr, nullptr, forked_child);
        auto* created = new tbb::task_arena(static_cast<int>(worker_pool_size()));
        created->initialize();
        new ThreadPreparer(*created);  // lives as long as the arena
        pool_started.store(true);
        return created;  // kept until the process ends; workers are not joined at exit
    }();
    return *arena;
}

bool worker_pool_usable() { return !pool_lost.load(std::memory_order_relaxed); }

}  // namespace kvx
