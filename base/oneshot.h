// A channel for one value. The receiver can tell a value that has not come
// yet ("timed out") from a sender that went away without sending ("closed").
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace base {

// TimedOut means that nothing has come yet; try_recv reports it too, without waiting. Closed is
// also what a receive gets after the value was taken.
enum class RecvStatus { Value, TimedOut, Closed };

// The outcome of one receive. value() and take() may be called only when ok() is true, since they
// dereference the optional unchecked.
template <class T>
class Received {
public:
    static Received value(T v) { return Received(RecvStatus::Value, std::move(v)); }
    static Received status(RecvStatus s) { return Received(s, std::nullopt); }

    RecvStatus status() const { return status_; }
    bool ok() const { return status_ == RecvStatus::Value; }
    bool timed_out() const { return status_ == RecvStatus::TimedOut; }
    bool closed() const { return status_ == RecvStatus::Closed; }
    T& value() { return *value_; }
    const T& value() const { return *value_; }
    // Leaves the status as it was, so ok() stays true and a second take gets a moved-from value.
    T take() { return std::move(*value_); }

private:
    Received(RecvStatus s, std::optional<T> v) : status_(s), value_(std::move(v)) {}
    RecvStatus status_;
    std::optional<T> value_;
};

namespace detail {
template <class T>
struct OneShotState {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<T> value;
    // Set by send as well as by close: it means that no further value will come, not that none
    // came.
    bool sender_gone = false;
    bool receiver_gone = false;
};
}  // namespace detail

template <class T>
class OneShotSender {
public:
    explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> s) : state_(std::move(s)) {}
    // Moving empties the source's state_, so its destructor closes nothing.
    OneShotSender(OneShotSender&&) noexcept = default;
    OneShotSender& operator=(OneShotSender&& other) noexcept {
        if (this != &other) {
            // Closes the old channel before its state is replaced; otherwise a receiver waiting
            // there might never wake.
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    OneShotSender(const OneShotSender&) = delete;
    OneShotSender& operator=(const OneShotSender&) = delete;
    ~OneShotSender() { close(); }

    // False when the receiver is gone (the value is dropped).
    bool send(T value) {
        if (!state_) return false;
        bool delivered;
        {
            std::lock_guard lock(state_->mutex);
            // True means that the receiver still existed at this moment, not that it has read the
            // value.
            delivered = !state_->receiver_gone;
            if (delivered) state_->value = std::move(value);
            state_->sender_gone = true;
        }
        state_->cv.notify_all();
        // Dropping the state makes a second send return false and the destructor's close do
        // nothing.
        state_.reset();
        return delivered;
    }

private:
    void close() {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mutex);
            state_->sender_gone = true;
        }
        state_->cv.notify_all();
        state_.reset();
    }
    std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
class OneShotReceiver {
public:
    explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> s) : state_(std::move(s)) {}
    OneShotReceiver(OneShotReceiver&&) noexcept = default;
    OneShotReceiver& operator=(OneShotReceiver&&) noexcept = default;
    OneShotReceiver(const OneShotReceiver&) = delete;
    OneShotReceiver& operator=(const OneShotReceiver&) = delete;
    ~OneShotReceiver() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        state_->receiver_gone = true;
    }

    // Needs a receiver that has not been moved from, as state_ is dereferenced unchecked; recv_for
    // and try_recv need the same.
    Received<T> recv() {
        std::unique_lock lock(state_->mutex);
        state_->cv.wait(lock, [&] { return state_->value.has_value() || state_->sender_gone; });
        return take_locked();
    }

    template <class Rep, class Period>
    Received<T> recv_for(std::chrono::duration<Rep, Period> timeout) {
        std::unique_lock lock(state_->mutex);
        // The predicate filters out spurious wake-ups and is tested once more at the timeout, so a
        // value that arrives just then is still returned.
        if (!state_->cv.wait_for(lock, timeout, [&] { return state_->value.has_value() || state_->sender_gone; })) {
            return Received<T>::status(RecvStatus::TimedOut);
        }
        return take_locked();
    }

    Received<T> try_recv() {
        std::lock_guard lock(state_->mutex);
        if (!state_->value && !state_->sender_gone) return Received<T>::status(RecvStatus::TimedOut);
        return take_locked();
    }

private:
    Received<T> take_locked() {
        // Runs with the mutex held. The value is looked at before reporting Closed, because a
        // successful send sets sender_gone too; the reset makes the next receive report Closed.
        if (state_->value) {
            T v = std::move(*state_->value);
            state_->value.reset();
            return Received<T>::value(std::move(v));
        }
        return Received<T>::status(RecvStatus::Closed);
    }
    std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot() {
    // Both ends own the state jointly, so either may be destroyed first.
    auto state = std::make_shared<detail::OneShotState<T>>();
    return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

}  // namespace base
