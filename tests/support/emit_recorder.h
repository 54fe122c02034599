// An application handle that keeps what was emitted, for tests of code that
// reaches the pages only through events.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "webview/app_handle.h"

namespace tovrane::testing {

class EmitRecorder : public fw::AppHandle {
public:
    struct Emitted {
        std::string target;  // "" for every window
        std::string event;
        base::json::Json payload;
    };

    base::Status emit(const std::string& event, const base::json::Json& payload) override {
        return record({"", event, payload});
    }
    base::Status emit_to(const std::string& label, const std::string& event,
                         const base::json::Json& payload) override {
        return record({label, event, payload});
    }

    void request_exit(int code) override {
        std::lock_guard lock(mutex_);
        exit_codes_.push_back(code);
    }

    // Every emission fails with this text from now on.
    void fail_emits(std::string text) {
        std::lock_guard lock(mutex_);
        failure_ = std::move(text);
    }
    // Runs for each emission, after it is recorded (as a page reacting).
    void on_emit(std::function<void(const Emitted&)> reaction) {
        std::lock_guard lock(mutex_);
        reaction_ = std::move(reaction);
    }

    std::vector<Emitted> emitted() const {
        std::lock_guard lock(mutex_);
        return emitted_;
    }
    std::vector<int> exit_codes() const {
        std::lock_guard lock(mutex_);
        return exit_codes_;
    }

private:
    base::Status record(Emitted e) {
        std::function<void(const Emitted&)> reaction;
        std::optional<std::string> failure;
        {
            std::lock_guard lock(mutex_);
            emitted_.push_back(e);
            reaction = reaction_;
            failure = failure_;
        }
        if (reaction) reaction(e);
        if (failure) return base::err(*failure);
        return {};
    }

    mutable std::mutex mutex_;
    std::vector<Emitted> emitted_;
    std::vector<int> exit_codes_;
    std::optional<std::string> failure_;
    std::function<void(const Emitted&)> reaction_;
};

}  // namespace tovrane::testing
