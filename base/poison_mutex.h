// A mutex around a value that remembers when a holder was unwinding a panic
// as it let go: the value may then be half-updated, and the next locker is
// told so. Taking such a lock over is the caller's decision (see
// lock_recovering in the desktop program).
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace base {

template <class T>
class PoisonMutex {
public:
    class Guard {
    public:
        Guard(Guard&& other) noexcept
            : owner_(std::exchange(other.owner_, nullptr)), unwinding_at_lock_(other.unwinding_at_lock_) {}
        Guard& operator=(Guard&&) = delete;
        ~Guard() { release(); }

        T& operator*() const { return owner_->value_; }
        T* operator->() const { return &owner_->value_; }

        void unlock() { release(); }

    private:
        friend class PoisonMutex;
        explicit Guard(PoisonMutex* owner) : owner_(owner), unwinding_at_lock_(std::uncaught_exceptions()) {}

        void release() {
            if (!owner_) return;
            if (std::uncaught_exceptions() > unwinding_at_lock_) {
                owner_->poisoned_.store(true, std::memory_order_release);
            }
            owner_->mutex_.unlock();
            owner_ = nullptr;
        }

        PoisonMutex* owner_;
        int unwinding_at_lock_;
    };

    struct Locked {
        Guard guard;
        bool poisoned;
    };

    PoisonMutex() = default;
    explicit PoisonMutex(T value) : value_(std::move(value)) {}
    PoisonMutex(const PoisonMutex&) = delete;
    PoisonMutex& operator=(const PoisonMutex&) = delete;

    // Blocks until held; `poisoned` reports the mark without clearing it.
    Locked lock() {
        mutex_.lock();
        return Locked{Guard(this), poisoned_.load(std::memory_order_acquire)};
    }

    std::optional<Locked> try_lock() {
        if (!mutex_.try_lock()) return std::nullopt;
        return Locked{Guard(this), poisoned_.load(std::memory_order_acquire)};
    }

    bool is_poisoned() const { return poisoned_.load(std::memory_order_acquire); }
    void clear_poison() { poisoned_.store(false, std::memory_order_release); }

private:
    std::mutex mutex_;
    std::atomic<bool> poisoned_{false};
    T value_{};
};

}  // namespace base
