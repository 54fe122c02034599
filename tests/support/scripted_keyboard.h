// A keyboard-state reader whose held keys the test sets, for the shortcut
// listeners without an X display. Every reader it opens shares the one set
// of held keys; the test can also make a poll throw.
#pragma once

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include "base/panic.h"
#include <string>
#include <vector>

#include "platform/desktop/keyboard_state.h"

namespace tovrane::testing {

class ScriptedKeyboard {
public:
    // Holds exactly these keys from now on (names of the vocabulary).
    void hold(const std::vector<std::string>& names) {
        std::vector<platform::ShortcutKey> keys;
        for (const auto& n : names) keys.push_back(*platform::parse_shortcut_key(n));
        std::sort(keys.begin(), keys.end());
        std::lock_guard lock(state_->mutex);
        state_->held = std::move(keys);
    }
    void release_all() { hold({}); }
    void fail_polls(bool fail) { state_->fail = fail; }
    int polls() const { return state_->polls.load(); }

    // An opener for the listener settings.
    auto opener() const {
        return [state = state_]() -> base::Result<std::unique_ptr<platform::KeyboardState>> {
            return std::unique_ptr<platform::KeyboardState>(std::make_unique<Reader>(state));
        };
    }

private:
    struct State {
        std::mutex mutex;
        std::vector<platform::ShortcutKey> held;
        std::atomic<bool> fail{false};
        std::atomic<int> polls{0};
    };
    class Reader : public platform::KeyboardState {
    public:
        explicit Reader(std::shared_ptr<State> s) : state_(std::move(s)) {}
        std::vector<platform::ShortcutKey> read_held_keys() override {
            ++state_->polls;
            if (state_->fail) base::panic("keyboard state unreadable");
            std::lock_guard lock(state_->mutex);
            return state_->held;
        }

    private:
        std::shared_ptr<State> state_;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace tovrane::testing
