// Waiting for task threads.
#include "products/task_thread.hpp"

#include <new>

namespace kvx {

// Waits for a task thread and turns its recorded outcome into the caller's result.
Failure task_failed(const std::string& name, const Failure& failure) {
    return fail("waiting for " + name + " failed: " + failure.message);
}

Status TaskThread::join(const std::string& name) {
    try {
        thread_.join();
    } catch (const std::system_error& error) {
        return fail("waiting for " + name + " failed: " + error.what());
    }
    // Tested before status, which still holds success when the thread ran nothing; the join above
    // makes its writes visible.
    if (outcome_->out_of_memory) throw std::bad_alloc();
    if (outcome_->error) std::rethrow_exception(outcome_->error);
    if (!outcome_->status) return task_failed(name, outcome_->status.failure());
    return success();
}

}  // namespace kvx
