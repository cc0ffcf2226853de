// Hooks for the test suite only (reached through ctypes, not through the module's namespace),
// compiled and exported only when CMake's option KORVALIX_TEST_HOOKS is on.
#include <cstdio>
#include <string>

#include "core/flat_memory.hpp"
#include "parallel/parallel_map.hpp"
#include "parallel/worker_pool.hpp"
#include "products/parallel_square.hpp"

#define KVX_TESTING_HOOK extern "C" __attribute__((visibility("default")))

/// Unmaps the large blocks kept for reuse, so that resident memory shows only what live objects hold.
KVX_TESTING_HOOK void korvalixfunc_testing_release_kept_blocks() { kvx::release_kept_flat(); }

/// Makes pow_lin_parallel plan its threads for p processors; p <= 0 restores the system's count.
KVX_TESTING_HOOK void korvalixfunc_testing_set_processor_count(long p) { kvx::set_processor_count_for_tests(p); }

/// The number of threads of the worker pool (starting it).
KVX_TESTING_HOOK long korvalixfunc_testing_worker_pool_size() { return kvx::worker_pool().max_concurrency(); }

/// Runs a nested parallel_map over n elements (each element a parallel sum over its own range) and
/// returns 1 when every result is what a sequential loop gives, 0 otherwise.
KVX_TESTING_HOOK int korvalixfunc_testing_parallel_map_nested(long n, long grain) {
    try {
        auto inner = [](std::size_t i) {
            const std::size_t m = 1000 + (i % 7) * 500;
            auto parts = kvx::parallel_map<std::size_t>(m, 64, [i](std::size_t k) { return (i + 1) * k; });
            std::size_t sum = 0;
            for (std::size_t v : parts.value()) sum += v;
            return sum;
        };
        auto results = kvx::parallel_map<std::size_t>(static_cast<std::size_t>(n), static_cast<std::size_t>(grain), inner);
        for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
            if (results.value()[i] != inner(i)) return 0;
        }
        return 1;
    } catch (...) {
        return 0;
    }
}

/// Runs a parallel_map over n elements where every element at a multiple of `every` (above 0) fails
/// with a message naming its position; returns the position named by the map's failure, or -1.
KVX_TESTING_HOOK long korvalixfunc_testing_parallel_map_failure(long n, long every, long first) {
    auto result = kvx::parallel_map<int>(static_cast<std::size_t>(n), 1, [&](std::size_t i) -> kvx::Result<int> {
        if (static_cast<long>(i) >= first && (static_cast<long>(i) - first) % every == 0) {
            return kvx::Failure{std::to_string(i)};
        }
        return static_cast<int>(i);
    });
    if (result) return -1;
    return std::stol(result.failure().message);
}
