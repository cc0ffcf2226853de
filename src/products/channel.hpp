// An unbounded first-in, first-out channel between threads, with one sending and one receiving end.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include "core/failure.hpp"

namespace kvx {

namespace detail {
template <class T>
struct ChannelState {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<T> queue;
    bool sender_gone = false;
};
}  // namespace detail

/// The sending end; destroying it (or a moved-to owner) lets a waiting receiver know that nothing
/// more will come.
template <class T>
class Sender {
public:
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&&) = delete;
    ~Sender() {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mutex);
            state_->sender_gone = true;
        }
        state_->ready.notify_all();
    }

    void send(T value) {
        {
            std::lock_guard lock(state_->mutex);
            state_->queue.push_back(std::move(value));
        }
        state_->ready.notify_one();
    }

private:
    std::shared_ptr<detail::ChannelState<T>> state_;
};

/// The receiving end.
template <class T>
class Receiver {
public:
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

    /// Waits for the next value; fails only when the queue is empty and the sender is gone.
    Result<T> receive() {
        std::unique_lock lock(state_->mutex);
        state_->ready.wait(lock, [&] { return !state_->queue.empty() || state_->sender_gone; });
        if (state_->queue.empty()) return fail("receiving on a channel whose sender is gone");
        T value = std::move(state_->queue.front());
        state_->queue.pop_front();
        return value;
    }

private:
    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
struct Channel {
    Sender<T> sender;
    Receiver<T> receiver;
};

template <class T>
Channel<T> make_channel() {
    auto state = std::make_shared<detail::ChannelState<T>>();
    return Channel<T>{Sender<T>(state), Receiver<T>(state)};
}

}  // namespace kvx
