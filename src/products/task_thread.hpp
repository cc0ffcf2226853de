// Operating-system threads that run one task of a call and report how it ended.
#pragma once

#include <exception>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "core/failure.hpp"
#include "parallel/thread_setup.hpp"

namespace kvx {

/// The failure that waiting for the task `name` reports when the task failed with `failure`:
/// "waiting for {name} failed: {the task's message}".
Failure task_failed(const std::string& name, const Failure& failure);

/// A thread running one task that returns Status. The outcome is shared with the thread, so a
/// thread that nobody waits for may outlive its handle; such a thread is detached when the
/// handle goes.
class TaskThread {
public:
    /// Starts body() on a new thread with default attributes. Fails with "failed to spawn
    /// thread: ..." when the system refuses a thread; std::bad_alloc passes through.
    template <class Body>
    static Result<TaskThread> spawn(Body body) {
        touch_exception_state();
        auto outcome = std::make_shared<Outcome>();
        try {
            std::thread thread([outcome, body = std::move(body)]() mutable noexcept {
                if (!thread_local_state_allocatable()) {
                    outcome->out_of_memory = true;
                    return;
                }
                touch_exception_state();
                try {
                    outcome->status = body();
                } catch (...) {
                    outcome->error = std::current_exception();
                }
            });
            return TaskThread(std::move(thread), std::move(outcome));
        } catch (const std::system_error& error) {
            return fail(std::string("failed to spawn thread: ") + error.what());
        }
    }

    TaskThread(TaskThread&&) noexcept = default;
    TaskThread& operator=(TaskThread&&) = delete;
    ~TaskThread() {
        if (thread_.joinable()) thread_.detach();
    }

    /// Waits for the thread. A thread that found no memory for its own state throws std::bad_alloc
    /// here; a task that failed (its own diagnostic is already on standard error)
    /// makes this fail with "waiting for {name} failed: {the task's message}"; an exception the
    /// task threw is rethrown here.
    Status join(const std::string& name);

private:
    struct Outcome {
        Status status = success();
        std::exception_ptr error;
        bool out_of_memory = false;  // the thread ran nothing
    };
    TaskThread(std::thread thread, std::shared_ptr<Outcome> outcome)
        : thread_(std::move(thread)), outcome_(std::move(outcome)) {}

    std::thread thread_;
    std::shared_ptr<Outcome> outcome_;
};

}  // namespace kvx
