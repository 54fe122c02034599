/*
 * Watches one key by polling the keyboard and emits a "Pressed" event when the key goes from up to
 * down. Starting parses the key and gives `start_listener` a closure that leads through the
 * thread's entry function to the polling loop. The loop and `stop_screen_capture_listener` share
 * the `running` flag of the listener state; the time of the last accepted press is kept apart from
 * it, in an atomic that stopping resets.
 */
#include "src/input/screen_capture_shortcut.h"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "base/log.h"
#include "base/utf8.h"
#include "src/core/panic_guard.h"

namespace tovrane::input {

std::atomic<std::uint64_t> LAST_SCREEN_CAPTURE_TRIGGER_MS{0};

ListenerState& SCREEN_CAPTURE_LISTENER() {
    // Not destroyed at exit, so a listener thread that is still polling then does not touch a dead
    // object.
    static auto* state = new ListenerState();
    return *state;
}

namespace {

ListenerValues capture_values() {
    // The values are matched by position, so their order has to follow that of `ListenerValues`.
    return {SCREEN_CAPTURE_LISTENER(),
            "[ScreenCaptureShortcut]",
            "screen capture listener thread",
            "register screen capture listener handle",
            "stop screen capture listener",
            "screen-capture-shortcut",
            "screen-capture",
            "Capture the screen"};
}

// A new press makes an event when the last one is at least the debounce
// time ago; a clock set back counts as no time at all.
bool debounce_allows_event() {
    const auto& settings = shortcut_settings();
    const std::uint64_t now = settings.now_ms();
    const std::uint64_t last = LAST_SCREEN_CAPTURE_TRIGGER_MS.load();
    const std::uint64_t since = now >= last ? now - last : 0;
    // With a debounce of 300 ms and the last press at 1000, a press at 1200 is refused and one at
    // 1300 passes. A refused press leaves the stored time alone, so the wait runs from the last
    // accepted one. If the clock falls back to 900, the difference counts as 0 and the press is
    // refused.
    if (since < settings.capture_debounce_ms) return false;
    LAST_SCREEN_CAPTURE_TRIGGER_MS.exchange(now);
    return true;
}

void run_screen_capture_listener(const fw::AppHandlePtr& app, const std::string& text, platform::ShortcutKey key,
                                 ReadySender ready) {
    auto& running = SCREEN_CAPTURE_LISTENER().running;
    const auto& settings = shortcut_settings();
    const auto values = capture_values();
    const auto reader = open_listener_keyboard(values, "open screen capture keyboard state", {key}, std::move(ready));
    if (!reader) return;

    // Starting from "not held" means that a key already down when the listener starts counts as a
    // press at the first poll.
    bool was_held = false;
    while (running.load()) {
        bool fire = false;
        // An exception while reading the keyboard becomes an error in `polled`, which ends the
        // loop in order instead of unwinding out of it.
        auto polled = run_guarded("screen capture shortcut poll", [&] {
            const auto held_keys = reader->read_held_keys();
            const bool held = std::find(held_keys.begin(), held_keys.end(), key) != held_keys.end();
            // Only the change from up to down asks the debounce, so a key held over many polls
            // makes one event at most. A press refused here is not tried again while the key stays
            // down, since `was_held` is then true.
            if (held && !was_held) fire = debounce_allows_event();
            was_held = held;
        });
        if (!polled) {
            base::log::error(LOG_TARGET, "[ScreenCaptureShortcut] Stopping listener after poll failure: {}",
                             polled.error());
            break;
        }
        if (fire) emit_shortcut_event(app, values, text, "Pressed");
        // The interval sets both limits: a press that begins and ends between two polls goes
        // unseen, and a stop request is noticed only after the sleep.
        std::this_thread::sleep_for(settings.poll_interval);
    }
    // After a poll failure the flag is still true; clearing it keeps the shared state from showing
    // a listener that has ended.
    running.store(false);
}

// The listener thread's main function.
void screen_capture_listener_entry(const fw::AppHandlePtr& app, const std::string& text, platform::ShortcutKey key,
                                   ReadySender ready) {
    // The loop borrows `app`, `text` and `key` from this call and must not be kept beyond it.
    const auto loop = [&](ReadySender sender) { run_screen_capture_listener(app, text, key, std::move(sender)); };
    run_listener_entry(capture_values(), loop, std::move(ready));
}

}  // namespace

base::json::OrderedJson capabilities_to_json(const platform::ScreenCaptureCapabilities& caps) {
    base::json::OrderedJson out = base::json::OrderedJson::object();
    out["backend"] = caps.backend;
    out["supported"] = caps.supported;
    out["globalShortcut"] = caps.global_shortcut;
    out["macosPermissions"] = caps.macos_permissions;
    // The key is present even without a reason, as null.
    out["reason"] = caps.reason ? base::json::OrderedJson(*caps.reason) : base::json::OrderedJson(nullptr);
    return out;
}

base::Result<std::string> register_screen_capture_shortcut(const fw::AppHandlePtr& app, const std::string& text) {
    if (auto session = check_shortcut_session(); !session) return base::err(session.error());
    return start_screen_capture_listener(app, text);
}

base::Result<std::string> start_screen_capture_listener(const fw::AppHandlePtr& app, const std::string& text) {
    const std::string trimmed(base::utf8::trim(text));
    // Parsed before the listener is started, so a bad key name comes back to the caller as an
    // error and starts nothing.
    const auto key = platform::parse_shortcut_key(trimmed);
    if (!key) {
        return base::err(fmt::format(
            "Unsupported vodovuzez capture key {}. Use a single key name such as Enter or F9.", trimmed));
    }
    // The closure owns copies, because the listener outlives the caller's arguments. It carries
    // the text as given: " F9 " watches F9, but its events hold the untrimmed text.
    return start_listener(capture_values(), text, [app, text, key = *key](ReadySender ready) {
        screen_capture_listener_entry(app, text, key, std::move(ready));
    });
}

void stop_screen_capture_listener() {
    // Cleared first, so the loop can already leave at its next check when `stop_listener` is
    // called.
    SCREEN_CAPTURE_LISTENER().running.store(false);
    // The next listener's first press is then not measured against a press from before the stop.
    LAST_SCREEN_CAPTURE_TRIGGER_MS.store(0);
    stop_listener(capture_values());
}

std::string test_global_shortcut() {
    base::log::info(LOG_TARGET, "[GlobalShortcut] Test command called");
    return "Global shortcut plugin is loaded";
}

}  // namespace tovrane::input
