// Waiting for task threads.
#include "products/task_thread.hpp"

namespace kvx {

Status TaskThread::join(const std::string& name) {
    try {
        thread_.join();
    } catch (const std::system_error& error) {
        return fail("waiting for " + name + " failed: " + error.what());
    }
    if (outcome_->error) std::rethrow_exception(outcome_->error);
    if (!outcome_->status) return fail("waiting for " + name + " failed: " + outcome_->status.failure().message);
    return success();
}

}  // namespace kvx
