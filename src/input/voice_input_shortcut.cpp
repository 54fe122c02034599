/*
 * Registers a chord and, on a thread of its own, turns changes in the held keys into press and
 * release events. Registration checks the session, parses the text and hands a closure to
 * start_listener; the new thread goes through the guarded entry into the polling loop, which opens
 * its reader and reports ready before the first poll. The loop and the unregister call meet in one
 * ListenerState: clearing its flag ends the loop, and the stop then joins the thread.
 */
#include "src/input/voice_input_shortcut.h"

#include <thread>

#include "base/log.h"
#include "src/core/panic_guard.h"

namespace tovrane::input {

ListenerState& VOICE_INPUT_LISTENER() {
    // Allocated once and never destroyed, so a listener still running at process exit does not
    // touch a dead object.
    static auto* state = new ListenerState();
    return *state;
}

namespace {

ListenerValues voice_values() {
    return {VOICE_INPUT_LISTENER(),
            "[VoiceInputShortcut]",
            "voice input listener thread",
            "register voice input listener handle",
            "stop voice input listener",
            "voice-input-shortcut",
            "voice-input",
            "Hold to talk"};
}

// The keys that make the chord, a modifier by its left key.
std::vector<platform::ShortcutKey> chord_keys(const VoiceInputChord& chord) {
    std::vector<platform::ShortcutKey> keys;
    const std::pair<bool, std::string_view> modifiers[] = {
        {chord.ctrl, "LControl"}, {chord.shift, "LShift"}, {chord.alt, "LAlt"}, {chord.meta, "LMeta"}};
    for (const auto& [set, name] : modifiers) {
        // The dereference relies on parse_shortcut_key knowing all four left-hand names.
        if (set) keys.push_back(*platform::parse_shortcut_key(name));
    }
    keys.push_back(chord.key);
    return keys;
}

}  // namespace

void run_voice_input_listener(const fw::AppHandlePtr& app, const std::string& text, VoiceInputChord chord,
                              ReadySender ready) {
    auto& running = VOICE_INPUT_LISTENER().running;
    const auto& settings = shortcut_settings();
    const auto values = voice_values();
    const auto reader = open_listener_keyboard(values, "open voice input keyboard state", chord_keys(chord), std::move(ready));
    if (!reader) return;

    bool pressed = false;
    while (running.load()) {
        std::optional<std::string_view> state;
        auto polled = run_guarded("voice input shortcut poll", [&] {
            const bool complete = chord_complete(chord, reader->read_held_keys());
            // Only a change sends an event: polls that find false, true, true, false give nothing,
            // "Pressed", nothing, "Released".
            if (complete && !pressed) state = "Pressed";
            if (!complete && pressed) state = "Released";
            pressed = complete;
        });
        if (!polled) {
            base::log::error(LOG_TARGET, "[VoiceInputShortcut] Stopping listener after poll failure: {}",
                             polled.error());
            break;
        }
        if (state) emit_shortcut_event(app, values, text, *state);
        std::this_thread::sleep_for(settings.poll_interval);
    }
    // After a poll failure the flag is still set; clearing it lets the next registration start a
    // new thread.
    running.store(false);
}

void voice_input_listener_entry(const fw::AppHandlePtr& app, const std::string& text, VoiceInputChord chord,
                                ReadySender ready) {
    // Capturing by reference is enough, because run_listener_entry calls the loop before it
    // returns.
    const auto loop = [&](ReadySender sender) { run_voice_input_listener(app, text, chord, std::move(sender)); };
    run_listener_entry(voice_values(), loop, std::move(ready));
}

base::Result<std::string> register_voice_input_shortcut(const fw::AppHandlePtr& app, const std::string& text) {
    if (auto session = check_shortcut_session(); !session) return base::err(session.error());
    auto chord = parse_voice_input_chord(text);
    if (!chord) return base::err(chord.error());
    // Captured by copy, since the thread goes on using these values after this call has returned.
    return start_listener(voice_values(), text, [app, text, chord = *chord](ReadySender ready) {
        voice_input_listener_entry(app, text, chord, std::move(ready));
    });
}

void unregister_voice_input_shortcut() { stop_listener(voice_values()); }

}  // namespace tovrane::input
