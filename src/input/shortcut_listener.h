// Starting and stopping a shortcut listener thread: the procedure both
// shortcuts share, with the values of each listener (its state, labels,
// log texts and event). Also the settings tests change: the timings, how a
// keyboard reader is opened, how a thread is started and the wall clock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/oneshot.h"
#include "base/poison_mutex.h"
#include "base/result.h"
#include "webview/app_handle.h"
#include "platform/desktop/keyboard_state.h"
#include "platform/desktop/portal_shortcuts.h"
#include "platform/process/thread.h"

namespace tovrane::input {

inline constexpr std::string_view LOG_TARGET = "tovrane::system";

inline constexpr std::string_view START_FAILURE_TEXT =
    "Accessibility permission is required for the global capture shortcut. Enable Tovrane under System Settings → "
    "Privacy & Security → Accessibility.";

struct ShortcutSettings {
    std::chrono::milliseconds poll_interval{25};
    std::chrono::milliseconds ready_wait{2000};
    // Least time between two screen-capture events.
    std::uint64_t capture_debounce_ms = 5000;
    std::function<base::Result<std::unique_ptr<platform::KeyboardState>>()> open_keyboard =
        platform::open_keyboard_state;
    // In a Wayland session the keys are the desktop portal's: a listener
    // binds its trigger there, and reads it as it would read the keyboard.
    std::function<base::Result<std::unique_ptr<platform::KeyboardState>>(const platform::portal::ShortcutBinding&)>
        bind_portal_shortcut = platform::portal::bind_shortcut;
    std::function<base::Result<platform::JoinHandle>(std::function<void()>)> spawn =
        [](std::function<void()> body) { return platform::spawn_thread({}, std::move(body)); };
    // Milliseconds since the Unix epoch, 0 before it.
    std::function<std::uint64_t()> now_ms = wall_clock_ms;

    static std::uint64_t wall_clock_ms();
};

// The settings in force for this process.
ShortcutSettings& shortcut_settings();

// A listener: whether one runs or is starting, and the handle of the last
// thread that started successfully.
struct ListenerState {
    std::atomic<bool> running{false};
    base::PoisonMutex<std::optional<platform::JoinHandle>> slot;
};

// The ready channel carries success or an error text; the listener body and
// its thread entry share its sending end.
using ReadySender = std::shared_ptr<base::OneShotSender<base::Status>>;

struct ListenerValues {
    ListenerState& state;
    std::string_view tag;  // "[VoiceInputShortcut]"
    std::string_view thread_label;
    std::string_view store_label;
    std::string_view stop_label;
    std::string_view event;
    std::string_view portal_id;           // the shortcut's id in a portal session
    std::string_view portal_description;  // what the desktop shows for it
};

// The listener loop, or the whole thread around it, given the ready channel.
using ListenerBody = std::function<void(ReadySender ready)>;

// What a listener thread's entry does around its loop: a panic that escapes
// the loop is logged, clears the flag and reaches a starter that still waits.
void run_listener_entry(const ListenerValues& values, const ListenerBody& loop, ReadySender ready);

// Keys are read through X11 or, in a Wayland session (where Xwayland never
// sees keys typed into Wayland windows), through the desktop portal's
// GlobalShortcuts; a session with neither refuses both shortcuts with the
// session's reason.
base::Status check_shortcut_session();

// Starts a listener thread running `entry` unless one runs or is starting
// (then answers `text` at once); waits for it to report ready. A thread that
// cannot be created is a panic of the caller's label, after the running flag
// is cleared.
base::Result<std::string> start_listener(const ListenerValues& values, const std::string& text, ListenerBody entry);

// The first step of a listener body: opens its keyboard reader (under
// `label`) for the trigger `keys` and reports the outcome on `ready`. None,
// with the running flag cleared, when the reader cannot be opened or nobody
// waits any more.
std::unique_ptr<platform::KeyboardState> open_listener_keyboard(const ListenerValues& values, std::string_view label,
                                                                const std::vector<platform::ShortcutKey>& keys,
                                                                ReadySender ready);

// Clears the running flag and waits for the listener thread, if any.
void stop_listener(const ListenerValues& values);

// Sends one shortcut event to every window without waiting for the main
// thread (the stop procedure may join the listener from there). A failed
// emission is logged under `tag`.
void emit_shortcut_event(const fw::AppHandlePtr& app, const ListenerValues& values, const std::string& shortcut,
                         std::string_view state);

}  // namespace tovrane::input
