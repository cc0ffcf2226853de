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

namespace kvx {

void set_processor_count_for_tests(long p) { processor_count_for_tests.store(p); }

namespace {

/// The lock of one row slice. A holder that fails while holding it marks it broken, and later
/// takers fail instead of reading a half-built row.
struct RowLock {
    std::mutex mutex;
    bool broken = false;
};

/// Holds a row's mutex; unless done() was called before it is released, the row is marked broken.
class RowGuard {
public:
    static Result<RowGuard> take(RowLock& row) {
        std::unique_lock lock(row.mutex);
        if (row.broken) return fail("a row lock is broken: an earlier holder failed");
        return RowGuard(row, std::move(lock));
    }
    RowGuard(RowGuard&&) noexcept = default;
    RowGuard& operator=(RowGuard&&) = delete;
    ~RowGuard() {
        if (lock_.owns_lock() && !done_) row_->broken = true;
    }
    void done() { done_ = true; }

private:
    RowGuard(RowLock& row, std::unique_lock<std::mutex> lock) : row_(&row), lock_(std::move(lock)) {}
    RowLock* row_;
    std::unique_lock<std::mutex> lock_;
    bool done_ = false;
};

/// What the calling thread and every worker hold jointly: the copies of the input, the output's
/// two jagged arrays (each row a slice of its own) and a lock per row of each. Workers left running
/// after a failed call keep it alive until the last one lets go.
struct SharedSquare {
    SharedSquare(const LinRecord& lin, std::size_t n)
        : index_list(lin.index_list), coef_list(lin.coef_list), index_locks(n), coef_locks(n) {}

    /// Sizes the output for every row at once, on the calling thread: one allocation per array,
    /// whose pages the workers then fault in as they fill their rows.
    void make_room() {
        const std::size_t n = index_list.size();
        if (n == 0) return;
        index_list_list = IndexListList::with_offsets(square_offsets(n));
        coef_list_list = CoefListList::with_offsets(square_offsets(n));
    }

    IndexList index_list;
    CoefList coef_list;
    IndexListList index_list_list;
    CoefListList coef_list_list;
    std::vector<RowLock> index_locks;
    std::vector<RowLock> coef_locks;
};

/// Fills row r of both arrays, whose guards the caller holds.
Status fill_row(SharedSquare& shared, std::size_t r, RowGuard& indices, RowGuard& coefs) {
    const std::size_t n = shared.index_list.size();
    if (Status readable = square_row_readable(n, shared.coef_list.size(), r); !readable) return readable;
    const Coef* coef = shared.coef_list.data();
    fill_square_row(shared.index_list.data(), coef, n, r, coef[r] * coef[r], shared.index_list_list.row(r),
                    shared.coef_list_list.row(r));
    indices.done();
    coefs.done();
    return success();
}

/// Takes both locks of row r (index before coefficients) and fills the row.
Status fill_locked_row(SharedSquare& shared, std::size_t r) {
    Result<RowGuard> indices = RowGuard::take(shared.index_locks[r]);
    if (!indices) return std::move(indices).failure();
    Result<RowGuard> coefs = RowGuard::take(shared.coef_locks[r]);
    if (!coefs) return std::move(coefs).failure();
    return fill_row(shared, r, indices.value(), coefs.value());
}

/// Worker t of T: the rows i < n/2 with i = t (mod T), each together with its mirror n-1-i.
/// Locks are taken index before coefficients and lower row before mirror, released in reverse.
Status fill_row_pairs(const std::shared_ptr<SharedSquare>& shared, std::size_t t, std::size_t thread_count) {
    const std::size_t n = shared->index_list.size();
    for (std::size_t i = t; i < n / 2; i += thread_count) {
        const std::size_t mirror = n - 1 - i;
        Result<RowGuard> indices = RowGuard::take(shared->index_locks[i]);
        if (!indices) return std::move(indices).failure();
        Result<RowGuard> coefs = RowGuard::take(shared->coef_locks[i]);
        if (!coefs) return std::move(coefs).failure();
        if (Status filled = fill_row(*shared, i, indices.value(), coefs.value()); !filled) return filled;
        if (Status filled = fill_locked_row(*shared, mirror); !filled) return filled;
    }
    return success();
}

/// Checks under its lock that a row was completed. Rows are checked only after every worker has
/// finished; the row's values stay where the worker wrote them.
Status check_row(RowLock& row) {
    Result<RowGuard> guard = RowGuard::take(row);
    if (!guard) return std::move(guard).failure();
    guard.value().done();
    return success();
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
        if (Status filled = fill_locked_row(*shared, n / 2); !filled) return std::move(filled).failure();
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

    // Each element takes one lock and checks one row: a cheap step, whatever the row's length.
    const std::size_t grain = cheap_grain;
    Status indices = parallel_for(n, grain, [&](std::size_t begin, std::size_t end) -> Status {
        for (std::size_t r = begin; r < end; ++r) {
            if (Status checked = check_row(shared->index_locks[r]); !checked) return checked;
        }
        return success();
    });
    if (!indices) return std::move(indices).failure();
    Status coefs = parallel_for(n, grain, [&](std::size_t begin, std::size_t end) -> Status {
        for (std::size_t r = begin; r < end; ++r) {
            if (Status checked = check_row(shared->coef_locks[r]); !checked) return checked;
        }
        return success();
    });
    if (!coefs) return std::move(coefs).failure();

    QuadRecord square;
    square.index_list = std::move(shared->index_list);
    square.index_list_list = std::move(shared->index_list_list);
    square.coef_list_list = std::move(shared->coef_list_list);
    return square;
}

}  // namespace kvx
