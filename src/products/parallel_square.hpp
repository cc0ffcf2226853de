// The square of a linear expression built by worker threads started for the call.
#pragma once

#include <cstddef>

#include "core/failure.hpp"
#include "core/records.hpp"

namespace kvx {

/// The logical processors configured in the system (at least 1), unless a test has set a count.
std::size_t configured_processors();

/// Worker threads for an n-term square on p processors: min(n/2, p/8), at least 1 when n >= 2,
/// none when n < 2.
std::size_t square_thread_count(std::size_t n, std::size_t p);

/// Exactly pow_lin(lin), bit for bit. For odd n the calling thread fills the middle row first;
/// then T threads fill the mirrored row pairs (i, n-1-i), pair i going to thread i mod T, into
/// per-row lists behind mutexes, and the rows are collected on the worker pool once all threads
/// are done. Fails when coef_list is shorter than index_list (on the middle row, or at the wait for
/// the first failed thread) or when a thread cannot be started; threads not yet waited for are
/// then left to finish on their own, holding only the call's shared copies.
Result<QuadRecord> pow_lin_parallel(const LinRecord& lin);

/// Test seam (reached through korvalixfunc_testing_set_processor_count): makes the thread plan use
/// p processors; p <= 0 restores the system's count.
void set_processor_count_for_tests(long p);

}  // namespace kvx
