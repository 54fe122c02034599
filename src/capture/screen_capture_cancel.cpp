#include "src/capture/screen_capture_cancel.h"

namespace tovrane {

CancelSignal::Watch CancelSignal::watch() const { return Watch{version()}; }

base::Result<CancelSignal::Subscription> CancelSignal::subscribe() {
    auto wake = platform::EventFd::create();
    if (!wake) return base::err(wake.error());
    auto shared = std::make_shared<platform::EventFd>(std::move(*wake));
    std::unique_lock write(lock_);
    std::erase_if(subscribers_, [](const auto& s) { return s.expired(); });
    subscribers_.push_back(shared);
    return Subscription{Watch{version_}, std::move(shared)};
}

bool CancelSignal::changed(const Watch& since) const { return version() != since.version; }

bool CancelSignal::wait_changed_for(const Watch& since, std::chrono::milliseconds timeout) const {
    std::unique_lock wait(wait_mutex_);
    return woken_.wait_for(wait, timeout, [&] { return changed(since); });
}

void CancelSignal::cancel() {
    {
        std::unique_lock write(lock_);
        ++counter_;
        ++version_;
        for (const auto& s : subscribers_) {
            if (auto live = s.lock()) live->signal();
        }
    }
    // Taking the wait mutex orders this wake-up after any waiter that has
    // just checked the old version and is about to sleep.
    { std::lock_guard wait(wait_mutex_); }
    woken_.notify_all();
}

std::uint64_t CancelSignal::counter() const {
    std::shared_lock read(lock_);
    return counter_;
}

std::uint64_t CancelSignal::version() const {
    std::shared_lock read(lock_);
    return version_;
}

CancelSignal& SCREEN_CAPTURE_CANCEL() {
    // Never destroyed: a capture may still watch it while the process exits.
    static auto* signal = new CancelSignal();
    return *signal;
}

}  // namespace tovrane
