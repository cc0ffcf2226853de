// Order-preserving parallel loops on the worker pool, with deterministic failure reporting.
#pragma once

#include <cstddef>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include "core/failure.hpp"
#include "parallel/worker_pool.hpp"

namespace kvx {

/// Elements of a cheap loop (one float operation each) below which a hand-off to the pool costs
/// more than it saves: waking workers takes a few microseconds, about 10^4 such operations.
inline constexpr std::size_t cheap_grain = 16384;

namespace detail {

template <class T>
struct is_result : std::false_type {};
template <class T>
struct is_result<Result<T>> : std::true_type {};

/// Keeps the failure (or thrown exception) of the chunk that starts lowest, so the outcome does
/// not depend on which thread finished first.
class LowestFailure {
public:
    bool beaten(std::size_t begin) const {
        std::lock_guard lock(mutex_);
        return begin > first_;
    }
    void record(std::size_t begin, Failure failure) {
        std::lock_guard lock(mutex_);
        if (begin < first_) {
            first_ = begin;
            failure_ = std::move(failure);
            error_ = nullptr;
        }
    }
    void record(std::size_t begin, std::exception_ptr error) {
        std::lock_guard lock(mutex_);
        if (begin < first_) {
            first_ = begin;
            failure_.reset();
            error_ = std::move(error);
        }
    }
    /// Rethrows a recorded exception, or returns the recorded failure, or success.
    Status outcome() {
        if (error_) std::rethrow_exception(error_);
        if (failure_) return std::move(*failure_);
        return success();
    }

private:
    mutable std::mutex mutex_;
    std::size_t first_ = std::numeric_limits<std::size_t>::max();
    std::optional<Failure> failure_;
    std::exception_ptr error_;
};

}  // namespace detail

/// Runs body(begin, end) over disjoint chunks that cover [0, n), on the worker pool when n is above
/// `grain` (the smallest chunk worth a task), on the calling thread otherwise. body returns Status and
/// handles its chunk in order, stopping at its first failure. Of several failures, the one in the
/// lowest chunk is returned (hence the lowest failing position); an exception thrown by body is
/// rethrown on the calling thread by the same rule. Calls may nest.
template <class Body>
Status parallel_for(std::size_t n, std::size_t grain, Body&& body) {
    if (grain == 0) grain = 1;
    if (n <= grain || !worker_pool_usable()) {
        return n == 0 ? success() : body(std::size_t{0}, n);
    }
    detail::LowestFailure lowest;
    worker_pool().execute([&] {
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, grain),
                          [&](const tbb::blocked_range<std::size_t>& chunk) {
                              if (lowest.beaten(chunk.begin())) return;
                              try {
                                  Status status = body(chunk.begin(), chunk.end());
                                  if (!status) lowest.record(chunk.begin(), std::move(status).failure());
                              } catch (...) {
                                  lowest.record(chunk.begin(), std::current_exception());
                              }
                          });
    });
    return lowest.outcome();
}

/// out[i] = fn(i) for every i in [0, n), in input order, like a sequential loop. fn returns T or
/// Result<T>; the first failing position (lowest i) decides the failure.
template <class T, class Fn>
Result<std::vector<T>> parallel_map(std::size_t n, std::size_t grain, Fn&& fn) {
    std::vector<T> out(n);
    Status status = parallel_for(n, grain, [&](std::size_t begin, std::size_t end) -> Status {
        for (std::size_t i = begin; i < end; ++i) {
            if constexpr (detail::is_result<std::invoke_result_t<Fn&, std::size_t>>::value) {
                auto r = fn(i);
                if (!r) return std::move(r).failure();
                out[i] = std::move(r).value();
            } else {
                out[i] = fn(i);
            }
        }
        return success();
    });
    if (!status) return std::move(status).failure();
    return out;
}

}  // namespace kvx
