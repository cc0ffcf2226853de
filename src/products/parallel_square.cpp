// The square of a linear expression on threads of its own: mirrored row pairs dealt round-robin.
#include "products/parallel_square.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "parallel/parallel_map.hpp"
#include "products/square.hpp"
#include "products/task_thread.hpp"

namespace {
std::atomic<long> processor_count_for_tests{0};
}  // namespace

extern "C" void korvalixfunc_testing_set_processor_count(long p) { processor_count_for_tests.store(p); }

namespace kvx {

namespace {

/// One row list behind a mutex of its own. A holder that fails while holding it marks it broken,
/// and later takers fail instead of reading a half-built row.
template <class List>
struct LockedRow {
    std::mutex mutex;
    bool broken = false;
    List list;
};

/// Holds a row's mutex; unless done() was called before it is released, the row is marked broken.
template <class List>
class RowGuard {
public:
    static Result<RowGuard> take(LockedRow<List>& row) {
        std::unique_lock lock(row.mutex);
        if (row.broken) return fail("a row lock is broken: an earlier holder failed");
        return RowGuard(row, std::move(lock));
    }
    RowGuard(RowGuard&&) noexcept = default;
    RowGuard& operator=(RowGuard&&) = delete;
    ~RowGuard() {
        if (lock_.owns_lock() && !done_) row_->broken = true;
    }
    List& list() { return row_->list; }
    void done() { done_ = true; }

private:
    RowGuard(LockedRow<List>& row, std::unique_lock<std::mutex> lock) : row_(&row), lock_(std::move(lock)) {}
    LockedRow<List>* row_;
    std::unique_lock<std::mutex> lock_;
    bool done_ = false;
};

/// What the calling thread and every worker hold jointly: the copies of the input and the two row
/// tables. Workers left running after a failed call keep it alive until the last one lets go.
struct SharedSquare {
    SharedSquare(const LinRecord& lin, std::size_t n)
        : index_list(lin.index_list), coef_list(lin.coef_list), row_indices(n), row_coefs(n) {}

    /// Gives every (still empty) row room for its final length. Done on the calling thread: a
    /// worker thread allocates from a malloc arena of its own, which grows by a few pages per
    /// request and made the whole square several times slower.
    void make_room() {
        const std::size_t n = index_list.size();
        for (std::size_t r = 0; r < n; ++r) {
            row_indices[r].list.reserve(n - r);
            row_coefs[r].list.reserve(n - r);
        }
    }

