/*
 * Takes a listener thread from its start through its ready report to its stop. start_listener
 * claims the running flag, spawns the thread and waits on a one-shot channel; on that thread
 * run_listener_entry guards the loop, while open_listener_keyboard opens the reader and sends the
 * report. The running flag is also the stop signal: a loop goes on while it is set, and a failed
 * start clears it so that a later one can claim it. The thread's handle is stored only after a
 * good report, for stop_listener to join.
 */
#include "src/input/shortcut_listener.h"

#include <fmt/format.h>

#include "base/log.h"
#include "base/panic.h"
#include "platform/desktop/display_session.h"
#include "src/core/panic_guard.h"

namespace tovrane::input {

std::uint64_t ShortcutSettings::wall_clock_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    // A clock set before 1970 gives a negative count, which the cast would turn into a huge time:
    // -1 would become 18446744073709551615.
    return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

ShortcutSettings& shortcut_settings() {
    static ShortcutSettings settings;
    return settings;
}

namespace {

void store_handle(const ListenerValues& values, platform::JoinHandle handle) {
    auto slot = lock_recovering(values.state.slot, values.store_label);
    // An earlier listener that ended by itself is let go without a wait.
    *slot = std::move(handle);
}

}  // namespace

void run_listener_entry(const ListenerValues& values, const ListenerBody& loop, ReadySender ready) {
    // A second owner of the sender, because the loop consumes its own: after a panic there is
    // still an end through which the error can be sent.
    ReadySender entry_ready = ready;
    auto outcome = run_guarded(values.thread_label, [&] { loop(std::move(ready)); });
    if (!outcome) {
        base::log::error(LOG_TARGET, "{} Listener panicked: {}", values.tag, outcome.error());
        values.state.running.exchange(false);
        (void)entry_ready->send(base::err(outcome.error()));
    }
}

// Shortcuts need only what hears the keys: on Wayland the portal's
// GlobalShortcuts, whether or not it can also capture.
base::Status check_shortcut_session() {
    const auto caps = platform::detect_screen_capture_session();
    if (!caps.global_shortcut) return base::err(caps.reason.value_or("screen_memory_unavailable"));
    return {};
}

base::Result<std::string> start_listener(const ListenerValues& values, const std::string& text, ListenerBody entry) {
    bool idle = false;
    // The exchange lets just one of two simultaneous calls through; the other answers at once,
    // before it is known whether the first start succeeds.
    if (!values.state.running.compare_exchange_strong(idle, true)) return text;

    auto [tx, rx] = base::oneshot<base::Status>();
    auto ready = std::make_shared<base::OneShotSender<base::Status>>(std::move(tx));
    auto thread = shortcut_settings().spawn(
        [entry = std::move(entry), ready = std::move(ready)]() mutable { entry(std::move(ready)); });
    if (!thread) {
        // Cleared first because the panic leaves this function; with the flag still set, later
        // calls would answer `text` with no listener running.
        values.state.running.store(false);
        base::panic(fmt::format("failed to spawn thread: {}", thread.error()));
    }

    auto got = rx.recv_for(shortcut_settings().ready_wait);
    if (got.ok() && got.value()) {
        store_handle(values, std::move(*thread));
        return text;
    }
    if (got.ok()) {
        base::log::error(LOG_TARGET, "{} Listener init failed: {}", values.tag, got.value().error());
    } else if (got.timed_out()) {
        base::log::error(LOG_TARGET, "{} Listener init timed out", values.tag);
    } else {
        base::log::error(LOG_TARGET, "{} Listener exited before ready", values.tag);
    }
    // A thread that gets ready after the wait has ended finds the flag cleared and leaves its
    // loop; with the flag still set, the join below would not return.
    values.state.running.store(false);
    if (!thread->join()) base::log::warn(LOG_TARGET, "{} Listener thread panicked during init", values.tag);
    return base::err(std::string(START_FAILURE_TEXT));
}

void stop_listener(const ListenerValues& values) {
    values.state.running.store(false);
    auto slot = lock_recovering(values.state.slot, values.stop_label);
    // Taking the handle out leaves the slot empty, so a second stop has nothing to join.
    auto handle = std::exchange(*slot, std::nullopt);
    if (handle && !handle->join()) {
        base::log::warn(LOG_TARGET, "{} Listener thread panicked on join", values.tag);
    }
}

void emit_shortcut_event(const fw::AppHandlePtr& app, const ListenerValues& values, const std::string& shortcut,
                         std::string_view state) {
    base::json::Json payload = base::json::Json::object();
    payload["shortcut"] = shortcut;
    payload["state"] = state;
    // The event and tag views are copied into strings because the closure may run after this call
    // has returned.
    app->run_on_main_thread([app, event = std::string(values.event), tag = std::string(values.tag),
                             payload = std::move(payload)] {
        if (auto st = app->emit(event, payload); !st) {
            base::log::error(LOG_TARGET, "{} Failed to emit event: {}", tag, st.error());
        }
    });
}

std::unique_ptr<platform::KeyboardState> open_listener_keyboard(const ListenerValues& values, std::string_view label,
                                                                const std::vector<platform::ShortcutKey>& keys,
                                                                ReadySender ready) {
    auto& running = values.state.running;
    auto reader = run_guarded(label, [&] {
        const auto& settings = shortcut_settings();
        if (!platform::wayland_session()) return settings.open_keyboard();
        platform::portal::ShortcutBinding binding;
        binding.id = values.portal_id;
        binding.description = values.portal_description;
        binding.keys = keys;
        return settings.bind_portal_shortcut(binding);
    });
    // A panic while opening and an ordinary failure to open both arrive here as an error with a
    // text.
    if (!reader) {
        (void)ready->send(base::err(reader.error()));
        running.store(false);
        return nullptr;
    }
    if (!ready->send({})) {
        running.store(false);
        return nullptr;
    }
    return std::move(*reader);
}

}  // namespace tovrane::input
