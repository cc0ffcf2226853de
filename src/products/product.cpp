// The product of two linear expressions: two partial products on task threads, then their sum.
#include "products/product.hpp"

#include <algorithm>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "arith/quadratic_addition.hpp"
#include "arith/scaling.hpp"
#include "products/channel.hpp"
#include "products/task_thread.hpp"

namespace kvx {

namespace {

/// The rows of one partial product: one per term x of `first` that finds a position j of `second`
/// accepted by takes(x, y_j), scanning `second` forward only (j is never reset); columns and
/// coefficients are the tails of `second` from j, the coefficients scaled by the term's own.
/// The scan runs first and fixes every row's start, so both jagged arrays are sized once and
/// filled slice by slice.
template <class C, class Takes>
Result<BasicQuadRecord<C>> partial_product(const BasicLinRecord<C>& first, const BasicLinRecord<C>& second,
                                           Takes takes) {
    const IndexList& columns = second.index_list;
    const std::vector<C>& coefs = second.coef_list;
    BasicQuadRecord<C> partial;
    if (first.index_list.empty() || columns.empty()) return partial;
    std::vector<std::size_t> starts;
    starts.reserve(first.index_list.size());
    std::size_t j = 0;
    for (std::size_t i = 0; i < first.index_list.size(); ++i) {
        const Index x = first.index_list[i];
        bool exhausted = false;
        while (!takes(x, columns[j])) {
            if (++j == columns.size()) {
                exhausted = true;  // no later term gets a row
                break;
            }
        }
        if (exhausted) break;
        if (i >= first.coef_list.size()) return out_of_bounds(first.coef_list.size(), i);
        if (j > coefs.size()) {
            return fail("range start index " + std::to_string(j) + " out of range for slice of length " +
                        std::to_string(coefs.size()));
        }
        starts.push_back(j);
    }
    const std::size_t rows = starts.size();
    std::vector<std::size_t> column_offsets(rows + 1);
    std::vector<std::size_t> coef_offsets(rows + 1);
    for (std::size_t i = 0; i < rows; ++i) {
        column_offsets[i + 1] = column_offsets[i] + (columns.size() - starts[i]);
        coef_offsets[i + 1] = coef_offsets[i] + (coefs.size() - starts[i]);
    }
    partial.index_list.assign(first.index_list.begin(), first.index_list.begin() + static_cast<std::ptrdiff_t>(rows));
    partial.index_list_list = IndexListList::with_offsets(column_offsets);
    partial.coef_list_list = Jagged<C>::with_offsets(coef_offsets);
    const std::span<const Index> all_columns(columns);
    const std::span<const C> all_coefs(coefs);
    for (std::size_t i = 0; i < rows; ++i) {
        const std::span<const Index> tail = all_columns.subspan(starts[i]);
        std::copy(tail.begin(), tail.end(), partial.index_list_list.row(i).begin());
        scale_into<C>(first.coef_list[i], all_coefs.subspan(starts[i]), partial.coef_list_list.row(i));
    }
    return partial;
}

/// A task: builds its partial product and sends it; the sending end goes when the task ends, so
/// a failed task sends nothing.
template <class Takes>
Status send_partial_product(const LinRecord& first, const LinRecord& second, Takes takes,
                            Sender<QuadRecord> sender) {
    Result<QuadRecord> partial = partial_product(first, second, takes);
    if (!partial) return std::move(partial).failure();
    sender.send(std::move(partial).value());
    return success();
}

/// Runs task on a thread of its own and waits for it.
template <class Task>
Status run_task(const std::string& name, Task task) {
    Result<TaskThread> thread = TaskThread::spawn(std::move(task));
    if (!thread) return std::move(thread).failure();
    return thread.value().join(name);
}

}  // namespace

Result<QuadRecord> prod_lin(const LinRecord& lin, const LinRecord& lin_) {
    Channel<QuadRecord> channel1 = make_channel<QuadRecord>();
    Channel<QuadRecord> channel2 = make_channel<QuadRecord>();

    // A variable in both expressions has its diagonal product in task 1 only.
    Status task1 = run_task("task thread 1", [&lin, &lin_, sender = std::move(channel1.sender)]() mutable {
        return send_partial_product(lin, lin_, std::less_equal<Index>{}, std::move(sender));
    });
    if (!task1) return std::move(task1).failure();
    Status task2 = run_task("task thread 2", [&lin, &lin_, sender = std::move(channel2.sender)]() mutable {
        return send_partial_product(lin_, lin, std::less<Index>{}, std::move(sender));
    });
    if (!task2) return std::move(task2).failure();

    Result<QuadRecord> p1 = channel1.receiver.receive();
    if (!p1) return std::move(p1).failure();
    Result<QuadRecord> p2 = channel2.receiver.receive();
    if (!p2) return std::move(p2).failure();
    return add_quad(p1.value(), p2.value(), 1.0f, 1.0f);
}

template <class C>
Result<BasicQuadRecord<C>> prod_lin_on_caller(const BasicLinRecord<C>& lin, const BasicLinRecord<C>& lin_) {
    if (lin.index_list.size() == 1 && lin.coef_list.size() == 1 && lin_.index_list.size() == 1 &&
        lin_.coef_list.size() == 1) {
        // One term by one term, the product of two variables in modelling code: the one row that
        // the partial products give (task 1's when x <= y, else task 2's), which add_quad then
        // scales by 1.
        const Index x = lin.index_list[0];
        const Index y = lin_.index_list[0];
        const C a = lin.coef_list[0];
        const C b = lin_.coef_list[0];
        const bool first = x <= y;
        const Index row = first ? x : y;
        const Index column = first ? y : x;
        const C coef = (first ? b * a : a * b) * C(1);
        BasicQuadRecord<C> out;
        out.index_list.push_back(row);
        out.index_list_list.push_row(std::span<const Index>(&column, 1));
        out.coef_list_list.push_row(std::span<const C>(&coef, 1));
        return out;
    }
    Result<BasicQuadRecord<C>> p1 = partial_product(lin, lin_, std::less_equal<Index>{});
    if (!p1) return task_failed("task thread 1", p1.failure());
    Result<BasicQuadRecord<C>> p2 = partial_product(lin_, lin, std::less<Index>{});
    if (!p2) return task_failed("task thread 2", p2.failure());
    return add_quad(p1.value(), p2.value(), C(1), C(1));
}

template Result<QuadRecord> prod_lin_on_caller(const LinRecord&, const LinRecord&);
template Result<Quad64Record> prod_lin_on_caller(const Lin64Record&, const Lin64Record&);

}  // namespace kvx
