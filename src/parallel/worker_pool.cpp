// The process-wide worker pool: a oneTBB arena served by threads that the pool starts itself, sized
// once from KORVALIXFUNC_NUM_THREADS, unusable after fork.
#include "parallel/worker_pool.hpp"

#include <pthread.h>
#include <sys/mman.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include "parallel/arena_thread.hpp"
#include "parallel/thread_setup.hpp"

namespace kvx {

namespace {

// oneTBB's own workers start one another, and a thread that the system refuses there ends the
// process; its first start can also hang when an allocation fails midway. So every slot of the
// arena is kept for threads that enter it themselves, which makes oneTBB start none: the pool
// starts its threads one by one on the thread that asks for work, stops at the first refusal and
// works with the threads it has (none at worst: the caller then runs the loops alone). oneTBB
// itself, and each thread, is started only while ample address space is free.

/// Address space that must be free before oneTBB's scheduler starts, and before each thread of the
/// pool starts (its stack included): several times what either takes.
constexpr std::size_t start_headroom = std::size_t{32} << 20;
/// After a refusal, the missing threads are asked for again at most this often.
constexpr auto retry_interval = std::chrono::seconds(1);

std::mutex start_mutex;                      // held while the arena or a thread is being started
std::atomic<tbb::task_arena*> pool_arena{nullptr};
std::atomic<std::size_t> serving{0};         // threads of the pool that have not ended
std::atomic<bool> threads_missing{false};    // fewer threads than the pool's size asks for
std::chrono::steady_clock::time_point next_try;  // under start_mutex
std::atomic<bool> pool_lost{false};

// A child made by fork() has only the thread that forked; the pool's threads stayed in the
// parent, and oneTBB's scheduler state copied into the child would wait for them forever.
void forked_child() {
    if (pool_arena.load() != nullptr) pool_lost.store(true);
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

/// True when `bytes` of address space can be mapped now (under an address-space limit they may not).
bool address_space_free(std::size_t bytes) {
    void* probe = mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (probe == MAP_FAILED) return false;
    munmap(probe, bytes);
    return true;
}

/// What a thread of the pool and the thread that starts it share: whether it got into the arena,
/// once it knows. Whichever of the two lets go of it last frees it.
struct Start {
    explicit Start(tbb::task_arena& a) : arena(a) {}
    tbb::task_arena& arena;
    std::mutex mutex;
    std::condition_variable settled_changed;
    bool settled = false;  // under mutex
    bool serving = false;  // under mutex, once settled
    std::atomic<int> holders{2};
};

void let_go(Start* start) {
    if (start->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) delete start;
}

void report(void* opaque, bool serving) {
    Start* start = static_cast<Start*>(opaque);
    {
        std::lock_guard lock(start->mutex);
        start->settled = true;
        start->serving = serving;
        start->settled_changed.notify_all();
    }
    let_go(start);
}

/// The body of a thread of the pool. A thread that could not allocate its exception state would end
/// the process on its first use of it (thread_setup.hpp): such a thread ends at once instead.
void* serve(void* opaque) noexcept {
    Start* start = static_cast<Start*>(opaque);
    tbb::task_arena& arena = start->arena;
    if (thread_local_state_allocatable()) {
        serve_arena(arena, report, start);
    } else {
        report(start, false);
    }
    serving.fetch_sub(1);  // it had no memory, or oneTBB could not take it in
    threads_missing.store(true);
    return nullptr;
}

/// Starts one more thread of the pool; false when the system refuses it or memory is short.
/// pthread_create rather than std::thread: a refusal is a return value, not an exception to
/// allocate and unwind. A starter outside the arena waits until the thread is in it (or has
/// ended): the thread's own state is then allocated before the pool is handed out, while memory
/// is still to be had, and not on its first task, when a call may just have used all of it. A
/// starter inside the arena (a nested loop) does not wait: the slot the thread needs may be held by
/// a thread that waits for this loop.
bool start_thread(tbb::task_arena& arena) {
    if (!address_space_free(start_headroom)) return false;
    Start* start = new (std::nothrow) Start(arena);
    if (start == nullptr) return false;
    serving.fetch_add(1);
    pthread_t thread;
    if (pthread_create(&thread, nullptr, serve, start) != 0) {
        serving.fetch_sub(1);
        delete start;
        return false;
    }
    pthread_detach(thread);
    bool started = true;
    if (tbb::this_task_arena::current_thread_index() == tbb::task_arena::not_initialized) {
        std::unique_lock lock(start->mutex);
        start->settled_changed.wait(lock, [start] { return start->settled; });
        started = start->serving;
    }
    let_go(start);
    return started;
}

/// Starts the missing threads of the pool, stopping at the first refusal. Under start_mutex.
void start_threads(tbb::task_arena& arena) {
    const std::size_t wanted = worker_pool_size() - 1;  // the caller is the other one
    threads_missing.store(false);
    while (serving.load() < wanted) {
        if (!start_thread(arena)) {
            threads_missing.store(true);
            next_try = std::chrono::steady_clock::now() + retry_interval;
            return;
        }
    }
}

/// Creates the arena and starts its threads. Under start_mutex. Throws std::bad_alloc when the
/// address space is too short for oneTBB's scheduler, and passes on what oneTBB throws; the next
/// call tries again.
tbb::task_arena& start_pool() {
    static const int fork_handler = pthread_atfork(nullptr, nullptr, forked_child);
    (void)fork_handler;
    if (!address_space_free(start_headroom)) throw std::bad_alloc();
    const int size = static_cast<int>(worker_pool_size());
    auto arena = std::make_unique<tbb::task_arena>(size, static_cast<unsigned>(size));
    arena->initialize();
    tbb::task_arena& started = *arena.release();  // kept until the process ends
    pool_arena.store(&started);
    start_threads(started);
    return started;
}

}  // namespace

std::size_t worker_pool_size() {
    static const std::size_t size = configured_size();
    return size;
}

tbb::task_arena& worker_pool() {
    if (tbb::task_arena* arena = pool_arena.load(std::memory_order_acquire)) {
        if (threads_missing.load(std::memory_order_relaxed)) {
            // Asked again from time to time; whoever finds the starter busy goes on without waiting.
            std::unique_lock lock(start_mutex, std::try_to_lock);
            if (lock.owns_lock() && std::chrono::steady_clock::now() >= next_try) start_threads(*arena);
        }
        return *arena;
    }
    std::lock_guard lock(start_mutex);
    if (tbb::task_arena* arena = pool_arena.load()) return *arena;
    return start_pool();
}

bool worker_pool_usable() { return !pool_lost.load(std::memory_order_relaxed); }

}  // namespace kvx