    IndexList index_list;
    CoefList coef_list;
    std::vector<LockedRow<IndexList>> row_indices;
    std::vector<LockedRow<CoefList>> row_coefs;
};

/// Fills row r of both tables, whose guards the caller holds.
Status fill_row(const SharedSquare& shared, std::size_t r, RowGuard<IndexList>& indices, RowGuard<CoefList>& coefs) {
    const std::size_t n = shared.index_list.size();
    if (Status readable = square_row_readable(n, shared.coef_list.size(), r); !readable) return readable;
    const Coef* coef = shared.coef_list.data();
    fill_square_row(shared.index_list.data(), coef, n, r, coef[r] * coef[r], indices.list(), coefs.list());
    indices.done();
    coefs.done();
    return success();
}

/// Worker t of T: the rows i < n/2 with i = t (mod T), each together with its mirror n-1-i.
/// Locks are taken index before coefficients and lower row before mirror, released in reverse.
Status fill_row_pairs(const std::shared_ptr<SharedSquare>& shared, std::size_t t, std::size_t thread_count) {
    const std::size_t n = shared->index_list.size();
    for (std::size_t i = t; i < n / 2; i += thread_count) {
        const std::size_t mirror = n - 1 - i;
        Result<RowGuard<IndexList>> indices = RowGuard<IndexList>::take(shared->row_indices[i]);
        if (!indices) return std::move(indices).failure();
        Result<RowGuard<CoefList>> coefs = RowGuard<CoefList>::take(shared->row_coefs[i]);
        if (!coefs) return std::move(coefs).failure();
        if (Status filled = fill_row(*shared, i, indices.value(), coefs.value()); !filled) return filled;
        Result<RowGuard<IndexList>> mirror_indices = RowGuard<IndexList>::take(shared->row_indices[mirror]);
        if (!mirror_indices) return std::move(mirror_indices).failure();
        Result<RowGuard<CoefList>> mirror_coefs = RowGuard<CoefList>::take(shared->row_coefs[mirror]);
        if (!mirror_coefs) return std::move(mirror_coefs).failure();
        if (Status filled = fill_row(*shared, mirror, mirror_indices.value(), mirror_coefs.value()); !filled) {
            return filled;
        }
    }
    return success();
}

/// Row r of a table, taken out under its lock. Rows are collected only after every worker has
/// finished, and the tables are discarded right after, so the row is moved rather than copied.
template <class List>
Result<List> take_row(LockedRow<List>& row) {
    Result<RowGuard<List>> guard = RowGuard<List>::take(row);
    if (!guard) return std::move(guard).failure();
    List taken = std::move(guard.value().list());
    guard.value().done();
    return taken;
}

}  // namespace

std::size_t configured_processors() {
    if (const long p = processor_count_for_tests.load(); p > 0) return static_cast<std::size_t>(p);
    const long p = sysconf(_SC_NPROCESSORS_CONF);
    return p < 1 ? 1 : static_cast<std::size_t>(p);
}

std::size_t square_thread_count(std::size_t n, std::size_t p) {
    if (n < 2) return 0;
    return std::max<std::size_t>(1, std::min(n / 2, p / 8));
}

Result<QuadRecord> pow_lin_parallel(const LinRecord& lin) {
    const std::size_t n = lin.index_list.size();
    auto shared = std::make_shared<SharedSquare>(lin, n);
    // With coefficients missing every row fails, and room for all rows might not even be had.
    if (lin.coef_list.size() >= n) shared->make_room();
    const std::size_t thread_count = square_thread_count(n, configured_processors());

    if (n % 2 == 1) {
        const std::size_t middle = n / 2;
        Result<RowGuard<IndexList>> indices = RowGuard<IndexList>::take(shared->row_indices[middle]);
        if (!indices) return std::move(indices).failure();
        Result<RowGuard<CoefList>> coefs = RowGuard<CoefList>::take(shared->row_coefs[middle]);
        if (!coefs) return std::move(coefs).failure();
        if (Status filled = fill_row(*shared, middle, indices.value(), coefs.value()); !filled) {
            return std::move(filled).failure();
        }
    }

    // Handles that are not waited for (after a failure) detach when this vector goes.
    std::vector<TaskThread> threads;
    threads.reserve(thread_count);
    for (std::size_t t = 0; t < thread_count; ++t) {
        Result<TaskThread> thread =
            TaskThread::spawn([shared, t, thread_count] { return fill_row_pairs(shared, t, thread_count); });
        if (!thread) return std::move(thread).failure();
        threads.push_back(std::move(thread).value());
    }
    for (std::size_t t = 0; t < thread_count; ++t) {
        if (Status joined = threads[t].join("worker thread " + std::to_string(t)); !joined) {
            return std::move(joined).failure();
        }
    }
    threads.clear();

    // Each element takes one lock and moves one row out: a cheap step, whatever the row's length.
    const std::size_t grain = cheap_grain;
    Result<IndexListList> index_list_list = parallel_map<IndexList>(
        n, grain, [&](std::size_t r) { return take_row(shared->row_indices[r]); });
    if (!index_list_list) return std::move(index_list_list).failure();
    Result<CoefListList> coef_list_list =
        parallel_map<CoefList>(n, grain, [&](std::size_t r) { return take_row(shared->row_coefs[r]); });
    if (!coef_list_list) return std::move(coef_list_list).failure();

    QuadRecord square;
    square.index_list = std::move(shared->index_list);
    square.index_list_list = std::move(index_list_list).value();
    square.coef_list_list = std::move(coef_list_list).value();
    return square;
}

}  // namespace kvx
